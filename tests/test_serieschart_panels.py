"""The steps that dress a panel: _get_plot_type, _setup_axis, _add_statistics,
_add_annotations and _add_secondary_data."""
import io
import logging

import matplotlib
import matplotlib.colors as mcolors
import matplotlib.dates as mdates
import numpy as np
import pandas as pd
import pytest

import quorvel.serieschart as sc
from chartfixtures import STYLE_DEFAULTS, cache_dir, figure, plotter, plotting_messages  # noqa: F401

NAN = float("nan")
FONT_SIZE = float(matplotlib.rcParams["font.size"])  # the chart style's default size
T0 = pd.Timestamp("2024-03-01 00:00")


def same_color(a, b):
    return mcolors.to_rgb(a) == mcolors.to_rgb(b)


# ---------------------------------------------------------------- plot type

@pytest.mark.parametrize("index, plot_types, expected", [
    (0, None, "line"),
    (0, [], "line"),
    (0, ("scatter",), "line"),
    (0, ["scatter"], "scatter"),
    (1, ["scatter"], "line"),
    (-1, ["stem", "scatter"], "scatter"),
    (1, ["stem", None], None),
    (0, ["bar"], "bar"),
    (True, ["stem", "scatter"], "scatter"),
])
def test_get_plot_type(plotter, index, plot_types, expected):
    assert plotter._get_plot_type(index, "line", plot_types) == expected


class ListOfTypes(list):
    pass


def test_get_plot_type_takes_list_subclasses_and_returns_the_default_unchanged(plotter):
    marker = object()
    assert plotter._get_plot_type(0, marker, ListOfTypes(["stem"])) == "stem"
    assert plotter._get_plot_type(index=3, plot_type=marker) is marker


@pytest.mark.parametrize("index, plot_types, error", [
    ("0", ["stem"], TypeError),
    (0.5, ["stem"], TypeError),
    (-3, ["stem"], IndexError),
])
def test_get_plot_type_errors_of_comparison_and_indexing(plotter, index, plot_types, error):
    with pytest.raises(error):
        plotter._get_plot_type(index, "line", plot_types)


# ---------------------------------------------------------------- axis set-up

@pytest.mark.parametrize("unit, label", [
    ("ms", "$ 10^{-3} $角秒"),
    ("10-10", "应变/$ 10^{-10} $"),
    ("10-9", "应变/$ 10^{-9} $"),
    ("MS", "MS"),
    (" ms", " ms"),
    ("mm", "mm"),
    (5, "5"),
    (NAN, "nan"),
    (None, ""),
    ("", ""),
])
def test_setup_axis_unit_label(plotter, figure, unit, label):
    _, ax = figure
    assert plotter._setup_axis(ax, "昆明-水位", unit) is None
    assert ax.get_ylabel() == label
    assert ax.get_title() == "昆明-水位" and ax.get_xlabel() == ""
    if label:
        assert ax.yaxis.label.get_fontfamily() == ["STSong"] and ax.yaxis.label.get_size() == 11


def test_setup_axis_dresses_title_ticks_orientation_and_x_label(plotter, figure):
    _, ax = figure
    ax.plot([0, 1, 2], [-3.0, 0.5, 3.0])
    ax.set_xlabel("old")
    plotter._setup_axis(ax, "大理", None, [-3.0, 0, 3.0], True, "时间")
    assert list(ax.get_yticks()) == [-3.0, 0, 3.0]
    assert ax.yaxis_inverted() and ax.get_ylabel() == ""
    assert ax.get_xlabel() == "时间"
    assert (ax.title.get_fontfamily(), ax.title.get_size(), ax.title.get_color()) == (["STSong"], 11, "black")
    assert (ax.xaxis.label.get_fontfamily(), ax.xaxis.label.get_size()) == (["STSong"], 11)
    plotter._setup_axis(ax, "大理", "mm", [], True)
    assert not ax.yaxis_inverted() and ax.get_xlabel() == ""
    assert list(ax.get_yticks()) == [-3.0, 0, 3.0]


def test_setup_axis_reads_the_font_dictionaries_at_call_time(plotter, figure, monkeypatch):
    _, ax = figure
    monkeypatch.setattr(sc, "font_title", {"size": 20})
    monkeypatch.setattr(sc, "font_unit", {"size": 7})
    monkeypatch.setattr(sc, "font_xlabel", {"size": 9})
    plotter._setup_axis(ax, "t", "mm", None, False, "x")
    assert (ax.title.get_size(), ax.yaxis.label.get_size(), ax.xaxis.label.get_size()) == (20, 7, 9)


