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
    py::object path = truthy(output_file.attr("startswith")(kFiguresPrefix))
                          ? output_file
                          : py::object(py::str(kFiguresPrefix) + py::str(output_file));
    target = qv::figure_file(fig, path);
    if (!qv::stays_inside(py::str(kFiguresFolder), target.file)) {
        py::str message = py::str("refused to save outside ./figures: ") + py::str(target.file);
        PyErr_SetObject(PyExc_ValueError, message.ptr());
        throw py::error_already_set();
    }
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
    int has_norm = PySequence_Contains(df.attr("columns").ptr(), py::str("datetime_norm").ptr());
    if (has_norm < 0) throw py::error_already_set();
    if (!has_norm) df = psp().attr("create_normalized_dates")(df);

    py::list years(df.attr("index").attr("year").attr("unique")());
    years.attr("sort")();
    const std::size_t n = years.size();

    auto figure = qv::unpack(plt().attr("subplots")(py::arg("figsize") = figsize), 2);
    py::object fig = figure[0], ax = figure[1];
    py::list colors = year_colors(n);
    py::dict year_data_stats;

    for (std::size_t i = 0; i < n; ++i) {
        py::object year = years[i];
        py::object df_year = df[qv::compare(df.attr("index").attr("year"), year, Py_EQ)];
        if (py::len(df_year) == 0) continue;  // the year keeps its colour slot

        py::object y_data = df_year["OBSVALUE"];
        if (truthy(subtract_mean)) y_data = y_data - y_data.attr("mean")();
        py::dict stats;
        stats["mean"] = y_data.attr("mean")();
        year_data_stats[year] = stats;
        py::object color = colors[i];
        py::object x = df_year["datetime_norm"];

        ax.attr("scatter")(x, y_data, py::arg("s") = 10, py::arg("color") = color, py::arg("alpha") = 0.3,
                           py::arg("label") = py::none());
        py::object rolling_mean =
            y_data.attr("rolling")(py::arg("window") = rolling_window, py::arg("center") = true).attr("mean")();
        py::object label = py::str(year) + py::str(" (Mean: ") +
                           qv::steal(PyObject_Format(stats["mean"].ptr(), py::str(".2f").ptr())) + py::str(")");
        ax.attr("plot")(x, rolling_mean, py::arg("label") = label, py::arg("color") = color,
                        py::arg("linewidth") = 2.0, py::arg("alpha") = 0.9);
        if (i == n - 1)
            ax.attr("fill_between")(x, rolling_mean, rolling_mean.attr("min")(), py::arg("color") = color,
                                    py::arg("alpha") = 0.1);
    }

    if (truthy(invert_y)) ax.attr("invert_yaxis")();

    py::object title_text = (truthy(station_name) || truthy(direction))
                                ? py::object(py::str(station_name) + py::str(direction) + py::str("同年对比"))
                                : py::object(py::str("同年对比曲线"));
    ax.attr("set_title")(title_text, py::arg("fontdict") = font_title(), py::arg("pad") = 15);
    ax.attr("set_xlabel")("日期 (月-日)", py::arg("fontdict") = font_xlabel(), py::arg("labelpad") = 10);
    ax.attr("set_ylabel")(y_label, py::arg("fontdict") = font_unit(), py::arg("labelpad") = 10);

    py::object current_time = datetime().attr("now")().attr("strftime")("%Y-%m-%d %H:%M");
    plt().attr("figtext")(0.99, 0.01, py::str("Generated: ") + current_time, py::arg("ha") = "right",
                          py::arg("fontsize") = 8, py::arg("style") = "italic", py::arg("alpha") = 0.5);

    // Each drawn year weighs once in the reference level, whatever its rows.
    py::list all_means;
    for (auto item : year_data_stats) all_means.append(item.second["mean"]);
    py::object overall_mean = np().attr("mean")(all_means);
    ax.attr("axhline")(py::arg("y") = overall_mean, py::arg("color") = "red", py::arg("linestyle") = "--",
                       py::arg("alpha") = 0.6, py::arg("linewidth") = 1);

    py::object md = mdates();
    ax.attr("xaxis").attr("set_major_formatter")(md.attr("DateFormatter")("%m-%d"));
    ax.attr("xaxis").attr("set_major_locator")(md.attr("MonthLocator")());
    plt().attr("xticks")(py::arg("rotation") = 45, py::arg("ha") = "right");
    if (truthy(y_axis_format)) ax.attr("yaxis").attr("set_major_formatter")(plt().attr("FuncFormatter")(y_axis_format));

    ax.attr("legend")(py::arg("title") = "年份 (年平均值)", py::arg("loc") = "upper left",
                      py::arg("prop") = legend_font(), py::arg("framealpha") = 0.8);
    if (truthy(grid)) ax.attr("grid")(true, py::arg("linestyle") = "--", py::arg("alpha") = 0.3);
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
    const char *aids[] = {"create_figures_folder", "font_title", "font_unit", "font_xlabel", "legend_font"};
    auto values = qv::import_from("quorvel", "chartaids",
                                  {aids[0], aids[1], aids[2], aids[3], aids[4]});
    for (std::size_t i = 0; i < values.size(); ++i) m.attr(aids[i]) = values[i];

    py::cpp_function target(&plot_annual_comparison, py::name("plot_annual_comparison"));
    m.attr("plot_annual_comparison") = qv::make_forwarder(
        m, "plot_annual_comparison",
        "df, output_file='Annual_Comparison.png', subtract_mean=False, invert_y=False, "
        "y_label='Observation Value', dpi=300, figsize=(12, 8), grid=True, y_axis_format=None, "
        "station_name='', direction='', rolling_window=5",
        "df, output_file, subtract_mean, invert_y, y_label, dpi, figsize, grid, y_axis_format, station_name, "
        "direction, rolling_window",
        qv::closing_figures_on_error(target, &qv::yearchart::plt), py::dict(), "绘制同年对比曲线图。");
}
