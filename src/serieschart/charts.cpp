// TSPlotter.plot, the grouping dispatch, and the steps that the chart by item
// and the chart by station share (chart_common.h).
#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "chart_common.h"

namespace qv::serieschart {
namespace charts {
namespace {

// ------------------------------------------------------------ style

constexpr long kPanelWidth = 10;          // page width, inches; the height is fig_height per row
constexpr double kPanelSpacing = 0.5;     // vertical space between the rows (hspace)
constexpr const char *kStemLine = "b-";   // stems: solid blue lines
constexpr const char *kStemMarker = " ";  // no marker on the stems
constexpr const char *kStemBase = " ";    // no base line under the stems

}  // namespace

py::object builtins() { return py::module_::import("builtins"); }

py::str text(const py::handle &value) { return py::str(value); }

// Each part goes through str() and the pieces are joined with no separator, so mixed values need
// no conversion first: the parts "未找到数据: ", 12, "-", "A" give "未找到数据: 12-A".
py::str concat(std::initializer_list<py::handle> parts) {
    py::list pieces;
    for (const auto &part : parts) pieces.append(text(part));
    return py::str("").attr("join")(pieces);
}

// Builds a Python list of str from C strings, for pandas arguments that expect a list of column
// names, such as groupby keys or a dropna subset.
py::list text_list(std::initializer_list<const char *> texts) {
    py::list list;
    for (const char *text : texts) list.append(text);
    return list;
}

// Returns None at once when eqt_dir is None, leaving eqt untouched. On success it also sets the
// out parameter eqt to the catalogue module, which quake_markers later needs for filtering. A
// Python error is logged and swallowed, so the chart goes on without markers; eqt may already be
// set even though None is returned, so callers test the returned data, not eqt.
py::object read_catalogue(const py::object &eqt_dir, py::object &eqt) {
    py::object eqt_data = py::none();
    if (eqt_dir.is_none()) return eqt_data;
    qv::catch_exception(
        [&] {
            eqt = qv::import_from("quorvel", "", "EQT");
            eqt_data = eqt.attr("read_EQT")(eqt_dir);
            logger().attr("info")(concat({py::str("成功读取地震目录: "), py::str(eqt_dir)}));
        },
        [&](py::error_already_set &e) {
            logger().attr("error")(py::str("读取地震目录出错: ") + py::str(e.value()));
        });
    return eqt_data;
}

// look_up_station gives (None, None) for an unknown station, and a location holding None makes the
// chart skip the quake markers for that panel.
bool has_none(const py::object &location) { return qv::contains(location, py::none()); }

namespace {
// The event times in the panel's x units when pandas' plot gave the axis
// units of its own (periods since the epoch for evenly spaced series): the
// panel's converter is applied to them, as pandas applies it to the series.
// Where the axis is in Matplotlib date numbers the table is returned as it is.
py::object on_axis_units(const py::object &axis, const py::object &quakes) {
    py::object xaxis = axis.attr("xaxis");
    // Axis.get_converter() from Matplotlib 3.10 on; the attribute before.
    py::object converter = py::hasattr(xaxis, "get_converter") ? py::object(xaxis.attr("get_converter")())
                                                                : py::getattr(xaxis, "converter", py::none());
    if (converter.is_none()) return quakes;
    py::object times = quakes.attr("index");
    py::object np_ = np();
    py::object positions =
        np_.attr("asarray")(converter.attr("convert")(times, xaxis.attr("get_units")(), xaxis), "dtype"_a = "float64");
    py::object dates = np_.attr("asarray")(mdates().attr("date2num")(times), "dtype"_a = "float64");
    // Positions that match date2num within 1e-9 mean the axis already uses Matplotlib date
    // numbers, so the table is returned without a copy.
    if (qv::truthy(np_.attr("allclose")(positions, dates, "rtol"_a = 0, "atol"_a = 1e-9))) return quakes;
    // The copy is relabelled, so the frame returned by filtered_eqts keeps its own time index.
    py::object moved = quakes.attr("copy")();
    moved.attr("index") = pd().attr("Index")(positions, "name"_a = times.attr("name"));
    return moved;
}
}  // namespace

// Keeps the catalogue rows whose time lies between the series' first and last index times (both
// ends included), then only those that filtered_eqts flags 1 for this station, and hands them to
// _add_secondary_data. Any Python error is logged and swallowed so the panel still completes; an
// empty selection at either stage draws nothing.
void quake_markers(const py::object &self, const py::object &axis, const py::object &series,
                   const py::object &eqt_data, const py::object &eqt, const py::object &station_location,
                   const py::object &eqt_filters, bool axis_units) {
    qv::catch_exception(
        [&] {
            py::object index = series.attr("index");
            py::object first = index.attr("min")();
            py::object last = index.attr("max")();
            py::object times = eqt_data.attr("index");
            py::object inside = qv::compare(times, first, Py_GE) & qv::compare(times, last, Py_LE);
            py::object rows = eqt_data[inside];
            if (qv::truthy(rows.attr("empty"))) return;
            py::object flagged =
                eqt.attr("filtered_eqts")(rows, "station"_a = station_location, "filters"_a = eqt_filters);
            py::object quakes = flagged[qv::compare(flagged["flag"], py::int_(1), Py_EQ)];
            if (qv::truthy(quakes.attr("empty"))) return;
            if (axis_units) quakes = on_axis_units(axis, quakes);
            step(self, "_add_secondary_data")(axis, quakes);
        },
        [&](py::error_already_set &e) {
            logger().attr("error")(py::str("处理地震数据时出错: ") + py::str(e.value()));
        });
}

// start_time and end_time are references: a bound that is given is turned into a Timestamp in
// place, so the caller's values change type. None leaves that end open, and the label slice keeps
// both ends. With Kp, plot_by_stations sets both to None beforehand, so the series comes back
// uncut.
py::object cut_window(const py::object &series, py::object &start_time, py::object &end_time) {
    if (start_time.is_none() && end_time.is_none()) return series;
    py::object timestamp = pd().attr("Timestamp");
    if (!start_time.is_none()) start_time = timestamp(start_time);
    if (!end_time.is_none()) end_time = timestamp(end_time);
    return series.attr("loc")[py::slice(start_time, end_time, py::none())];
}

// True for an empty series, and also when every OBSVALUE is missing.
bool no_data(const py::object &series) {
    if (qv::truthy(series.attr("empty"))) return true;
    return qv::truthy(series["OBSVALUE"].attr("isnull")().attr("all")());
}

py::tuple time_bounds(const py::object &series) {
    py::object index = series.attr("index");
    return py::make_tuple(index.attr("min")(), index.attr("max")());
}

// Three ticks: minimum, a middle tick, maximum. Values from 2 to 8 give [2, 5.0, 8]; with set_zero
// the middle tick is 0, so values from -3 to 5 give [-3, 0, 5].
py::list y_ticks(const py::object &series, bool set_zero) {
    py::object values = series["OBSVALUE"];
    py::object low = values.attr("min")();
    py::object high = values.attr("max")();
    py::list ticks;
    ticks.append(low);
    ticks.append(set_zero ? py::object(py::int_(0)) : (low + high) / py::float_(2.0));
    ticks.append(high);
    return ticks;
}

// Gives "name/point/item"; with set_zero it appends the base value rounded to one decimal, so a
// base of 12.34 adds "/base=12.3".
py::str sub_title(const py::handle &station_name, const py::handle &point, const py::handle &item_name,
                  const py::handle &basevalue, bool set_zero) {
    py::str slash("/");
    if (!set_zero) return concat({station_name, slash, point, slash, item_name});
    py::object rounded = builtins().attr("round")(basevalue, 1);
    return concat({station_name, slash, point, slash, item_name, py::str("/base="), rounded});
}

// One column of rows sharing the x axis, each fig_height tall: fig_height 1.5 and 4 rows give a 10
// by 6.0 inch figure.
std::pair<py::object, py::object> new_figure(long rows, const py::object &fig_height) {
    py::object pyplot = plt();
    py::object height = fig_height * py::int_(rows);
    py::object made = pyplot.attr("subplots")("figsize"_a = py::make_tuple(kPanelWidth, height), "nrows"_a = rows,
                                              "ncols"_a = 1, "sharex"_a = true);
    auto parts = qv::unpack(made, 2);
    pyplot.attr("subplots_adjust")("hspace"_a = kPanelSpacing);
    py::object ax = parts[1];
    // For one row subplots returns a bare Axes, so it is wrapped in a one-element array; callers
    // can then index ax[i] and ax[-1] the same way for any row count.
    if (rows == 1) {
        py::list one;
        one.append(ax);
        ax = np().attr("array")(one);
    }
    return {parts[0], ax};
}

// Two-level lookup annotations[outer][inner]. It returns None when annotations is falsy or either
// key is missing; the chart by station passes the station id and "item_point".
py::object annotation_list(const py::object &annotations, const py::handle &outer, const py::handle &inner) {
    if (!qv::truthy(annotations) || !qv::contains(annotations, outer)) return py::none();
    py::object by_key = annotations[outer];
    if (!qv::contains(by_key, inner)) return py::none();
    return by_key[inner];
}

// A stem plot uses only the fixed stem style, ignoring label and plot_kwargs. A scatter gets a
// label only when scatter_label is not None and receives a copy of plot_kwargs. Every other
// plot_type draws a labelled line.
void draw_series(const py::object &axis, const py::object &series, const py::object &plot_type,
                 const py::object &label, const py::dict &plot_kwargs, const py::object &scatter_label) {
    py::object x = series.attr("index");
    py::object y = series["OBSVALUE"];
    if (qv::equals_text(plot_type, "stem")) {
        axis.attr("stem")(x, y, "linefmt"_a = kStemLine, "markerfmt"_a = kStemMarker, "basefmt"_a = kStemBase);
    } else if (qv::equals_text(plot_type, "scatter")) {
        py::dict fixed;
        if (!scatter_label.is_none()) fixed["label"] = scatter_label;
        qv::call_spread(axis.attr("scatter"), py::make_tuple(x, y), fixed, plot_kwargs.attr("copy")());
    } else {
        qv::call_spread(axis.attr("plot"), py::make_tuple(x, y), py::dict("label"_a = label), plot_kwargs);
    }
}

// Orders the group keys by the position of each group's first row. Rows with keys A, B, A give A
// at [0, 2] and B at [1], so the result is [A, B]. Returns None when the groups do not cover all
// rows, for example when groupby drops rows whose key holds a missing value.
py::object ordered_groups(const py::object &grouped, std::size_t rows) {
    py::dict indices = grouped.attr("indices");
    std::vector<std::pair<long long, py::object>> firsts;
    std::size_t covered = 0;
    for (auto entry : indices) {
        py::object positions = py::reinterpret_borrow<py::object>(entry.second);
        std::size_t size = py::len(positions);
        // Empty groups add no rows and no key.
        if (size == 0) continue;
        covered += size;
        firsts.emplace_back(positions.attr("min")().cast<long long>(), py::reinterpret_borrow<py::object>(entry.first));
    }
    if (covered != rows) return py::none();
    std::stable_sort(firsts.begin(), firsts.end(), [](const auto &x, const auto &y) { return x.first < y.first; });
    py::list keys;
    for (const auto &entry : firsts) keys.append(entry.second);
    return keys;
}

// Expects exactly one positional value per field plus a trailing kwargs dict, so three fields need
// four arguments. Fields are filled in list order.
void bind_arguments(const py::args &args, std::initializer_list<py::object *> fields, py::dict &kwargs) {
    if (args.size() != fields.size() + 1) throw py::type_error("chart method: unexpected argument count");
    std::size_t i = 0;
    for (py::object *field : fields) *field = args[i++];
    kwargs = py::reinterpret_borrow<py::dict>(args[i]);
}

// A KeyError means there are no rows for that key and gives None; any other Python error
// propagates.
py::object group_or_none(const py::object &grouped, const py::object &key) {
    try {
        return grouped.attr("get_group")(key);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_KeyError)) throw;
        return py::none();
    }
}

}  // namespace charts

