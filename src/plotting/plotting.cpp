// quorvel.plotting: the one import that gives every chart name of the package,
// and the module-level chart functions of the earlier interface, which draw
// through a fresh TSPlotter with a blue mean line and green limit lines.
#include "figures.h"
#include "seams.h"

namespace qv::plotting {
namespace {

constexpr const char *kCompatDoc = "向后兼容的函数，使用 TSPlotter 类实现。";

// A fresh plotter restyled for the facade, then its chart method `method`
// called with `leading` by position and the facade's four keywords, then the
// caller's extra keywords.
py::object draw(const char *method, const py::object &conn, const py::object &metadata_dir,
                const py::object &refresh_metadata, const py::tuple &leading, const py::object &xlabel,
                const py::object &show_kp, const py::object &kp_data, const py::object &time_timezone,
                const py::dict &kwargs) {
    py::object plotter = TSPlotter()(conn, py::arg("metadata_dir") = metadata_dir,
                                     py::arg("refresh_metadata") = refresh_metadata);
    plotter.attr("set_stats_style")(py::arg("mean_color") = "blue", py::arg("std_color") = "green");
    py::dict keywords;
    keywords["xlabel"] = xlabel;
    keywords["show_kp"] = show_kp;
    keywords["kp_data"] = kp_data;
    keywords["time_timezone"] = time_timezone;
    return qv::call_spread(plotter.attr(method), leading, keywords, kwargs);
}

py::object plot_by_items(py::object ts, py::object conn, py::object prefix, py::object set_zero,
                         py::object fig_label, py::object number_of_subplots, py::object invert_y,
                         py::object my_reindex, py::object fig_height, py::object plot_type, py::object plot_types,
                         py::object xlabel, py::object metadata_dir, py::object refresh_metadata,
                         py::object show_kp, py::object kp_data, py::object time_timezone, py::dict kwargs) {
    py::tuple leading = py::make_tuple(ts, prefix, set_zero, fig_label, number_of_subplots, invert_y, my_reindex,
                                       fig_height, plot_type, plot_types);
    return draw("plot_by_items", conn, metadata_dir, refresh_metadata, leading, xlabel, show_kp, kp_data,
                time_timezone, kwargs);
}

py::object plot_by_stations(py::object ts, py::object conn, py::object prefix, py::object set_zero,
                            py::object fig_label, py::object daily_mean_values, py::object invert_y,
                            py::object figure_format, py::object my_reindex, py::object fig_height,
                            py::object rainfall, py::object plot_type, py::object plot_types, py::object xlabel,
                            py::object metadata_dir, py::object refresh_metadata, py::object show_kp,
                            py::object kp_data, py::object time_timezone, py::dict kwargs) {
    py::tuple leading = py::make_tuple(ts, prefix, set_zero, fig_label, daily_mean_values, invert_y, figure_format,
                                       my_reindex, fig_height, rainfall, plot_type, plot_types);
    return draw("plot_by_stations", conn, metadata_dir, refresh_metadata, leading, xlabel, show_kp, kp_data,
                time_timezone, kwargs);
}

}  // namespace
}  // namespace qv::plotting

QV_MODULE(plotting, m) {
    namespace py = pybind11;
    using namespace qv::plotting;

    m.attr("plot_annual_comparison") = qv::import_from("quorvel", "yearchart", "plot_annual_comparison");
    static constexpr const char *kChartAids[] = {"calculate_stats", "create_figures_folder", "font_suptitle",
                                                 "font_title",      "font_unit",             "font_xlabel",
                                                 "get_freq_str",    "legend_font",           "reindex_df_by_interval"};
    auto aids = qv::import_from("quorvel", "chartaids",
                                {kChartAids[0], kChartAids[1], kChartAids[2], kChartAids[3], kChartAids[4],
                                 kChartAids[5], kChartAids[6], kChartAids[7], kChartAids[8]});
    for (std::size_t i = 0; i < aids.size(); ++i) m.attr(kChartAids[i]) = aids[i];
    m.attr("TSPlotter") = qv::import_from("quorvel", "serieschart", "TSPlotter");

    // A call that raises closes the figures that it left open.
    auto guarded = [](const py::object &target) { return qv::closing_figures_on_error(target, &qv::plotting::plt); };
    const char *common = "metadata_dir=None, refresh_metadata=False, show_kp=False, kp_data=None, "
                         "time_timezone='Asia/Shanghai', **kwargs";
    const char *common_call = "metadata_dir, refresh_metadata, show_kp, kp_data, time_timezone, kwargs";
    m.attr("plot_by_items") = qv::make_forwarder(
        m, "plot_by_items",
        (std::string("ts, conn=None, prefix='', set_zero=True, fig_label='', number_of_subplots=7, invert_y=False, "
                     "my_reindex=False, fig_height=1.5, plot_type='line', plot_types=None, xlabel='', ") +
         common).c_str(),
        (std::string("ts, conn, prefix, set_zero, fig_label, number_of_subplots, invert_y, my_reindex, fig_height, "
                     "plot_type, plot_types, xlabel, ") +
         common_call).c_str(),
        guarded(py::cpp_function(&plot_by_items, py::name("plot_by_items"))), py::dict(), kCompatDoc);
    m.attr("plot_by_stations") = qv::make_forwarder(
        m, "plot_by_stations",
        (std::string("ts, conn=None, prefix='', set_zero=True, fig_label='', daily_mean_values=False, "
                     "invert_y=False, figure_format='png', my_reindex=False, fig_height=1.5, rainfall=None, "
                     "plot_type='line', plot_types=None, xlabel='', ") +
         common).c_str(),
        (std::string("ts, conn, prefix, set_zero, fig_label, daily_mean_values, invert_y, figure_format, my_reindex, "
                     "fig_height, rainfall, plot_type, plot_types, xlabel, ") +
         common_call).c_str(),
        guarded(py::cpp_function(&plot_by_stations, py::name("plot_by_stations"))), py::dict(), kCompatDoc);

    py::list all;
    for (const char *name : {"TSPlotter", "calculate_stats", "create_figures_folder", "font_suptitle", "font_title",
                             "font_unit", "font_xlabel", "get_freq_str", "legend_font", "plot_annual_comparison",
                             "plot_by_items", "plot_by_stations", "reindex_df_by_interval"})
        all.append(name);
    m.attr("__all__") = all;
}
