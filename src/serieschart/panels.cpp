// The steps that dress one panel: its plot type, its axis, the statistics
// lines, the caller's annotations and the earthquake markers on a twin axis.
#include "quakesizes.h"
#include "serieschart.h"

namespace qv::serieschart {
namespace {

// ------------------------------------------------------------ plot type and axis

py::object get_plot_type(py::object /*self*/, py::object index, py::object plot_type, py::object plot_types) {
    if (!plot_types.is_none() && PyList_Check(plot_types.ptr()) &&
        qv::compare_bool(index, py::int_(py::len(plot_types)), Py_LT)) {
        return qv::steal(PyObject_GetItem(plot_types.ptr(), index.ptr()));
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
    for (const auto &code : kCodes) {
        if (qv::equals_text(unit, code[0])) return py::str(code[1]);
    }
    return unit;
}

py::object setup_axis(py::object /*self*/, py::object ax, py::object title, py::object unit, py::object y_ticks,
                      py::object invert_y, py::object xlabel) {
    ax.attr("set_title")(title, py::arg("fontdict") = font_title());
    if (qv::truthy(unit)) ax.attr("set_ylabel")(unit_label(unit), py::arg("fontdict") = font_unit());
    if (qv::truthy(y_ticks)) ax.attr("set_yticks")(y_ticks);
    if (qv::truthy(invert_y)) ax.attr("invert_yaxis")();
    ax.attr("set_xlabel")(xlabel, py::arg("fontdict") = font_xlabel());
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
    axhline(py::arg("y") = y, py::arg("color") = color, py::arg("linestyle") = linestyle, py::arg("alpha") = alpha,
            py::arg("linewidth") = linewidth, py::arg("label") = label);
}

py::object add_statistics(py::object self, py::object ax, py::object data, py::object show_mean,
                          py::object show_std, py::object multiplier) {
    py::str obsvalue("OBSVALUE");
    if (qv::truthy(data.attr("empty"))) return py::none();
    if (qv::truthy(data[obsvalue].attr("isnull")().attr("all")())) return py::none();
    py::object stats = calculate_stats()(data, obsvalue, multiplier);
    if (qv::truthy(show_mean)) reference_line(self, ax, stats[py::str("mean")], "mean", py::str("Mean"));
    if (qv::truthy(show_std)) {
        // The multiplier as an f-string shows it: 2.0 stays 2.0, 3 stays 3.
        py::object times = qv::steal(PyObject_Format(multiplier.ptr(), nullptr));
        reference_line(self, ax, stats[py::str("upper_limit")], "std", py::str("+") + times + py::str("σ"));
        reference_line(self, ax, stats[py::str("lower_limit")], "std", py::str("-") + times + py::str("σ"));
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
        py::object text = spec[py::str("text")];
        py::object x = spec[py::str("x")];
        py::object y = spec[py::str("y")];
        py::object xytext = get_or(spec, "xytext", py::make_tuple(10, 10));
        py::object textcoords = get_or(spec, "textcoords", py::str("offset points"));
        py::dict arrow;
        arrow["arrowstyle"] = "->";
        py::object arrowprops = get_or(spec, "arrowprops", arrow);
        py::object props = get_or(spec, "props", py::dict());
        py::dict kwargs;
        kwargs["xy"] = py::make_tuple(x, y);
        kwargs["xytext"] = xytext;
        kwargs["textcoords"] = textcoords;
        kwargs["arrowprops"] = arrowprops;
        qv::call_spread(ax.attr("annotate"), py::make_tuple(text), kwargs, props);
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
    for (const char *column : kRequired) {
        int present = PySequence_Contains(columns.ptr(), py::str(column).ptr());
        if (present < 0) throw py::error_already_set();
        if (!present) missing += (missing.empty() ? "" : ", ") + std::string(column);
    }
    if (!missing.empty()) {
        logger().attr("warning")("缺少必要列: " + missing);
        return py::none();
    }
    secondary_data = drawable_quakes(secondary_data);
    if (secondary_data.is_none()) return py::none();

    py::object twin = ax.attr("twinx")();
    ax.attr("patch").attr("set_visible")(false);
    py::object distance = secondary_data[py::str("distance")];
    twin.attr("scatter")(secondary_data.attr("index"), distance, py::arg("color") = color,
                         py::arg("marker") = marker, py::arg("label") = label, py::arg("alpha") = alpha,
                         py::arg("s") = secondary_data[py::str("size")]);
    py::object right = twin.attr("spines")[py::str("right")];
    right.attr("set_visible")(true);
    right.attr("set_color")(color);
    twin.attr("tick_params")(py::arg("axis") = "y", py::arg("colors") = color);
    twin.attr("yaxis").attr("label").attr("set_color")(color);
    twin.attr("set_ylabel")("震中距(km)");

    py::int_ margin(50), zero(0);
    py::object lower = qv::steal(PyNumber_Subtract(distance.attr("min")().ptr(), margin.ptr()));
    if (!qv::compare_bool(lower, zero, Py_GT)) lower = zero;
    py::object upper = qv::steal(PyNumber_Add(distance.attr("max")().ptr(), margin.ptr()));
    twin.attr("set_ylim")(lower, upper);

    for (auto pair : secondary_data.attr("iterrows")()) {
        auto row = qv::unpack(pair, 2);
        twin.attr("annotate")(row[1][py::str("text")], py::make_tuple(row[0], row[1][py::str("distance")]),
                              py::arg("xytext") = py::make_tuple(5, 5), py::arg("textcoords") = "offset points",
                              py::arg("color") = color, py::arg("fontsize") = 8);
    }
    return twin;
}

}  // namespace

py::object make_get_plot_type(const py::module_ &m) {
    return make_method(m, "_get_plot_type", "self, index, plot_type, plot_types=None",
                       "self, index, plot_type, plot_types",
                       py::cpp_function(&get_plot_type, py::name("_get_plot_type")),
                       "\n        获取指定索引的绘图类型\n        ");
}

py::object make_setup_axis(const py::module_ &m) {
    return make_method(m, "_setup_axis", "self, ax, title, unit=None, y_ticks=None, invert_y=False, xlabel=''",
                       "self, ax, title, unit, y_ticks, invert_y, xlabel",
                       py::cpp_function(&setup_axis, py::name("_setup_axis")), "\n        配置坐标轴\n        ");
}

py::object make_add_statistics(const py::module_ &m) {
    return make_method(m, "_add_statistics", "self, ax, data, show_mean=False, show_std=False, multiplier=2.0",
                       "self, ax, data, show_mean, show_std, multiplier",
                       py::cpp_function(&add_statistics, py::name("_add_statistics")),
                       "\n        添加统计信息到图中\n        ");
}

py::object make_add_annotations(const py::module_ &m) {
    return make_method(m, "_add_annotations", "self, ax, annotations=None", "self, ax, annotations",
                       py::cpp_function(&add_annotations, py::name("_add_annotations")),
                       "\n        添加注释到图中\n        ");
}

py::object make_add_secondary_data(const py::module_ &m) {
    return make_method(m, "_add_secondary_data",
                       "self, ax, secondary_data, color='red', marker='o', label='地震', alpha=0.7, "
                       "size_multiplier=5",
                       "self, ax, secondary_data, color, marker, label, alpha, size_multiplier",
                       py::cpp_function(&add_secondary_data, py::name("_add_secondary_data")),
                       "\n        在图表上添加第二Y轴数据（如地震数据）\n        ");
}

}  // namespace qv::serieschart
