// Names of quorvel.cleaning that are read from the module at every call, so
// that a caller or a test that rebinds one is obeyed.
#pragma once

#include "qvcore.h"

namespace qv::cleaning {
namespace py = pybind11;

constexpr const char *kModule = "quorvel.cleaning";

inline py::object global(const char *name) { return qv::mod_global(kModule, name); }

inline py::object pd() { return global("pd"); }  // pandas: to_numeric, the index and the result frame
inline py::object logger() { return qv::module_logger(kModule); }

}  // namespace qv::cleaning
