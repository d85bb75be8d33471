// The Kp steps of TSPlotter: _prepare_kp brings a chart's frame into naive
// local time of the display zone, cut to the window, and obtains the Kp table
// once per chart call; _draw_kp draws the bottom Kp row of a figure and
// finishes the figure's shared time axis.
#include "chart_common.h"

namespace qv::serieschart {
namespace {
using charts::log;

constexpr const char *kKpTitle = "Kp — GFZ Potsdam (CC BY 4.0)";

py::object prepare_kp(py::object /*self*/, py::object ts, py::object kp_data, py::object time_timezone,
                      py::object start_time, py::object end_time) {
    py::object pd_ = pd();
    py::object index = ts.attr("index");
    if (!qv::is_instance(index, pd_.attr("DatetimeIndex")) || qv::truthy(index.attr("hasnans")))
        throw py::value_error("Kp plotting requires a valid DatetimeIndex");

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
        keep = keep.is_none() ? upto : keep.attr("__and__")(upto);
    }
    if (!keep.is_none()) prepared = prepared.attr("__getitem__")(keep);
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
                log("warning", py::str("Kp retrieval failed: ") + py::str(e.value()));
                indices = py::none();
                error = py::str("获取失败");
            });
    }
    prepared.attr("index") = prepared.attr("index").attr("tz_localize")(py::none());
    return py::make_tuple(prepared, indices, error);
}

py::object draw_kp(py::object /*self*/, py::object axes, py::object indices, py::object error, py::object bounds,
                   py::object time_timezone, py::object xlabel) {
    py::object pd_ = pd();
    py::object dates = mdates();
    py::object axis = axes.attr("__getitem__")(-1);
    axis.attr("set_title")(kKpTitle, py::arg("fontdict") = font_title());
    axis.attr("set_ylabel")("Kp", py::arg("fontdict") = font_unit());
    axis.attr("set_ylim")(0, 9);
    py::list ticks;
    for (int t : {0, 3, 6, 9}) ticks.append(t);
    axis.attr("set_yticks")(ticks);
    py::object label = qv::truthy(xlabel) ? xlabel : charts::concat({py::str("日期 ("), py::str(time_timezone), py::str(")")});
    axis.attr("set_xlabel")(label, py::arg("fontdict") = font_xlabel());
    for (auto above : axes.attr("__getitem__")(qv::steal(PySlice_New(nullptr, py::int_(-1).ptr(), nullptr))))
        above.attr("set_xlabel")("");

    py::object lower = py::none(), upper = py::none();
    if (qv::truthy(bounds)) {
        py::list firsts, lasts;
        for (auto pair : bounds) {
            firsts.append(pair.attr("__getitem__")(0));
            lasts.append(pair.attr("__getitem__")(1));
        }
        lower = charts::builtins().attr("min")(firsts);
        upper = charts::builtins().attr("max")(lasts);
    }

    py::object valid = py::none();
    if (!indices.is_none() && !lower.is_none()) {
        py::object starts = indices.attr("index").attr("tz_convert")(time_timezone).attr("tz_localize")(py::none());
        py::object ends = starts + pd_.attr("Timedelta")(py::arg("hours") = 3);
        py::object selected = qv::compare(ends, lower, Py_GT).attr("__and__")(qv::compare(starts, upper, Py_LE));
        valid = indices.attr("loc").attr("__getitem__")(selected).attr("copy")();
        valid.attr("index") = starts.attr("__getitem__")(selected);
        py::list subset;
        subset.append("Kp");
        valid = valid.attr("dropna")(py::arg("subset") = subset);
    }

    if (!valid.is_none() && !qv::truthy(valid.attr("empty"))) {
        py::object np_ = np();
        py::object kp_values = valid.attr("__getitem__")("Kp");
        py::object colors = np_.attr("where")(qv::compare(kp_values, py::int_(4), Py_LT), "green",
                                              np_.attr("where")(qv::compare(kp_values, py::int_(5), Py_LT), "yellow", "red"));
        axis.attr("bar")(dates.attr("date2num")(valid.attr("index").attr("to_pydatetime")()), kp_values,
                         py::arg("width") = 0.125, py::arg("align") = "edge", py::arg("color") = colors,
                         py::arg("edgecolor") = "gray", py::arg("linewidth") = 0.3);
    } else {
        py::object message = qv::truthy(error) ? error : py::object(py::str("无数据"));
        axis.attr("text")(0.5, 0.5, message, py::arg("transform") = axis.attr("transAxes"), py::arg("ha") = "center",
                          py::arg("va") = "center", py::arg("fontdict") = font_title());
        if (error.is_none()) log("warning", py::str("No valid Kp data in the figure time range"));
    }

    py::object locator = dates.attr("AutoDateLocator")();
    axis.attr("xaxis").attr("set_major_locator")(locator);
    axis.attr("xaxis").attr("set_major_formatter")(dates.attr("ConciseDateFormatter")(locator));

    if (!lower.is_none()) {
        if (qv::compare_bool(lower, upper, Py_EQ)) {
            py::object margin = pd_.attr("Timedelta")(py::arg("minutes") = 90);
            lower = lower - margin;
            upper = upper + margin;
        }
        axis.attr("set_xlim")(lower, upper);
    }
    return py::none();
}
}  // namespace

py::object make_prepare_kp(const py::module_ &m) {
    py::cpp_function target(&prepare_kp, py::name("_prepare_kp"));
    return make_method(m, "_prepare_kp", "self, ts, kp_data, time_timezone, start_time, end_time",
                              "self, ts, kp_data, time_timezone, start_time, end_time", target, nullptr);
}

py::object make_draw_kp(const py::module_ &m) {
    py::cpp_function target(&draw_kp, py::name("_draw_kp"));
    return make_method(m, "_draw_kp", "self, axes, indices, error, bounds, time_timezone, xlabel",
                              "self, axes, indices, error, bounds, time_timezone, xlabel", target,
                              nullptr);
}

}  // namespace qv::serieschart
