// Module functions on top of DataFetcher: the three loaders of fixed
// selections, and the compatibility functions with the earlier parameter names.
#include "datafetch.h"

namespace qv::fetching {

namespace {

using namespace df_util;


// Today's local date as eight digits, read afresh at every call.
py::object today_text() { return global("dt").attr("datetime").attr("today")().attr("strftime")("%Y%m%d"); }

py::object load_daily(py::object conn, py::object period, py::object is_preprocessed, py::object item,
                      py::object datatype, py::object gzip_flag) {
    py::object dt = global("dt");
    py::object days = py::reinterpret_steal<py::object>(PyNumber_Multiply(py::int_(-1).ptr(), period.ptr()));
    if (!days) throw py::error_already_set();
    py::object start = (dt.attr("datetime").attr("today")() + dt.attr("timedelta")(py::arg("days") = days))
                           .attr("strftime")("%Y%m%d");
    py::object end = today_text();
    return global("fetching_data")(conn, start, end, item, kAll, datatype, is_preprocessed,
                                   py::arg("gzip_flag") = gzip_flag);
}

py::object load_resistivity_year(py::object conn, py::object date_0) {
    py::object end = today_text();
    py::object df = global("fetching_data")(conn, date_0, end, "直流单装置地电阻率", kAll, "小时值", "预处理库");
    // Blank the values below 8 of items 3211 and 3212 of station 370082.
    py::object loc = df.attr("loc");
    py::object nan = global("np").attr("nan");
    py::object station = df[py::str("STATIONID")].attr("__eq__")("370082");
    py::object item = df[py::str("ITEMID")];
    py::object mask = station.attr("__and__")(item.attr("__eq__")("3211").attr("__or__")(item.attr("__eq__")("3212")))
                          .attr("__and__")(df[py::str("OBSVALUE")].attr("__lt__")(8));
    loc.attr("__setitem__")(py::make_tuple(mask, "OBSVALUE"), nan);
    return df;
}

py::object load_water_year(py::object conn) {
    py::object end = today_text();
    py::object df = global("fetching_data")(conn, "20090101", end, "水位", "郯城", "日均值", "预处理库");
    df.attr("replace")("37005h", "37005H", py::arg("inplace") = true, py::arg("regex") = true);
    set_column(df, py::str("OBSVALUE"), df[py::str("OBSVALUE")].attr("astype")("float32"));
    py::object index = df.attr("index");
    py::object days = global("pd").attr("date_range")(py::arg("start") = index.attr("min")(),
                                                      py::arg("end") = index.attr("max")());
    return df.attr("reindex")(days).attr("bfill")();
}

py::object fetching_data(py::object conn, py::object startdate, py::object enddate, py::object methodname,
                         py::object stationname, py::object data_type, py::object base_type, py::object itemname,
                         py::object gzip_flag, py::object my_split_lines, py::object pointid) {
    return global("DataFetcher")
        .attr("fetch_data")(conn, startdate, enddate, methodname, stationname, data_type, base_type,
                            py::arg("item_name") = itemname, py::arg("gzip_flag") = gzip_flag,
                            py::arg("my_split_lines") = my_split_lines, py::arg("point_id") = pointid);
}

py::object dialog_target(py::object conn, py::object startdate, py::object enddate, py::object methodname,
                         py::object stationname, py::object itemname, py::object log_type) {
    return global("DataFetcher")
        .attr("fetch_dialog")(conn, startdate, enddate, methodname, stationname, itemname, log_type);
}

}  // namespace

void add_compat_functions(py::module_ &m) {
    m.attr("load_Oracle_data_daily") =
        py::cpp_function(&load_daily, py::name("load_Oracle_data_daily"), py::scope(m), py::arg("conn"),
                         py::arg("period"), py::arg("is_preprocessed"), py::arg("item"), py::arg("datatype"),
                         py::arg("gzip_flag") = false, "加载每日Oracle数据");
    m.attr("load_Oracle_data_resistivity_year") = py::cpp_function(
        &load_resistivity_year, py::name("load_Oracle_data_resistivity_year"), py::scope(m), py::arg("conn"),
        py::arg("date_0") = "20090101", "加载年度电阻率数据");
    m.attr("load_Oracle_data_water_year") = py::cpp_function(
        &load_water_year, py::name("load_Oracle_data_water_year"), py::scope(m), py::arg("conn"), "加载年度水位数据");
    m.attr("fetching_data") = py::cpp_function(
        &fetching_data, py::name("fetching_data"), py::scope(m), py::arg("conn"), py::arg("startdate"),
        py::arg("enddate"), py::arg("methodname"), py::arg("stationname"), py::arg("data_type"),
        py::arg("base_type"), py::arg("itemname") = kAll, py::arg("gzip_flag") = false,
        py::arg("my_split_lines") = true, py::arg("pointid") = "", "获取数据的兼容接口");

    // The default period of fetching_dialog: the day up to the moment of import, fixed for the process.
    py::object dt = m.attr("dt");
    py::object start_default = dt.attr("datetime").attr("today")() + dt.attr("timedelta")(py::arg("days") = -1);
    py::object end_default = dt.attr("datetime").attr("today")();
    py::dict defaults;
    defaults["_start_default"] = start_default;
    defaults["_end_default"] = end_default;
    py::object target = py::cpp_function(&dialog_target, py::name("fetching_dialog"));
    m.attr("fetching_dialog") = qv::make_forwarder(
        m, "fetching_dialog",
        "conn, startdate=_start_default, enddate=_end_default, methodname='全部', stationname='全部', "
        "itemname='全部', log_type='313'",
        "conn, startdate, enddate, methodname, stationname, itemname, log_type", target, defaults,
        "获取日志数据的兼容接口");
}

}  // namespace qv::fetching
