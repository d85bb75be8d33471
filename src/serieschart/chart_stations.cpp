// TSPlotter.plot_by_stations: one figure per station and measuring point, one
// panel per item, then the rainfall row and the Kp row when asked for.
#include <cmath>

#include "chart_common.h"
#include "figures.h"

namespace qv::serieschart {
namespace {
using namespace charts;

constexpr const char *kParams =
    "self, ts, prefix='', set_zero=True, fig_label='', daily_mean_values=False, invert_y=False, "
    "figure_format='png', reindex=False, fig_height=1.5, rainfall=None, plot_type='line', plot_types=None, "
    "show_mean=False, show_std=False, std_multiplier=2.0, annotations=None, eqt_dir=None, eqt_filters=None, "
    "start_time=None, end_time=None, xlabel='', show_kp=False, kp_data=None, time_timezone='Asia/Shanghai', "
    "**kwargs";
constexpr const char *kCall =
    "self, ts, prefix, set_zero, fig_label, daily_mean_values, invert_y, figure_format, reindex, fig_height, "
    "rainfall, plot_type, plot_types, show_mean, show_std, std_multiplier, annotations, eqt_dir, eqt_filters, "
    "start_time, end_time, xlabel, show_kp, kp_data, time_timezone, kwargs";

struct Args {
    py::object self, ts, prefix, set_zero, fig_label, daily_mean_values, invert_y, figure_format, reindex,
        fig_height, rainfall, plot_type, plot_types, show_mean, show_std, std_multiplier, annotations, eqt_dir,
        eqt_filters, start_time, end_time, xlabel, show_kp, kp_data, time_timezone;
    py::dict kwargs;

