// Names of quorvel.serieschart that are read from the module at every call, so
// that a caller or a test that rebinds one is obeyed.
#pragma once

#include "qvcore.h"

namespace qv::serieschart {
namespace py = pybind11;

constexpr const char *kModule = "quorvel.serieschart";

inline py::object global(const char *name) { return qv::mod_global(kModule, name); }

inline py::object plt() { return global("plt"); }        // pyplot: figures are made and closed through it
inline py::object mdates() { return global("mdates"); }  // date locators and formatters of the Kp panel
inline py::object np() { return global("np"); }
inline py::object pd() { return global("pd"); }
inline py::object tsf() { return global("tsf"); }        // fetching: timeseries_info of the constructor
inline py::object kp() { return global("kp"); }          // kp: normalize_kp, fetch_kp, _timestamp (tests stub fetch_kp)
inline py::object logger() { return qv::module_logger(kModule); }
// The chart helpers, as bound from chartaids (a test may rebind any of them here).
inline py::object calculate_stats() { return global("calculate_stats"); }
inline py::object create_figures_folder() { return global("create_figures_folder"); }
inline py::object font_title() { return global("font_title"); }
inline py::object font_unit() { return global("font_unit"); }
inline py::object font_xlabel() { return global("font_xlabel"); }
inline py::object reindex_df_by_interval() { return global("reindex_df_by_interval"); }

}  // namespace qv::serieschart
