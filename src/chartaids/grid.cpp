// get_freq_str and reindex_df_by_interval: a time-indexed table onto a regular
// grid whose step comes from its sample-rate id, or else from its most
// frequent time step.
#include <cmath>
#include <string>

#include "chartaids.h"
#include "samplerate.h"

namespace qv::chartaids {
namespace {

constexpr const char *kFreqDoc =
    "根据时间差异的大小返回合适的频率字符串。\n    (保留此函数以备不时之需, 但主要重索引逻辑已改为 ID 驱动)\n    ";
constexpr const char *kReindexDoc =
    "根据 DataFrame 中的 SAMPLERATE 列(ID)进行重新索引。\n    如果 SAMPLERATE 不存在，则回退到基于时间戳间隔计算。\n\n"
    "    参数:\n    df (pd.DataFrame): 具有时间戳索引的 DataFrame\n\n    返回:\n    pd.DataFrame: 重新索引后的 DataFrame\n    ";
constexpr const char *kFallbackDebug = "SAMPLERATE 列缺失或 ID 未识别，回退到动态计算频率";

// floor(x / unit) for x >= 0, exact even where the quotient rounds up to a whole number.
long long floor_div(double x, double unit) {
    double q = std::floor(x / unit);
    if (q * unit > x) q -= 1;
    return static_cast<long long>(q);
}

// timedelta.total_seconds() as a number. A pandas Timedelta keeps only whole
// microseconds there, so up to a second its nanosecond count is used instead:
// a step under a microsecond is not taken for zero.
double step_seconds(const py::handle &timedelta) {
    py::object seconds = timedelta.attr("total_seconds")();
    double value = PyFloat_AsDouble(seconds.ptr());
    if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (std::fabs(value) <= 1 && qv::is_instance(timedelta, pd().attr("Timedelta")))
        value = static_cast<double>(timedelta.attr("value").cast<long long>()) / 1e9;
    return value;
}

// The frequency of the most frequent step between the ascending times (its
// magnitude). A zero step (repeated times) gives way to the next most
// frequent one; with none left the grid is by minute.
std::string estimated_freq(const py::object &interval_counts) {
    double first = std::fabs(step_seconds(interval_counts.attr("idxmax")()));
    if (first != 0) return freq_text(first);
    for (auto step : interval_counts.attr("index")) {
        double seconds = std::fabs(step_seconds(step));
        if (seconds != 0) return freq_text(seconds);
    }
    return "min";
}

// The times of the index in ascending order, so that the steps between them
// do not depend on the order of the rows: the index itself when it is
// ascending already, reversed when descending, else sorted.
py::object ascending_times(const py::object &index) {
    if (qv::truthy(index.attr("is_monotonic_increasing"))) return index;
    if (qv::truthy(index.attr("is_monotonic_decreasing")))
        return index[qv::steal(PySlice_New(nullptr, nullptr, py::int_(-1).ptr()))];
    return index.attr("sort_values")();
}

py::object reindex_df_by_interval(const py::object &df) {
    py::object freq = py::none();
    if (qv::contains(df.attr("columns"), py::str("SAMPLERATE"))) {
        py::object rate_val = df[py::str("SAMPLERATE")].attr("iloc")[py::int_(0)];
        if (!qv::truthy(pd().attr("isna")(rate_val))) {
            py::str rate_id = qv::sample_rate_id(rate_val);
            for (const auto &rate : qv::samplerate::kRates)
                if (qv::equals_text(rate_id, rate.id)) freq = py::str(rate.freq);
        }
    }
    py::object index = df.attr("index");
    if (freq.is_none()) {
        logger().attr("debug")(kFallbackDebug);
        py::object time_diffs = ascending_times(index).attr("to_series")().attr("diff")().attr("dropna")();
        if (!qv::truthy(time_diffs.attr("empty")))
            freq = py::str(estimated_freq(time_diffs.attr("value_counts")()));
        else
            freq = py::str("min");
    }
    py::object new_index =
        pd().attr("date_range")("start"_a = index.attr("min")(), "end"_a = index.attr("max")(), "freq"_a = freq);
    return df.attr("reindex")(new_index);
}

}  // namespace

std::string freq_text(double seconds) {
    if (std::isnan(seconds)) return "1D";  // no threshold holds for NaN
    double s = std::fabs(seconds);
    if (s < 60) {
        if (s >= 1) return std::to_string(static_cast<long long>(s)) + "s";
        // Under a second: the largest unit that keeps a whole number, never "0s".
        long long ns = static_cast<long long>(std::llround(s * 1e9));
        if (ns >= 1000000) return std::to_string(ns / 1000000) + "ms";
        if (ns >= 1000) return std::to_string(ns / 1000) + "us";
        if (s == 0) return "min";
        return std::to_string(ns > 0 ? ns : 1) + "ns";
    }
    if (s < 3600) return std::to_string(floor_div(s, 60)) + "min";
    if (s < 86400) return std::to_string(floor_div(s, 3600)) + "h";
    return "1D";
}

py::object make_get_freq_str(const py::module_ &m) {
    py::cpp_function target([](const py::object &timedelta) { return freq_text(step_seconds(timedelta)); },
                            py::name("get_freq_str"));
    return qv::make_function(m, "get_freq_str", "timedelta", target, kFreqDoc);
}

py::object make_reindex_df_by_interval(const py::module_ &m) {
    py::cpp_function target(&reindex_df_by_interval, py::name("reindex_df_by_interval"));
    return qv::make_function(m, "reindex_df_by_interval", "df", target, kReindexDoc);
}

}  // namespace qv::chartaids