    explicit Args(const py::args &a) {
        bind_arguments(a, {&self, &ts, &prefix, &set_zero, &fig_label, &daily_mean_values, &invert_y,
                           &figure_format, &reindex, &fig_height, &rainfall, &plot_type, &plot_types,
                           &show_mean, &show_std, &std_multiplier, &annotations, &eqt_dir, &eqt_filters,
                           &start_time, &end_time, &xlabel, &show_kp, &kp_data, &time_timezone},
                       kwargs);
    }
};

struct Call {
    Args &a;
    py::object ts, grouped, eqt_data, eqt, kp_indices, kp_error, resample;
    py::dict plot_kwargs;
    bool set_zero, show_kp;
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
    py::object values = ts.attr("__getitem__")(column).attr("__getitem__")(mask);
    return pd().attr("unique")(values).attr("tolist")();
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

py::list station_list(const Call &c) {
    if (!c.tree.is_none()) return py::list(c.tree);
    return pd().attr("unique")(c.ts.attr("__getitem__")("STATIONID")).attr("tolist")();
}

py::list point_list(const Call &c, const py::object &station) {
    if (!c.tree.is_none()) return py::list(c.tree.attr("__getitem__")(station));
    return distinct(c.ts, "POINTID", qv::compare(c.ts.attr("__getitem__")("STATIONID"), station, Py_EQ));
}

py::list item_list(const Call &c, const py::object &station, const py::object &point) {
    if (!c.tree.is_none()) return c.tree.attr("__getitem__")(station).attr("__getitem__")(point);
    py::object ts = c.ts;
    py::object here = qv::compare(ts.attr("__getitem__")("STATIONID"), station, Py_EQ)
                          .attr("__and__")(qv::compare(ts.attr("__getitem__")("POINTID"), point, Py_EQ));
    return distinct(ts, "ITEMID", here);
}

Station look_up_station(const Args &a, const py::object &station) {
    py::object stations = a.self.attr("stations_table");
    py::object ids = stations.attr("__getitem__")("STATIONID").attr("astype")(builtins().attr("str"));
    py::str station_id = text(station);
    py::object info = stations.attr("__getitem__")(qv::compare(ids, station_id, Py_EQ));
    if (flag(info.attr("empty")) && py::len(station_id) > 5) {
        py::object prefix = station_id.attr("__getitem__")(qv::steal(PySlice_New(nullptr, py::int_(5).ptr(), nullptr)));
        info = stations.attr("__getitem__")(qv::compare(ids, prefix, Py_EQ));
    }
    if (flag(info.attr("empty"))) return {station, station, py::make_tuple(py::none(), py::none())};
    py::object cells = info.attr("iloc");
    return {station, cells.attr("__getitem__")(py::make_tuple(0, 1)),
            py::make_tuple(cells.attr("__getitem__")(py::make_tuple(0, 3)),
                           cells.attr("__getitem__")(py::make_tuple(0, 2)))};
}

// One item panel. Returns true when it was drawn (the plot-type position advances).
bool draw_panel(Call &c, const py::object &axis, long subplot_index, const Station &station,
                const py::object &point, const py::object &item, py::list &figure_bounds) {
    Args &a = c.a;
    py::object ts_tmp = group_or_none(c.grouped, py::make_tuple(station.id, point, item));
    if (ts_tmp.is_none()) {
        log("warning", concat({py::str("未找到数据: "), station.id, py::str("-"), point, py::str("-"), item}));
        return false;
    }
    auto processed = qv::unpack(step(a.self, "_process_data")(ts_tmp, a.set_zero, a.reindex, c.resample), 2);
    ts_tmp = py::none();  // the group is not needed any more: drop it before drawing
    py::object series = cut_window(processed[0], a.start_time, a.end_time);
    processed[0] = py::none();
    py::object basevalue = processed[1];
    if (no_data(series)) {
        log("warning", concat({station.id, py::str("-"), point, py::str("-"), item, py::str(" 数据为空!")}));
        return false;
    }
    figure_bounds.append(time_bounds(series));

    py::object items_table = a.self.attr("items_table");
    py::object item_info =
        items_table.attr("__getitem__")(qv::compare(items_table.attr("__getitem__")("ITEMID"), item, Py_EQ));
    if (flag(item_info.attr("empty"))) {
        log("warning", concat({py::str("未找到测项信息: "), item}));
        return false;
    }
    py::object cells = item_info.attr("iloc");
    py::object item_name = cells.attr("__getitem__")(py::make_tuple(0, 1));
    py::object unit = cells.attr("__getitem__")(py::make_tuple(0, 2));
    py::str title = sub_title(station.name, point, item_name, basevalue, c.set_zero);
    py::object plot_type = step(a.self, "_get_plot_type")(subplot_index, a.plot_type, a.plot_types);
    draw_series(axis, series, plot_type, title, c.plot_kwargs, title);

    py::list ticks = y_ticks(series, c.set_zero);
    step(a.self, "_setup_axis")(axis, title, unit, ticks, a.invert_y, a.xlabel);
    step(a.self, "_add_statistics")(axis, series, a.show_mean, a.show_std, a.std_multiplier);
    py::object specs = annotation_list(a.annotations, station.id, concat({item, py::str("_"), point}));
    if (!specs.is_none()) step(a.self, "_add_annotations")(axis, specs);
    if (!c.eqt_data.is_none() && !has_none(station.location))
        quake_markers(a.self, axis, series, c.eqt_data, c.eqt, station.location, a.eqt_filters, false);
    return true;
}

// The rainfall row: bars on the figure's time axis (naive local times of the
// display zone with a Kp panel, the table's own times otherwise), so that they
// share the x axis with the item lines above.
void draw_rainfall(Call &c, const py::object &axis) {
    Args &a = c.a;
    py::object dates = a.rainfall.attr("index");
    if (c.show_kp) {
        dates = pd().attr("DatetimeIndex")(dates);
        if (dates.attr("tz").is_none()) dates = dates.attr("tz_localize")(a.time_timezone);
        dates = dates.attr("tz_convert")(a.time_timezone).attr("tz_localize")(py::none());
    }
    axis.attr("bar")(dates, a.rainfall.attr("__getitem__")("OBSVALUE"), py::arg("width") = 0.8,
                     py::arg("color") = "blue", py::arg("alpha") = 0.5, py::arg("label") = "降雨量");
    step(a.self, "_setup_axis")(axis, "降雨量", "mm", py::none(), true);
}

void draw_figure(Call &c, const Station &station, const py::object &point) {
    Args &a = c.a;
    py::list items;
    for (auto value : item_list(c, station.id, point))
        if (!is_nan(value) && !qv::equals_text(value, "3215") && !qv::equals_text(value, "3216"))
            items.append(value);
    items = builtins().attr("sorted")(items);

    bool has_rainfall = !a.rainfall.is_none();
    long rows = static_cast<long>(py::len(items)) + (has_rainfall ? 1 : 0);
    if (rows == 0) return;
    if (c.show_kp) ++rows;
    py::list figure_bounds;
    auto [fig, ax] = new_figure(rows, a.fig_height);
    long subplot_index = 0;
    long index = 0;
    for (auto item : items) {
        if (draw_panel(c, ax.attr("__getitem__")(index), subplot_index, station, point,
                       py::reinterpret_borrow<py::object>(item), figure_bounds))
            ++subplot_index;
        ++index;
    }
    if (has_rainfall && !flag(a.rainfall.attr("empty"))) draw_rainfall(c, ax.attr("__getitem__")(py::len(items)));
    if (c.show_kp)
        step(a.self, "_draw_kp")(ax, c.kp_indices, c.kp_error, figure_bounds, a.time_timezone, a.xlabel);
    py::str filename = concat({a.prefix, station.id, py::str("_"), point, a.fig_label});
    step(a.self, "_save_figure")(fig, filename, a.figure_format);
    c.last_fig = fig;
    c.last_ax = ax;
}

py::object plot_by_stations(py::args raw) {
    Args a(raw);
    Call c{a, a.ts, py::none(), py::none(), py::none(), py::none(), py::none(), py::none(), py::dict(),
           flag(a.set_zero), flag(a.show_kp)};
    if (c.show_kp) {
        auto prepared = qv::unpack(step(a.self, "_prepare_kp")(c.ts, a.kp_data, a.time_timezone, a.start_time,
                                                                a.end_time),
                                   3);
        c.ts = prepared[0];
        c.kp_indices = prepared[1];
        c.kp_error = prepared[2];
        a.start_time = py::none();
        a.end_time = py::none();
    }
    c.plot_kwargs = step(a.self, "_sanitize_plot_kwargs")(a.kwargs);

    py::object station_ids = c.ts.attr("__getitem__")("STATIONID");  // a frame without it fails here
    py::list keys;
    keys.append("STATIONID");
    keys.append("POINTID");
    keys.append("ITEMID");
    c.grouped = c.ts.attr("groupby")(keys);
    c.tree = tree_of_groups(c.grouped, py::len(c.ts));
    py::list stations;
    for (auto value : station_list(c))
        if (!qv::equals_text(value, "999999") && !is_nan(value)) stations.append(value);
    c.eqt_data = read_catalogue(a.eqt_dir, c.eqt);
    c.resample = flag(a.daily_mean_values) ? py::object(py::str("D")) : py::object(py::none());

    for (auto value : stations) {
        py::object station_value = py::reinterpret_borrow<py::object>(value);
        Station station = look_up_station(a, station_value);
        for (auto point : point_list(c, station_value))
            draw_figure(c, station, py::reinterpret_borrow<py::object>(point));
    }
    return py::make_tuple(c.last_fig, c.last_ax);
}
}  // namespace

py::object make_plot_by_stations(const py::module_ &m) {
    py::cpp_function target(&plot_by_stations, py::name("plot_by_stations"));
    return make_method(m, "plot_by_stations", kParams, kCall, qv::closing_figures_on_error(target, &plt),
                              "\n        根据台站绘图\n        ");
}

}  // namespace qv::serieschart
