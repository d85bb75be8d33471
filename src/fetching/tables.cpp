// Table discovery through the data dictionary view ALL_TABLES: the observation
// tables of a request and the log tables of its methods, found by name
// patterns, once per method code. Every statement reads tables of schema
// QZDATA, so only tables that QZDATA owns are looked for, and a name found
// twice (a method code given twice) is read once. Also the check that lets a
// table name into statement text.
#include "fetching.h"

#include <utility>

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

// One kind of look-up: its statement, the binds before the method code, the
// name of the method code's bind, and the binds after it.
struct Lookup {
    std::string sql;
    std::vector<std::pair<std::string, py::object>> before;
    const char *method_bind;
    std::vector<std::pair<std::string, py::object>> after;
};

py::object discover(const py::object &conn, const py::object &method_ids, const Lookup &lookup) {
    py::list frames;
    py::list codes = method_ids["methodid"].attr("tolist")();
    for (py::handle code : codes) {
        py::dict params;
        for (const auto &[name, value] : lookup.before) params[py::str(name)] = value;
        params[lookup.method_bind] = code;
        for (const auto &[name, value] : lookup.after) params[py::str(name)] = value;
        frames.append(read_sql(lookup.sql, conn, params));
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
    Lookup lookup{kDataTablesSql, {{"base_type_id", base_type_id}, {"sample_rate_id", sample_rate_id}}, "methodid",
                  {{"owner", py::str(kOwner)}}};
    if (equals_text(base_type_id, "CP")) {
        std::string alternatives;
        int position = 0;
        for (const char *keyword : kProductKeywords) {
            std::string bind = "kw" + std::to_string(++position);
            lookup.after.emplace_back(bind, py::str(keyword));
            if (position > 1) alternatives += " OR ";
            alternatives += "TABLE_NAME LIKE '%' || :" + bind + " || '%'";
        }
        lookup.sql += " AND (" + alternatives + ")";
    }
    return discover(conn, method_ids, lookup);
}

py::object find_log_tables(const py::object &conn, const py::object &method_ids) {
    Lookup lookup{kLogTablesSql, {{"base_type_id", py::str(kLogTableCode)}}, "method_id", {{"owner", py::str(kOwner)}}};
    py::object tables = discover(conn, method_ids, lookup);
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
