// TSPlotter.plot_by_items: one measurement item at a time, its station/point
// series cut into pages of number_of_subplots panels, one saved figure per page.
#include "chart_common.h"
#include "figures.h"

namespace qv::serieschart {
namespace {
using namespace charts;

constexpr const char *kParams =
    "self, ts, prefix='', set_zero=True, fig_label='', number_of_subplots=7, invert_y=False, reindex=False, "
    "fig_height=1.5, plot_type='line', plot_types=None, show_mean=False, show_std=False, std_multiplier=2.0, "
    "annotations=None, figure_format='png', eqt_dir=None, eqt_filters=None, start_time=None, end_time=None, "
    "xlabel='', show_kp=False, kp_data=None, time_timezone='Asia/Shanghai', **kwargs";
constexpr const char *kCall =
    "self, ts, prefix, set_zero, fig_label, number_of_subplots, invert_y, reindex, fig_height, plot_type, "
    "plot_types, show_mean, show_std, std_multiplier, annotations, figure_format, eqt_dir, eqt_filters, "
    "start_time, end_time, xlabel, show_kp, kp_data, time_timezone, kwargs";

// The arguments in parameter order, as the forwarder passes them.
struct Args {
    py::object self, ts, prefix, set_zero, fig_label, number_of_subplots, invert_y, reindex, fig_height,
        plot_type, plot_types, show_mean, show_std, std_multiplier, annotations, figure_format, eqt_dir,
        eqt_filters, start_time, end_time, xlabel, show_kp, kp_data, time_timezone;
    py::dict kwargs;

