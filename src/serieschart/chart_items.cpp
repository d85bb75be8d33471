// TSPlotter.plot_by_items: one measurement item at a time, its station/point
// series cut into pages of number_of_subplots panels, one saved figure per page.
#include "chart_common.h"

namespace qv::serieschart {
namespace {
using namespace charts;

// The options of plot_by_items after `self, ts`, in parameter order.
#define PLOT_BY_ITEMS_OPTIONS(X)     \
    QV_CHART_LEADING_OPTIONS(X)      \
    X(number_of_subplots, "7")       \
    X(invert_y, "False")             \
    X(reindex, "False")              \
    X(fig_height, "1.5")             \
    QV_CHART_PANEL_OPTIONS(X)        \
    X(figure_format, "'png'")        \
    QV_CHART_TRAILING_OPTIONS(X)

// Expands to kParams, the parameter text "self, ts, prefix='', ..., **kwargs", and to struct Args,
// whose constructor binds the forwarded positional arguments to self, ts and each option in the
// order listed above; the last argument is the extra keyword dict.
QV_CHART_ARGS(PLOT_BY_ITEMS_OPTIONS)

// State of one call, shared by its pages.
struct Call {
    // Call holds a reference to the Args living in plot_by_items, so a Call must not outlive that
    // call.
    Args &args;
    // Read once through truthy, so every page and panel of the call makes the same decision.
    bool set_zero, show_kp;  // the two options, by their truth values
    py::object grouped = py::none(), eqt_data = py::none(), eqt = py::none();
    // Set only by _prepare_kp when show_kp is true; otherwise they stay None and are never read.
    py::object kp_indices = py::none(), kp_error = py::none();
    py::dict plot_kwargs = py::dict();
    // The figure and axes of the last page drawn; they stay None when no page is drawn, and
    // plot_by_items returns them.
    py::object last_fig = py::none(), last_ax = py::none();
};

// The distinct (station, point) pairs of the item, sorted by their texts.
// `keys`: the grouping's keys in order of first rows, or None (then the
// frame's rows of the item are read).
py::object station_points(const py::object &ts, const py::object &keys, const py::object &item) {
    py::list columns = text_list({"STATIONID", "POINTID"});
    py::object pairs;
    if (keys.is_none()) {
        // Without group keys, the two id columns of every frame row whose ITEMID equals the item.
        pairs = ts[columns][qv::compare(ts["ITEMID"], item, Py_EQ)];
    } else {
        py::list rows;
        for (auto key : keys) {
            // Each key is (ITEMID, STATIONID, POINTID), the order in which plot_by_items groups
            // the frame.
            auto ids = qv::unpack(key, 3);
            if (qv::compare_bool(ids[0], item, Py_EQ)) rows.append(py::make_tuple(ids[1], ids[2]));
        }
        pairs = pd().attr("DataFrame")(rows, "columns"_a = columns);
    }
    // Sorting compares the ids as text, so stations 9 and 10 come out as "10" then "9".
    py::object as_text = py::cpp_function([](py::object column) { return column.attr("astype")(qv::str_type()); });
    return pairs.attr("drop_duplicates")()
        .attr("sort_values")("by"_a = columns, "key"_a = as_text)
        .attr("values")
        .attr("tolist")();
}

void draw_panel(Call &call, const py::object &axis, long k, const py::object &item, const py::object &item_name,
                const py::object &unit, const py::object &station, const py::object &point,
                py::list &figure_bounds) {
    Args &args = call.args;
    // A pair with no group only logs a warning; its panel is left empty.
    py::object group = group_or_none(call.grouped, py::make_tuple(item, station, point));
    if (group.is_none()) {
        logger().attr("warning")(
            concat({py::str("未找到数据: "), item, py::str("-"), station, py::str("-"), point}));
        return;
    }
    // _process_data returns (series, base value); the group and the raw series are released as
    // soon as they are no longer needed.
    auto processed = qv::unpack(step(args.self, "_process_data")(group, args.set_zero, args.reindex), 2);
    group = py::none();  // the group is not needed any more: drop it before drawing
    // cut_window may replace args.start_time and args.end_time with Timestamps, so later panels
    // reuse the converted bounds.
    py::object series = cut_window(processed[0], args.start_time, args.end_time);
    processed[0] = py::none();
    py::object basevalue = processed[1];
    if (no_data(series)) {
        logger().attr("warning")(concat({station, py::str("-"), point, py::str(" 数据为空!")}));
        return;
    }
    // Only panels that hold data add their (first, last) times; the Kp panel receives this list.
    figure_bounds.append(time_bounds(series));

    py::object stations = args.self.attr("stations_table");
    py::object station_info = stations[qv::compare(stations["STATIONID"], station, Py_EQ)];
    py::object station_name = station;
    py::object station_location = py::make_tuple(py::none(), py::none());
    // The station name is taken from column 1 and the location from columns 3 and 2. An unknown
    // station keeps its id and (None, None), and a (None, None) location suppresses earthquake
    // markers.
    if (!qv::truthy(station_info.attr("empty"))) {
        py::object cells = station_info.attr("iloc");
        station_name = cells[py::make_tuple(0, 1)];
        station_location = py::make_tuple(cells[py::make_tuple(0, 3)], cells[py::make_tuple(0, 2)]);
    }
    py::str title = sub_title(station_name, point, item_name, basevalue, call.set_zero);
    py::object plot_type = step(args.self, "_get_plot_type")(k, args.plot_type, args.plot_types);

    // Without a Kp panel a line is drawn by pandas' own plot of the column; its
    // x axis may then be in pandas' period units (evenly spaced series).
    bool pandas_line = !call.show_kp && !qv::equals_text(plot_type, "stem") && !qv::equals_text(plot_type, "scatter");
    if (pandas_line) {
        qv::call_spread(series["OBSVALUE"].attr("plot"), py::tuple(), py::dict("ax"_a = axis, "label"_a = title),
                        call.plot_kwargs);
    } else {
        draw_series(axis, series, plot_type, title, call.plot_kwargs, py::none());
    }
    py::list ticks = y_ticks(series, call.set_zero);
    step(args.self, "_setup_axis")(axis, title, unit, ticks, args.invert_y, args.xlabel);
    step(args.self, "_add_statistics")(axis, series, args.show_mean, args.show_std, args.std_multiplier);
    py::object specs = annotation_list(args.annotations, item, concat({station, py::str("_"), point}));
    if (!specs.is_none()) step(args.self, "_add_annotations")(axis, specs);
    if (!call.eqt_data.is_none() && !has_none(station_location))
        quake_markers(args.self, axis, series, call.eqt_data, call.eqt, station_location, args.eqt_filters,
                      pandas_line);
}

void draw_page(Call &call, const py::object &item, const py::object &item_name, const py::object &unit,
               const py::list &page, long figure_index) {
    Args &args = call.args;
    // One extra row for the Kp panel, e.g. 7 pairs with show_kp make 8 rows.
    long rows = static_cast<long>(py::len(page)) + (call.show_kp ? 1 : 0);
    py::list figure_bounds;
    auto [fig, ax] = new_figure(rows, args.fig_height);
    long k = 0;
    for (auto pair : page) {
        auto ids = qv::unpack(pair, 2);
        draw_panel(call, ax[py::int_(k)], k, item, item_name, unit, ids[0], ids[1], figure_bounds);
        ++k;
    }
    if (call.show_kp)
        step(args.self, "_draw_kp")(ax, call.kp_indices, call.kp_error, figure_bounds, args.time_timezone,
                                    args.xlabel);
    // E.g. prefix "a", item "3101", fig_label "" and index 1 give "a3101_1".
    py::str filename = concat({args.prefix, item, args.fig_label, py::str("_"), py::int_(figure_index)});
    step(args.self, "_save_figure")(fig, filename, args.figure_format);
    // Overwritten on each page, so only the last page survives to the return value.
    call.last_fig = fig;
    call.last_ax = ax;
}

py::object plot_by_items(py::args raw) {
    Args args(raw);
    Call call{args, qv::truthy(args.set_zero), qv::truthy(args.show_kp)};
    py::object ts = args.ts;
    if (call.show_kp) {
        // _prepare_kp returns the frame to plot together with the Kp data. The bounds are then
        // cleared, so cut_window leaves each panel's series as it is.
        auto prepared = qv::unpack(
            step(args.self, "_prepare_kp")(ts, args.kp_data, args.time_timezone, args.start_time, args.end_time), 3);
        ts = prepared[0];
        call.kp_indices = prepared[1];
        call.kp_error = prepared[2];
        args.start_time = py::none();
        args.end_time = py::none();
    }
    call.plot_kwargs = step(args.self, "_sanitize_plot_kwargs")(args.kwargs);

    // In the order of the steps: the item column, the catalogue, the grouping.
    py::object item_ids = ts["ITEMID"];
    call.eqt_data = read_catalogue(args.eqt_dir, call.eqt);
    call.grouped = ts.attr("groupby")(text_list({"ITEMID", "STATIONID", "POINTID"}));
    py::object groups = ordered_groups(call.grouped, py::len(ts));
    py::list items;
    // Some row has a missing id, so pd.unique is used instead; it also keeps the order of first
    // appearance.
    if (groups.is_none()) {
        items = pd().attr("unique")(item_ids).attr("tolist")();
    } else {
        py::dict seen;
        // setdefault keeps the first occurrence, so items follow the order of their first group.
        for (auto key : groups) seen.attr("setdefault")(qv::unpack(key, 3)[0], py::none());
        items = py::list(seen);
    }
    item_ids = py::none();
    // The ids are matched as text. The items are distinct, so one remove clears each listed id.
    for (const char *skipped : {"3128", "3129", "999999"}) {
        py::str id(skipped);
        if (qv::contains(items, id)) items.attr("remove")(id);
    }

    py::object range = builtins().attr("range");
    py::object items_table = args.self.attr("items_table");
    for (auto item_handle : items) {
        py::object item = py::reinterpret_borrow<py::object>(item_handle);
        py::object item_info = items_table[qv::compare(items_table["ITEMID"], item, Py_EQ)];
        // An item that is absent from items_table is logged and skipped, and no figure is made for
        // it.
        if (qv::truthy(item_info.attr("empty"))) {
            logger().attr("warning")(concat({py::str("未找到测项信息: "), item}));
            continue;
        }
        py::object cells = item_info.attr("iloc");
        py::object item_name = cells[py::make_tuple(0, 1)];
        py::object unit = cells[py::make_tuple(0, 2)];
        py::list pairs = station_points(ts, groups, item);
        long figure_index = 0;
        // Python's range with step number_of_subplots: 10 pairs at 7 per page give starts 0 and 7,
        // pages of 7 and 3 panels, and figure indices 1 and 2.
        for (auto start : range(0, py::len(pairs), args.number_of_subplots)) {
            py::list page = pairs[py::slice(start, start + args.number_of_subplots, py::none())];
            draw_page(call, item, item_name, unit, page, ++figure_index);
        }
    }
    // (None, None) when no page was drawn.
    return py::make_tuple(call.last_fig, call.last_ax);
}
}  // namespace

// The method is exposed with the parameter text kParams, so its defaults are the ones written in
// PLOT_BY_ITEMS_OPTIONS.
py::object make_plot_by_items(const py::module_ &m) {
    return make_chart_method(m, "plot_by_items", kParams, &plot_by_items,
                             "\n        根据测项绘图\n        ");
}

}  // namespace qv::serieschart
