// Day-record splitter: the kernel behind quorvel.cleaning.split_lines.
//
// A day record is a text of samples separated by single blanks. The kernel
// strips the text (Python's str.strip() white space), splits it on U+0020
// only (empty pieces keep their positions), reads every piece the way
// pandas.to_numeric(errors="coerce") reads a text, and lays the samples out
// in ascending time order as flat columns: time (int64 ns), value (float32)
// and any per-record column repeated along the samples.
//
// Plain C++ over caller-owned buffers, no Python: it can be driven, tested
// and fuzzed on its own, and runs without the interpreter lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace qv::daysplit {

// One record's text as Python stores it: `width` bytes per code unit (1, 2
// or 4) and `len` code units. width 0 marks a record without text (null).
struct Text {
    const void *data = nullptr;
    std::size_t len = 0;
    unsigned width = 0;
};

// Time value that stands for NaT.
constexpr std::int64_t kNaT = std::numeric_limits<std::int64_t>::min();

// ------------------------------------------------------------ single pieces

// How pandas reads one text piece.
struct Number {
    enum Kind : std::uint8_t { Null, Float, Int } kind = Null;
    double value = 0.0;            // pandas' double (Float and Int)
    bool negative = false;         // Int: sign written in the text
    bool in_range = false;         // Int: value within [INT64_MIN, UINT64_MAX]
    std::uint64_t magnitude = 0;   // Int: |value| when in_range
};

// Reads a piece of code units (after splitting; the piece is not stripped).
Number read_number(const std::uint8_t *s, std::size_t n);
Number read_number(const std::uint16_t *s, std::size_t n);
Number read_number(const std::uint32_t *s, std::size_t n);

// The float32 a piece becomes, given whether the column as a whole is read as
// floats (ColumnFlags::float_column) or as integers.
float piece_value(const Number &num, bool float_column);

// Which missing values make pandas read the whole column as floats. It
// depends on the type of the text column, as in pandas.to_numeric.
enum class Missing : std::uint8_t {
    Float,    // every one: a record without text, any piece that is not a number (object text)
    Masked,   // only an empty piece; the others are masked (pandas' string type)
    Dropped,  // any piece that is not a number; records without text are left out (Arrow text)
};

// Whole-column reading flags, combined over every piece of a call.
struct ColumnFlags {
    bool saw_float = false;    // a non-integer, an integer out of range
    bool saw_null = false;     // a piece that does not read as a number (empty ones included)
    bool saw_empty = false;    // an empty piece
    bool saw_missing = false;  // a record without text
    bool saw_sint = false;     // an integer below zero
    bool saw_uint = false;     // an integer above INT64_MAX
    bool int_differs = false;  // an integer whose float32 differs between the two readings

    void note(const Number &num);
    void merge(const ColumnFlags &o);
    bool float_column(Missing missing = Missing::Float) const {
        const bool nulls = missing == Missing::Float    ? saw_null || saw_missing
                           : missing == Missing::Masked ? saw_empty
                                                        : saw_null;
        return saw_float || nulls || (saw_uint && saw_sint);
    }
};

// Splits one record's text into its pieces' values, read as the column
// reading says (used by the fuzz harness and the tests of the kernel).
// A null text yields no value; an empty text yields one NaN.
std::vector<float> split_text(const Text &text, bool float_column, ColumnFlags *flags = nullptr);

// ------------------------------------------------------------ whole tables

// Splits a table of records. Construct, read rows(), allocate the output
// columns of that length, call fill(), then repeat() for each column carried
// along from the records (or records() for the record of every row).
class Splitter {
public:
    // starts[i]: the record's start time in ns (kNaT when missing);
    // step_ns: time between consecutive samples; threads: 0 = automatic;
    // missing: the column reading's rule for missing values.
    // Throws std::overflow_error when a sample time leaves the int64 range.
    Splitter(std::vector<Text> texts, std::vector<std::int64_t> starts, std::int64_t step_ns,
             unsigned threads = 0, Missing missing = Missing::Float);

    std::size_t rows() const { return rows_; }
    // Output rows that record r gives (its pieces, or 1 for a null text).
    std::size_t rows_of(std::size_t r) const { return texts_[r].width == 0 ? 1 : counts_[r]; }

    // Writes rows() times and values, ascending by time with NaT last. Rows
    // of equal time come by their record's start time, then in record order
    // (not the order a stable sort of the records' rows would give when a
    // later record starts earlier); a record's samples keep their order, and
    // NaT rows come in record order.
    void fill(std::int64_t *times, float *values);

    // After fill(): out[i] = cells[record of row i], for cells of `size`
    // bytes (1, 2, 4, 8 or 16), one cell per record.
    void repeat(const void *cells, std::size_t size, void *out) const;
    // After fill(): the record (position) of every row.
    void records(std::int64_t *out) const;

    // Only the tokenise/parse step: every piece's value in record order
    // (rows() entries). For measuring the parse on its own.
    void parse_only(float *values);

private:
    // A block of output rows that one worker fills.
    struct Item {
        enum Kind : std::uint8_t {
            Single,  // one record whose samples follow no other record's
            Equal,   // overlapping records that all start at the same time: interleaved
            Merge,   // overlapping records with different starts: merged by time
            NoTime,  // a record with a missing time or a missing text: NaT rows
        } kind;
        std::size_t offset;                // first output row
        std::size_t rows;
        std::vector<std::size_t> records;  // in output preference order
        std::size_t weight;                // text size, for scheduling
        std::vector<std::size_t> row_record;  // Equal, Merge: the record of each row, after fill()
    };
    void plan();
    template <class Fn>
    void run_items(Fn &&fn);
    template <class Fn>
    void run_items(Fn &&fn) const;
    void fill_item(Item &item, std::int64_t *times, float *values, bool float_column, ColumnFlags &flags) const;
    void parse_record(std::size_t r, float *out, bool float_column, ColumnFlags &flags) const;
    template <std::size_t Size>
    void repeat_cells(const void *cells, void *out) const;

    std::vector<Text> texts_;
    std::vector<std::int64_t> starts_;
    std::int64_t step_;
    unsigned threads_;
    Missing missing_;
    std::vector<std::size_t> counts_;  // pieces per record (0 for a null text)
    std::vector<Item> items_;
    std::size_t rows_ = 0;
};

}  // namespace qv::daysplit