# ---------------------------------------------------------------- statistics lines

def values(*obs):
    index = pd.date_range(T0, periods=len(obs), freq="h")
    return pd.DataFrame({"OBSVALUE": np.array(obs, dtype="float64")}, index=index)


def drawn_lines(ax):
    return [(line.get_label(), line.get_ydata()[0], line.get_color(), line.get_linestyle(), line.get_alpha(),
             line.get_linewidth()) for line in ax.lines]


MEAN = ("Mean", 2.0, "r", "--", 0.7, 1.0)
SAMPLE_STD = 1.0  # of 1, 2, 3


@pytest.mark.parametrize("data, show_mean, show_std, multiplier, expected", [
    (values(), True, True, 2.0, []),
    (values(NAN, NAN), True, True, 2.0, []),
    (values(1, 2, 3), False, False, 2.0, []),
    (values(1, 2, 3), True, False, 2.0, [MEAN]),
    (values(1, 2, 3), 0, 1, 2.0,
     [("+2.0σ", 2 + 2 * SAMPLE_STD, "gray", ":", 0.5, 1.0), ("-2.0σ", 2 - 2 * SAMPLE_STD, "gray", ":", 0.5, 1.0)]),
    (values(1, NAN, 2, 3), True, True, 3,
     [MEAN, ("+3σ", 5.0, "gray", ":", 0.5, 1.0), ("-3σ", -1.0, "gray", ":", 0.5, 1.0)]),
    (values(4), True, True, 2.0, [("Mean", 4.0, "r", "--", 0.7, 1.0), ("+2.0σ", NAN, "gray", ":", 0.5, 1.0),
                                  ("-2.0σ", NAN, "gray", ":", 0.5, 1.0)]),
])
def test_add_statistics(plotter, figure, data, show_mean, show_std, multiplier, expected):
    _, ax = figure
    assert plotter._add_statistics(ax, data, show_mean, show_std, multiplier) is None
    got = drawn_lines(ax)
    assert [g[0] for g in got] == [e[0] for e in expected]
    for g, e in zip(got, expected):
        np.testing.assert_allclose(g[1], e[1])
        assert g[2:] == e[2:]
    assert ax.get_legend() is None


def test_add_statistics_calls_calculate_stats_by_position(plotter, figure, monkeypatch):
    _, ax = figure
    calls = []
    stats = {"mean": 0.5, "upper_limit": 1.0, "lower_limit": -1.0}
    monkeypatch.setattr(sc, "calculate_stats", lambda *a, **k: calls.append((a, k)) or stats)
    data = values(1, 2)
    plotter._add_statistics(ax, data, True, True, "k")
    assert calls == [((data, "OBSVALUE", "k"), {})]
    assert [(label, y) for label, y, *_ in drawn_lines(ax)] == [("Mean", 0.5), ("+kσ", 1.0), ("-kσ", -1.0)]


def test_add_statistics_follows_the_style_of_the_moment(plotter, figure):
    _, ax = figure
    plotter.set_stats_style(mean_color="blue", std_color="green")
    plotter._add_statistics(ax, values(1, 2, 3), True, True)
    assert [(c, s, a, w) for _, _, c, s, a, w in drawn_lines(ax)] == [
        ("blue", "--", 0.7, 1.0), ("green", ":", 0.5, 1.0), ("green", ":", 0.5, 1.0)]
    plotter.stats_style = dict(STYLE_DEFAULTS, std_linewidth=3.0, std_linestyle="-.")
    plotter._add_statistics(ax, values(1, 2, 3), False, True)
    assert [(s, w) for _, _, _, s, _, w in drawn_lines(ax)[3:]] == [("-.", 3.0), ("-.", 3.0)]


@pytest.mark.parametrize("data, style, error, lines_kept", [
    (pd.DataFrame({"A": [1.0]}), None, KeyError, 0),
    (values(1, 2, 3), {k: v for k, v in STYLE_DEFAULTS.items() if k != "std_alpha"}, KeyError, 1),
    (values(1, 2, 3), dict(STYLE_DEFAULTS, std_color="no-such-colour"), ValueError, 1),
])
def test_add_statistics_errors_keep_earlier_lines(plotter, figure, data, style, error, lines_kept):
    _, ax = figure
    if style is not None:
        plotter.stats_style = style
    with pytest.raises(error):
        plotter._add_statistics(ax, data, True, True)
    assert len(ax.lines) == lines_kept


# ---------------------------------------------------------------- annotations

