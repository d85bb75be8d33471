// Names of quorvel.dictstore that are read from the module at every call, so
// that a caller or a test that rebinds one is obeyed.
#pragma once

#include "qvcore.h"

namespace qv::dictstore {
namespace py = pybind11;

constexpr const char *kModule = "quorvel.dictstore";

inline py::object global(const char *name) { return qv::mod_global(kModule, name); }

inline py::object os() { return global("os"); }  // paths, folders and the home folder (tests point it elsewhere)
inline py::object re() { return global("re"); }  // the namespace cleaning
inline py::object pd() { return global("pd"); }  // read_sql and read_parquet
inline py::object logger() { return qv::module_logger(kModule); }

}  // namespace qv::dictstore
