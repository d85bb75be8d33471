/*
 * Builds the quorvel.fetching module. It first binds the Python libraries and package helpers as
 * module attributes, then registers the classes and the module functions in the order the header
 * lists them.
 */
#include "fetching.h"

namespace py = pybind11;
using namespace qv::fetching;

QV_MODULE(fetching, m) {
    m.attr("configparser") = py::module_::import("configparser");
    m.attr("dt") = py::module_::import("datetime");
    m.attr("gzip") = py::module_::import("gzip");
    m.attr("os") = py::module_::import("os");
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("create_engine") = py::module_::import("sqlalchemy").attr("create_engine");

    m.attr("logger") = qv::import_from("quorvel", "journalsetup", "fetching_logger");
    m.attr("Dictstore") = qv::import_from("quorvel", "dictstore", "Dictstore");
    m.attr("tsc") = qv::import_from("quorvel", "", "cleaning");
    m.attr("tse") = qv::import_from("quorvel", "", "export");

    // oracledb is optional. Only an ImportError is absorbed, and it leaves the attribute as None;
    // any other error raised while importing it aborts module creation.
    try {
        m.attr("oracledb") = py::module_::import("oracledb");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        m.attr("oracledb") = py::none();
    }
    m.attr("_ORACLE_THICK_MODE_READY") = false;

    add_type_tables(m);
    add_database_connector(m);
    add_metadata_fetcher(m);
    add_query_builder(m);
    add_data_fetcher(m);

    add_connection_function(m);
    add_dictionary_functions(m);
    add_compat_functions(m);
}
