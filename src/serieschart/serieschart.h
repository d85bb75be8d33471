// quorvel.serieschart: TSPlotter, the multi-panel chart class. The module body
// (serieschart.cpp) binds the module names in order and builds the class; each
// method is a real Python function (qv::make_function) whose target is the C++
// step below, so argument binding, defaults and introspection are the
// interpreter's own.
#pragma once

#include "figures.h"
#include "seams.h"

namespace qv::serieschart {
namespace py = pybind11;

// A method of TSPlotter: a real Python function `name(params)` whose call
// passes self and every parameter, in order, by position to `target` (a
// `**kwargs` parameter arrives as one dict). `doc` may be null.
inline py::object make_method(const py::module_ &m, const char *name, const char *params, const py::object &target,
                              const char *doc) {
    return qv::make_function(m, name, params, target, doc);
}

// The same with the C++ function itself as the target, under the method's name.
template <class Fn>
py::object make_method(const py::module_ &m, const char *name, const char *params, Fn *target, const char *doc) {
    return make_method(m, name, params, py::cpp_function(target, py::name(name)), doc);
}

// A chart method (plot, plot_by_items, plot_by_stations): a call that raises
// closes the figures it made before the error leaves it.
template <class Fn>
py::object make_chart_method(const py::module_ &m, const char *name, const char *params, Fn *target,
                             const char *doc) {
    return make_method(m, name, params,
                       qv::closing_figures_on_error(py::cpp_function(target, py::name(name)), &plt), doc);
}

// Methods, each returned as the function object that the class stores under
// its name, in definition order.
py::object make_init(const py::module_ &m);                 // __init__              (plotter.cpp)
py::object make_process_data(const py::module_ &m);         // _process_data         (plotter.cpp)
py::object make_sanitize_plot_kwargs(const py::module_ &m); // _sanitize_plot_kwargs (plotter.cpp)
py::object make_prepare_kp(const py::module_ &m);           // _prepare_kp           (kppanel.cpp)
py::object make_draw_kp(const py::module_ &m);              // _draw_kp              (kppanel.cpp)
py::object make_get_plot_type(const py::module_ &m);        // _get_plot_type        (panels.cpp)
py::object make_setup_axis(const py::module_ &m);           // _setup_axis           (panels.cpp)
py::object make_add_statistics(const py::module_ &m);       // _add_statistics       (panels.cpp)
py::object make_add_annotations(const py::module_ &m);      // _add_annotations      (panels.cpp)
py::object make_add_secondary_data(const py::module_ &m);   // _add_secondary_data   (panels.cpp)
py::object make_save_figure(const py::module_ &m);          // _save_figure          (plotter.cpp)
py::object make_plot(const py::module_ &m);                 // plot                  (charts.cpp)
py::object make_plot_by_items(const py::module_ &m);        // plot_by_items         (charts.cpp)
py::object make_plot_by_stations(const py::module_ &m);     // plot_by_stations      (charts.cpp)
py::object make_set_stats_style(const py::module_ &m);      // set_stats_style       (plotter.cpp)

}  // namespace qv::serieschart
