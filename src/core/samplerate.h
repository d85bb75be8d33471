// The sample-rate ids that the data side and the charts share: the two-digit
// text that the names of the data tables contain and that their column
// SAMPLERATE holds. Plain C++, no pybind11 or Python headers. The rule that
// reads a SAMPLERATE value as an id is qv::sample_rate_id (qvcore.h).
#pragma once

namespace qv::samplerate {

struct Rate {
    const char *id;
    long seconds;      // between two samples
    const char *freq;  // pandas' frequency alias of a grid with this step
};

// In this order: second, minute, hour, day.
inline constexpr Rate kRates[] = {
    {"02", 1, "s"},
    {"01", 60, "min"},
    {"60", 3600, "h"},
    {"90", 86400, "D"},
};

inline constexpr const Rate &kSecond = kRates[0];
inline constexpr const Rate &kMinute = kRates[1];
inline constexpr const Rate &kHour = kRates[2];
inline constexpr const Rate &kDay = kRates[3];

}  // namespace qv::samplerate
