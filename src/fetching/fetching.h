// quorvel.fetching: the database side of the package. The module body
// (fetching.cpp) runs the import steps in order and calls the builders below;
// each builder lives in its own file.
#pragma once

#include "qvcore.h"

#include <string>
#include <vector>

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

// True when `value` is text naming such an identifier; otherwise logs the
// warning "跳过不合法的表名: %r" with the value and returns false. (queries.cpp)
bool usable_table_name(const py::handle &value);

// MetadataFetcher.get_table_names, bound into the class by metadata.cpp. (queries.cpp)
py::object get_table_names(const py::object &conn, const py::object &method_ids, const py::object &base_type_id,
                           const py::object &sample_rate_id);

// The selection "all" of every method, station and item name parameter.
inline constexpr const char *kAll = "全部";

// pd.read_sql(sql, con=conn[, params=params]), with the module's `pd` of the moment.
inline py::object read_sql(const py::object &sql, const py::object &conn, const py::object &params = py::none()) {
    py::object read = mod_global(kModule, "pd").attr("read_sql");
    if (params.is_none()) return read(sql, py::arg("con") = conn);
    return read(sql, py::arg("con") = conn, py::arg("params") = params);
}
inline py::object read_sql(const std::string &sql, const py::object &conn, const py::object &params = py::none()) {
    return read_sql(py::str(sql), conn, params);
}

// df.columns = df.columns.str.<method>() ("lower" or "upper"); returns df.
inline py::object set_columns_case(py::object df, const char *method) {
    df.attr("columns") = df.attr("columns").attr("str").attr(method)();
    return df;
}
inline py::object lower_columns(py::object df) { return set_columns_case(std::move(df), "lower"); }

}  // namespace qv::fetching
