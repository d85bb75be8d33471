// Names of quorvel.yearchart that plot_annual_comparison reads from the module
// at every call, so that a caller or a test that rebinds one is obeyed.
#pragma once

#include "qvcore.h"

namespace qv::yearchart {
namespace py = pybind11;

constexpr const char *kModule = "quorvel.yearchart";

inline py::object global(const char *name) { return qv::mod_global(kModule, name); }

inline py::object datetime() { return global("datetime"); }  // datetime class: the "Generated: " time (tests freeze now)
inline py::object mdates() { return global("mdates"); }      // month-day locator and formatter
inline py::object plt() { return global("plt"); }            // pyplot: the figure, figtext, xticks, tight_layout
inline py::object np() { return global("np"); }              // np.mean of the yearly means
inline py::object psp() { return global("psp"); }            // postprocessing: a caller may swap in the network's own
inline py::object logger() { return qv::module_logger(kModule); }
// The chart helpers, as bound from chartaids (a caller may rebind any of them here).
inline py::object create_figures_folder() { return global("create_figures_folder"); }
inline py::object font_title() { return global("font_title"); }
inline py::object font_unit() { return global("font_unit"); }
inline py::object font_xlabel() { return global("font_xlabel"); }
inline py::object legend_font() { return global("legend_font"); }

}  // namespace qv::yearchart
