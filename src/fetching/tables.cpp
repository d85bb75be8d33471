// Table discovery through the data dictionary view ALL_TABLES: the observation
// tables of a request and the log tables of its methods, found by name
// patterns, once per method code. Every statement reads tables of schema
// QZDATA, so only tables that QZDATA owns are looked for, and a name found
// twice (a method code given twice) is read once. Also the check that lets a
// table name into statement text.
#include "fetching.h"

namespace qv::fetching {
namespace {

constexpr const char *kSkippedTable = "跳过不合法的表名: %r";
constexpr const char *kOwner = "QZDATA";

// The look-up of observation tables (its layout is kept as it stands).
constexpr const char *kDataTablesSql =
    "\n"
    "                SELECT TABLE_NAME \n"
    "                FROM ALL_TABLES \n"
    "                WHERE TABLE_NAME LIKE '%' || :base_type_id || '%' \n"
    "                AND TABLE_NAME LIKE '%' || :sample_rate_id || '%' \n"
    "                AND TABLE_NAME LIKE '%' || :methodid || '%'\n"
    "                AND OWNER = :owner\n"
    "            ";
// Product tables: names that also hold one of these key words.
constexpr const char *kProductKeywords[] = {"AVG", "INS"};

// The look-up of log tables.
constexpr const char *kLogTablesSql =
    "\n"
    "                SELECT TABLE_NAME \n"
    "                FROM ALL_TABLES \n"
    "                WHERE TABLE_NAME LIKE '%' || :base_type_id || '%'\n"
    "                AND TABLE_NAME LIKE '%' || :method_id || '%'\n"
    "                AND OWNER = :owner\n"
    "            ";
constexpr const char *kLogTableCode = "DLG";

// Runs `sql` once per method code, with `binds` and the code bound as
// `method_bind`, and gathers the names found.
py::object discover(const py::object &conn, const py::object &method_ids, const std::string &sql,
                    const py::dict &binds, const char *method_bind) {
    py::list frames;
    py::list codes = method_ids["methodid"].attr("tolist")();
    for (py::handle code : codes) {
        py::dict params = binds.attr("copy")();
        params[method_bind] = code;
        frames.append(read_sql(sql, conn, params));
    }
    if (frames.empty()) return py::none();
    py::object df = lower_columns(pd().attr("concat")(frames, py::arg("ignore_index") = true));
    py::object dev = df["table_name"].attr("str").attr("contains")("_DEV_");
    df = df[dev.attr("__invert__")()];
    return df.attr("drop_duplicates")(py::arg("subset") = "table_name", py::arg("keep") = "first");
}

// Only names that are plain identifiers are ever written into a statement;
// any other name is left out, with a warning.
py::object keep_plain_names(const py::object &tables) {
    py::list names = tables[py::str("table_name")].attr("tolist")();
    py::list keep;
    bool dropped = false;
    for (auto name : names) {
        bool plain = usable_table_name(name);
        dropped = dropped || !plain;
        keep.append(py::bool_(plain));
    }
    if (!dropped) return tables;
    return tables[np().attr("array")(keep, py::arg("dtype") = "bool")];
}

}  // namespace

py::object find_data_tables(const py::object &conn, const py::object &method_ids, const py::object &base_type_id,
                            const py::object &sample_rate_id) {
    std::string sql = kDataTablesSql;
    py::dict binds;
    binds["base_type_id"] = base_type_id;
    binds["sample_rate_id"] = sample_rate_id;
    binds["owner"] = kOwner;
    if (equals_text(base_type_id, "CP")) {
        std::string alternatives;
        int position = 0;
        for (const char *keyword : kProductKeywords) {
            std::string bind = "kw" + std::to_string(++position);
            binds[py::str(bind)] = keyword;
            if (position > 1) alternatives += " OR ";
            alternatives += "TABLE_NAME LIKE '%' || :" + bind + " || '%'";
        }
        sql += " AND (" + alternatives + ")";
    }
    return discover(conn, method_ids, sql, binds, "methodid");
}

py::object find_log_tables(const py::object &conn, const py::object &method_ids) {
    py::dict binds;
    binds["base_type_id"] = kLogTableCode;
    binds["owner"] = kOwner;
    py::object tables = discover(conn, method_ids, kLogTablesSql, binds, "method_id");
    return tables.is_none() ? tables : keep_plain_names(tables);
}

bool is_plain_identifier(const std::string &name) {
    if (name.empty() || name.size() > 128) return false;
    if (name[0] < 'A' || name[0] > 'Z') return false;
    for (char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' || c == '#';
        if (!ok) return false;
    }
    return true;
}

bool usable_table_name(const py::handle &value) {
    // Only ASCII text can pass the identifier check (and be taken out as UTF-8).
    if (PyUnicode_Check(value.ptr()) && PyUnicode_IS_ASCII(value.ptr()) && is_plain_identifier(value.cast<std::string>()))
        return true;
    logger().attr("warning")(kSkippedTable, value);
    return false;
}

}  // namespace qv::fetching
