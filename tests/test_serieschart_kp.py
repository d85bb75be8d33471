"""quorvel.serieschart: the Kp steps of TSPlotter (_prepare_kp, _draw_kp)."""
import logging
import types

import matplotlib.colors as mcolors
import matplotlib.dates as mdates
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest
import requests

import quorvel.serieschart as sc
from chartfixtures import cache_dir, plotter, plotting_messages  # noqa: F401

TZ = "Asia/Shanghai"
T = pd.Timestamp


def frame(times, tz=None):
    index = pd.DatetimeIndex(times, name="STARTDATE")
    if tz:
        index = index.tz_localize(tz)
    return pd.DataFrame({"OBSVALUE": np.arange(len(index), dtype="float32"), "STATIONID": "53001"}, index=index)


def kp_table(starts, values, tz="UTC"):
    index = pd.DatetimeIndex(starts).tz_localize(tz)
    return pd.DataFrame({"Kp": values, "status": "def"}, index=index)


@pytest.fixture
def fetches(monkeypatch):
    """Replaces kp.fetch_kp of the module's `kp` by a recorder; `answer` is a
    table to return or an exception to raise."""
    state = types.SimpleNamespace(calls=[], answer=kp_table(["2024-03-01"], [2.0]))

    def fetch_kp(*args, **kwargs):
        state.calls.append((args, kwargs))
        if isinstance(state.answer, BaseException):
            raise state.answer
        return state.answer

    monkeypatch.setattr(sc.kp, "fetch_kp", fetch_kp)
    return state


# ---------------------------------------------------------------- _prepare_kp

@pytest.mark.parametrize("times, tz, start, end, expected", [
    # naive times are local times: unchanged, only sorted
    (["2024-03-01 09:00", "2024-03-01 08:00"], None, None, None, ["2024-03-01 08:00", "2024-03-01 09:00"]),
    # aware times are converted to the display zone, then made naive
    (["2024-03-01 00:00"], "UTC", None, None, ["2024-03-01 08:00"]),
    # both bounds inclusive
    (["2024-03-01 07:00", "2024-03-01 08:00", "2024-03-01 09:00", "2024-03-01 10:00"], None,
     "2024-03-01 08:00", "2024-03-01 09:00", ["2024-03-01 08:00", "2024-03-01 09:00"]),
    # an aware bound is converted; a naive bound is a local time
    (["2024-03-01 07:59", "2024-03-01 08:00"], None, T("2024-03-01 00:00", tz="UTC"), None, ["2024-03-01 08:00"]),
    (["2024-02-29 23:59", "2024-03-01 00:00"], None, "2024-03-01", None, ["2024-03-01 00:00"]),
    # one bound alone
    (["2024-03-01", "2024-03-02", "2024-03-03"], None, None, "2024-03-02", ["2024-03-01", "2024-03-02"]),
])
def test_prepare_kp_window_in_naive_local_time(plotter, fetches, times, tz, start, end, expected):
    ts = frame(times, tz)
    before = ts.copy()
    prepared, indices, error = plotter._prepare_kp(ts, None, TZ, start, end)
    assert list(prepared.index) == [T(t) for t in expected]
    assert prepared.index.tz is None and prepared.index.name == "STARTDATE"
    assert list(prepared.columns) == ["OBSVALUE", "STATIONID"]
    assert indices is fetches.answer and error is None
    pd.testing.assert_frame_equal(ts, before)
    prepared.iloc[0, 0] = 99.0
    pd.testing.assert_frame_equal(ts, before)


def test_prepare_kp_fetches_once_for_the_data_left_in_the_window(plotter, fetches):
    ts = frame(pd.date_range("2024-03-05 10:00", "2024-03-07 12:00", freq="h"))
    plotter._prepare_kp(ts, None, TZ, "2024-03-01", "2024-03-31")
    assert fetches.calls == [((T("2024-03-05 10:00", tz=TZ), T("2024-03-07 12:00", tz=TZ), TZ), {})]


@pytest.mark.parametrize("index", [
    pd.RangeIndex(3),
    pd.DatetimeIndex(["2024-03-01", None, "2024-03-03"]),
])
def test_prepare_kp_refuses_an_index_that_is_no_valid_time_index(plotter, fetches, index):
    ts = pd.DataFrame({"OBSVALUE": [1.0, 2.0, 3.0]}, index=index)
    with pytest.raises(ValueError, match="^Kp plotting requires a valid DatetimeIndex$"):
        plotter._prepare_kp(ts, None, TZ, "2024-03-02", "2024-03-02")
    assert fetches.calls == []


def test_prepare_kp_bound_that_is_a_missing_time(plotter, fetches):
    with pytest.raises(ValueError, match="^Kp time bounds must not be NaT$"):
        plotter._prepare_kp(frame(["2024-03-01"]), None, TZ, pd.NaT, None)


