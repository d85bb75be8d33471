// Names of quorvel.fetching that are read from the module at every call, so
// that a caller or a test that rebinds one is obeyed.
#pragma once

#include "qvcore.h"

namespace qv::fetching {
namespace py = pybind11;

constexpr const char *kModule = "quorvel.fetching";

inline py::object global(const char *name) { return qv::mod_global(kModule, name); }

// Modules and library names (tests replace them with stubs and spies).
inline py::object pd() { return global("pd"); }                      // read_sql, concat, the frames
inline py::object np() { return global("np"); }                      // nan, boolean masks
inline py::object dt() { return global("dt"); }                      // "today" of the loaders and of QZAD exports
inline py::object gzip() { return global("gzip"); }                  // decompression of minute and second records
inline py::object os() { return global("os"); }                      // the home folder of default.conf
inline py::object configparser() { return global("configparser"); }  // the reader of default.conf
inline py::object create_engine() { return global("create_engine"); }  // SQLAlchemy engine of a connection
inline py::object oracledb() { return global("oracledb"); }          // None when the driver is missing
inline py::object logger() { return qv::module_logger(kModule); }

// The package modules it builds on.
inline py::object Dictstore() { return global("Dictstore"); }  // the dictionary cache
inline py::object tsc() { return global("tsc"); }              // cleaning: split_lines
inline py::object tse() { return global("tse"); }              // export: to_qzad

// The module's own classes and functions: each operation calls the others
// through these names, so that a caller that replaces one changes every path.
inline py::object DatabaseType() { return global("DatabaseType"); }
inline py::object SampleRateType() { return global("SampleRateType"); }
inline py::object DatabaseConnector() { return global("DatabaseConnector"); }
inline py::object MetadataFetcher() { return global("MetadataFetcher"); }
inline py::object QueryBuilder() { return global("QueryBuilder"); }
inline py::object DataFetcher() { return global("DataFetcher"); }
inline py::object fetching_data() { return global("fetching_data"); }

// The once-per-process flag of the Oracle client's thick mode.
inline bool thick_mode_ready() { return qv::truthy(global("_ORACLE_THICK_MODE_READY")); }
inline void set_thick_mode_ready() { py::module_::import(kModule).attr("_ORACLE_THICK_MODE_READY") = true; }

}  // namespace qv::fetching
