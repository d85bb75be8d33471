// TSPlotter's own state and the steps around a panel: the constructor,
// set_stats_style, the series preparation (_process_data,
// _sanitize_plot_kwargs) and the figure file (_save_figure).
#include <iterator>
#include <string>

#include "figures.h"
#include "serieschart.h"

namespace qv::serieschart {
namespace {

// ------------------------------------------------------------ constructor

// The statistics-line style: the keys of stats_style in their order, each a
// parameter of the constructor with this default.
constexpr qv::Param kStatsStyle[] = {
    {"mean_color", "'r'"}, {"std_color", "'gray'"}, {"mean_linestyle", "'--'"}, {"std_linestyle", "':'"},
    {"mean_alpha", "0.7"}, {"std_alpha", "0.5"},    {"mean_linewidth", "1.0"},  {"std_linewidth", "1.0"},
};

// The constructor's parameter list: the connection, the style, the metadata cache.
std::string init_params() {
    return "self, conn=None, " + qv::param_text(kStatsStyle) + ", metadata_dir=None, refresh_metadata=False";
}

py::object init(py::object self, py::object conn, py::object mean_color, py::object std_color,
                py::object mean_linestyle, py::object std_linestyle, py::object mean_alpha, py::object std_alpha,
                py::object mean_linewidth, py::object std_linewidth, py::object metadata_dir,
                py::object refresh_metadata) {
    py::setattr(self, "conn", conn);
    py::object info = tsf().attr("timeseries_info")(conn, "cache_dir"_a = metadata_dir,
                                                    "refresh_cache"_a = refresh_metadata);
    auto tables = qv::unpack(info, 3);
    py::setattr(self, "stations_table", tables[0]);
    py::setattr(self, "points_table", tables[1]);
    py::setattr(self, "items_table", tables[2]);
    const py::object values[] = {mean_color, std_color,  mean_linestyle, std_linestyle,
                                 mean_alpha, std_alpha, mean_linewidth, std_linewidth};
    static_assert(sizeof(values) / sizeof(values[0]) == std::size(kStatsStyle), "one value per style key");
    py::dict style;
    for (std::size_t i = 0; i < std::size(kStatsStyle); ++i) style[kStatsStyle[i].name] = values[i];
    py::setattr(self, "stats_style", style);
    return py::none();
}

py::object set_stats_style(py::object self, py::dict kwargs) {
    for (auto [key, value] : kwargs) {
        py::object style = self.attr("stats_style");
        if (qv::contains(style, key)) {
            qv::set_item(style, key, value);
        } else {
            logger().attr("warning")(py::str("未知的统计线样式参数: ") + py::str(key));
        }
    }
    return self;
}

// ------------------------------------------------------------ series preparation

py::object process_data(py::object /*self*/, py::object ts_tmp, py::object set_zero, py::object reindex,
                        py::object resample) {
    py::str obsvalue("OBSVALUE");
    py::object ts_processed = ts_tmp.attr("copy")();
    if (qv::truthy(resample)) {
        py::list columns;
        columns.append(obsvalue);
        py::object values = ts_processed[columns].attr("copy")();
        // The column is replaced by its numbers (not written into the old
        // column), so text values become floats and aggregate.
        py::object numbers = pd().attr("to_numeric")(values[obsvalue], "errors"_a = "coerce");
        qv::set_item(values, obsvalue, numbers);
        if (qv::equals_text(resample, "D")) {
            ts_processed = values.attr("resample")("D").attr("median")();
        } else if (qv::equals_text(resample, "sum")) {
            ts_processed = values.attr("resample")("D").attr("sum")();
        }
    }

    py::object basevalue;
    bool empty = qv::truthy(ts_processed.attr("empty"));
    if (empty) {
        basevalue = py::int_(0);
    } else {
        py::object highest = ts_processed[obsvalue].attr("max")();
        py::object lowest = ts_processed[obsvalue].attr("min")();
        basevalue = (highest + lowest) / py::int_(2);
    }

    if (qv::truthy(set_zero) && !empty) {
        py::object centred = py::object(ts_processed[obsvalue]) - basevalue;
        // The working table is this call's own (a copy, or the daily table), so
        // the centred column replaces the old one in place: the same table that
        // assign() would give, without copying every other column once more.
        qv::set_item(ts_processed, obsvalue, centred);
    }
    if (qv::truthy(reindex) && !qv::truthy(ts_processed.attr("empty"))) {
        ts_processed = reindex_df_by_interval()(ts_processed);
    }
    return py::make_tuple(ts_processed, basevalue);
}

py::object sanitize_plot_kwargs(py::object /*self*/, py::object kwargs) {
    auto dict_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyDict_Type));
    py::dict cleaned = dict_type(kwargs);
    py::str key("remove_peaks_steps");
    if (qv::contains(cleaned, key)) {
        cleaned.attr("pop")(key);
        logger().attr("warning")("remove_peaks_steps is not a matplotlib plotting option; the value was ignored.");
    }
    return cleaned;
}

