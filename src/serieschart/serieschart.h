// quorvel.serieschart: TSPlotter, the multi-panel chart class. The module body
// (serieschart.cpp) binds the module names in order and builds the class; each
// method is a real Python function (qv::make_forwarder) whose target is the C++
// step below, so argument binding, defaults and introspection are the
// interpreter's own.
#pragma once

#include "seams.h"

namespace qv::serieschart {
namespace py = pybind11;

// Methods built outside serieschart.cpp, each returned as the function object
// that the class stores under its name, in definition order.
py::object make_prepare_kp(const py::module_ &m);         // _prepare_kp        (kppanel.cpp)
py::object make_draw_kp(const py::module_ &m);            // _draw_kp           (kppanel.cpp)
py::object make_plot(const py::module_ &m);               // plot               (charts.cpp)
py::object make_plot_by_items(const py::module_ &m);      // plot_by_items      (charts.cpp)
py::object make_plot_by_stations(const py::module_ &m);   // plot_by_stations   (charts.cpp)

}  // namespace qv::serieschart