namespace {
// groupby is matched without regard to case against "item" and "station". Any other value is
// logged and answered with (None, None), the same (figure, axes) shape that the chart methods
// return. Otherwise ts goes on positionally, and prefix, fig_label, xlabel and the remaining
// kwargs go by name.
py::object plot(py::object self, py::object ts, py::object groupby, py::object prefix, py::object fig_label,
                py::object xlabel, py::dict kwargs) {
    py::object lowered = groupby.attr("lower")();
    const char *method = nullptr;
    if (qv::equals_text(lowered, "item"))
        method = "plot_by_items";
    else if (qv::equals_text(groupby.attr("lower")(), "station"))
        method = "plot_by_stations";
    if (!method) {
        logger().attr("error")(charts::concat({py::str("不支持的分组方式: "), groupby}));
        return py::make_tuple(py::none(), py::none());
    }
    py::dict named("prefix"_a = prefix, "fig_label"_a = fig_label, "xlabel"_a = xlabel);
    return qv::call_spread(self.attr(method), py::make_tuple(ts), named, kwargs);
}
}  // namespace

// The signature string sets the Python-side defaults, so groupby falls back to 'item' when it is
// omitted.
py::object make_plot(const py::module_ &m) {
    return make_chart_method(m, "plot", "self, ts, groupby='item', prefix='', fig_label='', xlabel='', **kwargs", &plot,
                             "\n        绘制时间序列图\n        ");
}

}  // namespace qv::serieschart