def annotations_of(ax):
    return [(a.get_text(), a.xy, a.xyann, a.anncoords, a.arrowprops, a.get_fontsize()) for a in ax.texts]


@pytest.mark.parametrize("specs, expected", [
    (None, []),
    ([], []),
    ([{"text": "阶跃", "x": T0, "y": 1.5}],
     [("阶跃", (T0, 1.5), (10, 10), "offset points", {"arrowstyle": "->"}, FONT_SIZE)]),
    ([{"text": "a", "x": 1, "y": 2, "props": {"fontsize": 8}, "other": 0},
      {"text": "b", "x": 3, "y": 4, "xytext": (0, -20), "textcoords": "offset pixels",
       "arrowprops": {"arrowstyle": "-|>"}, "props": {"color": "blue"}}],
     [("a", (1, 2), (10, 10), "offset points", {"arrowstyle": "->"}, 8.0),
      ("b", (3, 4), (0, -20), "offset pixels", {"arrowstyle": "-|>"}, FONT_SIZE)]),
])
def test_add_annotations(plotter, figure, specs, expected):
    _, ax = figure
    ax.plot([T0, T0 + pd.Timedelta(hours=1)], [0, 2])
    assert plotter._add_annotations(ax, specs) is None
    assert annotations_of(ax) == expected


def test_add_annotations_gives_each_its_own_arrow_properties(plotter, figure):
    _, ax = figure
    plotter._add_annotations(ax, iter([{"text": "a", "x": 0, "y": 0}, {"text": "b", "x": 1, "y": 1}]))
    first, second = ax.texts
    assert first.arrowprops == second.arrowprops and first.arrowprops is not second.arrowprops


@pytest.mark.parametrize("bad, error, message", [
    ({"x": 1, "y": 2}, KeyError, "text"),
    ({"text": "b", "y": 2}, KeyError, "x"),
    ("not a mapping", TypeError, None),
    ({"text": "b", "x": 1, "y": 2, "props": None}, TypeError,
     "matplotlib.axes._axes.Axes.annotate() argument after ** must be a mapping, not NoneType"),
    ({"text": "b", "x": 1, "y": 2, "props": {"xy": (0, 0)}}, TypeError,
     "matplotlib.axes._axes.Axes.annotate() got multiple values for keyword argument 'xy'"),
    ({"text": "b", "x": 1, "y": 2, "props": {1: 2}}, TypeError, "keywords must be strings"),
])
def test_add_annotations_errors_keep_earlier_annotations(plotter, figure, bad, error, message):
    _, ax = figure
    with pytest.raises(error) as info:
        plotter._add_annotations(ax, [{"text": "a", "x": 0, "y": 0}, bad, {"text": "c", "x": 0, "y": 0}])
    if message is not None:
        assert message in str(info.value)
    assert [a.get_text() for a in ax.texts] == ["a"]


# ---------------------------------------------------------------- earthquake markers

def quakes(distances, **columns):
    index = pd.date_range(T0 + pd.Timedelta(hours=1), periods=len(distances), freq="6h", name="date")
    data = {"lon": 100.0, "lat": 25.0, "magnitude": 5.0, "name": "云南",
            "distance": np.array(distances, dtype="float64"),
            "flag": 1, "size": np.arange(len(distances)) * 5.0 + 5.0,
            "text": [f"云南Ml5.0\n{d}km" for d in distances]}
    data.update(columns)
    return pd.DataFrame(data, index=index)


@pytest.mark.parametrize("table", [None, quakes([])])
def test_add_secondary_data_without_events_draws_nothing(plotter, figure, caplog, table):
    fig, ax = figure
    with caplog.at_level(logging.INFO, logger="plotting"):
        assert plotter._add_secondary_data(ax, table) is None
    assert fig.axes == [ax] and plotting_messages(caplog) == []


@pytest.mark.parametrize("drop, warning", [
    (["size", "text"], "缺少必要列: size, text"),
    (["text", "distance"], "缺少必要列: distance, text"),
    (["magnitude"], "缺少必要列: magnitude"),
])
def test_add_secondary_data_needs_its_columns(plotter, figure, caplog, drop, warning):
    fig, ax = figure
    with caplog.at_level(logging.INFO, logger="plotting"):
        assert plotter._add_secondary_data(ax, quakes([30.0]).drop(columns=drop)) is None
    assert fig.axes == [ax] and plotting_messages(caplog) == [warning]


