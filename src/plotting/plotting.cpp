// quorvel.plotting: the one import that gives every chart name of the package,
// and the module-level chart functions of the earlier interface, which draw
// through a fresh TSPlotter with a blue mean line and green limit lines.
#include <iterator>
#include <string>
#include <vector>

#include "figures.h"
#include "seams.h"

namespace qv::plotting {
namespace {

constexpr const char *kCompatDoc = "向后兼容的函数，使用 TSPlotter 类实现。";

// Where a facade parameter goes.
enum class To {
    Chart,         // the plotter's chart method, by position
    ChartKeyword,  // the chart method, by keyword
    Plotter,       // the TSPlotter constructor, by position
    PlotterKeyword // the constructor, by keyword
};

// A facade parameter and where it goes.
struct Option {
    qv::Param param;
    To to;
};

// The parameters of both functions, in this order: the leading ones...
constexpr Option kLeading[] = {
    {{"ts", nullptr}, To::Chart},      {{"conn", "None"}, To::Plotter}, {{"prefix", "''"}, To::Chart},
    {{"set_zero", "True"}, To::Chart}, {{"fig_label", "''"}, To::Chart},
};
// ...each function's own options for the chart method, by position (my_reindex is the method's reindex)...
constexpr Option kItems[] = {
    {{"number_of_subplots", "7"}, To::Chart}, {{"invert_y", "False"}, To::Chart},
    {{"my_reindex", "False"}, To::Chart},     {{"fig_height", "1.5"}, To::Chart},
};
constexpr Option kStations[] = {
    {{"daily_mean_values", "False"}, To::Chart}, {{"invert_y", "False"}, To::Chart},
    {{"figure_format", "'png'"}, To::Chart},     {{"my_reindex", "False"}, To::Chart},
    {{"fig_height", "1.5"}, To::Chart},          {{"rainfall", "None"}, To::Chart},
};
// ...then the common ones; last **kwargs, for the chart method.
constexpr Option kCommon[] = {
    {{"plot_type", "'line'"}, To::Chart},
    {{"plot_types", "None"}, To::Chart},
    {{"xlabel", "''"}, To::ChartKeyword},
    {{"metadata_dir", "None"}, To::PlotterKeyword},
    {{"refresh_metadata", "False"}, To::PlotterKeyword},
    {{"show_kp", "False"}, To::ChartKeyword},
    {{"kp_data", "None"}, To::ChartKeyword},
    {{"time_timezone", "'Asia/Shanghai'"}, To::ChartKeyword},
};

// The facade function's options: the leading ones, its own, the common ones.
template <std::size_t N>
std::vector<Option> options_of(const Option (&own)[N]) {
    std::vector<Option> options(std::begin(kLeading), std::end(kLeading));
    options.insert(options.end(), std::begin(own), std::end(own));
    options.insert(options.end(), std::begin(kCommon), std::end(kCommon));
    return options;
}

// A fresh plotter restyled for the facade, then its chart method `method`
// called with the arguments that go to it, then the caller's extra keywords.
py::object draw(const char *method, const std::vector<Option> &options, const py::args &args) {
    if (args.size() != options.size() + 1) throw py::type_error("plotting: unexpected argument count");
    py::list chart_args, plotter_args;
    py::dict chart_keywords, plotter_keywords;
    for (std::size_t i = 0; i < options.size(); ++i) {
        py::object value = args[i];
        const char *name = options[i].param.name;
        switch (options[i].to) {
            case To::Chart: chart_args.append(value); break;
            case To::ChartKeyword: chart_keywords[name] = value; break;
            case To::Plotter: plotter_args.append(value); break;
            case To::PlotterKeyword: plotter_keywords[name] = value; break;
        }
    }
    py::object plotter = TSPlotter()(*plotter_args, **plotter_keywords);
    plotter.attr("set_stats_style")("mean_color"_a = "blue", "std_color"_a = "green");
    return qv::call_spread(plotter.attr(method), py::tuple(chart_args), chart_keywords, args[options.size()]);
}

// The facade function `name`, drawing through the plotter's method of the same
// name. A call that raises closes the figures that it left open.
template <std::size_t N>
py::object make_chart_function(const py::module_ &m, const char *name, const Option (&own)[N]) {
    std::vector<Option> options = options_of(own);
    std::vector<qv::Param> params;
    for (const Option &option : options) params.push_back(option.param);
    std::string text = qv::param_text(params) + ", **kwargs";
    py::cpp_function target([name, options](py::args args) { return draw(name, options, args); }, py::name(name));
    return qv::make_function(m, name, text.c_str(), qv::closing_figures_on_error(target, &plt), kCompatDoc);
}

}  // namespace
}  // namespace qv::plotting

QV_MODULE(plotting, m) {
    namespace py = pybind11;
    using namespace qv::plotting;

    m.attr("plot_annual_comparison") = qv::import_from("quorvel", "yearchart", "plot_annual_comparison");
    qv::import_into(m, "quorvel", "chartaids",
                    {"calculate_stats", "create_figures_folder", "font_suptitle", "font_title", "font_unit",
                     "font_xlabel", "get_freq_str", "legend_font", "reindex_df_by_interval"});
    m.attr("TSPlotter") = qv::import_from("quorvel", "serieschart", "TSPlotter");

    m.attr("plot_by_items") = make_chart_function(m, "plot_by_items", kItems);
    m.attr("plot_by_stations") = make_chart_function(m, "plot_by_stations", kStations);

    py::list all;
    for (const char *name : {"TSPlotter", "calculate_stats", "create_figures_folder", "font_suptitle", "font_title",
                             "font_unit", "font_xlabel", "get_freq_str", "legend_font", "plot_annual_comparison",
                             "plot_by_items", "plot_by_stations", "reindex_df_by_interval"})
        all.append(name);
    m.attr("__all__") = all;
}
