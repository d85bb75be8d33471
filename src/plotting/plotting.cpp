// quorvel.plotting: the one import that gives every chart name of the package,
// and the module-level chart functions of the earlier interface, which draw
// through a fresh TSPlotter with a blue mean line and green limit lines.
#include <iterator>
#include <string>
#include <vector>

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

// A facade parameter: its name, its default as Python writes it (null: none), where it goes.
struct Param {
    const char *name;
    const char *default_text;
    To to;
};

// plot_by_items: the chart, the connection, then the options that the chart
// method takes by position (my_reindex is the method's reindex).
constexpr Param kItems[] = {
    {"ts", nullptr, To::Chart},          {"conn", "None", To::Plotter},      {"prefix", "''", To::Chart},
    {"set_zero", "True", To::Chart},     {"fig_label", "''", To::Chart},     {"number_of_subplots", "7", To::Chart},
    {"invert_y", "False", To::Chart},    {"my_reindex", "False", To::Chart}, {"fig_height", "1.5", To::Chart},
    {"plot_type", "'line'", To::Chart},  {"plot_types", "None", To::Chart},
};

// plot_by_stations, likewise.
constexpr Param kStations[] = {
    {"ts", nullptr, To::Chart},           {"conn", "None", To::Plotter},
    {"prefix", "''", To::Chart},          {"set_zero", "True", To::Chart},
    {"fig_label", "''", To::Chart},       {"daily_mean_values", "False", To::Chart},
    {"invert_y", "False", To::Chart},     {"figure_format", "'png'", To::Chart},
    {"my_reindex", "False", To::Chart},   {"fig_height", "1.5", To::Chart},
    {"rainfall", "None", To::Chart},      {"plot_type", "'line'", To::Chart},
    {"plot_types", "None", To::Chart},
};

// The options of both functions after those, then **kwargs (for the chart method).
constexpr Param kCommon[] = {
    {"xlabel", "''", To::ChartKeyword},         {"metadata_dir", "None", To::PlotterKeyword},
    {"refresh_metadata", "False", To::PlotterKeyword}, {"show_kp", "False", To::ChartKeyword},
    {"kp_data", "None", To::ChartKeyword},      {"time_timezone", "'Asia/Shanghai'", To::ChartKeyword},
};

// The facade function's parameters: `own`, the common ones, **kwargs.
template <std::size_t N>
std::vector<Param> parameters(const Param (&own)[N]) {
    std::vector<Param> params(std::begin(own), std::end(own));
    params.insert(params.end(), std::begin(kCommon), std::end(kCommon));
    return params;
}

std::string param_text(const std::vector<Param> &params) {
    std::string text;
    for (const Param &param : params) {
        text += std::string(param.name) + (param.default_text ? std::string("=") + param.default_text : "") + ", ";
    }
    return text + "**kwargs";
}

// A fresh plotter restyled for the facade, then its chart method `method`
// called with the arguments that go to it, then the caller's extra keywords.
py::object draw(const char *method, const std::vector<Param> &params, const py::args &args) {
    if (args.size() != params.size() + 1) throw py::type_error("plotting: unexpected argument count");
    py::list chart_args, plotter_args;
    py::dict chart_keywords, plotter_keywords;
    for (std::size_t i = 0; i < params.size(); ++i) {
        py::object value = args[i];
        switch (params[i].to) {
            case To::Chart: chart_args.append(value); break;
            case To::ChartKeyword: chart_keywords[params[i].name] = value; break;
            case To::Plotter: plotter_args.append(value); break;
            case To::PlotterKeyword: plotter_keywords[params[i].name] = value; break;
        }
    }
    py::object plotter = TSPlotter()(*plotter_args, **plotter_keywords);
    plotter.attr("set_stats_style")("mean_color"_a = "blue", "std_color"_a = "green");
    return qv::call_spread(plotter.attr(method), py::tuple(chart_args), chart_keywords, args[params.size()]);
}

// The facade function `name`, drawing through the plotter's method of the same name.
template <std::size_t N>
py::object make_chart_function(const py::module_ &m, const char *name, const Param (&own)[N]) {
    std::vector<Param> params = parameters(own);
    std::string text = param_text(params);
    py::cpp_function target([name, params](py::args args) { return draw(name, params, args); }, py::name(name));
    return qv::make_function(m, name, text.c_str(), target, kCompatDoc);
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