@pytest.mark.parametrize("distances, limits", [
    ([30.0, 120.0], (0, 170)),
    ([80.0, 120.0], (30, 170)),
    ([50.0, 60.0], (0, 110)),
    ([200.0], (150, 250)),
    ([NAN, 80.0, 90.0], (30, 140)),
])
def test_add_secondary_data_limits(plotter, figure, distances, limits):
    _, ax = figure
    twin = plotter._add_secondary_data(ax, quakes(distances))
    assert twin.get_ylim() == limits


def test_add_secondary_data_draws_markers_labels_and_a_coloured_right_axis(plotter, figure):
    fig, ax = figure
    ax.plot([T0, T0 + pd.Timedelta(days=1)], [0, 1])
    table = quakes([30.0, 120.0])
    twin = plotter._add_secondary_data(ax, table, "blue", "^", "events", 0.4, "not a number")
    assert fig.axes == [ax, twin] and twin.get_shared_x_axes().joined(ax, twin)
    assert not ax.patch.get_visible()
    (markers,) = twin.collections
    np.testing.assert_allclose(markers.get_offsets(), np.c_[mdates.date2num(table.index), table["distance"]])
    np.testing.assert_allclose(markers.get_sizes(), table["size"])
    assert markers.get_label() == "events" and markers.get_alpha() == 0.4
    assert same_color(markers.get_facecolor()[0], "blue")
    assert [(t.get_text(), t.xy, t.xyann, t.anncoords, t.get_fontsize(), t.arrowprops) for t in twin.texts] == [
        (text, (time, d), (5, 5), "offset points", 8.0, None)
        for text, time, d in zip(table["text"], table.index, table["distance"])]
    assert all(same_color(t.get_color(), "blue") for t in twin.texts)
    right = twin.spines["right"]
    assert right.get_visible() and same_color(right.get_edgecolor(), "blue")
    assert twin.get_ylabel() == "震中距(km)" and same_color(twin.yaxis.label.get_color(), "blue")
    tick = twin.yaxis.get_major_ticks()[0]
    assert same_color(tick.tick2line.get_color(), "blue") and same_color(tick.label2.get_color(), "blue")
    assert not same_color(ax.yaxis.label.get_color(), "blue")
    assert not same_color(ax.yaxis.get_major_ticks()[0].label1.get_color(), "blue")
    assert ax.get_legend() is None and twin.get_legend() is None


def test_add_secondary_data_defaults(plotter, figure):
    _, ax = figure
    twin = plotter._add_secondary_data(ax, quakes([100.0]))
    (markers,) = twin.collections
    assert markers.get_label() == "地震" and markers.get_alpha() == 0.7
    assert same_color(markers.get_facecolor()[0], "red") and same_color(twin.spines["right"].get_edgecolor(), "red")
    assert markers.get_sizes().tolist() == [5.0]


@pytest.mark.parametrize("distances", [[float("inf"), 80.0], [NAN, NAN]])
def test_add_secondary_data_unbounded_distances_fail_after_the_markers(plotter, figure, distances):
    fig, ax = figure
    with pytest.raises(ValueError):
        plotter._add_secondary_data(ax, quakes(distances))
    assert len(fig.axes) == 2 and len(fig.axes[1].collections) == 1


INF = float("inf")


@pytest.mark.parametrize("sizes, drawn", [
    ([5.0, 35.0, 1e30, 1e99], [5.0, 35.0, 100.0, 100.0]),  # real sizes kept; the bogus ones bounded
    ([7.5, INF, NAN, -INF], [7.5]),                          # a size that is not finite: no marker, no label
    ([INF], None),                                           # nothing left to draw
])
def test_add_secondary_data_draws_bounded_finite_marker_sizes(plotter, figure, caplog, sizes, drawn):
    fig, ax = figure
    table = quakes([10.0 * (n + 1) for n in range(len(sizes))], size=sizes)
    given = table.copy()
    with caplog.at_level(logging.WARNING, logger="plotting"):
        twin = plotter._add_secondary_data(ax, table)
    skipped = [text.replace("\n", " ") for text, size in zip(table["text"], sizes) if not np.isfinite(size)]
    assert plotting_messages(caplog) == (["地震标记大小不是有限值，未绘制: " + "; ".join(skipped)] if skipped else [])
    pd.testing.assert_frame_equal(table, given)
    if drawn is None:
        assert twin is None and fig.axes == [ax]
        return
    (markers,) = twin.collections
    assert markers.get_sizes().tolist() == drawn
    assert [t.get_text() for t in twin.texts] == [t for t, s in zip(table["text"], sizes) if np.isfinite(s)]
    fig.savefig(io.BytesIO(), format="png", dpi=50, bbox_inches="tight")