    explicit Args(const py::args &a) {
        bind_arguments(a, {&self, &ts, &prefix, &set_zero, &fig_label, &number_of_subplots, &invert_y,
                           &reindex, &fig_height, &plot_type, &plot_types, &show_mean, &show_std,
                           &std_multiplier, &annotations, &figure_format, &eqt_dir, &eqt_filters,
                           &start_time, &end_time, &xlabel, &show_kp, &kp_data, &time_timezone},
                       kwargs);
    }
};

// State of one call, shared by its pages.
struct Call {
    Args &a;
    py::object grouped, eqt_data, eqt, kp_indices, kp_error;
    py::dict plot_kwargs;
    bool set_zero, show_kp;
    py::object last_fig = py::none(), last_ax = py::none();
};

// The distinct (station, point) pairs of the item, sorted by their texts.
// `keys`: the grouping's keys in order of first rows, or None (then the
// frame's rows of the item are read).
py::object station_points(const py::object &ts, const py::object &keys, const py::object &item) {
    py::list columns;
    columns.append("STATIONID");
    columns.append("POINTID");
    py::object pairs;
    if (keys.is_none()) {
        pairs = ts.attr("__getitem__")(columns).attr("__getitem__")(
            qv::compare(ts.attr("__getitem__")("ITEMID"), item, Py_EQ));
    } else {
        py::list rows;
        for (auto key : keys) {
            auto ids = qv::unpack(key, 3);
            if (qv::compare_bool(ids[0], item, Py_EQ)) rows.append(py::make_tuple(ids[1], ids[2]));
        }
        pairs = pd().attr("DataFrame")(rows, py::arg("columns") = columns);
    }
    py::object as_text = py::cpp_function([](py::object column) {
        return column.attr("astype")(builtins().attr("str"));
    });
    return pairs.attr("drop_duplicates")()
        .attr("sort_values")(py::arg("by") = columns, py::arg("key") = as_text)
        .attr("values")
        .attr("tolist")();
}

void draw_panel(Call &c, const py::object &axis, long k, const py::object &item, const py::object &item_name,
                const py::object &unit, const py::object &station, const py::object &point,
                py::list &figure_bounds) {
    Args &a = c.a;
    py::object ts_tmp = group_or_none(c.grouped, py::make_tuple(item, station, point));
    if (ts_tmp.is_none()) {
        log("warning", concat({py::str("未找到数据: "), item, py::str("-"), station, py::str("-"), point}));
        return;
    }
    auto processed = qv::unpack(step(a.self, "_process_data")(ts_tmp, a.set_zero, a.reindex), 2);
    ts_tmp = py::none();  // the group is not needed any more: drop it before drawing
    py::object series = cut_window(processed[0], a.start_time, a.end_time);
    processed[0] = py::none();
    py::object basevalue = processed[1];
    if (no_data(series)) {
        log("warning", concat({station, py::str("-"), point, py::str(" 数据为空!")}));
        return;
    }
    figure_bounds.append(time_bounds(series));

    py::object stations = a.self.attr("stations_table");
    py::object station_info =
        stations.attr("__getitem__")(qv::compare(stations.attr("__getitem__")("STATIONID"), station, Py_EQ));
    py::object station_name = station;
    py::object station_location = py::make_tuple(py::none(), py::none());
    if (!flag(station_info.attr("empty"))) {
        py::object cells = station_info.attr("iloc");
        station_name = cells.attr("__getitem__")(py::make_tuple(0, 1));
        station_location = py::make_tuple(cells.attr("__getitem__")(py::make_tuple(0, 3)),
                                          cells.attr("__getitem__")(py::make_tuple(0, 2)));
    }
    py::str title = sub_title(station_name, point, item_name, basevalue, c.set_zero);
    py::object plot_type = step(a.self, "_get_plot_type")(k, a.plot_type, a.plot_types);

    // Without a Kp panel a line is drawn by pandas' own plot of the column; its
    // x axis may then be in pandas' period units (evenly spaced series).
    bool pandas_line = !c.show_kp && !qv::equals_text(plot_type, "stem") && !qv::equals_text(plot_type, "scatter");
    if (pandas_line) {
        py::dict fixed;
        fixed["ax"] = axis;
        fixed["label"] = title;
        py::object column = series.attr("__getitem__")("OBSVALUE");
        qv::call_spread(column.attr("plot"), py::tuple(), fixed, c.plot_kwargs);
    } else {
        draw_series(axis, series, plot_type, title, c.plot_kwargs, py::none());
    }
    py::list ticks = y_ticks(series, c.set_zero);
    step(a.self, "_setup_axis")(axis, title, unit, ticks, a.invert_y, a.xlabel);
    step(a.self, "_add_statistics")(axis, series, a.show_mean, a.show_std, a.std_multiplier);
    py::object specs = annotation_list(a.annotations, item, concat({station, py::str("_"), point}));
    if (!specs.is_none()) step(a.self, "_add_annotations")(axis, specs);
    if (!c.eqt_data.is_none() && !has_none(station_location))
        quake_markers(a.self, axis, series, c.eqt_data, c.eqt, station_location, a.eqt_filters, pandas_line);
}

void draw_page(Call &c, const py::object &item, const py::object &item_name, const py::object &unit,
               const py::list &page, long figure_index) {
    Args &a = c.a;
    long rows = static_cast<long>(py::len(page)) + (c.show_kp ? 1 : 0);
    py::list figure_bounds;
    auto [fig, ax] = new_figure(rows, a.fig_height);
    long k = 0;
    for (auto pair : page) {
        auto ids = qv::unpack(pair, 2);
        draw_panel(c, ax.attr("__getitem__")(k), k, item, item_name, unit, ids[0], ids[1], figure_bounds);
        ++k;
    }
    if (c.show_kp)
        step(a.self, "_draw_kp")(ax, c.kp_indices, c.kp_error, figure_bounds, a.time_timezone, a.xlabel);
    py::str filename = concat({a.prefix, item, a.fig_label, py::str("_"), py::int_(figure_index)});
    step(a.self, "_save_figure")(fig, filename, a.figure_format);
    c.last_fig = fig;
    c.last_ax = ax;
}

py::object plot_by_items(py::args raw) {
    Args a(raw);
    Call c{a, py::none(), py::none(), py::none(), py::none(), py::none(), py::dict(), flag(a.set_zero),
           flag(a.show_kp)};
    py::object ts = a.ts;
    if (c.show_kp) {
        auto prepared = qv::unpack(step(a.self, "_prepare_kp")(ts, a.kp_data, a.time_timezone, a.start_time,
                                                                a.end_time),
                                   3);
        ts = prepared[0];
        c.kp_indices = prepared[1];
        c.kp_error = prepared[2];
        a.start_time = py::none();
        a.end_time = py::none();
    }
    c.plot_kwargs = step(a.self, "_sanitize_plot_kwargs")(a.kwargs);

    // In the order of the steps: the item column, the catalogue, the grouping.
    py::object item_ids = ts.attr("__getitem__")("ITEMID");
    c.eqt_data = read_catalogue(a.eqt_dir, c.eqt);
    py::list keys;
    keys.append("ITEMID");
    keys.append("STATIONID");
    keys.append("POINTID");
    c.grouped = ts.attr("groupby")(keys);
    py::object groups = ordered_groups(c.grouped, py::len(ts));
    py::list items;
    if (groups.is_none()) {
        items = pd().attr("unique")(item_ids).attr("tolist")();
    } else {
        py::dict seen;
        for (auto key : groups) seen.attr("setdefault")(qv::unpack(key, 3)[0], py::none());
        items = py::list(seen);
    }
    item_ids = py::none();
    for (const char *skipped : {"3128", "3129", "999999"}) {
        py::str id(skipped);
        if (items.contains(id)) items.attr("remove")(id);
    }

    py::object range = builtins().attr("range");
    py::object items_table = a.self.attr("items_table");
    for (auto item_handle : items) {
        py::object item = py::reinterpret_borrow<py::object>(item_handle);
        py::object item_info =
            items_table.attr("__getitem__")(qv::compare(items_table.attr("__getitem__")("ITEMID"), item, Py_EQ));
        if (flag(item_info.attr("empty"))) {
            log("warning", concat({py::str("未找到测项信息: "), item}));
            continue;
        }
        py::object cells = item_info.attr("iloc");
        py::object item_name = cells.attr("__getitem__")(py::make_tuple(0, 1));
        py::object unit = cells.attr("__getitem__")(py::make_tuple(0, 2));
        py::list pairs = station_points(ts, groups, item);
        long figure_index = 0;
        for (auto start : range(0, py::len(pairs), a.number_of_subplots)) {
            py::object stop = qv::steal(PyNumber_Add(start.ptr(), a.number_of_subplots.ptr()));
            py::list page = pairs.attr("__getitem__")(qv::steal(PySlice_New(start.ptr(), stop.ptr(), nullptr)));
            draw_page(c, item, item_name, unit, page, ++figure_index);
        }
    }
    return py::make_tuple(c.last_fig, c.last_ax);
}
}  // namespace

py::object make_plot_by_items(const py::module_ &m) {
    py::cpp_function target(&plot_by_items, py::name("plot_by_items"));
    return make_method(m, "plot_by_items", kParams, kCall, qv::closing_figures_on_error(target, &plt),
                       "\n        根据测项绘图\n        ");
}

}  // namespace qv::serieschart
