// Line parser of EQT earthquake catalogues: plain C++ over the decoded text.
//
// The input is the whole catalogue as code points (1, 2 or 4 bytes each, the
// layouts of a decoded text), with line ends already made "\n". Every line
// whose content is not only white space gives one row. Fields are cut at fixed
// code-point positions and trimmed of white space at both ends, with the
// interpreter's notion of white space:
//
//   date       [0, 14)   origin time, 14 digits "%Y%m%d%H%M%S"
//   lat        [15, 21)  latitude
//   lon        [21, 27)  longitude
//   magnitude  [28, 32)  magnitude
//   name       [39, end) place name
//
// A number field that is a plain ASCII decimal number is converted here,
// correctly rounded. A field that cannot be a number (empty, or ASCII text
// outside the number grammar without letters or underscores) is Missing. Any
// other field (non-ASCII digits, underscores, "inf"/"nan" words, a number out
// of range) is left to the caller's exact rule: Deferred.
//
// A date field of exactly 14 ASCII digits that spells a valid time between
// the years 1678 and 2261 is converted to nanoseconds since 1970-01-01; any
// other date field is left to the caller (date_ok false).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv::eqtparse {

struct Span {
    std::size_t begin = 0;  // code-point offsets into the text
    std::size_t end = 0;
    bool empty() const { return begin == end; }
};

enum class Field : std::uint8_t { Value, Missing, Deferred };

// The three number fields of a row, in file order of their columns.
enum NumberIndex { kLat = 0, kLon = 1, kMagnitude = 2, kNumbers = 3 };

struct Row {
    Span date;                 // trimmed date field
    std::int64_t date_ns = 0;  // valid only when date_ok
    bool date_ok = false;
    double number[kNumbers] = {0.0, 0.0, 0.0};  // valid where state is Value
    Field state[kNumbers] = {Field::Missing, Field::Missing, Field::Missing};
    Span field[kNumbers];      // trimmed number fields
    Span name;                 // trimmed name, empty when missing
};

// Parses the whole text. `kind` is the code-point width in bytes (1, 2 or 4).
std::vector<Row> parse_catalogue(const void *data, int kind, std::size_t length);

// The exact number rule for a plain ASCII decimal field (optional sign,
// digits with an optional fraction, optional exponent). Returns the field
// state and sets `value` for Value.
Field parse_number_ascii(const char *text, std::size_t length, double &value);

// Nanoseconds since the epoch of 14 ASCII digits "YYYYmmddHHMMSS", or false.
bool parse_date14(const char *digits, std::int64_t &ns);

}  // namespace qv::eqtparse