// ------------------------------------------------------------ figure file

// Raises ValueError unless `path` ends up inside the folder `figures` of the
// working directory once every "..", "." and symbolic link is resolved. The
// name is made of caller and database text, and a chart file is never written
// anywhere else.
void check_inside_figures(const py::object &stem, const py::object &path) {
    py::object os_path = py::module_::import("os").attr("path");
    bool inside = !qv::truthy(os_path.attr("isabs")(stem)) && qv::stays_inside(py::str("figures"), path);
    if (!inside) {
        qv::raise_value_error(py::str("figure file must stay inside ./figures: ") + py::repr(path));
    }
}

py::object save_figure(py::object /*self*/, py::object fig, py::object filename, py::object format,
                       py::object dpi) {
    create_figures_folder()();
    py::str stem(filename);
    py::object name = stem + py::str(".") + py::str(format);
    py::object path = py::str("./figures/") + name;
    qv::FigureFile target = qv::figure_file(fig, path);  // the file Matplotlib really writes
    check_inside_figures(stem, target.file);
    qv::savefig_exactly(fig, target, dpi);
    plt().attr("close")(fig);
    logger().attr("info")(py::str("Figure ") + name + py::str(" has been saved to current folder."));
    return py::none();
}

}  // namespace

py::object make_init(const py::module_ &m) {
    return make_method(
        m, "__init__", init_params().c_str(), py::cpp_function(&init, py::name("TSPlotter_init")),
        "\n        初始化绘图器\n\n        参数:\n        conn: 数据库连接对象\n        mean_color: 均值线颜色\n"
        "        std_color: 标准差线颜色\n        mean_linestyle: 均值线线型\n        std_linestyle: 标准差线线型\n"
        "        mean_alpha: 均值线透明度\n        std_alpha: 标准差线透明度\n        mean_linewidth: 均值线线宽\n"
        "        std_linewidth: 标准差线线宽\n        ");
}

py::object make_process_data(const py::module_ &m) {
    return make_method(m, "_process_data", "self, ts_tmp, set_zero=True, reindex=False, resample=None", &process_data,
                       "\n        处理时间序列数据\n        ");
}

py::object make_sanitize_plot_kwargs(const py::module_ &m) {
    return make_method(m, "_sanitize_plot_kwargs", "self, kwargs", &sanitize_plot_kwargs, nullptr);
}

py::object make_save_figure(const py::module_ &m) {
    return make_method(m, "_save_figure", "self, fig, filename, format='png', dpi=300", &save_figure,
                       "\n        保存图像\n        ");
}

py::object make_set_stats_style(const py::module_ &m) {
    return make_method(m, "set_stats_style", "self, **kwargs", &set_stats_style, "\n        更新统计线样式设置\n        ");
}

}  // namespace qv::serieschart
