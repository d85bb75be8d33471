// MetadataFetcher: method, station and item names to id tables. Each look-up
// asks the database first (the name bound, never written into the text) and,
// when that step fails for any ordinary reason, answers silently from the
// dictionary cache. Also the dictionary tables for charts and export, with the
// missing-cache error, the table-name look-up (tables.cpp), and the short cuts
// timeseries_info / refresh_dictstore.
#include "fetching.h"

namespace qv::fetching {
namespace {

// Message of the RuntimeError that get_timeseries_info raises when the cache file is missing. The
// resolved cache folder is appended to it.
constexpr const char *kMissingCache = "未找到本地元数据缓存，请先联网执行 refresh_dictstore()。缓存目录: ";
// Removed by finish_method_ids, which runs on the discipline and "all" database branches and on
// every cache branch, but not on the database name search.
constexpr const char *kExcludedMethod = "417";
// read_items_by_names opens a new IN list every 1000 names. For example, 2500 names give lists of
// 1000, 1000 and 500, joined by OR.
constexpr size_t kInListLimit = 1000;  // Oracle accepts at most 1000 expressions in one IN list

struct Discipline {
    const char *name;
    const char *digit;  // first character of the item ids of the discipline
};
// method_branch compares the method name exactly against these names, in this order.
constexpr Discipline kDisciplines[] = {{"形变", "2"}, {"电磁", "3"}, {"流体", "4"}};

// With no WHERE clause this yields the three-character prefix of every station item id. A
// discipline adds a first-character filter.
constexpr const char *kItemPrefixSql = "SELECT SUBSTR(ITEMID, 1, 3) AS methodid\nFROM QZDATA.QZ_DICT_STATIONITEMS";
// The name is bound, but any % or _ inside it still acts as a LIKE wildcard.
constexpr const char *kMethodByNameSql =
    "SELECT METHODID AS methodid\nFROM QZDATA.QZ_DICT_METHODS\nWHERE METHODNAME LIKE '%' || :methodname || '%'";
constexpr const char *kStationByNameSql =
    "SELECT STATIONID\nFROM QZDATA.QZ_DICT_STATIONS\nWHERE STATIONNAME LIKE '%' || :stationname || '%'";
constexpr const char *kItemByNameSql =
    "SELECT ITEMID\nFROM QZDATA.QZ_DICT_ITEMS\nWHERE ITEMNAME LIKE '%' || :itemname || '%'";

// The branch of the method look-up: a discipline digit, "all", or a method name.
struct MethodBranch {
    // Set only when the name equals a discipline name.
    const char *digit = nullptr;
    // True only for an exact kAll. When neither field is set, the look-up is a search by name.
    bool all = false;
};

// Disciplines are tried before kAll and the first match returns. For example, "电磁" gives digit
// "3", "全部" gives all=true, and any other name gives neither.
MethodBranch method_branch(const py::object &method_name) {
    MethodBranch branch;
    for (const auto &d : kDisciplines) {
        if (equals_text(method_name, d.name)) {
            branch.digit = d.digit;
            return branch;
        }
    }
    branch.all = equals_text(method_name, kAll);
    return branch;
}

// error_already_set captures the indicator that was just set, so the caller receives this
// TypeError unchanged.
[[noreturn]] void raise_type_error(const std::string &message) {
    PyErr_SetString(PyExc_TypeError, message.c_str());
    throw py::error_already_set();
}

// A new Dictstore is created for each call; conn and cache_dir are passed through as keywords.
py::object cached_table(const char *key, const py::object &conn, const py::object &cache_dir) {
    return Dictstore().attr("get_table")(key, py::arg("conn") = conn, py::arg("cache_dir") = cache_dir);
}

// Rows of `table` whose `column`, as text, contains `pattern` (a regular expression).
py::object text_contains(const py::object &table, const char *column, const py::object &pattern) {
    // Casting to text lets numeric or mixed columns be searched. na=False turns missing values
    // into non-matches instead of NaN in the mask. Unlike the SQL LIKE path, characters such as
    // '.' or '(' in the name carry regular-expression meaning here.
    return table[column].attr("astype")(qv::str_type()).attr("str").attr("contains")(pattern, py::arg("na") = false);
}

// The column is passed as a one-element list so the result stays a DataFrame, which callers can
// rename and lower-case.
py::object select_column(const py::object &table, const py::object &mask, const char *column) {
    py::list columns;
    columns.append(column);
    return table.attr("loc")[py::make_tuple(mask, columns)];
}

// Distinct text ids, first occurrence kept, without the excluded method and without missing ids.
py::object finish_method_ids(py::object df) {
    // Duplicates are dropped in place before the filter. For example, ids 301, 301, 417 and a
    // missing id reduce to the single row 301.
    df.attr("drop_duplicates")(py::arg("subset") = "methodid", py::arg("keep") = "first", py::arg("inplace") = true);
    // The comparison is with the text "417". The later astype turns the ids that survive dropna
    // into text.
    py::object kept = df["methodid"].attr("__ne__")(kExcludedMethod);
    df = df[kept].attr("dropna")();
    py::dict types;
    types["methodid"] = qv::str_type();
    return df.attr("astype")(types);
}

// Method ids (first three characters of the item ids) of the station-item rows
// whose item id starts with `digit`, or of every row when `digit` is null.
py::object cached_item_prefixes(const py::object &stationitems, const char *digit) {
    // na=False drops missing ids from a discipline filter. The slice then maps, for example, item
    // id "31201" to method id "312".
    py::object ids = stationitems["ITEMID"].attr("astype")(qv::str_type());
    if (digit) ids = ids[ids.attr("str").attr("startswith")(digit, py::arg("na") = false)];
    py::dict data;
    data["methodid"] = ids.attr("str").attr("slice")(0, 3);
    return pd().attr("DataFrame")(data);
}

// The database path returns ids from the method table for a name, or item-id prefixes for a
// discipline or kAll. If catch_exception intercepts a failure, the cache path runs inside
// while_handling and builds the same single methodid column from the cached stationitems and
// methods tables.
py::object get_method_ids(const py::object &conn, const py::object &method_name, const py::object &cache_dir) {
    return catch_exception(
        [&]() -> py::object {
            MethodBranch branch = method_branch(method_name);
            if (!branch.digit && !branch.all) {
                py::dict params;
                params["methodname"] = method_name;
                return lower_columns(read_sql(kMethodByNameSql, conn, params));
            }
            std::string sql = kItemPrefixSql;
            // The digit comes only from kDisciplines; it is the one value placed into this
            // statement's text.
            if (branch.digit) sql += std::string("\nWHERE SUBSTR(ITEMID, 1, 1) = '") + branch.digit + "'";
            return finish_method_ids(lower_columns(read_sql(sql, conn)));
        },
        [&](py::error_already_set &e) -> py::object {
            return while_handling(e, [&]() -> py::object {
                // Both cached tables are loaded before the branch is chosen, so a missing methods
                // cache also fails a discipline look-up.
                py::object stationitems = cached_table("stationitems", conn, cache_dir);
                py::object methods = cached_table("methods", conn, cache_dir);
                MethodBranch branch = method_branch(method_name);
                if (branch.digit || branch.all) return finish_method_ids(cached_item_prefixes(stationitems, branch.digit));
                // The name is used as a regular expression against the cached names, which stands
                // in for the LIKE substring match.
                py::object mask = text_contains(methods, "METHODNAME", method_name);
                py::dict rename;
                rename["METHODID"] = "methodid";
                py::object df = select_column(methods, mask, "METHODID").attr("rename")(py::arg("columns") = rename);
                return finish_method_ids(df);
            });
        });
}

py::object get_station_ids(const py::object &conn, const py::object &station_name, const py::object &cache_dir) {
    // kAll returns None, and QueryBuilder's id_condition then adds no station condition at all.
    if (equals_text(station_name, kAll)) return py::none();
    return catch_exception(
        [&]() -> py::object {
            py::dict params;
            params["stationname"] = station_name;
            return lower_columns(read_sql(kStationByNameSql, conn, params));
        },
        [&](py::error_already_set &e) -> py::object {
            return while_handling(e, [&]() -> py::object {
                py::object stations = cached_table("stations", conn, cache_dir);
                py::object mask = text_contains(stations, "STATIONNAME", station_name);
                return lower_columns(select_column(stations, mask, "STATIONID"));
            });
        });
}

// The exact-name query of an item list: one bind variable per element, in
// list order, in IN lists of at most 1000 entries.
py::object read_items_by_names(const py::list &names, const py::object &conn) {
    // An empty list is rejected before any statement is built, so the text "IN ()" is never
    // produced.
    if (names.empty()) throw py::value_error("an empty item list has no statement");
    std::string sql = "SELECT ITEMID\nFROM QZDATA.QZ_DICT_ITEMS\nWHERE ";
    py::dict params;
    for (size_t i = 0; i < names.size(); ++i) {
        // Each element is checked before it is bound, so a non-text entry stops the look-up with a
        // TypeError.
        if (!PyUnicode_Check(names[i].ptr())) throw py::type_error("item names must be text");
        std::string bind = "itemname" + std::to_string(i);
        // For two names this builds "ITEMNAME IN (:itemname0, :itemname1)". At index 1000 it
        // closes the list and continues with ") OR ITEMNAME IN (:itemname1000".
        if (i % kInListLimit == 0) sql += (i ? ") OR ITEMNAME IN (:" : "ITEMNAME IN (:") + bind;
        else sql += ", :" + bind;
        params[py::str(bind)] = names[i];
    }
    sql += ")";
    return read_sql(sql, conn, params);
}

py::object get_item_ids(const py::object &conn, const py::object &item_name, const py::object &cache_dir) {
    if (equals_text(item_name, kAll)) return py::none();
    return catch_exception(
        [&]() -> py::object {
            // Text is a substring search, a list is an exact match on each name, and any other
            // type raises a TypeError.
            if (PyUnicode_Check(item_name.ptr())) {
                py::dict params;
                params["itemname"] = item_name;
                return lower_columns(read_sql(kItemByNameSql, conn, params));
            }
            if (PyList_Check(item_name.ptr())) return lower_columns(read_items_by_names(item_name, conn));
            throw py::type_error("item_name must be text or a list of item names");
        },
        [&](py::error_already_set &e) -> py::object {
            return while_handling(e, [&]() -> py::object {
                py::object items = cached_table("items", conn, cache_dir);
                py::object mask;
                if (PyUnicode_Check(item_name.ptr())) {
                    mask = text_contains(items, "ITEMNAME", item_name);
                } else if (PyList_Check(item_name.ptr())) {
                    // isin matches whole names, the same way the database IN lists do.
                    mask = items["ITEMNAME"].attr("isin")(item_name);
                } else {
                    // The message also names the rejected type, which the database path's error
                    // does not.
                    raise_type_error(std::string("item_name must be text or a list of item names, not ") +
                                     Py_TYPE(item_name.ptr())->tp_name);
                }
                return lower_columns(select_column(items, mask, "ITEMID"));
            });
        });
}

// Only FileNotFoundError is translated. The folder is resolved while that error is still being
// handled, and raise_from raises a RuntimeError chained to it. Every other error propagates as it
// is.
py::object get_timeseries_info(const py::object &conn, const py::object &cache_dir, const py::object &refresh_cache) {
    try {
        return Dictstore()
            .attr("get_timeseries_info")(py::arg("conn") = conn, py::arg("cache_dir") = cache_dir,
                                         py::arg("refresh") = refresh_cache);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
        py::object folder = while_handling(e, [&]() -> py::object {
            py::object store = Dictstore();
            py::object ns = store.attr("infer_namespace")(conn);
            return store.attr("resolve_cache_dir")(cache_dir, ns);
        });
        raise_from(e, PyExc_RuntimeError, std::string(kMissingCache) + py::str(folder).cast<std::string>());
    }
}

py::none normalize_dataframe_columns(const py::object &dataframes) {
    // Each frame is changed in place and nothing is returned, so callers keep their own
    // references.
    for (py::handle df : py::iter(dataframes)) qv::upper_case_names(df, qv::IndexName::Truthy);
    return py::none();
}

// This goes through MetadataFetcher's static operation, so the module function and the class share
// one implementation.
py::object timeseries_info(const py::object &conn, const py::object &cache_dir, const py::object &refresh_cache) {
    return MetadataFetcher()
        .attr("get_timeseries_info")(conn, py::arg("cache_dir") = cache_dir, py::arg("refresh_cache") = refresh_cache);
}

py::object refresh_dictstore(const py::object &conn, const py::object &cache_dir, const py::object &tables) {
    return Dictstore()
        .attr("refresh_cache")(py::arg("conn") = conn, py::arg("cache_dir") = cache_dir, py::arg("tables") = tables);
}

// A look-up by name: (conn, <param>='全部', cache_dir=None).
py::object name_lookup(const py::module_ &m, py::object (*fn)(const py::object &, const py::object &, const py::object &),
                       const char *name, const char *param, const char *doc) {
    // For example, the param station_name gives "conn, station_name='全部', cache_dir=None".
    std::string params = std::string("conn, ") + param + "='" + kAll + "', cache_dir=None";
    return static_operation(m, name, params.c_str(), fn, doc);
}

}  // namespace

void add_metadata_fetcher(py::module_ &m) {
    py::dict ns;
    // Each key of ns becomes an attribute of the class that make_class builds below.
    ns["get_timeseries_info"] =
        static_operation(m, "get_timeseries_info", "conn=None, cache_dir=None, refresh_cache=False",
                         &get_timeseries_info, "获取时间序列元数据信息");
    ns["get_method_ids"] = name_lookup(m, &get_method_ids, "get_method_ids", "method_name",
                                       "获取方法ID列表，数据库不可用时回退到本地缓存。");
    ns["get_station_ids"] = name_lookup(m, &get_station_ids, "get_station_ids", "station_name",
                                        "获取站点ID列表，数据库不可用时回退到本地缓存。");
    ns["get_item_ids"] = name_lookup(m, &get_item_ids, "get_item_ids", "item_name",
                                     "获取监测项ID列表，数据库不可用时回退到本地缓存。");
    ns["get_table_names"] =
        static_operation(m, "get_table_names", "conn, method_ids, base_type_id, sample_rate_id",
                         &find_data_tables, "获取表名列表");
    ns["_normalize_dataframe_columns"] =
        static_operation(m, "_normalize_dataframe_columns", "dataframes",
                         &normalize_dataframe_columns, "将DataFrame的列名标准化为大写");
    m.attr("MetadataFetcher") = make_class("MetadataFetcher", ns, m, "元数据获取类");
}

void add_dictionary_functions(py::module_ &m) {
    module_function(m, "timeseries_info", "conn=None, cache_dir=None, refresh_cache=False", &timeseries_info,
                    "获取时间序列信息");
    module_function(m, "refresh_dictstore", "conn, cache_dir=None, tables=None", &refresh_dictstore,
                    "刷新本地元数据缓存。");
}

}  // namespace qv::fetching
