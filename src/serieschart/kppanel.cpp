// The Kp steps of TSPlotter: _prepare_kp brings a chart's frame into naive
// local time of the display zone, cut to the window, and obtains the Kp table
// once per chart call; _draw_kp draws the bottom Kp row of a figure and
// finishes the figure's shared time axis.
#include "chart_common.h"

namespace qv::serieschart {
namespace {

// ------------------------------------------------------------ style

constexpr const char *kKpTitle = "Kp — GFZ Potsdam (CC BY 4.0)";  // title of the Kp row
constexpr long kKpTop = 9;                  // the Kp scale runs from 0 to 9
constexpr long kKpTickStep = 3;             // y ticks at 0, 3, 6, 9
constexpr long kKpActive = 4;               // Kp 4 = active: bars from here on are yellow
constexpr long kKpStorm = 5;                // Kp >= 5 = geomagnetic storm: red bars
constexpr const char *kKpQuietColor = "green";   // bars below active
constexpr const char *kKpActiveColor = "yellow"; // active, below storm
constexpr const char *kKpStormColor = "red";     // storm
constexpr long kKpIntervalHours = 3;        // each Kp value covers the three hours from its start
constexpr double kKpBarWidthDays = 0.125;   // a bar spans its three hours on the date axis
constexpr const char *kKpBarEdgeColor = "gray";  // thin outline of each bar
constexpr double kKpBarEdgeWidth = 0.3;
constexpr const char *kNoData = "无数据";   // centred text of a Kp row with nothing to draw
constexpr long kInstantMarginMinutes = 90;  // a figure of one instant is widened by this on each side

// ------------------------------------------------------------ _prepare_kp

py::object prepare_kp(py::object /*self*/, py::object ts, py::object kp_data, py::object time_timezone,
                      py::object start_time, py::object end_time) {
    py::object index = ts.attr("index");
    if (!qv::is_instance(index, pd().attr("DatetimeIndex")) || qv::truthy(index.attr("hasnans")))
        qv::raise_value_error(py::str("Kp plotting requires a valid DatetimeIndex"));

    // sort_index returns a new frame with its own data, sorted or not: the
    // caller's frame is never touched.
    py::object prepared = ts.attr("sort_index")();
    index = prepared.attr("index");
    if (index.attr("tz").is_none())
        prepared.attr("index") = index.attr("tz_localize")(time_timezone);
    else
        prepared.attr("index") = index.attr("tz_convert")(time_timezone);

    // Inclusive window in the display zone, start bound first; one selection.
    py::object keep = py::none();
    if (!start_time.is_none()) {
        py::object bound = kp().attr("_timestamp")(start_time, time_timezone);
        keep = qv::compare(prepared.attr("index"), bound, Py_GE);
    }
    if (!end_time.is_none()) {
        py::object bound = kp().attr("_timestamp")(end_time, time_timezone);
        py::object upto = qv::compare(prepared.attr("index"), bound, Py_LE);
        keep = keep.is_none() ? upto : keep & upto;
    }
    if (!keep.is_none()) prepared = prepared[keep];
    if (qv::truthy(prepared.attr("empty"))) return py::make_tuple(prepared, py::none(), py::none());

    py::object indices = py::none();
    py::object error = py::none();
    if (!kp_data.is_none()) {
        indices = kp().attr("normalize_kp")(kp_data, time_timezone);
    } else {
        qv::catch_exception(
            [&] {
                py::object times = prepared.attr("index");
                indices = kp().attr("fetch_kp")(times.attr("min")(), times.attr("max")(), time_timezone);
            },
            [&](py::error_already_set &e) {
                logger().attr("warning")(py::str("Kp retrieval failed: ") + py::str(e.value()));
                indices = py::none();
                error = py::str("获取失败");
            });
    }
    prepared.attr("index") = prepared.attr("index").attr("tz_localize")(py::none());
    return py::make_tuple(prepared, indices, error);
}

// ------------------------------------------------------------ _draw_kp

// The Kp row's frame: title, the 0 to 9 scale, the date label; the rows above
// lose their x labels, so that the date stands once, under the figure.
void draw_kp_frame(const py::object &axes, const py::object &axis, const py::object &time_timezone,
                   const py::object &xlabel) {
    axis.attr("set_title")(kKpTitle, "fontdict"_a = font_title());
    axis.attr("set_ylabel")("Kp", "fontdict"_a = font_unit());
    axis.attr("set_ylim")(0, kKpTop);
    py::list ticks;
    for (long tick = 0; tick <= kKpTop; tick += kKpTickStep) ticks.append(tick);
    axis.attr("set_yticks")(ticks);
    py::object label = qv::truthy(xlabel) ? xlabel : charts::concat({py::str("日期 ("), time_timezone, py::str(")")});
    axis.attr("set_xlabel")(label, "fontdict"_a = font_xlabel());
    for (auto above : axes[py::slice(std::nullopt, -1, std::nullopt)]) above.attr("set_xlabel")("");
}

// The Kp bars of the figure's time range [lower, upper]: one bar per 3-hour
// interval that overlaps it, from its start, coloured quiet / active / storm.
// Where there is none, the row shows `error` or "无数据" in its middle.
void draw_kp_bars(const py::object &axis, const py::object &indices, const py::object &error,
                  const py::object &lower, const py::object &upper, const py::object &time_timezone) {
    py::object valid = py::none();
    if (!indices.is_none() && !lower.is_none()) {
        py::object starts = indices.attr("index").attr("tz_convert")(time_timezone).attr("tz_localize")(py::none());
        py::object ends = starts + pd().attr("Timedelta")("hours"_a = kKpIntervalHours);
        py::object selected = qv::compare(ends, lower, Py_GT) & qv::compare(starts, upper, Py_LE);
        valid = indices.attr("loc")[selected].attr("copy")();
        valid.attr("index") = starts[selected];
        valid = valid.attr("dropna")("subset"_a = charts::text_list({"Kp"}));
    }

    if (!valid.is_none() && !qv::truthy(valid.attr("empty"))) {
        py::object where = np().attr("where");
        py::object kp_values = valid["Kp"];
        py::object active_or_storm =
            where(qv::compare(kp_values, py::int_(kKpStorm), Py_LT), kKpActiveColor, kKpStormColor);
        py::object colors = where(qv::compare(kp_values, py::int_(kKpActive), Py_LT), kKpQuietColor, active_or_storm);
        axis.attr("bar")(mdates().attr("date2num")(valid.attr("index").attr("to_pydatetime")()), kp_values,
                         "width"_a = kKpBarWidthDays, "align"_a = "edge", "color"_a = colors,
                         "edgecolor"_a = kKpBarEdgeColor, "linewidth"_a = kKpBarEdgeWidth);
    } else {
        py::object message = qv::truthy(error) ? error : py::object(py::str(kNoData));
        axis.attr("text")(0.5, 0.5, message, "transform"_a = axis.attr("transAxes"), "ha"_a = "center",
                          "va"_a = "center", "fontdict"_a = font_title());
        if (error.is_none()) logger().attr("warning")("No valid Kp data in the figure time range");
    }
}

// The figure's shared time axis: concise date ticks, and the range of its
// series (an instant widened to three hours); without series the range is
// left to Matplotlib.
void draw_kp_limits(const py::object &axis, py::object lower, py::object upper) {
    py::object dates = mdates();
    py::object locator = dates.attr("AutoDateLocator")();
    axis.attr("xaxis").attr("set_major_locator")(locator);
    axis.attr("xaxis").attr("set_major_formatter")(dates.attr("ConciseDateFormatter")(locator));
    if (lower.is_none()) return;
    if (qv::compare_bool(lower, upper, Py_EQ)) {
        py::object margin = pd().attr("Timedelta")("minutes"_a = kInstantMarginMinutes);
        lower = lower - margin;
        upper = upper + margin;
    }
    axis.attr("set_xlim")(lower, upper);
}

py::object draw_kp(py::object /*self*/, py::object axes, py::object indices, py::object error, py::object bounds,
                   py::object time_timezone, py::object xlabel) {
    py::object axis = axes[py::int_(-1)];
    draw_kp_frame(axes, axis, time_timezone, xlabel);

    // The figure's time range: from the earliest first time to the latest last time of its series.
    py::object lower = py::none(), upper = py::none();
    if (qv::truthy(bounds)) {
        py::list firsts, lasts;
        for (auto pair : bounds) {
            firsts.append(pair[py::int_(0)]);
            lasts.append(pair[py::int_(1)]);
        }
        lower = charts::builtins().attr("min")(firsts);
        upper = charts::builtins().attr("max")(lasts);
    }

    draw_kp_bars(axis, indices, error, lower, upper, time_timezone);
    draw_kp_limits(axis, lower, upper);
    return py::none();
}
}  // namespace

py::object make_prepare_kp(const py::module_ &m) {
    return make_method(m, "_prepare_kp", "self, ts, kp_data, time_timezone, start_time, end_time", &prepare_kp,
                       nullptr);
}

py::object make_draw_kp(const py::module_ &m) {
    return make_method(m, "_draw_kp", "self, axes, indices, error, bounds, time_timezone, xlabel", &draw_kp, nullptr);
}

}  // namespace qv::serieschart
