// Names of quorvel.chartaids that its functions read from the module at every
// call, so that a caller or a test that rebinds one is obeyed.
#pragma once

#include "qvcore.h"

namespace qv::chartaids {
namespace py = pybind11;

constexpr const char *kModule = "quorvel.chartaids";

inline py::object global(const char *name) { return qv::mod_global(kModule, name); }

inline py::object os() { return global("os"); }  // getcwd, path.exists, makedirs (tests fake a race here)
inline py::object pd() { return global("pd"); }  // isna and date_range of the grid
inline py::object logger() { return qv::module_logger(kModule); }  // the "plotting" logger, or a caller's

}  // namespace qv::chartaids
