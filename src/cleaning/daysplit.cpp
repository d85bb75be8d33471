#include "daysplit.h"

#include "pytext.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>
#include <numeric>
#include <queue>
#include <stdexcept>
#include <thread>
#include <utility>

namespace qv::daysplit {

namespace {

// ------------------------------------------------------------ reading a piece
//
// pandas reads a text piece in three steps (to_numeric on object values):
//  1. the text is encoded to UTF-8 (a lone surrogate fails: NaN) and handed
//     to its C number reader as a NUL-terminated string, so a NUL ends it;
//  2. that reader: ASCII white space, sign, at most 17 significant digits
//     accumulated in a double, '.', an exponent of at most 17 digits, ASCII
//     white space; the digits are then scaled by one multiplication or
//     division by a power of ten. It is not correctly rounded, so we do the
//     same arithmetic in the same order, not a correctly rounded parse;
//  3. failing that, "inf", "infinity" with an optional sign, in any case.
// A piece read as an integer (no '.', no exponent) is also given to Python's
// int(), which refuses a NUL.

// 1e0 .. 1e308, each the double nearest to the power (as a literal would be).
const double *powers_of_ten() {
    static const auto table = [] {
        std::vector<double> t(309);
        for (int i = 0; i <= 308; ++i) {
            char buf[8];
            buf[0] = '1';
            buf[1] = 'e';
            auto [end, ec] = std::to_chars(buf + 2, buf + sizeof buf, i);
            (void)ec;
            std::from_chars(buf, end, t[i]);
        }
        return t;
    }();
    return table.data();
}

template <class C>
inline bool is_ascii_space(C c) {
    return c == ' ' || (c >= 9 && c <= 13);
}

template <class C>
inline bool is_digit(C c) {
    return c >= '0' && c <= '9';
}

// Case-insensitive match of an ASCII word against code units.
template <class C>
bool equals_nocase(const C *s, std::size_t n, const char *word) {
    std::size_t wn = std::strlen(word);
    if (n != wn) return false;
    for (std::size_t i = 0; i < n; ++i) {
        C c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<C>(c - 'A' + 'a');
        if (c != static_cast<unsigned char>(word[i])) return false;
    }
    return true;
}

// An optional sign: steps over it, true for '-'.
template <class C>
bool read_sign(const C *&p, const C *end) {
    if (p < end && (*p == '-' || *p == '+')) return *p++ == '-';
    return false;
}

constexpr std::uint64_t kInt64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

template <class C>
Number read_units(const C *s, std::size_t n) {
    Number out;
    if (n == 0) return out;  // empty piece
    if constexpr (sizeof(C) > 1) {
        for (std::size_t i = 0; i < n; ++i)
            if (s[i] >= 0xD800 && s[i] <= 0xDFFF) return out;  // not encodable as UTF-8
    }
    const C *end = std::find(s, s + n, C(0));
    const bool has_nul = end != s + n;

    const C *p = s;
    bool maybe_int = true;
    while (p < end && is_ascii_space(*p)) ++p;
    const bool negative = read_sign(p, end);

    // Significant digits: exact in an integer while they fit 15 digits (where
    // the double sum is exact too), then continued in double arithmetic.
    std::uint64_t head = 0;
    double number = 0.0;
    int digits = 0;
    auto push = [&](unsigned d) {
        if (digits < 15) {
            head = head * 10 + d;
        } else {
            if (digits == 15) number = static_cast<double>(head);
            double scaled = number * 10.0;
            number = scaled + static_cast<double>(d);
        }
        ++digits;
    };
    constexpr int kMaxDigits = 17;
    std::uint32_t exponent = 0;  // int arithmetic of the reader, wrapping
    std::uint64_t magnitude = 0;
    bool magnitude_over = false;

    while (p < end && is_digit(*p)) {
        unsigned d = static_cast<unsigned>(*p - '0');
        if (digits < kMaxDigits)
            push(d);
        else
            ++exponent;
        if (!magnitude_over &&
            (__builtin_mul_overflow(magnitude, 10u, &magnitude) || __builtin_add_overflow(magnitude, d, &magnitude)))
            magnitude_over = true;
        ++p;
    }
    if (p < end && *p == '.') {
        maybe_int = false;
        ++p;
        std::uint32_t decimals = 0;
        while (digits < kMaxDigits && p < end && is_digit(*p)) {
            push(static_cast<unsigned>(*p - '0'));
            ++p;
            ++decimals;
        }
        if (digits >= kMaxDigits)
            while (p < end && is_digit(*p)) ++p;
        exponent -= decimals;
    }

    bool ok = digits > 0;
    if (ok) {
        if (digits <= 15) number = static_cast<double>(head);
        if (negative) number = -number;
        if (p < end && (*p == 'e' || *p == 'E')) {
            maybe_int = false;
            ++p;
            const bool exp_negative = read_sign(p, end);
            std::uint32_t value = 0;
            int exp_digits = 0;
            while (exp_digits < kMaxDigits && p < end && is_digit(*p)) {
                value = value * 10u + static_cast<std::uint32_t>(*p - '0');
                ++exp_digits;
                ++p;
            }
            exponent = exp_negative ? exponent - value : exponent + value;
            if (exp_digits == 0) ok = false;  // the reader stops before the 'e'
        }
    }
    if (ok) {
        const double *e = powers_of_ten();
        const std::int32_t x = static_cast<std::int32_t>(exponent);
        if (x > 308) {
            ok = false;
        } else if (x > 0) {
            number *= e[x];
        } else if (x < -308) {
            if (x < -616) {
                number = 0.0;
            } else {
                number /= e[-308 - x];
                number /= e[308];
            }
        } else {
            number /= e[-x];
        }
        if (std::isinf(number)) ok = false;
        while (p < end && is_ascii_space(*p)) ++p;
        if (p != end) ok = false;
    }

    if (!ok) {
        const std::size_t len = static_cast<std::size_t>(end - s);
        for (const char *word : {"inf", "+inf", "infinity", "+infinity"})
            if (equals_nocase(s, len, word)) {
                out.kind = Number::Float;
                out.value = std::numeric_limits<double>::infinity();
                return out;
            }
        for (const char *word : {"-inf", "-infinity"})
            if (equals_nocase(s, len, word)) {
                out.kind = Number::Float;
                out.value = -std::numeric_limits<double>::infinity();
                return out;
            }
        return out;
    }
    if (!maybe_int) {
        out.kind = Number::Float;
        out.value = number;
        return out;
    }
    if (has_nul) return out;  // int() refuses the text
    out.kind = Number::Int;
    out.value = number;
    out.negative = negative;
    out.in_range = !magnitude_over && (!negative || magnitude <= kInt64Max + 1);
    out.magnitude = out.in_range ? magnitude : 0;
    return out;
}

// float32 of an integer read as an integer column: the integer itself,
// correctly rounded (a minus zero is zero).
float int_value(const Number &num) {
    if (num.magnitude == 0) return 0.0f;
    float f = static_cast<float>(num.magnitude);
    return num.negative ? -f : f;
}

std::uint32_t float_bits(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// ------------------------------------------------------------ a record's text

template <class C>
struct Stripped {
    const C *begin;
    const C *end;
};

template <class C>
Stripped<C> strip(const C *s, std::size_t n) {
    const C *a = s, *b = s + n;
    while (a < b && pytext::is_space(*a)) ++a;
    while (b > a && pytext::is_space(b[-1])) --b;
    return {a, b};
}

template <class C>
const C *find_blank(const C *a, const C *b) {
    if constexpr (sizeof(C) == 1) {
        const void *hit = std::memchr(a, ' ', static_cast<std::size_t>(b - a));
        return hit ? static_cast<const C *>(hit) : b;
    } else {
        return std::find(a, b, C(' '));
    }
}

// Blanks in [a, b): eight bytes at a time for one-byte text.
template <class C>
std::size_t count_blanks(const C *a, const C *b) {
    std::size_t blanks = 0;
    if constexpr (sizeof(C) == 1) {
        constexpr std::uint64_t kBlanks = 0x2020202020202020ull, kLow7 = 0x7F7F7F7F7F7F7F7Full;
        for (; b - a >= 8; a += 8) {
            std::uint64_t word;
            std::memcpy(&word, a, 8);
            const std::uint64_t t = word ^ kBlanks;                 // a blank becomes a zero byte
            const std::uint64_t y = ~(((t & kLow7) + kLow7) | t | kLow7);  // high bit set exactly for zero bytes
            blanks += static_cast<std::size_t>(((y >> 7) * 0x0101010101010101ull) >> 56);  // sum of the flags
        }
    }
    return blanks + static_cast<std::size_t>(std::count(a, b, C(' ')));
}

template <class C>
std::size_t count_units(const C *s, std::size_t n) {
    auto st = strip(s, n);
    return count_blanks(st.begin, st.end) + 1;
}

template <class C>
void parse_units(const C *s, std::size_t n, float *out, bool float_column, ColumnFlags &flags) {
    auto st = strip(s, n);
    const C *a = st.begin, *const e = st.end;
    const double *pow10 = powers_of_ten();
    bool saw_float = false, saw_sint = false, minus_zero = false;
    while (true) {
        // Fast path for the usual piece, [-]digits[.digits] with at most 15
        // digits: the reader's arithmetic is then exact up to its one
        // division, which we do the same way. Anything else takes read_units.
        const C *p = a;
        const bool negative = p < e && *p == '-';
        p += negative;
        std::uint64_t digits = 0;
        int count = 0;
        while (p < e && count < 15 && is_digit(*p)) {
            digits = digits * 10 + static_cast<unsigned>(*p++ - '0');
            ++count;
        }
        const bool dot = p < e && *p == '.';
        int decimals = 0;
        if (dot) {
            ++p;
            while (p < e && count < 15 && is_digit(*p)) {
                digits = digits * 10 + static_cast<unsigned>(*p++ - '0');
                ++count;
                ++decimals;
            }
        }
        if (count > 0 && (p == e || *p == ' ')) {
            double x = static_cast<double>(digits);
            if (negative) x = -x;
            x /= pow10[decimals];
            if (dot) {
                saw_float = true;
            } else if (negative) {
                saw_sint |= digits != 0;
                minus_zero |= digits == 0;
                if (!float_column && digits == 0) x = 0.0;  // read as an integer: -0 is 0
            }
            *out++ = static_cast<float>(x);
        } else {
            p = find_blank(a, e);
            Number num = read_units(a, static_cast<std::size_t>(p - a));
            flags.note(num);
            flags.saw_empty |= p == a;
            *out++ = piece_value(num, float_column);
        }
        if (p == e) break;
        a = p + 1;
    }
    flags.saw_float |= saw_float;
    flags.saw_sint |= saw_sint;
    flags.int_differs |= minus_zero;
}

std::size_t count_pieces(const Text &t) {
    switch (t.width) {
        case 1: return count_units(static_cast<const std::uint8_t *>(t.data), t.len);
        case 2: return count_units(static_cast<const std::uint16_t *>(t.data), t.len);
        case 4: return count_units(static_cast<const std::uint32_t *>(t.data), t.len);
        default: return 0;
    }
}

// Parses a text's pieces into out (count_pieces entries); a null text gives one NaN.
void parse_text(const Text &t, float *out, bool float_column, ColumnFlags &flags) {
    switch (t.width) {
        case 1: parse_units(static_cast<const std::uint8_t *>(t.data), t.len, out, float_column, flags); break;
        case 2: parse_units(static_cast<const std::uint16_t *>(t.data), t.len, out, float_column, flags); break;
        case 4: parse_units(static_cast<const std::uint32_t *>(t.data), t.len, out, float_column, flags); break;
        default:
            flags.saw_missing = true;  // the missing value of a null text
            *out = kNaN;
    }
}

// Runs fn(i) for i in [0, n) on up to `threads` threads, heaviest first is
// left to the caller; the first exception is rethrown.
template <class Fn>
void parallel_for(std::size_t n, unsigned threads, Fn &&fn) {
    if (threads <= 1 || n <= 1) {
        for (std::size_t i = 0; i < n; ++i) fn(i, 0u);
        return;
    }
    threads = static_cast<unsigned>(std::min<std::size_t>(threads, n));
    std::atomic<std::size_t> next{0};
    std::exception_ptr error;
    std::mutex error_lock;
    auto work = [&](unsigned worker) {
        try {
            for (std::size_t i; (i = next.fetch_add(1)) < n;) fn(i, worker);
        } catch (...) {
            std::lock_guard<std::mutex> g(error_lock);
            if (!error) error = std::current_exception();
            next.store(n);
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(threads - 1);
    try {
        for (unsigned w = 1; w < threads; ++w) pool.emplace_back(work, w);
    } catch (...) {
        // could not start more threads: the ones running and this one finish the work
    }
    work(0);
    for (auto &t : pool) t.join();
    if (error) std::rethrow_exception(error);
}

unsigned default_threads(std::size_t bytes) {
    if (bytes < (std::size_t(1) << 20)) return 1;
    unsigned hw = std::thread::hardware_concurrency();
    return std::clamp(hw, 1u, 8u);
}

}  // namespace

// ------------------------------------------------------------ public pieces

Number read_number(const std::uint8_t *s, std::size_t n) { return read_units(s, n); }
Number read_number(const std::uint16_t *s, std::size_t n) { return read_units(s, n); }
Number read_number(const std::uint32_t *s, std::size_t n) { return read_units(s, n); }

float piece_value(const Number &num, bool float_column) {
    switch (num.kind) {
        case Number::Null: return kNaN;
        case Number::Float: return static_cast<float>(num.value);
        case Number::Int: return float_column ? static_cast<float>(num.value) : int_value(num);
    }
    return kNaN;
}

void ColumnFlags::note(const Number &num) {
    if (num.kind == Number::Null) {
        saw_null = true;
        return;
    }
    if (num.kind != Number::Int || !num.in_range) {
        saw_float = true;
        return;
    }
    if (num.negative && num.magnitude > 0) saw_sint = true;
    if (!num.negative && num.magnitude > kInt64Max) saw_uint = true;
    if (float_bits(static_cast<float>(num.value)) != float_bits(int_value(num))) int_differs = true;
}

void ColumnFlags::merge(const ColumnFlags &o) {
    saw_float |= o.saw_float;
    saw_null |= o.saw_null;
    saw_empty |= o.saw_empty;
    saw_missing |= o.saw_missing;
    saw_sint |= o.saw_sint;
    saw_uint |= o.saw_uint;
    int_differs |= o.int_differs;
}

std::vector<float> split_text(const Text &text, bool float_column, ColumnFlags *flags) {
    ColumnFlags local;
    std::vector<float> out;
    if (text.width != 0) {
        out.resize(count_pieces(text));
        parse_text(text, out.data(), float_column, local);
    }
    if (flags) flags->merge(local);
    return out;
}

// ------------------------------------------------------------ whole tables

Splitter::Splitter(std::vector<Text> texts, std::vector<std::int64_t> starts, std::int64_t step_ns,
                   unsigned threads, Missing missing)
    : texts_(std::move(texts)), starts_(std::move(starts)), step_(step_ns), threads_(threads), missing_(missing) {
    if (starts_.size() != texts_.size()) throw std::invalid_argument("texts and starts differ in length");
    if (step_ <= 0) throw std::invalid_argument("the time step must be positive");
    std::size_t bytes = 0;
    for (const auto &t : texts_) bytes += t.len * t.width;
    if (threads_ == 0) threads_ = default_threads(bytes);
    counts_.assign(texts_.size(), 0);
    parallel_for(texts_.size(), threads_, [&](std::size_t r, unsigned) { counts_[r] = count_pieces(texts_[r]); });
    plan();
}

void Splitter::plan() {
    const std::size_t n = texts_.size();
    auto weight_of = [&](std::size_t r) { return texts_[r].len * texts_[r].width + 1; };
    std::vector<std::size_t> timed;  // records with a time and a text
    std::vector<std::int64_t> last(n, kNaT);
    for (std::size_t r = 0; r < n; ++r) {
        if (starts_[r] == kNaT || texts_[r].width == 0) continue;
        std::int64_t span, end;
        if (__builtin_mul_overflow(static_cast<std::int64_t>(counts_[r] - 1), step_, &span) ||
            __builtin_add_overflow(starts_[r], span, &end))
            throw std::overflow_error("Overflow in int64 addition");
        last[r] = end;
        timed.push_back(r);
    }
    auto before = [&](std::size_t a, std::size_t b) {
        return starts_[a] != starts_[b] ? starts_[a] < starts_[b] : a < b;
    };
    if (!std::is_sorted(timed.begin(), timed.end(), before)) std::sort(timed.begin(), timed.end(), before);

    std::size_t offset = 0;
    for (std::size_t i = 0; i < timed.size();) {
        // A run of records whose time ranges overlap (touching ends do not).
        std::size_t j = i + 1;
        std::int64_t reach = last[timed[i]];
        while (j < timed.size() && starts_[timed[j]] < reach) {
            reach = std::max(reach, last[timed[j]]);
            ++j;
        }
        Item item{Item::Single, offset, 0, {}, 0, {}};
        bool equal_starts = true;
        for (std::size_t k = i; k < j; ++k) {
            std::size_t r = timed[k];
            item.records.push_back(r);
            item.rows += counts_[r];
            item.weight += weight_of(r);
            equal_starts = equal_starts && starts_[r] == starts_[timed[i]];
        }
        if (j - i > 1) item.kind = equal_starts ? Item::Equal : Item::Merge;
        offset += item.rows;
        items_.push_back(std::move(item));
        i = j;
    }
    for (std::size_t r = 0; r < n; ++r) {
        if (starts_[r] != kNaT && texts_[r].width != 0) continue;
        std::size_t rows = texts_[r].width == 0 ? 1 : counts_[r];
        items_.push_back(Item{Item::NoTime, offset, rows, {r}, weight_of(r), {}});
        offset += rows;
    }
    rows_ = offset;
}

template <class Fn>
void Splitter::run_items(Fn &&fn) {
    // Heaviest items first, so that one large record does not finish last.
    std::vector<std::size_t> order(items_.size());
    std::iota(order.begin(), order.end(), std::size_t(0));
    if (threads_ > 1)
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return items_[a].weight > items_[b].weight; });
    parallel_for(order.size(), threads_, [&](std::size_t i, unsigned worker) { fn(items_[order[i]], worker); });
}

template <class Fn>
void Splitter::run_items(Fn &&fn) const {
    parallel_for(items_.size(), threads_, [&](std::size_t i, unsigned) { fn(items_[i]); });
}

void Splitter::parse_record(std::size_t r, float *out, bool float_column, ColumnFlags &flags) const {
    parse_text(texts_[r], out, float_column, flags);
}

void Splitter::fill_item(Item &item, std::int64_t *times, float *values, bool float_column,
                         ColumnFlags &flags) const {
    const std::size_t o = item.offset;
    switch (item.kind) {
        case Item::NoTime:
            parse_record(item.records[0], values + o, float_column, flags);
            std::fill(times + o, times + o + item.rows, kNaT);
            return;
        case Item::Single: {
            parse_record(item.records[0], values + o, float_column, flags);
            const std::int64_t start = starts_[item.records[0]];
            for (std::size_t k = 0; k < item.rows; ++k) times[o + k] = start + static_cast<std::int64_t>(k) * step_;
            return;
        }
        case Item::Equal:
        case Item::Merge: break;
    }
    // Overlapping records: parse each into scratch, then lay out by time.
    const std::size_t m = item.records.size();
    std::vector<float> scratch(item.rows);
    std::vector<std::size_t> base(m);
    for (std::size_t i = 0, at = 0; i < m; ++i) {
        base[i] = at;
        parse_record(item.records[i], scratch.data() + at, float_column, flags);
        at += counts_[item.records[i]];
    }
    item.row_record.resize(item.rows);
    std::size_t w = 0;
    auto emit = [&](std::size_t i, std::size_t k) {
        const std::size_t r = item.records[i];
        times[o + w] = starts_[r] + static_cast<std::int64_t>(k) * step_;
        values[o + w] = scratch[base[i] + k];
        item.row_record[w] = r;
        ++w;
    };
    if (item.kind == Item::Equal) {
        std::size_t longest = 0;
        for (std::size_t r : item.records) longest = std::max(longest, counts_[r]);
        for (std::size_t k = 0; k < longest; ++k)
            for (std::size_t i = 0; i < m; ++i)
                if (k < counts_[item.records[i]]) emit(i, k);
        return;
    }
    using Head = std::pair<std::int64_t, std::size_t>;  // (time, record in item)
    std::priority_queue<Head, std::vector<Head>, std::greater<Head>> heap;
    std::vector<std::size_t> next(m, 0);
    for (std::size_t i = 0; i < m; ++i) heap.emplace(starts_[item.records[i]], i);
    while (!heap.empty()) {
        auto [t, i] = heap.top();
        heap.pop();
        emit(i, next[i]);
        if (++next[i] < counts_[item.records[i]]) heap.emplace(t + step_, i);
    }
}

void Splitter::fill(std::int64_t *times, float *values) {
    std::vector<ColumnFlags> flags(std::max(threads_, 1u));
    run_items([&](Item &item, unsigned worker) { fill_item(item, times, values, true, flags[worker]); });
    ColumnFlags all;
    for (const auto &f : flags) all.merge(f);
    if (!all.float_column(missing_) && all.int_differs) {
        // Every piece is an integer: the column is read as integers, whose
        // float32 can differ from that of the double (minus zero, above 2**53).
        run_items([&](Item &item, unsigned worker) { fill_item(item, times, values, false, flags[worker]); });
    }
}

namespace {
template <std::size_t Size>
struct Cell {
    unsigned char bytes[Size];
};
}  // namespace

template <std::size_t Size>
void Splitter::repeat_cells(const void *cells, void *out) const {
    const auto *from = static_cast<const Cell<Size> *>(cells);
    auto *to = static_cast<Cell<Size> *>(out);
    run_items([&](const Item &item) {
        if (item.row_record.empty()) {
            std::fill(to + item.offset, to + item.offset + item.rows, from[item.records[0]]);
        } else {
            for (std::size_t k = 0; k < item.rows; ++k) to[item.offset + k] = from[item.row_record[k]];
        }
    });
}

void Splitter::repeat(const void *cells, std::size_t size, void *out) const {
    switch (size) {
        case 1: return repeat_cells<1>(cells, out);
        case 2: return repeat_cells<2>(cells, out);
        case 4: return repeat_cells<4>(cells, out);
        case 8: return repeat_cells<8>(cells, out);
        case 16: return repeat_cells<16>(cells, out);
        default: throw std::invalid_argument("unsupported cell size");
    }
}

void Splitter::records(std::int64_t *out) const {
    run_items([&](const Item &item) {
        for (std::size_t k = 0; k < item.rows; ++k)
            out[item.offset + k] =
                static_cast<std::int64_t>(item.row_record.empty() ? item.records[0] : item.row_record[k]);
    });
}

void Splitter::parse_only(float *values) {
    std::vector<std::size_t> offsets(texts_.size());
    std::size_t at = 0;
    for (std::size_t r = 0; r < texts_.size(); ++r) {
        offsets[r] = at;
        at += rows_of(r);
    }
    std::vector<ColumnFlags> flags(std::max(threads_, 1u));
    parallel_for(texts_.size(), threads_, [&](std::size_t r, unsigned worker) {
        parse_record(r, values + offsets[r], true, flags[worker]);
    });
}

}  // namespace qv::daysplit
