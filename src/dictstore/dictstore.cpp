// quorvel.dictstore: the on-disk dictionary cache. Parquet copies of the five
// dictionary tables of the precursor database, one set per database namespace,
// served offline-first.
//
// `Dictstore` is a plain Python class whose operations are classmethods that
// reach TABLE_SPECS and each other through `cls`, so a subclass that replaces
// the catalogue, the default folder or any single step changes every
// operation called on it.
#include "seams.h"

#include <cerrno>
#include <optional>

namespace qv::dictstore {
namespace {

// Docstring given to the Dictstore class by make_class below.
constexpr const char *kClassDoc = "时间序列元数据的本地缓存仓库。";
// Matches each run of characters other than ASCII letters, digits, "_", "." and "-";
// safe_namespace replaces every run with a single "_", so "prod db/2" becomes "prod_db_2".
constexpr const char *kNamespacePattern = "[^0-9A-Za-z_.-]+";

// One cached table: `key` is both its key in TABLE_SPECS and the stem of its file name, `sql` the
// query that reads it from the database.
struct TableSpec {
    const char *key;
    const char *sql;
};

// The order here is the key order of TABLE_SPECS, and so the order in which refresh_cache fetches
// when no tables are named.
constexpr TableSpec kTables[] = {
    {"methods", "SELECT METHODID, METHODNAME FROM QZDATA.QZ_DICT_METHODS"},
    {"stations", "SELECT STATIONID, STATIONNAME, LONGITUDE, LATITUDE FROM QZDATA.QZ_DICT_STATIONS"},
    {"points", "SELECT STATIONID, POINTID, POINTNAME FROM QZDATA.QZ_DICT_STATIONPOINTS"},
    {"items", "SELECT ITEMID, ITEMNAME, UNIT FROM QZDATA.QZ_DICT_ITEMS"},
    {"stationitems", "SELECT STATIONID, ITEMID FROM QZDATA.QZ_DICT_STATIONITEMS"},
};

// ------------------------------------------------------------ argument rule

// Text parameters must be exactly `str` (or None where `nullable`); anything
// else, str subclasses and path objects included, is refused on entry.
void check_text(const char *param, const py::handle &value, bool nullable) {
    // Exact check: a str subclass fails here even though PyUnicode_Check would accept it.
    if (PyUnicode_CheckExact(value.ptr())) return;
    if (nullable && value.is_none()) return;
    // The %.200s conversions cut the parameter name and the type name to at most 200 characters
    // each.
    py::object message = qv::steal(
        PyUnicode_FromFormat("Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", param, "str",
                             Py_TYPE(value.ptr())->tp_name));
    // The TypeError is built as an object first so that a note can be attached before it is
    // raised.
    py::object error = py::handle(PyExc_TypeError)(message);
    // Only a str subclass gets the note; None where it is not allowed, or any other type, gets the
    // bare message.
    if (PyUnicode_Check(value.ptr())) {
        error.attr("add_note")(
            "Subclasses of built-in types are refused: pass a plain str, e.g. str(value).");
    }
    qv::raise_object(error);
}

// Every operation that takes a namespace checks it here; None is allowed.
void check_ns(const py::handle &ns) { check_text("namespace", ns, true); }

// cache_dir is checked before the namespace, so a call with two bad arguments reports cache_dir.
void check_folder(const py::handle &cache_dir, const py::handle &ns) {
    check_text("cache_dir", cache_dir, true);
    check_ns(ns);
}

// table_name may not be None; it is checked before the folder arguments.
void check_table(const py::handle &table_name, const py::handle &cache_dir, const py::handle &ns) {
    check_text("table_name", table_name, false);
    check_folder(cache_dir, ns);
}

// ------------------------------------------------------------ small helpers

bool nonempty_str(const py::handle &obj) {
    // Unlike check_text this accepts str subclasses, and it treats "" like None.
    return PyUnicode_Check(obj.ptr()) && PyUnicode_GET_LENGTH(obj.ptr()) > 0;
}

// getattr(obj, name, None), where only a missing attribute gives None; every
// other error of the attribute access reaches the caller.
py::object optional_attr(const py::handle &obj, const char *name) {
    PyObject *value = PyObject_GetAttrString(obj.ptr(), name);
    if (value) return py::reinterpret_steal<py::object>(value);
    // Any error other than AttributeError, including one raised inside a property, propagates with
    // its own type.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
}

// The namespace a call works in: a given non-empty namespace as it stands,
// otherwise the connection's (None without a connection).
py::object settle_namespace(const py::object &cls, const py::object &conn, const py::object &ns) {
    // An empty namespace counts as no namespace, so it is inferred from the connection; the result
    // may still be None.
    if (nonempty_str(ns)) return ns;
    return cls.attr("infer_namespace")(conn);
}

// Nothing at `path`: the file-not-found error whose message is the path. A
// path the file system cannot even look up because a name in it is too long
// raises the system's own error, which says so.
[[noreturn]] void raise_file_not_found(const py::object &path) {
    // stat is run only to surface ENAMETOOLONG with the system's message; any other Exception from
    // it is dropped, and KeyboardInterrupt or SystemExit propagate.
    try {
        os().attr("stat")(path);
    } catch (py::error_already_set &e) {
        if (!qv::is_exception(e)) throw;
        if (e.matches(PyExc_OSError) && compare_bool(e.value().attr("errno"), py::int_(ENAMETOOLONG), Py_EQ)) throw;
    }
    // Reached for every other outcome of stat, including when stat succeeds.
    qv::raise_object(py::handle(PyExc_FileNotFoundError)(path));
}

// ------------------------------------------------------------ location and naming

py::object default_cache_dir(const py::object & /*cls*/) {
    py::object path = os().attr("path");
    // The home folder is expanded at each call, so a changed HOME is obeyed.
    return path.attr("join")(path.attr("expanduser")("~"), ".quorv", "dictstore");
}

py::object safe_namespace(const py::object & /*cls*/, const py::object &ns) {
    check_ns(ns);
    if (ns.is_none()) return py::none();
    // Only surrounding white space is stripped; white space inside is replaced by the pattern, so
    // " a b " gives "a_b".
    py::object stripped = ns.attr("strip")();
    py::str cleaned = re().attr("sub")(kNamespacePattern, "_", stripped);
    // Nothing left (white space only): no namespace, the cache root itself.
    if (PyUnicode_GET_LENGTH(cleaned.ptr()) == 0) return py::none();
    // "." and ".." would name the cache root itself or its parent, not a
    // folder beneath the root: give them a folder of their own.
    if (cleaned.equal(py::str(".")) || cleaned.equal(py::str(".."))) return py::str("_");
    return cleaned;
}

// Lookup order: info["quorvel_cache_namespace"], info["quorvel_db_alias"] (only when info is a
// dict), then the attribute _quorvel_cache_namespace, then _quorvel_db_alias; the first truthy one
// is cleaned.
py::object infer_namespace(const py::object &cls, const py::object &conn) {
    if (conn.is_none()) return py::none();
    py::object safe = cls.attr("safe_namespace");
    py::object info = optional_attr(conn, "info");
    if (PyDict_Check(info.ptr())) {
        for (const char *key : {"quorvel_cache_namespace", "quorvel_db_alias"}) {
            py::object value = info.attr("get")(key);
            // A truthy value that is not exactly str makes safe_namespace raise TypeError instead
            // of falling through to the next source.
            if (truthy(value)) return safe(value);
        }
    }
    py::object attr_ns = optional_attr(conn, "_quorvel_cache_namespace");
    if (truthy(attr_ns)) return safe(attr_ns);
    // Passed even when falsy: None or "" give None, while a falsy non-text value such as 0 raises
    // TypeError in check_ns.
    return safe(optional_attr(conn, "_quorvel_db_alias"));
}

py::object resolve_cache_dir(const py::object &cls, const py::object &cache_dir, const py::object &ns) {
    check_folder(cache_dir, ns);
    py::object path = os().attr("path");
    // An empty cache_dir falls back to the default just as None does.
    py::object base = nonempty_str(cache_dir) ? cache_dir : cls.attr("default_cache_dir")();
    // A relative folder is resolved against the current working directory at call time.
    base = path.attr("abspath")(base);
    // The namespace is cleaned again here; cleaning an already-cleaned name gives it back
    // unchanged, so passing a settled namespace is harmless.
    py::object cleaned = cls.attr("safe_namespace")(ns);
    if (nonempty_str(cleaned)) return path.attr("join")(base, cleaned);
    return base;
}

py::object cache_path(const py::object &cls, const py::object &table_name, const py::object &cache_dir,
                      const py::object &ns) {
    check_table(table_name, cache_dir, ns);
    py::object specs = cls.attr("TABLE_SPECS");
    // Membership is tested against the class's TABLE_SPECS, so a subclass catalogue decides which
    // names are valid.
    if (!specs.contains(table_name)) {
        qv::raise_object(py::handle(PyExc_KeyError)(py::str("Unsupported metadata table: ") + table_name));
    }
    py::object folder = cls.attr("resolve_cache_dir")(cache_dir, ns);
    // E.g. cache_dir "c", namespace "prod db", table "items" gives <cwd>/c/prod_db/items.parquet.
    return os().attr("path").attr("join")(folder, specs[table_name]["filename"]);
}

py::object ensure_cache_dir(const py::object &cls, const py::object &cache_dir, const py::object &ns) {
    check_folder(cache_dir, ns);
    py::object folder = cls.attr("resolve_cache_dir")(cache_dir, ns);
    // exist_ok makes repeated calls succeed while the folder exists.
    os().attr("makedirs")(folder, py::arg("exist_ok") = true);
    return folder;
}

// ------------------------------------------------------------ table store

py::object normalize_columns(const py::object &df) {
    // Works on a copy so the caller's frame keeps its labels; with IndexName::Truthy a truthy
    // index name that is not text raises.
    py::object out = df.attr("copy")();
    qv::upper_case_names(out, qv::IndexName::Truthy);
    return out;
}

py::object save_table(const py::object &cls, const py::object &table_name, const py::object &df,
                      const py::object &cache_dir, const py::object &ns) {
    check_table(table_name, cache_dir, ns);
    // The folder must exist before atomic_write creates its temporary file in it.
    cls.attr("ensure_cache_dir")(cache_dir, ns);
    py::object table = cls.attr("normalize_columns")(df);
    py::object path = cls.attr("cache_path")(table_name, cache_dir, ns);
    // Written beside the target and moved into place: a failed write keeps
    // the good file that was there.
    qv::atomic_write(path, [&table](const py::object &tmp) {
        // index=False leaves the frame's index out of the file.
        table.attr("to_parquet")(tmp, py::arg("index") = false);
    });
    return path;
}

py::object load_table(const py::object &cls, const py::object &table_name, const py::object &cache_dir,
                      const py::object &ns) {
    check_table(table_name, cache_dir, ns);
    py::object path = cls.attr("cache_path")(table_name, cache_dir, ns);
    // Checked first so that a missing cache raises FileNotFoundError naming the path, not the
    // Parquet reader's own error.
    if (!truthy(os().attr("path").attr("exists")(path))) raise_file_not_found(path);
    // Columns are upper-cased again on reading, so a file written by other means is served with
    // the same labels.
    py::object df = pd().attr("read_parquet")(path);
    return cls.attr("normalize_columns")(df);
}

py::object fetch_and_cache_table(const py::object &cls, const py::object &conn, const py::object &table_name,
                                 const py::object &cache_dir, const py::object &ns) {
    check_table(table_name, cache_dir, ns);
    // An unknown table_name fails here with a plain KeyError of the key, before any query runs and
    // before cache_path's "Unsupported metadata table" check.
    py::object sql = cls.attr("TABLE_SPECS")[table_name]["sql"];
    py::object df = pd().attr("read_sql")(sql, py::arg("con") = conn);
    // The namespace is settled only after the query succeeds, so a failed query writes nothing.
    py::object settled = settle_namespace(cls, conn, ns);
    cls.attr("save_table")(table_name, df, cache_dir, settled);
    // Returns a fresh normalized copy of the fetched frame, separate from the copy that save_table
    // wrote.
    return cls.attr("normalize_columns")(df);
}

py::object refresh_cache(const py::object &cls, const py::object &conn, const py::object &cache_dir,
                         const py::object &tables, const py::object &ns) {
    check_folder(cache_dir, ns);
    py::list keys;
    // Falsy selections (None, an empty list, "") mean every table in TABLE_SPECS.
    if (!truthy(tables)) {
        keys = py::list(cls.attr("TABLE_SPECS").attr("keys")());
    } else if (PyUnicode_Check(tables.ptr())) {
        // One key given as text names that one table, not a list of its letters.
        keys.append(tables);
    } else {
        // Any other iterable is read once into a list; a key given twice is fetched twice and its
        // last frame kept.
        keys = py::list(tables);
    }
    // Settled once, so every table of the call goes to the same folder.
    py::object settled = settle_namespace(cls, conn, ns);
    py::dict result;
    py::object fetch = cls.attr("fetch_and_cache_table");
    // No error is caught: a failing table stops the loop, and tables already fetched stay written
    // on disk.
    for (auto key : keys) result[key] = fetch(conn, key, cache_dir, settled);
    return result;
}

py::object get_table(const py::object &cls, const py::object &table_name, const py::object &conn,
                     const py::object &cache_dir, const py::object &refresh, const py::object &ns) {
    check_table(table_name, cache_dir, ns);
    // refresh is evaluated once, before any file or database access.
    const bool do_refresh = truthy(refresh);
    py::object settled = settle_namespace(cls, conn, ns);
    if (!conn.is_none()) {
        auto fetched = qv::catch_exception(
            [&]() -> std::optional<py::object> {
                // Without a refresh, an existing cache file wins and the database is not queried.
                if (!do_refresh) {
                    py::object path = cls.attr("cache_path")(table_name, cache_dir, settled);
                    if (truthy(os().attr("path").attr("exists")(path))) return std::nullopt;
                }
                // Reached with a refresh, or when the cache file is missing.
                return cls.attr("fetch_and_cache_table")(conn, table_name, cache_dir, settled);
            },
            [&](py::error_already_set &e) -> std::optional<py::object> {
                // The logger formats the two values only if the record is emitted.
                logger().attr("warning")("dictstore refresh failed for %s: %s", table_name, e.value());
                return std::nullopt;
            });
        if (fetched) return *fetched;
    }
    // Without a connection, or after a failed fetch, this is the only source; a missing file then
    // raises FileNotFoundError.
    return cls.attr("load_table")(table_name, cache_dir, settled);
}

py::object get_timeseries_info(const py::object &cls, const py::object &conn, const py::object &cache_dir,
                               const py::object &refresh, const py::object &ns) {
    check_folder(cache_dir, ns);
    // Turned into a real bool so each get_table call receives the same value.
    py::bool_ do_refresh(truthy(refresh));
    // Settled once so all three tables come from one namespace folder.
    py::object settled = settle_namespace(cls, conn, ns);
    py::object get = cls.attr("get_table");
    // Fetched in this order; an error in one table stops the remaining ones. The methods and
    // stationitems tables are not read here.
    py::object stations = get("stations", conn, cache_dir, do_refresh, settled);
    py::object points = get("points", conn, cache_dir, do_refresh, settled);
    py::object items = get("items", conn, cache_dir, do_refresh, settled);
    return py::make_tuple(stations, points, items);
}

// ------------------------------------------------------------ class assembly

// A class operation: a real Python function `name(cls, ...)` with the
// parameters of `params`, wrapped in classmethod; `f` gets the class and every
// parameter by position.
template <class F>
py::object class_op(const py::module_ &m, const char *name, const char *params, F &&f, const char *doc) {
    // The cpp_function carries `name` so that errors and reprs show the operation's name;
    // make_function supplies the Python signature and defaults.
    return qv::classmethod(
        qv::make_function(m, name, params, py::cpp_function(std::forward<F>(f), py::name(name)), doc));
}

py::dict table_specs() {
    py::dict specs;
    for (const auto &t : kTables) {
        py::dict entry;
        // E.g. key "items" gives the file name "items.parquet".
        entry["filename"] = py::str(t.key) + py::str(".parquet");
        entry["sql"] = py::str(t.sql);
        // A new dict on every call, so each module load gets its own catalogue.
        specs[py::str(t.key)] = entry;
    }
    return specs;
}

}  // namespace
}  // namespace qv::dictstore

