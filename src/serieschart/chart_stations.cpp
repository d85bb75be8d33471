// TSPlotter.plot_by_stations: one figure per station and measuring point, one
// panel per item, then the rainfall row and the Kp row when asked for.
#include <cmath>

#include "chart_common.h"

namespace qv::serieschart {
namespace {
using namespace charts;

// ------------------------------------------------------------ style

constexpr const char *kRainTitle = "降雨量";  // title and label of the rainfall row
constexpr const char *kRainUnit = "mm";       // its y label
constexpr const char *kRainColor = "blue";    // rainfall bars: blue,
constexpr double kRainAlpha = 0.5;            // half transparent,
constexpr double kRainBarWidth = 0.8;         // 0.8 of a day wide on the date axis

// ------------------------------------------------------------ options

// The options of plot_by_stations after `self, ts`, in parameter order.
#define PLOT_BY_STATIONS_OPTIONS(X)  \
    QV_CHART_LEADING_OPTIONS(X)      \
    X(daily_mean_values, "False")    \
    X(invert_y, "False")             \
    X(figure_format, "'png'")        \
    X(reindex, "False")              \
    X(fig_height, "1.5")             \
    X(rainfall, "None")              \
    QV_CHART_PANEL_OPTIONS(X)        \
    QV_CHART_TRAILING_OPTIONS(X)

QV_CHART_ARGS(PLOT_BY_STATIONS_OPTIONS)

struct Call {
    Args &args;
    py::object ts;           // the frame drawn: the caller's, or the one that _prepare_kp gave
    bool set_zero, show_kp;  // the two options, by their truth values
    py::object grouped = py::none(), eqt_data = py::none(), eqt = py::none();
    py::object kp_indices = py::none(), kp_error = py::none();
    py::object resample = py::none();  // "D" for daily mean values
    py::dict plot_kwargs = py::dict();
    py::object last_fig = py::none(), last_ax = py::none();
    // station -> point -> [items], in order of first appearance, when every row
    // belongs to a group (no missing id); None otherwise.
    py::object tree = py::none();
};

struct Station {
    py::object id;        // the value from ts, for messages, keys and file names
    py::object name;      // the station name, or the id when the station is unknown
    py::object location;  // (latitude, longitude), or (None, None)
};

bool is_nan(const py::handle &value) {
    return PyFloat_Check(value.ptr()) && std::isnan(PyFloat_AsDouble(value.ptr()));
}

// The column's values on the rows of `mask`, distinct, in order of first appearance.
py::list distinct(const py::object &ts, const char *column, const py::object &mask) {
    return pd().attr("unique")(ts[column][mask]).attr("tolist")();
}

// Stations, their points and the items of each point, from the grouping's keys.
py::object tree_of_groups(const py::object &grouped, std::size_t rows) {
    py::object keys = ordered_groups(grouped, rows);
    if (keys.is_none()) return keys;
    py::dict tree;
    for (auto key : keys) {
        auto ids = qv::unpack(key, 3);
        py::object points = tree.attr("setdefault")(ids[0], py::dict());
        points.attr("setdefault")(ids[1], py::list()).attr("append")(ids[2]);
    }
    return tree;
}

py::list station_list(const Call &call) {
    if (!call.tree.is_none()) return py::list(call.tree);
    return pd().attr("unique")(call.ts["STATIONID"]).attr("tolist")();
}

py::list point_list(const Call &call, const py::object &station) {
    if (!call.tree.is_none()) return py::list(call.tree[station]);
    return distinct(call.ts, "POINTID", qv::compare(call.ts["STATIONID"], station, Py_EQ));
}

py::list item_list(const Call &call, const py::object &station, const py::object &point) {
    if (!call.tree.is_none()) return call.tree[station][point];
    const py::object &ts = call.ts;
    py::object here = qv::compare(ts["STATIONID"], station, Py_EQ) & qv::compare(ts["POINTID"], point, Py_EQ);
    return distinct(ts, "ITEMID", here);
}

Station look_up_station(const Args &args, const py::object &station) {
    py::object stations = args.self.attr("stations_table");
    py::object ids = stations["STATIONID"].attr("astype")(qv::str_type());
    py::str station_id = text(station);
    py::object info = stations[qv::compare(ids, station_id, Py_EQ)];
    if (qv::truthy(info.attr("empty")) && py::len(station_id) > 5) {
        py::object prefix = station_id[py::slice(std::nullopt, 5, std::nullopt)];
        info = stations[qv::compare(ids, prefix, Py_EQ)];
    }
    if (qv::truthy(info.attr("empty"))) return {station, station, py::make_tuple(py::none(), py::none())};
    py::object cells = info.attr("iloc");
    py::object location = py::make_tuple(cells[py::make_tuple(0, 3)], cells[py::make_tuple(0, 2)]);
    return {station, cells[py::make_tuple(0, 1)], location};
}

// One item panel. Returns true when it was drawn (the plot-type position advances).
bool draw_panel(Call &call, const py::object &axis, long subplot_index, const Station &station,
                const py::object &point, const py::object &item, py::list &figure_bounds) {
    Args &args = call.args;
    py::object group = group_or_none(call.grouped, py::make_tuple(station.id, point, item));
    if (group.is_none()) {
        logger().attr("warning")(
            concat({py::str("未找到数据: "), station.id, py::str("-"), point, py::str("-"), item}));
        return false;
    }
    auto processed =
        qv::unpack(step(args.self, "_process_data")(group, args.set_zero, args.reindex, call.resample), 2);
    group = py::none();  // the group is not needed any more: drop it before drawing
    py::object series = cut_window(processed[0], args.start_time, args.end_time);
    processed[0] = py::none();
    py::object basevalue = processed[1];
    if (no_data(series)) {
        logger().attr("warning")(
            concat({station.id, py::str("-"), point, py::str("-"), item, py::str(" 数据为空!")}));
        return false;
    }
    figure_bounds.append(time_bounds(series));

    py::object items_table = args.self.attr("items_table");
    py::object item_info = items_table[qv::compare(items_table["ITEMID"], item, Py_EQ)];
    if (qv::truthy(item_info.attr("empty"))) {
        logger().attr("warning")(concat({py::str("未找到测项信息: "), item}));
        return false;
    }
    py::object cells = item_info.attr("iloc");
    py::object item_name = cells[py::make_tuple(0, 1)];
    py::object unit = cells[py::make_tuple(0, 2)];
    py::str title = sub_title(station.name, point, item_name, basevalue, call.set_zero);
    py::object plot_type = step(args.self, "_get_plot_type")(subplot_index, args.plot_type, args.plot_types);
    draw_series(axis, series, plot_type, title, call.plot_kwargs, title);

    py::list ticks = y_ticks(series, call.set_zero);
    step(args.self, "_setup_axis")(axis, title, unit, ticks, args.invert_y, args.xlabel);
    step(args.self, "_add_statistics")(axis, series, args.show_mean, args.show_std, args.std_multiplier);
    py::object specs = annotation_list(args.annotations, station.id, concat({item, py::str("_"), point}));
    if (!specs.is_none()) step(args.self, "_add_annotations")(axis, specs);
    if (!call.eqt_data.is_none() && !has_none(station.location))
        quake_markers(args.self, axis, series, call.eqt_data, call.eqt, station.location, args.eqt_filters, false);
    return true;
}

// The rainfall row: bars on the figure's time axis (naive local times of the
// display zone with a Kp panel, the table's own times otherwise), so that they
// share the x axis with the item lines above.
void draw_rainfall(Call &call, const py::object &axis) {
    Args &args = call.args;
    py::object dates = args.rainfall.attr("index");
    if (call.show_kp) {
        dates = pd().attr("DatetimeIndex")(dates);
        if (dates.attr("tz").is_none()) dates = dates.attr("tz_localize")(args.time_timezone);
        dates = dates.attr("tz_convert")(args.time_timezone).attr("tz_localize")(py::none());
    }
    axis.attr("bar")(dates, args.rainfall["OBSVALUE"], "width"_a = kRainBarWidth, "color"_a = kRainColor,
                     "alpha"_a = kRainAlpha, "label"_a = kRainTitle);
    step(args.self, "_setup_axis")(axis, kRainTitle, kRainUnit, py::none(), true);
}

void draw_figure(Call &call, const Station &station, const py::object &point) {
    Args &args = call.args;
    py::list items;
    for (auto value : item_list(call, station.id, point))
        if (!is_nan(value) && !qv::equals_text(value, "3215") && !qv::equals_text(value, "3216"))
            items.append(value);
    items = builtins().attr("sorted")(items);

    bool has_rainfall = !args.rainfall.is_none();
    long rows = static_cast<long>(py::len(items)) + (has_rainfall ? 1 : 0);
    if (rows == 0) return;
    if (call.show_kp) ++rows;
    py::list figure_bounds;
    auto [fig, ax] = new_figure(rows, args.fig_height);
    long subplot_index = 0;
    long index = 0;
    for (auto item : items) {
        if (draw_panel(call, ax[py::int_(index)], subplot_index, station, point,
                       py::reinterpret_borrow<py::object>(item), figure_bounds))
            ++subplot_index;
        ++index;
    }
    if (has_rainfall && !qv::truthy(args.rainfall.attr("empty"))) draw_rainfall(call, ax[py::int_(py::len(items))]);
    if (call.show_kp)
        step(args.self, "_draw_kp")(ax, call.kp_indices, call.kp_error, figure_bounds, args.time_timezone,
                                    args.xlabel);
    py::str filename = concat({args.prefix, station.id, py::str("_"), point, args.fig_label});
    step(args.self, "_save_figure")(fig, filename, args.figure_format);
    call.last_fig = fig;
    call.last_ax = ax;
}

py::object plot_by_stations(py::args raw) {
    Args args(raw);
    Call call{args, args.ts, qv::truthy(args.set_zero), qv::truthy(args.show_kp)};
    if (call.show_kp) {
        auto prepared = qv::unpack(
            step(args.self, "_prepare_kp")(call.ts, args.kp_data, args.time_timezone, args.start_time, args.end_time),
            3);
        call.ts = prepared[0];
        call.kp_indices = prepared[1];
        call.kp_error = prepared[2];
        args.start_time = py::none();
        args.end_time = py::none();
    }
    call.plot_kwargs = step(args.self, "_sanitize_plot_kwargs")(args.kwargs);

    py::object station_ids = call.ts["STATIONID"];  // a frame without it fails here
    call.grouped = call.ts.attr("groupby")(text_list({"STATIONID", "POINTID", "ITEMID"}));
    call.tree = tree_of_groups(call.grouped, py::len(call.ts));
    py::list stations;
    for (auto value : station_list(call))
        if (!qv::equals_text(value, "999999") && !is_nan(value)) stations.append(value);
    call.eqt_data = read_catalogue(args.eqt_dir, call.eqt);
    call.resample = qv::truthy(args.daily_mean_values) ? py::object(py::str("D")) : py::object(py::none());

    for (auto value : stations) {
        py::object station_value = py::reinterpret_borrow<py::object>(value);
        Station station = look_up_station(args, station_value);
        for (auto point : point_list(call, station_value))
            draw_figure(call, station, py::reinterpret_borrow<py::object>(point));
    }
    return py::make_tuple(call.last_fig, call.last_ax);
}
}  // namespace

py::object make_plot_by_stations(const py::module_ &m) {
    return make_chart_method(m, "plot_by_stations", kParams, &plot_by_stations,
                             "\n        根据台站绘图\n        ");
}

}  // namespace qv::serieschart
