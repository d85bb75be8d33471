/*
 * Turns the whole decoded catalogue into rows. parse_catalogue picks the code-point width and runs
 * parse_lines, which splits the text on '\n', skips blank lines and cuts each field at fixed
 * positions through cut and trim. Number fields go through read_number, which copies ASCII code
 * points into a small buffer for parse_number_ascii, and dates through read_date and parse_date14.
 * Every Span is a code-point offset into the same text, so the caller can take substrings for
 * Deferred fields and dates that are not ok.
 */
#include "eqtparse.h"

#include "pytext.h"

#include <charconv>
#include <system_error>

namespace qv::eqtparse {

namespace {

struct Position {
    std::size_t start;
    std::size_t end;
};

constexpr Position kDate{0, 14};
constexpr Position kNumberPositions[kNumbers] = {{15, 21}, {21, 27}, {28, 32}};
constexpr std::size_t kNameStart = 39;
constexpr std::size_t kDateDigits = 14;
// Longest number field (lat and lon are six characters wide).
constexpr std::size_t kMaxNumberField = 6;

bool is_digit(std::uint32_t c) { return c >= '0' && c <= '9'; }
bool is_letter(std::uint32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

template <class CharT>
Span trim(const CharT *text, std::size_t begin, std::size_t end) {
    while (begin < end && pytext::is_space(text[begin])) ++begin;
    while (end > begin && pytext::is_space(text[end - 1])) --end;
    return Span{begin, end};
}

// The field [start, end) of the line [line_begin, line_end), cut to the
// characters the line has, then trimmed.
template <class CharT>
Span cut(const CharT *text, std::size_t line_begin, std::size_t line_end, Position pos) {
    // The field is clipped to the line. On a line of 25 code points, lon [21, 27) becomes [21,
    // 25), while magnitude [28, 32) has begin 28 >= end 25 and gives an empty Span, which
    // read_number reports as Missing.
    std::size_t begin = line_begin + pos.start;
    std::size_t end = line_begin + pos.end;
    if (end > line_end) end = line_end;
    if (begin >= end) return Span{};
    return trim(text, begin, end);
}

template <class CharT>
Field read_number(const CharT *text, Span span, double &value) {
    std::size_t length = span.end - span.begin;
    if (length == 0) return Field::Missing;
    if (length > kMaxNumberField) return Field::Deferred;  // cannot happen with the fixed widths
    // Since length is at most kMaxNumberField here, the buffer always has room, and it needs no
    // terminator because length is passed along.
    char buffer[kMaxNumberField];
    for (std::size_t i = 0; i < length; ++i) {
        std::uint32_t c = text[span.begin + i];
        if (c >= 0x80) return Field::Deferred;  // other scripts' digits: the exact rule decides
        buffer[i] = static_cast<char>(c);
    }
    return parse_number_ascii(buffer, length, value);
}

template <class CharT>
bool read_date(const CharT *text, Span span, std::int64_t &ns) {
    // The length is checked after trimming, so a 13-digit date such as "2020010112000" is refused
    // here and goes to the caller.
    if (span.end - span.begin != kDateDigits) return false;
    char digits[kDateDigits];
    for (std::size_t i = 0; i < kDateDigits; ++i) {
        std::uint32_t c = text[span.begin + i];
        if (!is_digit(c)) return false;
        digits[i] = static_cast<char>(c);
    }
    return parse_date14(digits, ns);
}

template <class CharT>
void parse_lines(const CharT *text, std::size_t length, std::vector<Row> &rows) {
    std::size_t line_begin = 0;
    while (line_begin < length) {
        std::size_t line_end = line_begin;
        while (line_end < length && text[line_end] != '\n') ++line_end;
        // A last line without a trailing '\n' is still parsed; next then equals length and ends
        // the loop.
        std::size_t next = line_end < length ? line_end + 1 : length;

        // A line holding only white space yields no row, so row indices count only the non-blank
        // lines.
        if (!trim(text, line_begin, line_end).empty()) {
            Row row;
            row.date = cut(text, line_begin, line_end, kDate);
            row.date_ok = read_date(text, row.date, row.date_ns);
            for (int k = 0; k < kNumbers; ++k) {
                row.field[k] = cut(text, line_begin, line_end, kNumberPositions[k]);
                row.state[k] = read_number(text, row.field[k], row.number[k]);
            }
            // A name exists only past position 39; a line of exactly 39 code points keeps the
            // empty default Span.
            if (line_end - line_begin > kNameStart) row.name = trim(text, line_begin + kNameStart, line_end);
            rows.push_back(row);
        }
        line_begin = next;
    }
}

// The day count since 1970-01-01 in the proleptic Gregorian calendar, with years starting in March
// so the leap day falls last. Tracing 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080, and
// 4*146097+135080-719468 gives 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int two_digits(const char *p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

}  // namespace

Field parse_number_ascii(const char *text, std::size_t length, double &value) {
    std::size_t i = 0;
    bool plus = false;
    if (i < length && (text[i] == '+' || text[i] == '-')) {
        plus = text[i] == '+';
        ++i;
    }
    std::size_t mantissa_digits = 0;
    while (i < length && is_digit(static_cast<unsigned char>(text[i]))) ++i, ++mantissa_digits;
    if (i < length && text[i] == '.') {
        ++i;
        while (i < length && is_digit(static_cast<unsigned char>(text[i]))) ++i, ++mantissa_digits;
    }
    // A lone sign or "." has no digits. It then has no letter either, so it becomes Missing, as
    // does "1,5"; "1e5x" contains a letter and is Deferred.
    bool grammar = mantissa_digits > 0;
    if (grammar && i < length && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < length && (text[i] == '+' || text[i] == '-')) ++i;
        std::size_t exponent_digits = 0;
        while (i < length && is_digit(static_cast<unsigned char>(text[i]))) ++i, ++exponent_digits;
        grammar = exponent_digits > 0;
    }
    if (!grammar || i != length) {
        // Words ("inf", "nan") and underscores between digits may still be
        // numbers; anything else is not.
        for (std::size_t j = 0; j < length; ++j) {
            unsigned char c = static_cast<unsigned char>(text[j]);
            if (c == '_' || is_letter(c)) return Field::Deferred;
        }
        return Field::Missing;
    }
    const char *first = text + (plus ? 1 : 0);
    auto [ptr, ec] = std::from_chars(first, text + length, value, std::chars_format::general);
    // A result out of range, such as "1e999", sets ec, so the field goes to the caller's rule as
    // Deferred.
    if (ec != std::errc() || ptr != text + length) return Field::Deferred;  // overflow, underflow
    return Field::Value;
}

bool parse_date14(const char *digits, std::int64_t &ns) {
    // The four year digits come from two pairs, so "2023" gives 20*100+23.
    int year = two_digits(digits) * 100 + two_digits(digits + 2);
    int month = two_digits(digits + 4), day = two_digits(digits + 6);
    int hour = two_digits(digits + 8), minute = two_digits(digits + 10), second = two_digits(digits + 12);
    // Inside these years every second is a valid nanosecond time stamp.
    if (year < 1678 || year > 2261) return false;
    if (month < 1 || month > 12 || day < 1) return false;
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int days_in_month = kDays[month - 1] + (month == 2 && is_leap(year) ? 1 : 0);
    if (day > days_in_month || hour > 23 || minute > 59 || second > 59) return false;
    std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second;
    ns = seconds * 1000000000LL;
    return true;
}

std::vector<Row> parse_catalogue(const void *data, int kind, std::size_t length) {
    std::vector<Row> rows;
    switch (kind) {
        case 1: parse_lines(static_cast<const std::uint8_t *>(data), length, rows); break;
        case 2: parse_lines(static_cast<const std::uint16_t *>(data), length, rows); break;
        case 4: parse_lines(static_cast<const std::uint32_t *>(data), length, rows); break;
        // Any width other than 1, 2 or 4 yields no rows.
        default: break;
    }
    return rows;
}

}  // namespace qv::eqtparse
