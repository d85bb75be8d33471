// The steps that dress one panel: its plot type, its axis, the statistics
// lines, the caller's annotations and the earthquake markers on a twin axis.
#include <string>

#include "quakesizes.h"
#include "serieschart.h"

namespace qv::serieschart {
namespace {

// ------------------------------------------------------------ style

// Annotations: where the text stands and how it points at its place.
constexpr long kNoteOffset = 10;                     // text offset from the point, right and up, by default
constexpr const char *kNoteCoords = "offset points";  // the offset is in points
constexpr const char *kNoteArrow = "->";             // default arrow from the text to the point

// Earthquake markers: dots on a twin axis whose right spine is the epicentral distance.
constexpr const char *kQuakeColor = "red";       // default colour of the dots, the right spine and its texts
constexpr const char *kQuakeMarker = "o";        // default marker: a dot per event
constexpr const char *kQuakeLabel = "地震";      // default label of the dots
constexpr double kQuakeAlpha = 0.7;              // default opacity of the dots
constexpr long kQuakeSizeMultiplier = 5;         // default of size_multiplier (the dot areas are the size column)
constexpr const char *kDistanceLabel = "震中距(km)";  // label of the right spine
constexpr long kDistanceMarginKm = 50;           // distance axis: this far past the nearest and farthest event, not below 0
constexpr long kQuakeTextOffset = 5;             // each event's text: this many points right of and above its dot
constexpr long kQuakeTextSize = 8;               // font size of the event texts

// ------------------------------------------------------------ plot type and axis

py::object get_plot_type(py::object /*self*/, py::object index, py::object plot_type, py::object plot_types) {
    if (!plot_types.is_none() && PyList_Check(plot_types.ptr()) &&
        qv::compare_bool(index, py::int_(py::len(plot_types)), Py_LT)) {
        return plot_types[index];
    }
    return plot_type;
}

// The y label of a unit code; any other unit is its own label.
py::object unit_label(const py::object &unit) {
    static constexpr const char *kCodes[][2] = {
        {"ms", "$ 10^{-3} $角秒"},
        {"10-10", "应变/$ 10^{-10} $"},
        {"10-9", "应变/$ 10^{-9} $"},
    };
    for (const auto &code : kCodes)
        if (qv::equals_text(unit, code[0])) return py::str(code[1]);
    return unit;
}

py::object setup_axis(py::object /*self*/, py::object ax, py::object title, py::object unit, py::object y_ticks,
                      py::object invert_y, py::object xlabel) {
    ax.attr("set_title")(title, "fontdict"_a = font_title());
    if (qv::truthy(unit)) ax.attr("set_ylabel")(unit_label(unit), "fontdict"_a = font_unit());
    if (qv::truthy(y_ticks)) ax.attr("set_yticks")(y_ticks);
    if (qv::truthy(invert_y)) ax.attr("invert_yaxis")();
    ax.attr("set_xlabel")(xlabel, "fontdict"_a = font_xlabel());
    return py::none();
}

// ------------------------------------------------------------ statistics lines

// One horizontal line across the panel, styled from the plotter's stats_style
// (looked up afresh for every value, so a restyle applies at once).
void reference_line(const py::object &self, const py::object &ax, const py::object &y, const char *prefix,
                    const py::object &label) {
    auto style = [&](const char *what) { return self.attr("stats_style")[py::str(std::string(prefix) + what)]; };
    py::object axhline = ax.attr("axhline");
    py::object color = style("_color");
    py::object linestyle = style("_linestyle");
    py::object alpha = style("_alpha");
    py::object linewidth = style("_linewidth");
    axhline("y"_a = y, "color"_a = color, "linestyle"_a = linestyle, "alpha"_a = alpha, "linewidth"_a = linewidth,
            "label"_a = label);
}

py::object add_statistics(py::object self, py::object ax, py::object data, py::object show_mean,
                          py::object show_std, py::object multiplier) {
    py::str obsvalue("OBSVALUE");
    if (qv::truthy(data.attr("empty"))) return py::none();
    if (qv::truthy(data[obsvalue].attr("isnull")().attr("all")())) return py::none();
    py::object stats = calculate_stats()(data, obsvalue, multiplier);
    if (qv::truthy(show_mean)) reference_line(self, ax, stats["mean"], "mean", py::str("Mean"));
    if (qv::truthy(show_std)) {
        // The multiplier as an f-string shows it: 2.0 stays 2.0, 3 stays 3.
        py::object times = qv::steal(PyObject_Format(multiplier.ptr(), nullptr));
        reference_line(self, ax, stats["upper_limit"], "std", py::str("+") + times + py::str("σ"));
        reference_line(self, ax, stats["lower_limit"], "std", py::str("-") + times + py::str("σ"));
    }
    return py::none();
}

// ------------------------------------------------------------ annotations

py::object get_or(const py::object &spec, const char *key, const py::object &fallback) {
    return spec.attr("get")(key, fallback);
}

py::object add_annotations(py::object /*self*/, py::object ax, py::object annotations) {
    if (!qv::truthy(annotations)) return py::none();
    for (auto item : annotations) {
        py::object spec = py::reinterpret_borrow<py::object>(item);
        py::object text = spec["text"];
        py::object x = spec["x"];
        py::object y = spec["y"];
        py::object xytext = get_or(spec, "xytext", py::make_tuple(kNoteOffset, kNoteOffset));
        py::object textcoords = get_or(spec, "textcoords", py::str(kNoteCoords));
        py::object arrowprops = get_or(spec, "arrowprops", py::dict("arrowstyle"_a = kNoteArrow));
        py::object props = get_or(spec, "props", py::dict());
        py::dict placed("xy"_a = py::make_tuple(x, y), "xytext"_a = xytext, "textcoords"_a = textcoords,
                        "arrowprops"_a = arrowprops);
        qv::call_spread(ax.attr("annotate"), py::make_tuple(text), placed, props);
    }
    return py::none();
}

// ------------------------------------------------------------ earthquake markers

py::object add_secondary_data(py::object /*self*/, py::object ax, py::object secondary_data, py::object color,
                              py::object marker, py::object label, py::object alpha,
                              py::object /*size_multiplier: marker areas are the size column as it is*/) {
    if (secondary_data.is_none() || qv::truthy(secondary_data.attr("empty"))) return py::none();

    static constexpr const char *kRequired[] = {"distance", "magnitude", "size", "text"};
    py::object columns = secondary_data.attr("columns");
    std::string missing;
    for (const char *column : kRequired)
        if (!qv::contains(columns, py::str(column))) missing += (missing.empty() ? "" : ", ") + std::string(column);
    if (!missing.empty()) {
        logger().attr("warning")("缺少必要列: " + missing);
        return py::none();
    }
    secondary_data = drawable_quakes(secondary_data);
    if (secondary_data.is_none()) return py::none();

    py::object twin = ax.attr("twinx")();
    ax.attr("patch").attr("set_visible")(false);
    py::object distance = secondary_data["distance"];
    twin.attr("scatter")(secondary_data.attr("index"), distance, "color"_a = color, "marker"_a = marker,
                         "label"_a = label, "alpha"_a = alpha, "s"_a = secondary_data["size"]);
    py::object right = twin.attr("spines")["right"];
    right.attr("set_visible")(true);
    right.attr("set_color")(color);
    twin.attr("tick_params")("axis"_a = "y", "colors"_a = color);
    twin.attr("yaxis").attr("label").attr("set_color")(color);
    twin.attr("set_ylabel")(kDistanceLabel);

    py::int_ margin(kDistanceMarginKm), zero(0);
    py::object lower = distance.attr("min")() - margin;
    if (!qv::compare_bool(lower, zero, Py_GT)) lower = zero;
    py::object upper = distance.attr("max")() + margin;
    twin.attr("set_ylim")(lower, upper);

    for (auto pair : secondary_data.attr("iterrows")()) {
        auto row = qv::unpack(pair, 2);
        py::object when = row[0], event = row[1];
        twin.attr("annotate")(event["text"], py::make_tuple(when, event["distance"]),
                              "xytext"_a = py::make_tuple(kQuakeTextOffset, kQuakeTextOffset),
                              "textcoords"_a = kNoteCoords, "color"_a = color, "fontsize"_a = kQuakeTextSize);
    }
    return twin;
}

// The parameter list of _add_secondary_data, its defaults written from the style above.
std::string secondary_data_params() {
    auto text = [](const py::object &value) { return py::repr(value).cast<std::string>(); };
    return "self, ax, secondary_data, color=" + text(py::str(kQuakeColor)) + ", marker=" +
           text(py::str(kQuakeMarker)) + ", label=" + text(py::str(kQuakeLabel)) +
           ", alpha=" + text(py::float_(kQuakeAlpha)) + ", size_multiplier=" + text(py::int_(kQuakeSizeMultiplier));
}

}  // namespace

py::object make_get_plot_type(const py::module_ &m) {
    return make_method(m, "_get_plot_type", "self, index, plot_type, plot_types=None", &get_plot_type,
                       "\n        获取指定索引的绘图类型\n        ");
}

py::object make_setup_axis(const py::module_ &m) {
    return make_method(m, "_setup_axis", "self, ax, title, unit=None, y_ticks=None, invert_y=False, xlabel=''",
                       &setup_axis, "\n        配置坐标轴\n        ");
}

py::object make_add_statistics(const py::module_ &m) {
    return make_method(m, "_add_statistics", "self, ax, data, show_mean=False, show_std=False, multiplier=2.0",
                       &add_statistics, "\n        添加统计信息到图中\n        ");
}

py::object make_add_annotations(const py::module_ &m) {
    return make_method(m, "_add_annotations", "self, ax, annotations=None", &add_annotations,
                       "\n        添加注释到图中\n        ");
}

py::object make_add_secondary_data(const py::module_ &m) {
    return make_method(m, "_add_secondary_data", secondary_data_params().c_str(), &add_secondary_data,
                       "\n        在图表上添加第二Y轴数据（如地震数据）\n        ");
}

}  // namespace qv::serieschart
