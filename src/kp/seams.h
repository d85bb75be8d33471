// Names of quorvel.kp that are read from the module at every call, so that a
// caller or a test that rebinds one is obeyed.
#pragma once

#include "qvcore.h"

namespace qv::kp {
namespace py = pybind11;

constexpr const char *kModule = "quorvel.kp";

inline py::object global(const char *name) { return qv::mod_global(kModule, name); }

inline py::object pd() { return global("pd"); }
inline py::object requests() { return global("requests"); }          // the web request (tests serve it locally)
inline py::object timestamp_of() { return global("_timestamp"); }    // the time bounds of fetch_kp
inline py::object normalize_kp() { return global("normalize_kp"); }  // the table fetch_kp returns goes through it

}  // namespace qv::kp
