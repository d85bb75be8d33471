// quorvel.yearchart: the same-year comparison chart. Each calendar year of a
// series becomes a cloud of points and a centred moving average, laid over one
// common month-day axis (the column datetime_norm, from postprocessing), with
// the mean of the yearly means as a dashed reference line. The chart is saved
// under ./figures/ and the figure is returned open.
#include "figures.h"
#include "seams.h"

namespace qv::yearchart {
namespace {

constexpr const char *kFiguresPrefix = "./figures/";
constexpr const char *kFiguresFolder = "./figures";

// The colour of slot i of n: viridis at i / n, so the last year never gets 1.0.
py::list year_colors(std::size_t n) {
    py::object cmap = plt().attr("cm").attr("viridis");
    py::list colors;
    for (std::size_t i = 0; i < n; ++i) colors.append(cmap(py::float_(static_cast<double>(i) / static_cast<double>(n))));
    return colors;
}

// Where the chart goes: output_file itself when it already starts with
// "./figures/", else under it. The file that is written (with the default
// extension added to a name without one) must stay inside ./figures whatever
// the caller's text holds ("..", an absolute part, a link out of the folder).
py::object figure_path(const py::object &output_file, const py::object &fig, qv::FigureFile &target) {
    py::object path = qv::truthy(output_file.attr("startswith")(kFiguresPrefix))
                          ? output_file
                          : py::object(py::str(kFiguresPrefix) + py::str(output_file));
    target = qv::figure_file(fig, path);
    if (!qv::stays_inside(py::str(kFiguresFolder), target.file))
        qv::raise_value_error(py::str("refused to save outside ./figures: ") + py::str(target.file));
    return path;
}

void save_chart(const py::object &fig, const py::object &output_file, const py::object &dpi) {
    qv::catch_exception(
        [&] {
            qv::FigureFile target;
            py::object path = figure_path(output_file, fig, target);
            qv::savefig_exactly(fig, target, dpi);
            logger().attr("info")(py::str("Annual comparison chart saved as: ") + py::str(path));
        },
        [&](py::error_already_set &e) {
            qv::while_handling(e, [&] { logger().attr("error")("Error saving chart: " + qv::exc_str(e)); });
        });
}

py::object plot_annual_comparison(py::object df, py::object output_file, py::object subtract_mean,
                                  py::object invert_y, py::object y_label, py::object dpi, py::object figsize,
                                  py::object grid, py::object y_axis_format, py::object station_name,
                                  py::object direction, py::object rolling_window) {
    create_figures_folder()();
    if (!qv::contains(df.attr("columns"), py::str("datetime_norm")))
        df = psp().attr("create_normalized_dates")(df);

    py::list years(df.attr("index").attr("year").attr("unique")());
    years.attr("sort")();
    const std::size_t n = years.size();

    auto figure = qv::unpack(plt().attr("subplots")("figsize"_a = figsize), 2);
    py::object fig = figure[0], ax = figure[1];
    py::list colors = year_colors(n);
    py::dict year_data_stats;

    for (std::size_t i = 0; i < n; ++i) {
        py::object year = years[i];
        py::object df_year = df[qv::compare(df.attr("index").attr("year"), year, Py_EQ)];
        if (py::len(df_year) == 0) continue;  // the year keeps its colour slot

        py::object y_data = df_year["OBSVALUE"];
        if (qv::truthy(subtract_mean)) y_data = y_data - y_data.attr("mean")();
        py::dict stats;
        stats["mean"] = y_data.attr("mean")();
        year_data_stats[year] = stats;
        py::object color = colors[i];
        py::object x = df_year["datetime_norm"];

        ax.attr("scatter")(x, y_data, "s"_a = 10, "color"_a = color, "alpha"_a = 0.3,
                           "label"_a = py::none());
        py::object rolling_mean =
            y_data.attr("rolling")("window"_a = rolling_window, "center"_a = true).attr("mean")();
        py::object label = py::str(year) + py::str(" (Mean: ") +
                           qv::steal(PyObject_Format(stats["mean"].ptr(), py::str(".2f").ptr())) + py::str(")");
        ax.attr("plot")(x, rolling_mean, "label"_a = label, "color"_a = color,
                        "linewidth"_a = 2.0, "alpha"_a = 0.9);
        if (i == n - 1)
            ax.attr("fill_between")(x, rolling_mean, rolling_mean.attr("min")(), "color"_a = color,
                                    "alpha"_a = 0.1);
    }

    if (qv::truthy(invert_y)) ax.attr("invert_yaxis")();

    py::object title_text = (qv::truthy(station_name) || qv::truthy(direction))
                                ? py::object(py::str(station_name) + py::str(direction) + py::str("同年对比"))
                                : py::object(py::str("同年对比曲线"));
    ax.attr("set_title")(title_text, "fontdict"_a = font_title(), "pad"_a = 15);
    ax.attr("set_xlabel")("日期 (月-日)", "fontdict"_a = font_xlabel(), "labelpad"_a = 10);
    ax.attr("set_ylabel")(y_label, "fontdict"_a = font_unit(), "labelpad"_a = 10);

    py::object current_time = datetime().attr("now")().attr("strftime")("%Y-%m-%d %H:%M");
    plt().attr("figtext")(0.99, 0.01, py::str("Generated: ") + current_time, "ha"_a = "right",
                          "fontsize"_a = 8, "style"_a = "italic", "alpha"_a = 0.5);

    // Each drawn year weighs once in the reference level, whatever its rows.
    py::list all_means;
    for (auto item : year_data_stats) all_means.append(item.second["mean"]);
    py::object overall_mean = np().attr("mean")(all_means);
    ax.attr("axhline")("y"_a = overall_mean, "color"_a = "red", "linestyle"_a = "--",
                       "alpha"_a = 0.6, "linewidth"_a = 1);

    py::object md = mdates();
    ax.attr("xaxis").attr("set_major_formatter")(md.attr("DateFormatter")("%m-%d"));
    ax.attr("xaxis").attr("set_major_locator")(md.attr("MonthLocator")());
    plt().attr("xticks")("rotation"_a = 45, "ha"_a = "right");
    if (qv::truthy(y_axis_format))
        ax.attr("yaxis").attr("set_major_formatter")(plt().attr("FuncFormatter")(y_axis_format));

    ax.attr("legend")("title"_a = "年份 (年平均值)", "loc"_a = "upper left",
                      "prop"_a = legend_font(), "framealpha"_a = 0.8);
    if (qv::truthy(grid)) ax.attr("grid")(true, "linestyle"_a = "--", "alpha"_a = 0.3);
    plt().attr("tight_layout")();

    save_chart(fig, output_file, dpi);
    return py::make_tuple(fig, ax);
}

}  // namespace
}  // namespace qv::yearchart