def test_prepare_kp_empty_window_fetches_nothing_and_logs_nothing(plotter, fetches, caplog):
    with caplog.at_level(logging.DEBUG):
        prepared, indices, error = plotter._prepare_kp(frame(["2024-03-01"]), None, TZ, "2024-04-01", None)
    assert prepared.empty and indices is None and error is None
    assert fetches.calls == [] and plotting_messages(caplog, logging.WARNING) == []


def test_prepare_kp_caller_table_is_normalised_and_never_fetched(plotter, fetches):
    table = kp_table(["2024-03-01 03:00", "2024-03-01 00:00", "2024-03-01 00:00"], [12.0, 1.0, 2.0])
    prepared, indices, error = plotter._prepare_kp(frame(["2030-01-01"]), table, TZ, None, None)
    assert fetches.calls == [] and error is None
    assert list(indices.index) == [T("2024-03-01 08:00", tz=TZ), T("2024-03-01 11:00", tz=TZ)]
    assert indices["Kp"].tolist()[0] == 2.0 and np.isnan(indices["Kp"].tolist()[1])
    assert prepared.index.tz is None


@pytest.mark.parametrize("kp_data, message", [
    (False, "kp_data must be a DataFrame with Kp and status columns"),
    ([], "kp_data must be a DataFrame with Kp and status columns"),
    (pd.DataFrame({"Kp": [1.0], "status": ["def"]}, index=pd.DatetimeIndex(["2024-03-01"])),
     "kp_data must have a timezone-aware DatetimeIndex"),
])
def test_prepare_kp_caller_table_errors_reach_the_caller(plotter, fetches, kp_data, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        plotter._prepare_kp(frame(["2024-03-01"]), kp_data, TZ, None, None)
    assert fetches.calls == []


@pytest.mark.parametrize("failure", [
    requests.ConnectionError("refused"),
    requests.Timeout("too slow"),
    ValueError("Invalid GFZ Kp response"),
    KeyError("Kp"),
])
def test_prepare_kp_failed_retrieval_is_a_panel_text(plotter, fetches, caplog, failure):
    fetches.answer = failure
    with caplog.at_level(logging.WARNING):
        prepared, indices, error = plotter._prepare_kp(frame(["2024-03-01 08:00"]), None, TZ, None, None)
    assert indices is None and error == "获取失败"
    assert list(prepared.index) == [T("2024-03-01 08:00")]
    assert plotting_messages(caplog) == [f"Kp retrieval failed: {failure}"]


def test_prepare_kp_interrupt_is_not_caught(plotter, fetches):
    fetches.answer = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        plotter._prepare_kp(frame(["2024-03-01"]), None, TZ, None, None)


def test_prepare_kp_looks_kp_up_at_call_time(plotter, monkeypatch):
    calls = []
    fake = types.SimpleNamespace(
        _timestamp=sc.kp._timestamp, normalize_kp=sc.kp.normalize_kp,
        fetch_kp=lambda *a: calls.append(a) or kp_table(["2024-03-01"], [1.0]))
    monkeypatch.setattr(sc, "kp", fake)
    plotter._prepare_kp(frame(["2024-03-01"]), None, TZ, None, None)
    assert len(calls) == 1


def test_prepare_kp_binding(plotter):
    with pytest.raises(TypeError):
        plotter._prepare_kp(frame(["2024-03-01"]), None, TZ, None)
    assert sc.TSPlotter._prepare_kp.__doc__ is None
    assert sc.TSPlotter._draw_kp.__doc__ is None


# ---------------------------------------------------------------- _draw_kp

@pytest.fixture
def kp_axes():
    fig, axes = plt.subplots(nrows=3, ncols=1, sharex=True)
    for axis in axes[:-1]:
        axis.set_xlabel("old")
    yield axes
    plt.close(fig)


def bar_colors(axis):
    return [mcolors.to_hex(bar.get_facecolor()) for bar in axis.patches]


def test_draw_kp_dresses_the_panel_and_the_shared_axis(plotter, kp_axes):
    table = kp_table(["2024-02-29 13:00", "2024-03-01 00:00", "2024-03-01 03:00", "2024-03-01 06:00",
                      "2024-03-01 09:00"], [3.667, 4.0, 4.667, 5.0, 9.0])
    bounds = [(T("2024-03-01 00:00"), T("2024-03-01 12:00")), (T("2024-03-01 06:00"), T("2024-03-01 18:00"))]
    assert plotter._draw_kp(kp_axes, table, None, bounds, TZ, "") is None
    axis = kp_axes[-1]
    assert axis.get_title() == "Kp — GFZ Potsdam (CC BY 4.0)"
    assert axis.get_ylabel() == "Kp" and axis.get_xlabel() == "日期 (Asia/Shanghai)"
    assert axis.get_ylim() == (0, 9) and list(axis.get_yticks()) == [0, 3, 6, 9]
    assert [a.get_xlabel() for a in kp_axes[:-1]] == ["", ""]
    # UTC starts drawn at their local times; the first ends exactly at the lower bound
    assert [bar.get_x() for bar in axis.patches] == list(mdates.date2num(
        [T("2024-03-01 08:00"), T("2024-03-01 11:00"), T("2024-03-01 14:00"), T("2024-03-01 17:00")]))
    assert {bar.get_width() for bar in axis.patches} == {0.125}
    assert bar_colors(axis) == ["#ffff00", "#ffff00", "#ff0000", "#ff0000"]
    assert [bar.get_height() for bar in axis.patches] == [4.0, 4.667, 5.0, 9.0]
    assert {mcolors.to_hex(bar.get_edgecolor()) for bar in axis.patches} == {"#808080"}
    assert axis.get_xlim() == tuple(mdates.date2num([T("2024-03-01 00:00"), T("2024-03-01 18:00")]))
    assert isinstance(axis.xaxis.get_major_formatter(), mdates.ConciseDateFormatter)
    assert isinstance(axis.xaxis.get_major_locator(), mdates.AutoDateLocator)
    assert list(axis.texts) == []


@pytest.mark.parametrize("starts, values, lower, upper, drawn", [
    # ends exactly at the lower bound: out; one minute later: in
    (["2024-02-29 21:00", "2024-02-29 21:01"], [1.0, 2.0], "2024-03-01 00:00", "2024-03-01 06:00", [2.0]),
    # starts exactly at the upper bound: in
    (["2024-03-01 06:00", "2024-03-01 06:01"], [1.0, 2.0], "2024-03-01 00:00", "2024-03-01 06:00", [1.0]),
    # Kp 3.667 green, 4 and 4.667 yellow, 5 and 9 red; a missing value is dropped
    (["2024-03-01 00:00", "2024-03-01 03:00", "2024-03-01 06:00"], [3.667, np.nan, 4.0],
     "2024-03-01 00:00", "2024-03-01 09:00", [3.667, 4.0]),
])
def test_draw_kp_selects_the_overlapping_intervals(plotter, kp_axes, starts, values, lower, upper, drawn):
    table = kp_table(starts, values, tz=TZ)
    plotter._draw_kp(kp_axes, table, None, [(T(lower), T(upper))], TZ, "时间")
    axis = kp_axes[-1]
    assert [bar.get_height() for bar in axis.patches] == drawn
    assert bar_colors(axis) == ["#008000" if v < 4 else "#ffff00" for v in drawn]
    assert axis.get_xlabel() == "时间"


@pytest.mark.parametrize("indices, error, bounds, text, warned", [
    (None, None, [], "无数据", True),
    (None, "获取失败", [(T("2024-03-01"), T("2024-03-02"))], "获取失败", False),
    (None, None, [(T("2024-03-01"), T("2024-03-02"))], "无数据", True),
    (None, "", [(T("2024-03-01"), T("2024-03-02"))], "无数据", False),
    (kp_table(["2024-05-01"], [3.0]), None, [(T("2024-03-01"), T("2024-03-02"))], "无数据", True),
    (kp_table(["2024-03-01"], [np.nan]), None, [(T("2024-03-01"), T("2024-03-02"))], "无数据", True),
    (kp_table([], []), None, [(T("2024-03-01"), T("2024-03-02"))], "无数据", True),
])
def test_draw_kp_centred_text_when_nothing_is_drawn(plotter, kp_axes, caplog, indices, error, bounds, text, warned):
    with caplog.at_level(logging.WARNING):
        plotter._draw_kp(kp_axes, indices, error, bounds, "UTC", "")
    axis = kp_axes[-1]
    assert list(axis.patches) == []
    assert [(t.get_text(), t.get_position(), t.get_ha(), t.get_va()) for t in axis.texts] == \
        [(text, (0.5, 0.5), "center", "center")]
    assert axis.texts[0].get_transform() == axis.transAxes
    assert axis.get_xlabel() == "日期 (UTC)"
    assert plotting_messages(caplog) == (["No valid Kp data in the figure time range"] if warned else [])


def test_draw_kp_single_instant_is_widened_and_single_axis_works(plotter):
    fig, axis = plt.subplots()
    try:
        at = T("2024-03-01 12:00")
        plotter._draw_kp(np.array([axis]), None, "获取失败", [(at, at)], TZ, "")
        assert axis.get_xlim() == tuple(mdates.date2num([T("2024-03-01 10:30"), T("2024-03-01 13:30")]))
    finally:
        plt.close(fig)
