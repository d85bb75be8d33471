// The module body of quorvel.serieschart: the module names in their order, then
// TSPlotter with its methods in definition order.
#include "serieschart.h"

namespace py = pybind11;
using namespace qv::serieschart;

namespace {

constexpr const char *kClassDoc = "\n    时间序列绘图类，提供灵活的绘图功能\n    ";

// Builds TSPlotter from the maker functions. Each maker gets the module, and the order of the
// table sets the order of keys in the class namespace.
py::object build_plotter(const py::module_ &m) {
    using Maker = py::object (*)(const py::module_ &);
    struct Method {
        const char *name;
        Maker make;
    };
    // The order here is the class dictionary's order. A repeated name would overwrite the earlier
    // entry in ns.
    static constexpr Method methods[] = {
        {"__init__", &make_init},
        {"_process_data", &make_process_data},
        {"_sanitize_plot_kwargs", &make_sanitize_plot_kwargs},
        {"_prepare_kp", &make_prepare_kp},
        {"_draw_kp", &make_draw_kp},
        {"_get_plot_type", &make_get_plot_type},
        {"_setup_axis", &make_setup_axis},
        {"_add_statistics", &make_add_statistics},
        {"_add_annotations", &make_add_annotations},
        {"_add_secondary_data", &make_add_secondary_data},
        {"_save_figure", &make_save_figure},
        {"plot", &make_plot},
        {"plot_by_items", &make_plot_by_items},
        {"plot_by_stations", &make_plot_by_stations},
        {"set_stats_style", &make_set_stats_style},
    };
    // The class namespace in the order a class statement fills it.
    py::dict ns;
    // These keys are set before any method, as a class statement fills its namespace.
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = "TSPlotter";
    ns["__doc__"] = kClassDoc;
    for (const Method &method : methods) ns[method.name] = method.make(m);  // named TSPlotter.<name> by make_class
    return qv::make_class("TSPlotter", ns, m, kClassDoc);
}

}  // namespace

QV_MODULE(serieschart, m) {
    // Methods read these names back from the module at every call through seams.h, so rebinding
    // one later changes what the methods use.
    m.attr("plt") = py::module_::import("matplotlib.pyplot");
    m.attr("mdates") = py::module_::import("matplotlib.dates");
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("tsf") = qv::import_from("quorvel", "", "fetching");
    m.attr("kp") = qv::import_from("quorvel", "", "kp");
    m.attr("logger") = qv::import_from("quorvel", "journalsetup", "plotting_logger");

    // The chart helpers become module globals too, read back by the accessors in seams.h.
    qv::import_into(m, "quorvel", "chartaids",
                    {"calculate_stats", "create_figures_folder", "font_title", "font_unit", "font_xlabel",
                     "reindex_df_by_interval"});

    // The class is bound last, after every name that its methods read from the module.
    m.attr("TSPlotter") = build_plotter(m);
}
