// DataFetcher: the observation fetch, the log record fetch and the QZAD
// export of fetched series.
#include "fetching.h"
#include "recordprep_py.h"

#include <string>
#include <vector>

namespace qv::fetching {

namespace {

bool is_na(const py::handle &value) { return py::bool_(pd().attr("isna")(value)); }

// The sampling interval in seconds: from the first row's SAMPLERATE when it
// has a usable one, else the requested rate.
py::object settle_interval(const py::object &df, const py::object &config) {
    py::object requested = config[py::str("rate")];
    if (!py::bool_(df.attr("columns").attr("__contains__")("SAMPLERATE"))) return requested;
    py::object column = df[py::str("SAMPLERATE")];
    py::object first = column.attr("iloc")[py::int_(0)];
    if (is_na(first)) return requested;

    py::str sample_id = qv::sample_rate_id(first);
    py::object rate = SampleRateType().attr("get_rate_by_id")(sample_id);
    if (rate.is_none()) {
        logger().attr("warning")(py::str("无法识别数据库中的采样率ID: ") + sample_id + py::str(", 采用请求配置值"));
        rate = requested;
    }

    // Tables are found by substring, so a request may read tables of another
    // rate; the first row then decides for all rows. Say so when rows differ.
    std::vector<std::string> others;
    const std::string first_id = sample_id.cast<std::string>();
    for (auto value : py::list(column.attr("unique")())) {
        if (is_na(value)) continue;
        std::string id = qv::sample_rate_id(value).cast<std::string>();
        if (id == first_id) continue;
        bool seen = false;
        for (auto &o : others) seen = seen || o == id;
        if (!seen) others.push_back(id);
    }
    if (!others.empty()) {
        std::string list;
        for (auto &o : others) list += (list.empty() ? "" : ", ") + o;
        logger().attr("warning")(py::str("数据中的采样率ID不一致: 首行为 " + first_id + ", 其余行另有 " + list +
                                         "; 全部按首行的采样间隔 ") +
                                 py::str(rate) + py::str(" 秒处理"));
    }
    return rate;
}

// Decompression of minute and second records when asked, then every
// "NULLALL" of every text cell expanded to a day of "NULL" tokens.
void prepare_records(const py::object &df, const py::object &sampling_rate, const py::object &gzip_flag) {
    py::object null_count = qv::steal(PyNumber_FloorDivide(py::int_(86400).ptr(), sampling_rate.ptr()));
    py::object repeated = py::str("NULL ") * null_count;
    // Without its trailing blank: repeated[:-1].
    py::str null_day = repeated[qv::steal(PySlice_New(nullptr, py::int_(-1).ptr(), nullptr))];

    const bool decompress = qv::truthy(gzip_flag) && qv::truthy(qv::compare(sampling_rate, py::int_(60), Py_LE));

    // Where the whole-table replacement can be done natively, the OBSVALUE
    // cells are expanded right after their decompression (one pass each).
    py::ssize_t obs = -1;
    py::object columns = df.attr("columns");
    if (decompress && py::bool_(columns.attr("is_unique")) && py::bool_(columns.attr("__contains__")("OBSVALUE")))
        obs = columns.attr("get_loc")("OBSVALUE").cast<py::ssize_t>();
    const bool joint = obs >= 0 && native_gzip() && native_expand_possible(df, obs);

    if (decompress) {
        py::list values = decompress_values(df[py::str("OBSVALUE")], joint ? py::object(null_day) : py::none());
        qv::set_item(df, py::str("OBSVALUE"), values);
    }
    if (joint) {
        expand_null_days(df, null_day, obs);
    } else if (native_expand_possible(df, -1)) {
        expand_null_days(df, null_day, -1);
    } else {
        df.attr("replace")("NULLALL", null_day, py::arg("inplace") = true, py::arg("regex") = true);
    }
}

// The station and item id tables of a request; None stands for "全部" (all).
std::pair<py::object, py::object> selection_ids(const py::object &metadata, const py::object &conn,
                                                const py::object &station_name, const py::object &item_name) {
    py::object station_ids = !equals_text(station_name, kAll) ? metadata.attr("get_station_ids")(conn, station_name)
                                                         : py::none();
    py::object item_ids = !equals_text(item_name, kAll) ? metadata.attr("get_item_ids")(conn, item_name) : py::none();
    return {station_ids, item_ids};
}

// Reads the statement of a builder's (text, params) pair, with `extra` bind
// values added, and sets the case of the headers. A null object when the
// builder gave no statement (after the error record).
py::object read_built(const py::object &sql, const py::object &conn, const py::dict &extra, const char *header_case) {
    if (sql.is_none()) {
        logger().attr("error")("未生成SQL查询!");
        return py::object();
    }
    auto pair = qv::unpack(sql, 2);  // (text, params)
    py::object text = pair[0], params = pair[1];
    if (extra.size() > 0) {
        py::dict bound(params);
        for (auto item : extra) bound[item.first] = item.second;
        params = bound;
    }
    return qv::set_columns_case(read_sql(text, conn, params), header_case);
}

py::object fetch_data(py::object conn, py::object start_date, py::object end_date, py::object method_name,
                      py::object station_name, py::object data_type, py::object base_type, py::object item_name,
                      py::object gzip_flag, py::object my_split_lines, py::object point_id) {
    logger().attr("debug")("开始获取数据...");
    py::object metadata = MetadataFetcher();
    py::object method_ids = metadata.attr("get_method_ids")(conn, method_name);

    py::object config = SampleRateType().attr("get_config")(data_type);
    if (config.is_none()) {
        logger().attr("error")("未选择数据类型!");
        return py::none();
    }
    py::object sample_rate_id = config[py::str("id")];
    py::object base_type_id = DatabaseType().attr("get_id")(base_type);
    if (base_type_id.is_none()) {
        logger().attr("error")("未选择数据库类型!");
        return py::none();
    }

    py::object table_names = metadata.attr("get_table_names")(conn, method_ids, base_type_id, sample_rate_id);
    if (table_names.is_none() || py::bool_(table_names.attr("empty"))) {
        logger().attr("debug")("未找到匹配的表名!");
        return py::none();
    }
    auto [station_ids, item_ids] = selection_ids(metadata, conn, station_name, item_name);
    py::object sql = QueryBuilder()
                         .attr("build_data_query")(table_names, start_date, end_date, station_ids, item_ids, point_id);
    py::object df = read_built(sql, conn, py::dict(), "upper");
    if (!df) return py::none();
    if (py::bool_(df.attr("empty"))) {
        logger().attr("debug")("查询结果为空!");
        return df;
    }

    for (const char *name : {"STATIONID", "ITEMID", "POINTID"})
        qv::set_item(df, py::str(name), df[py::str(name)].attr("astype")(qv::str_type()));
    py::list order;
    for (const char *name : {"ITEMID", "STATIONID", "POINTID", "STARTDATE"}) order.append(name);
    df.attr("sort_values")(py::arg("by") = order, py::arg("inplace") = true);

    py::object sampling_rate = settle_interval(df, config);
    prepare_records(df, sampling_rate, gzip_flag);

    if (py::bool_(my_split_lines)) df = tsc().attr("split_lines")(df, sampling_rate);

    // Its own result: a name that is no text (from a split_lines a caller
    // replaced) is left as it is rather than fail the whole fetch.
    qv::upper_case_names(df, qv::IndexName::Text);
    logger().attr("debug")("数据获取完成...");
    return df;
}

py::object fetch_dialog(py::object conn, py::object start_date, py::object end_date, py::object method_name,
                        py::object station_name, py::object item_name, py::object log_type) {
    py::object metadata = MetadataFetcher();
    py::object method_ids = metadata.attr("get_method_ids")(conn, method_name);
    auto [station_ids, item_ids] = selection_ids(metadata, conn, station_name, item_name);

    py::object table_names = find_log_tables(conn, method_ids);
    if (table_names.is_none() || py::bool_(table_names.attr("empty"))) {
        logger().attr("warning")("未找到匹配的表名!");
        return py::none();
    }

    py::object sql = QueryBuilder()
                         .attr("build_dialog_query")(table_names, start_date, end_date, log_type, station_ids, item_ids);
    py::dict event;
    event["evt_id"] = log_type;
    py::object df = read_built(sql, conn, event, "lower");
    return df ? df : py::none();
}

// The rows of a dictionary table whose `key` is among the values of the same column of df, as records.
py::object records_in(const py::object &table, const py::object &df, const char *key) {
    py::object present = df[py::str(key)].attr("unique")();
    py::object rows = table[table[py::str(key)].attr("isin")(present)];
    return rows.attr("to_dict")(py::arg("orient") = "records");
}

py::object to_qzad(py::object conn, py::object df, py::object sampling_rate) {
    if (df.is_none() || py::bool_(df.attr("empty"))) return py::none();
    // stations, _, items = MetadataFetcher.get_timeseries_info(conn)
    auto info = qv::unpack(MetadataFetcher().attr("get_timeseries_info")(conn), 3);
    py::object stations = info[0], items = info[2];
    py::object station_records = records_in(stations, df, "STATIONID");
    py::object item_records = records_in(items, df, "ITEMID");
    py::dict metadata;
    metadata["station_info"] = station_records;
    metadata["item_info"] = item_records;
    metadata["sampling_rate"] = sampling_rate;
    metadata["export_time"] = dt().attr("datetime").attr("now")().attr("isoformat")();
    return tse().attr("to_qzad")(df, py::arg("metadata") = metadata);
}

py::object export_qzad(py::object conn, py::object df, py::object file_path, py::object sampling_rate) {
    py::object table = DataFetcher().attr("to_qzad")(conn, df, sampling_rate);
    if (table.is_none()) {
        logger().attr("error")("导出失败：无法生成 QZAD Table");
        return py::none();
    }
    py::object pq = py::module_::import("pyarrow.parquet");
    // A local file is written beside the target and moved into place: a
    // failed write leaves an earlier file as it was.
    qv::write_target(file_path, [&](const py::object &target) { pq.attr("write_table")(table, target); });
    logger().attr("info")(py::str("数据已自动关联元数据并导出至: ") + py::str(file_path));
    return py::none();
}

}  // namespace

void add_data_fetcher(py::module_ &m) {
    py::dict ns;
    ns["fetch_data"] = static_operation(m, "fetch_data",
                                        "conn, start_date, end_date, method_name, station_name, data_type, "
                                        "base_type, item_name='全部', gzip_flag=False, my_split_lines=True, "
                                        "point_id=''",
                                        &fetch_data, "获取数据的主函数");
    ns["fetch_dialog"] = static_operation(m, "fetch_dialog",
                                          "conn, start_date, end_date, method_name='全部', station_name='全部', "
                                          "item_name='全部', log_type='313'",
                                          &fetch_dialog, "获取日志数据");
    ns["to_qzad"] = static_operation(m, "to_qzad", "conn, df, sampling_rate", &to_qzad, nullptr);
    ns["export_qzad"] = static_operation(m, "export_qzad", "conn, df, file_path, sampling_rate",
                                         &export_qzad, nullptr);
    m.attr("DataFetcher") = qv::make_class("DataFetcher", ns, m, "数据获取类");
}

}  // namespace qv::fetching
