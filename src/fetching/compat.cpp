// Module functions on top of DataFetcher: the three loaders of fixed
// selections, and the compatibility functions with the earlier parameter names.
#include "fetching.h"

namespace qv::fetching {

namespace {

// The fixed selections of the loaders.
struct Selection {
    const char *method;
    const char *station;
    const char *rate;
    const char *base;
};

// The first day the yearly loaders read from (by default).
constexpr const char *kFirstDay = "20090101";

// Hourly resistivity; values below the floor are blanked for these items of one station.
constexpr Selection kResistivity{"直流单装置地电阻率", kAll, "小时值", "预处理库"};
constexpr const char *kResistivityStation = "370082";
constexpr const char *kResistivityItems[] = {"3211", "3212"};
constexpr long kResistivityFloor = 8;

// Daily water levels of one station; a station id written with a lower-case
// "h" is replaced by the upper-case form in every cell.
constexpr Selection kWaterLevel{"水位", "郯城", "日均值", "预处理库"};
constexpr const char *kWaterStationOld = "37005h";
constexpr const char *kWaterStationId = "37005H";

// Today's local date as eight digits, read afresh at every call.
py::object today_text() { return dt().attr("datetime").attr("today")().attr("strftime")("%Y%m%d"); }

py::object load_daily(py::object conn, py::object period, py::object is_preprocessed, py::object item,
                      py::object datatype, py::object gzip_flag) {
    py::object datetime = dt();
    py::object days = qv::steal(PyNumber_Multiply(py::int_(-1).ptr(), period.ptr()));
    py::object start = (datetime.attr("datetime").attr("today")() + datetime.attr("timedelta")(py::arg("days") = days))
                           .attr("strftime")("%Y%m%d");
    py::object end = today_text();
    return fetching_data()(conn, start, end, item, kAll, datatype, is_preprocessed, py::arg("gzip_flag") = gzip_flag);
}

py::object load_resistivity_year(py::object conn, py::object date_0) {
    py::object end = today_text();
    const Selection &s = kResistivity;
    py::object df = fetching_data()(conn, date_0, end, s.method, s.station, s.rate, s.base);
    py::object loc = df.attr("loc");  // a None result fails here, with AttributeError
    py::object nan = np().attr("nan");
    py::object station = df[py::str("STATIONID")].attr("__eq__")(kResistivityStation);
    py::object item = df[py::str("ITEMID")];
    py::object items =
        item.attr("__eq__")(kResistivityItems[0]).attr("__or__")(item.attr("__eq__")(kResistivityItems[1]));
    py::object mask = station.attr("__and__")(items).attr("__and__")(
        df[py::str("OBSVALUE")].attr("__lt__")(kResistivityFloor));
    loc.attr("__setitem__")(py::make_tuple(mask, "OBSVALUE"), nan);
    return df;
}

py::object load_water_year(py::object conn) {
    py::object end = today_text();
    const Selection &s = kWaterLevel;
    py::object df = fetching_data()(conn, kFirstDay, end, s.method, s.station, s.rate, s.base);
    df.attr("replace")(kWaterStationOld, kWaterStationId, py::arg("inplace") = true, py::arg("regex") = true);
    qv::set_item(df, py::str("OBSVALUE"), df[py::str("OBSVALUE")].attr("astype")("float32"));
    py::object index = df.attr("index");
    py::object days =
        pd().attr("date_range")(py::arg("start") = index.attr("min")(), py::arg("end") = index.attr("max")());
    return df.attr("reindex")(days).attr("bfill")();
}

py::object fetch_compat(py::object conn, py::object startdate, py::object enddate, py::object methodname,
                         py::object stationname, py::object data_type, py::object base_type, py::object itemname,
                         py::object gzip_flag, py::object my_split_lines, py::object pointid) {
    return DataFetcher()
        .attr("fetch_data")(conn, startdate, enddate, methodname, stationname, data_type, base_type,
                            py::arg("item_name") = itemname, py::arg("gzip_flag") = gzip_flag,
                            py::arg("my_split_lines") = my_split_lines, py::arg("point_id") = pointid);
}

py::object dialog_target(py::object conn, py::object startdate, py::object enddate, py::object methodname,
                         py::object stationname, py::object itemname, py::object log_type) {
    return DataFetcher()
        .attr("fetch_dialog")(conn, startdate, enddate, methodname, stationname, itemname, log_type);
}

}  // namespace

void add_compat_functions(py::module_ &m) {
    module_function(m, "load_Oracle_data_daily", "conn, period, is_preprocessed, item, datatype, gzip_flag=False",
                    &load_daily, "加载每日Oracle数据");
    py::dict first_day;
    first_day["_first_day"] = py::str(kFirstDay);
    module_function(m, "load_Oracle_data_resistivity_year", "conn, date_0=_first_day", &load_resistivity_year,
                    "加载年度电阻率数据", first_day);
    module_function(m, "load_Oracle_data_water_year", "conn", &load_water_year, "加载年度水位数据");
    module_function(m, "fetching_data",
                    "conn, startdate, enddate, methodname, stationname, data_type, base_type, itemname='全部', "
                    "gzip_flag=False, my_split_lines=True, pointid=''",
                    &fetch_compat, "获取数据的兼容接口");

    // The default period of fetching_dialog: the day up to the moment of import, fixed for the process.
    py::object datetime = m.attr("dt");
    py::object start_default =
        datetime.attr("datetime").attr("today")() + datetime.attr("timedelta")(py::arg("days") = -1);
    py::object end_default = datetime.attr("datetime").attr("today")();
    py::dict defaults;
    defaults["_start_default"] = start_default;
    defaults["_end_default"] = end_default;
    module_function(m, "fetching_dialog",
                    "conn, startdate=_start_default, enddate=_end_default, methodname='全部', stationname='全部', "
                    "itemname='全部', log_type='313'",
                    &dialog_target, "获取日志数据的兼容接口", defaults);
}

}  // namespace qv::fetching
