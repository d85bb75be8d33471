// quorvel.kp: the 3-hour Kp geomagnetic index of GFZ Potsdam.
//
// _timestamp reads a time bound in a display time zone, normalize_kp checks and
// normalises a Kp table (Kp, status; time-zone-aware index; ascending, unique),
// fetch_kp reads the intervals of a time range from the GFZ web service.
// Nothing is logged: every failure goes to the caller. `pd`, `requests`,
// `_timestamp` and `normalize_kp` are read from the module at every call, so a
// caller that rebinds one of them is obeyed.
#include "seams.h"

namespace qv::kp {
namespace {

constexpr const char *kEndpoint = "https://kp.gfz-potsdam.de/app/json/";
constexpr const char *kRequestTimeFormat = "%Y-%m-%dT%H:%M:%SZ";

constexpr const char *kTimestampDoc =
    "Return value as a pandas Timestamp in timezone; a naive value is read as wall-clock time there.";
constexpr const char *kNormalizeDoc =
    "Validate a Kp table and return its Kp and status columns on an ascending, unique index in timezone.";
constexpr const char *kFetchDoc = "Fetch GFZ Kp intervals overlapping the inclusive requested time range.";

py::object timestamp(const py::object &value, const py::object &timezone) {
    py::object pandas = pd();
    py::object ts = pandas.attr("Timestamp")(value);
    if (truthy(pandas.attr("isna")(ts))) throw py::value_error("Kp time bounds must not be NaT");
    if (ts.attr("tzinfo").is_none()) return ts.attr("tz_localize")(timezone);
    return ts.attr("tz_convert")(timezone);
}

py::object normalize(const py::object &data, const py::object &timezone) {
    py::object pandas = pd();
    py::list columns;
    columns.append("Kp");
    columns.append("status");

    bool has_columns = false;
    if (is_instance(data, pandas.attr("DataFrame")))
        has_columns = truthy(py::set(columns).attr("issubset")(data.attr("columns")));
    if (!has_columns) throw py::value_error("kp_data must be a DataFrame with Kp and status columns");

    py::object index = data.attr("index");
    if (!is_instance(index, pandas.attr("DatetimeIndex")) || index.attr("tz").is_none())
        throw py::value_error("kp_data must have a timezone-aware DatetimeIndex");
    if (truthy(index.attr("hasnans"))) throw py::value_error("kp_data contains invalid timestamps");

    // A deep copy of the two columns: the caller's table is never touched.
    py::object result = data.attr("__getitem__")(columns).attr("copy")();
    result.attr("index") = result.attr("index").attr("tz_convert")(timezone);

    py::object values = pandas.attr("to_numeric")(result.attr("__getitem__")("Kp"), py::arg("errors") = "coerce");
    py::dict assigned;
    assigned["Kp"] = values.attr("where")(values.attr("between")(0, 9));
    result = result.attr("assign")(**assigned);

    // A stable sort keeps rows of equal time in their input order, so the row
    // kept below is always the last one given for that time.
    result = result.attr("sort_index")(py::arg("kind") = "stable");
    py::object repeated = result.attr("index").attr("duplicated")(py::arg("keep") = "last");
    return result.attr("loc").attr("__getitem__")(repeated.attr("__invert__")());
}

py::object fetch_kp(const py::object &start_time, const py::object &end_time, const py::object &timezone,
                    const py::object &timeout) {
    py::object to_bound = timestamp_of();
    py::object start = to_bound(start_time, timezone).attr("tz_convert")("UTC");
    py::object end = to_bound(end_time, timezone).attr("tz_convert")("UTC");
    if (end < start) throw py::value_error("end_time must not precede start_time");

    // The service answers whole 3-hour intervals: ask from the start of the one
    // that holds `start`. The overlap filter below uses the exact bounds.
    py::dict params;
    params["start"] = start.attr("floor")("3h").attr("strftime")(kRequestTimeFormat);
    params["end"] = end.attr("strftime")(kRequestTimeFormat);
    params["index"] = "Kp";

    py::object response = requests().attr("get")(kEndpoint, py::arg("params") = params, py::arg("timeout") = timeout);
    response.attr("raise_for_status")();
    py::object payload = response.attr("json")();
    if (!PyDict_Check(payload.ptr())) throw py::value_error("Invalid GFZ Kp response");

    py::object arrays[3];
    const char *keys[3] = {"datetime", "Kp", "status"};
    for (int i = 0; i < 3; ++i) {
        arrays[i] = payload.attr("get")(keys[i]);
        if (!PyList_Check(arrays[i].ptr()))
            throw py::value_error("GFZ response requires datetime, Kp and status arrays");
    }
    const py::object &dates = arrays[0], &values = arrays[1], &statuses = arrays[2];
    if (py::len(dates) != py::len(values) || py::len(dates) != py::len(statuses))
        throw py::value_error("GFZ Kp response array lengths differ");

    py::object pandas = pd();
    py::object index = pandas.attr("to_datetime")(dates, py::arg("utc") = true, py::arg("errors") = "raise");
    py::dict data;
    data["Kp"] = values;
    data["status"] = statuses;
    py::object frame = pandas.attr("DataFrame")(data, py::arg("index") = index);
    py::object result = normalize_kp()(frame, timezone);

    // Interval [t, t + 3 h) overlaps the closed range [start, end].
    py::object times = result.attr("index").attr("tz_convert")("UTC");
    py::object three_hours = pandas.attr("Timedelta")(py::arg("hours") = 3);
    py::object ends_after_start = (times + three_hours).attr("__gt__")(start);
    py::object begins_by_end = times.attr("__le__")(end);
    result = result.attr("loc").attr("__getitem__")(ends_after_start.attr("__and__")(begins_by_end));

    result.attr("index") = result.attr("index").attr("rename")("datetime");
    py::object attrs = result.attr("attrs");
    attrs["source"] = "GFZ Potsdam";
    attrs["license"] = "CC BY 4.0";
    return result;
}

}  // namespace
}  // namespace qv::kp

QV_MODULE(kp, m) {
    using namespace qv::kp;
    m.attr("pd") = py::module_::import("pandas");
    m.attr("requests") = py::module_::import("requests");

    m.attr("_timestamp") = qv::make_function(m, "_timestamp", "value, timezone",
                                             py::cpp_function(&timestamp, py::name("_timestamp")), kTimestampDoc);
    m.attr("normalize_kp") = qv::make_function(m, "normalize_kp", "data, timezone='Asia/Shanghai'",
                                               py::cpp_function(&normalize, py::name("normalize_kp")), kNormalizeDoc);
    m.attr("fetch_kp") =
        qv::make_function(m, "fetch_kp", "start_time, end_time, timezone='Asia/Shanghai', timeout=20",
                          py::cpp_function(&fetch_kp, py::name("fetch_kp")), kFetchDoc);
}
