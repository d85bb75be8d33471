// Steps shared by the two chart methods of TSPlotter (chart_items.cpp,
// chart_stations.cpp): texts made from values, the catalogue read and the
// per-panel earthquake overlay, the window cut, titles and ticks, page figures.
#pragma once

#include <initializer_list>
#include <utility>

#include "serieschart.h"

namespace qv::serieschart::charts {
namespace py = pybind11;

py::object builtins();

// The default text form of a value: text unchanged, numbers in their shortest
// decimal form (str, not format(value, ""): NumPy writes a float32 such as a
// base value of 12.3 in float64 digits through format).
py::str text(const py::handle &value);
// The texts of the parts, joined with nothing between them.
py::str concat(std::initializer_list<py::handle> parts);

// A list of texts, e.g. column names: ["STATIONID", "POINTID"].
py::list text_list(std::initializer_list<const char *> texts);

// The method `name` of the instance, looked up at call time (a subclass may replace it).
inline py::object step(const py::handle &self, const char *name) { return self.attr(name); }

// Reads the EQT catalogue once per chart call when `eqt_dir` is not None;
// EQT is imported only here. Any Exception is logged and gives None. The
// module is handed back through `eqt` for the per-panel flagging.
py::object read_catalogue(const py::object &eqt_dir, py::object &eqt);

// The earthquake overlay of one panel, guarded: every Exception is logged.
// `axis_units`: the panel was drawn by pandas' own plot, whose x axis may be in
// its own units; the markers are then placed in those units.
void quake_markers(const py::object &self, const py::object &axis, const py::object &series,
                   const py::object &eqt_data, const py::object &eqt, const py::object &station_location,
                   const py::object &eqt_filters, bool axis_units);

// True when `location` holds None (no markers for a station without place).
bool has_none(const py::object &location);

// Cuts the series to [start_time, end_time] (label slice, both ends included),
// after turning each bound that is not None into a pandas Timestamp in place.
// Without bounds the series is returned as it is.
py::object cut_window(const py::object &series, py::object &start_time, py::object &end_time);

// True when the series is empty or all its OBSVALUE values are missing.
bool no_data(const py::object &series);

// (first time, last time) of the series.
py::tuple time_bounds(const py::object &series);

// [min, 0, max] with set_zero, else [min, (min + max) / 2.0, max].
py::list y_ticks(const py::object &series, bool set_zero);

// "station/point/item" and, with set_zero, "/base=" and the rounded base value.
py::str sub_title(const py::handle &station_name, const py::handle &point, const py::handle &item_name,
                  const py::handle &basevalue, bool set_zero);

// One page figure: `rows` panels in one column sharing x, kPanelWidth inches
// wide and fig_height inches per row, kPanelSpacing apart; the axes always as
// a 1-d array.
std::pair<py::object, py::object> new_figure(long rows, const py::object &fig_height);

// annotations[outer][inner] when annotations is truthy and holds both keys, else None.
py::object annotation_list(const py::object &annotations, const py::handle &outer, const py::handle &inner);

// Draws the series on the panel by its plot type ("stem", "scatter", else a
// line through the panel's own plot); the scatter carries `scatter_label`
// unless it is None. Returns nothing.
void draw_series(const py::object &axis, const py::object &series, const py::object &plot_type,
                 const py::object &label, const py::dict &plot_kwargs, const py::object &scatter_label);

// Hands the forwarder's positional arguments, in order, to `fields`; the one
// after them is the dict of extra keyword arguments.
void bind_arguments(const py::args &args, std::initializer_list<py::object *> fields, py::dict &kwargs);

// ---------------------------------------------------------------- chart options
// A chart method's options are written once, in parameter order after `self,
// ts`, as a list OPTIONS(X) of X(name, default as Python writes it). From that
// one list, QV_CHART_ARGS(OPTIONS) makes the method's parameter text kParams
// (its call text is derived from it) and the struct Args of one call: the
// fields self, ts, one per option and kwargs, bound from the arguments in
// parameter order.

// The options that both chart methods take, with the same defaults and use:
// the first three...
#define QV_CHART_LEADING_OPTIONS(X) \
    X(prefix, "''")                  \
    X(set_zero, "True")              \
    X(fig_label, "''")
// ...how each panel is drawn and dressed...
#define QV_CHART_PANEL_OPTIONS(X) \
    X(plot_type, "'line'")         \
    X(plot_types, "None")          \
    X(show_mean, "False")          \
    X(show_std, "False")           \
    X(std_multiplier, "2.0")       \
    X(annotations, "None")
// ...and, last, the earthquake markers, the time window and the Kp row.
#define QV_CHART_TRAILING_OPTIONS(X) \
    X(eqt_dir, "None")                \
    X(eqt_filters, "None")            \
    X(start_time, "None")             \
    X(end_time, "None")               \
    X(xlabel, "''")                   \
    X(show_kp, "False")               \
    X(kp_data, "None")                \
    X(time_timezone, "'Asia/Shanghai'")

#define QV_CHART_FIELD(name, default_text) py::object name;
#define QV_CHART_ADDRESS(name, default_text) &name,
#define QV_CHART_PARAM(name, default_text) ", " #name "=" default_text

#define QV_CHART_ARGS(OPTIONS)                                                                \
    constexpr const char *kParams = "self, ts" OPTIONS(QV_CHART_PARAM) ", **kwargs";         \
    struct Args {                                                                             \
        py::object self, ts;                                                                  \
        OPTIONS(QV_CHART_FIELD)                                                               \
        py::dict kwargs;                                                                      \
        explicit Args(const py::args &args) {                                                 \
            bind_arguments(args, {&self, &ts, OPTIONS(QV_CHART_ADDRESS)}, kwargs);            \
        }                                                                                     \
    };

// The keys of the grouping's groups in the order of their first rows, read
// off the grouping (which the panels need anyway) instead of comparing every
// row of the frame once per id. Only when no row was left out of the groups
// (no missing id): then an id's first row is the first row of its first group,
// and lists of distinct ids in order of first appearance follow from these
// keys. None when some row belongs to no group.
py::object ordered_groups(const py::object &grouped, std::size_t rows);

// Catches only the KeyError of grouped.get_group(key); None when the group is missing.
py::object group_or_none(const py::object &grouped, const py::object &key);

}  // namespace qv::serieschart::charts
