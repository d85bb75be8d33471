// Names of quorvel.export that are read from the module at every call, so that
// a caller or a test that rebinds one is obeyed.
#pragma once

#include "qvcore.h"

namespace qv::exporting {
namespace py = pybind11;

constexpr const char *kModule = "quorvel.export";

inline py::object global(const char *name) { return qv::mod_global(kModule, name); }

inline py::object pa() { return global("pa"); }              // pyarrow: Table.from_pandas
inline py::object pq() { return global("pq"); }              // pyarrow.parquet: the QZAD writer
inline py::object json() { return global("json"); }          // json.dumps of the caller's metadata values
inline py::object to_qzad() { return global("to_qzad"); }    // the writers convert through it (a caller may wrap it)
inline py::object logger() { return qv::module_logger(kModule); }

}  // namespace qv::exporting
