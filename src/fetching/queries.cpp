// QueryBuilder: the UNION ALL statements that read a period of observation or
// log records from every table found (tables.cpp). Every value of a condition
// is a bind variable; the only text placed into a statement is a table name
// from the data dictionary, and only when it is a plain unquoted Oracle
// identifier.
#include "fetching.h"

namespace qv::fetching {
namespace {

constexpr const char *kNoTables = "没有找到匹配的表名!";

std::string day_text(const py::object &date) {
    return pd().attr("to_datetime")(date).attr("strftime")("%Y%m%d").cast<std::string>();
}

// " AND (COLUMN = :bind_1 OR ...)" over the ids of `id_table[id_column]`, each
// bound as text; nothing for a null table. A table without rows selects
// nothing: it must never widen to every id.
std::string id_condition(const py::object &id_table, const char *id_column, const char *column, const char *bind,
                         py::dict &params) {
    if (id_table.is_none()) return "";
    py::list ids = id_table[id_column].attr("tolist")();
    if (ids.empty()) return " AND 1 = 0";
    std::string text = " AND (";
    for (size_t i = 0; i < ids.size(); ++i) {
        std::string name = std::string(bind) + "_" + std::to_string(i + 1);
        if (i) text += " OR ";
        text += std::string(column) + " = :" + name;
        params[py::str(name)] = py::str(ids[i]);
    }
    return text + ")";
}

// The table names that may be written into a statement; any other is logged and skipped.
std::vector<std::string> usable_table_names(const py::object &table_names) {
    std::vector<std::string> names;
    py::list values = table_names["table_name"].attr("tolist")();
    for (py::handle value : values)
        if (usable_table_name(value)) names.push_back(value.cast<std::string>());
    return names;
}

struct Request {
    std::string conditions;  // everything after the two STARTDATE conditions
    py::dict params;
};

// SELECT * FROM QZDATA.<table> WHERE <period> <conditions>, one per table, joined by UNION ALL.
py::object union_statement(const py::object &table_names, const py::object &start_date, const py::object &end_date,
                           const std::function<void(Request &)> &add_conditions) {
    if (py::bool_(table_names.attr("empty"))) {
        logger().attr("error")(kNoTables);
        return py::none();
    }
    Request request;
    request.params["start_day"] = day_text(start_date);
    request.params["end_day"] = day_text(end_date);
    add_conditions(request);

    std::vector<std::string> names = usable_table_names(table_names);
    if (names.empty()) {
        logger().attr("error")(kNoTables);
        return py::none();
    }
    std::string sql;
    for (const auto &name : names) {
        if (!sql.empty()) sql += " UNION ALL ";
        sql += "SELECT * FROM QZDATA." + name +
               " WHERE STARTDATE >= TO_DATE(:start_day, 'yyyymmdd')"
               " AND STARTDATE < TO_DATE(:end_day, 'yyyymmdd') + 1" +
               request.conditions;
    }
    return py::make_tuple(py::str(sql), request.params);
}

py::object build_data_query(const py::object &table_names, const py::object &start_date, const py::object &end_date,
                            const py::object &station_ids, const py::object &item_ids, const py::object &point_id) {
    return union_statement(table_names, start_date, end_date, [&](Request &r) {
        r.conditions += id_condition(station_ids, "stationid", "STATIONID", "station_id", r.params);
        r.conditions += id_condition(item_ids, "itemid", "ITEMID", "item_id", r.params);
        if (py::bool_(point_id)) {
            r.conditions += " AND (POINTID = :point_id)";
            r.params["point_id"] = py::str(point_id);
        }
    });
}

py::object build_dialog_query(const py::object &table_names, const py::object &start_date, const py::object &end_date,
                              const py::object & /*log_type: bound by the caller as evt_id*/,
                              const py::object &station_ids, const py::object &item_ids) {
    return union_statement(table_names, start_date, end_date, [&](Request &r) {
        r.conditions += " AND EVTID IN (:evt_id)";
        r.conditions += id_condition(station_ids, "stationid", "STATIONID", "station_id", r.params);
        r.conditions += id_condition(item_ids, "itemid", "ITEMID", "item_id", r.params);
    });
}

}  // namespace

void add_query_builder(py::module_ &m) {
    py::dict ns;
    ns["build_data_query"] = static_operation(
        m, "build_data_query",
        "table_names, start_date, end_date, station_ids=None, item_ids=None, point_id=''", &build_data_query,
        "构建数据查询SQL");
    ns["build_dialog_query"] = static_operation(
        m, "build_dialog_query",
        "table_names, start_date, end_date, log_type, station_ids=None, item_ids=None", &build_dialog_query,
        "构建日志查询SQL");
    m.attr("QueryBuilder") = make_class("QueryBuilder", ns, m, "SQL查询构建类");
}

}  // namespace qv::fetching