QV_MODULE(dictstore, m) {
    using namespace qv::dictstore;
    // Bound as module globals in this order; `logging` must be bound before the logger line reads
    // it back through m.
    m.attr("os") = py::module_::import("os");
    m.attr("re") = py::module_::import("re");
    m.attr("logging") = py::module_::import("logging");
    py::module_ typing = py::module_::import("typing");
    m.attr("Iterable") = typing.attr("Iterable");
    m.attr("Optional") = typing.attr("Optional");
    m.attr("pd") = py::module_::import("pandas");
    // A logger named "dictstore", stored as the module global `logger`.
    m.attr("logger") = m.attr("logging").attr("getLogger")("dictstore");

    // Becomes the class body of Dictstore; every value is a classmethod except normalize_columns.
    py::dict ns;
    ns["TABLE_SPECS"] = table_specs();
    ns["default_cache_dir"] = class_op(m, "default_cache_dir", "cls", &default_cache_dir,
                                       "Default cache root, ~/.quorv/dictstore (home folder expanded).");
    ns["safe_namespace"] = class_op(m, "safe_namespace", "cls, namespace=None", &safe_namespace,
                                    "Clean a namespace into a single folder name; None when nothing is left.");
    ns["infer_namespace"] = class_op(m, "infer_namespace", "cls, conn=None", &infer_namespace,
                                     "Cleaned cache namespace of a connection, or None.");
    ns["resolve_cache_dir"] = class_op(m, "resolve_cache_dir", "cls, cache_dir=None, namespace=None",
                                       &resolve_cache_dir,
                                       "Absolute cache folder, with the namespace sub-folder when there is one.");
    ns["cache_path"] = class_op(m, "cache_path", "cls, table_name, cache_dir=None, namespace=None", &cache_path,
                                "Absolute path of a table's cache file.");
    ns["ensure_cache_dir"] = class_op(m, "ensure_cache_dir", "cls, cache_dir=None, namespace=None",
                                      &ensure_cache_dir, "Create the cache folder if needed and return its path.");
    // A staticmethod without `cls`, so the other operations reach it through
    // cls.normalize_columns(df).
    ns["normalize_columns"] = qv::staticmethod(
        qv::make_function(m, "normalize_columns", "df",
                          py::cpp_function(&normalize_columns, py::name("normalize_columns")),
                          "Copy of the frame with upper-case column names (and index name)."));
    ns["save_table"] = class_op(m, "save_table", "cls, table_name, df, cache_dir=None, namespace=None", &save_table,
                                "Write a table to its cache file; return the path.");
    ns["load_table"] = class_op(m, "load_table", "cls, table_name, cache_dir=None, namespace=None", &load_table,
                                "Read a table from its cache file.");
    ns["fetch_and_cache_table"] = class_op(m, "fetch_and_cache_table",
                                           "cls, conn, table_name, cache_dir=None, namespace=None",
                                           &fetch_and_cache_table,
                                           "Read a table from the database and store it in the cache.");
    ns["refresh_cache"] = class_op(m, "refresh_cache", "cls, conn, cache_dir=None, tables=None, namespace=None",
                                   &refresh_cache,
                                   "Fetch the given tables (all by default) into the cache; return them by key.");
    ns["get_table"] = class_op(m, "get_table",
                               "cls, table_name, conn=None, cache_dir=None, refresh=False, namespace=None", &get_table,
                               "A dictionary table, served from the cache; read from the database only with a "
                               "connection, when the file is missing or a refresh is asked for.");
    ns["get_timeseries_info"] = class_op(m, "get_timeseries_info",
                                         "cls, conn=None, cache_dir=None, refresh=False, namespace=None",
                                         &get_timeseries_info,
                                         "The tables (stations, points, items) through get_table.");
    // make_class names each function "Dictstore.<key>" and sets the module, qualified name and
    // docstring.
    m.attr("Dictstore") = qv::make_class("Dictstore", ns, m, kClassDoc);
}
