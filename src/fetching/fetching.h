// quorvel.fetching: the database side of the package. The module body
// (fetching.cpp) runs the import steps in order and calls the builders below;
// each builder lives in its own file. The names read at call time are in seams.h.
#pragma once

#include "seams.h"

#include <string>
#include <vector>

namespace qv::fetching {
namespace py = pybind11;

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

// Table discovery through ALL_TABLES, one look-up per method code of
// `method_ids` (column `methodid`), for tables owned by QZDATA. The names come
// in the order found, each once, without "_DEV_" names, as the table with the
// column `table_name`; None when there is no method code.         (tables.cpp)
// The observation tables of a database type and sample rate (MetadataFetcher.get_table_names).
py::object find_data_tables(const py::object &conn, const py::object &method_ids, const py::object &base_type_id,
                            const py::object &sample_rate_id);
// The log tables; names that are no plain identifiers are left out (with the warning below).
py::object find_log_tables(const py::object &conn, const py::object &method_ids);

// Shared by the statement builders and the look-ups: true when `name` is an
// unquoted Oracle identifier (^[A-Z][A-Z0-9_$#]{0,127}$). Only such table
// names are ever written into statement text.                     (tables.cpp)
bool is_plain_identifier(const std::string &name);

// True when `value` is text naming such an identifier; otherwise logs the
// warning "跳过不合法的表名: %r" with the value and returns false.  (tables.cpp)
bool usable_table_name(const py::handle &value);

// The selection "all" of every method, station and item name parameter.
inline constexpr const char *kAll = "全部";

// pd.read_sql(sql, con=conn[, params=params]), with the module's `pd` of the moment.
inline py::object read_sql(const py::object &sql, const py::object &conn, const py::object &params = py::none()) {
    py::object read = pd().attr("read_sql");
    if (params.is_none()) return read(sql, py::arg("con") = conn);
    return read(sql, py::arg("con") = conn, py::arg("params") = params);
}
inline py::object read_sql(const std::string &sql, const py::object &conn, const py::object &params = py::none()) {
    return read_sql(py::str(sql), conn, params);
}

inline py::object lower_columns(py::object df) { return qv::set_columns_case(std::move(df), "lower"); }

// Every function and operation of the module is a real Python function
// (qv::make_function): `name(params)` hands each argument by position to the
// C++ function `fn`, which takes py::objects only, so binding, defaults,
// argument errors and introspection are the interpreter's own. `doc` may be
// null; `defaults` holds the defaults that are no literals, named in `params`.

// A static operation of a class (qv::make_class names it "<class>.<name>").
template <class Fn>
py::object static_operation(const py::module_ &m, const char *name, const char *params, Fn fn, const char *doc,
                            const py::dict &defaults = py::dict()) {
    return qv::staticmethod(
        qv::make_function(m, name, params, py::cpp_function(fn, py::name(name)), doc, defaults));
}

// A module function, bound on the module under its name.
template <class Fn>
void module_function(py::module_ &m, const char *name, const char *params, Fn fn, const char *doc,
                     const py::dict &defaults = py::dict()) {
    m.attr(name) = qv::make_function(m, name, params, py::cpp_function(fn, py::name(name)), doc, defaults);
}

}  // namespace qv::fetching