QV_MODULE(yearchart, m) {
    namespace py = pybind11;
    using namespace qv::yearchart;
    m.attr("datetime") = py::module_::import("datetime").attr("datetime");
    m.attr("mdates") = py::module_::import("matplotlib.dates");
    m.attr("plt") = py::module_::import("matplotlib.pyplot");
    m.attr("np") = py::module_::import("numpy");
    // The network's own module; quorvel ships a stand-in. Imported before any
    // package module, so its absence is the first error of the import.
    m.attr("psp") = qv::import_from("quorvel", "", "postprocessing");
    m.attr("logger") = qv::import_from("quorvel", "journalsetup", "plotting_logger");
    qv::import_into(m, "quorvel", "chartaids",
                    {"create_figures_folder", "font_title", "font_unit", "font_xlabel", "legend_font"});

    py::cpp_function target(&plot_annual_comparison, py::name("plot_annual_comparison"));
    m.attr("plot_annual_comparison") = qv::make_function(
        m, "plot_annual_comparison",
        "df, output_file='Annual_Comparison.png', subtract_mean=False, invert_y=False, "
        "y_label='Observation Value', dpi=300, figsize=(12, 8), grid=True, y_axis_format=None, "
        "station_name='', direction='', rolling_window=5",
        qv::closing_figures_on_error(target, &qv::yearchart::plt), "绘制同年对比曲线图。");
}
