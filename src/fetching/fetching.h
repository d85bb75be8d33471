// quorvel.fetching: the database side of the package. The module body
// (fetching.cpp) runs the import steps in order and calls the builders below;
// each builder lives in its own file.
#pragma once

#include "qvcore.h"

#include <string>

namespace qv::fetching {
namespace py = pybind11;

constexpr const char *kModule = "quorvel.fetching";

// Classes, in definition order (each sets its class on the module).
void add_type_tables(py::module_ &m);         // DatabaseType, SampleRateType        (types.cpp)
void add_database_connector(py::module_ &m);  // DatabaseConnector                    (connector.cpp)
void add_metadata_fetcher(py::module_ &m);    // MetadataFetcher                      (metadata.cpp)
void add_query_builder(py::module_ &m);       // QueryBuilder                         (queries.cpp)
void add_data_fetcher(py::module_ &m);        // DataFetcher                          (datafetcher.cpp)

// Module functions, in definition order.
void add_connection_function(py::module_ &m);  // conn_to_Oracle                     (connector.cpp)
void add_dictionary_functions(py::module_ &m); // timeseries_info, refresh_dictstore (metadata.cpp)
void add_compat_functions(py::module_ &m);     // the three loaders, fetching_data, fetching_dialog
                                               // and its import-time default dates  (compat.cpp)

// Shared by the statement builders and the fetches: true when `name` is an
// unquoted Oracle identifier (^[A-Z][A-Z0-9_$#]{0,127}$). Only such table
// names are ever written into statement text.                  (queries.cpp)
bool is_plain_identifier(const std::string &name);

}  // namespace qv::fetching
