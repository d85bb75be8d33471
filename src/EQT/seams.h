// Names of quorvel.EQT that are read from the module at every call, so that a
// caller or a test that rebinds one is obeyed.
#pragma once

#include "qvcore.h"

namespace qv::EQT {
namespace py = pybind11;

constexpr const char *kModule = "quorvel.EQT";

inline py::object global(const char *name) { return qv::mod_global(kModule, name); }

inline py::object pd() { return global("pd"); }              // pandas: date conversion and the result frame
inline py::object geodesic() { return global("geodesic"); }  // geopy's distance (a caller may give another one)

}  // namespace qv::EQT
