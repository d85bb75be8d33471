// The tokenise/parse step of the day-record splitter alone, for
// bench_split.py (loaded with ctypes): ASCII record texts laid end to end in
// one buffer, record r spanning [offsets[r], offsets[r + 1]).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "daysplit.h"

namespace ds = qv::daysplit;

extern "C" {

// Returns the number of values (pieces) the records hold, or -1 on error.
// out receives the values when it has room for them (out_len).
std::int64_t qv_bench_parse(const char *buffer, const std::int64_t *offsets, std::size_t records, float *out,
                            std::size_t out_len) {
    try {
        std::vector<ds::Text> texts(records);
        for (std::size_t r = 0; r < records; ++r)
            texts[r] = ds::Text{buffer + offsets[r], static_cast<std::size_t>(offsets[r + 1] - offsets[r]), 1};
        ds::Splitter splitter(std::move(texts), std::vector<std::int64_t>(records, 0), 1'000'000'000);
        if (splitter.rows() <= out_len) splitter.parse_only(out);
        return static_cast<std::int64_t>(splitter.rows());
    } catch (...) {
        return -1;
    }
}
}
