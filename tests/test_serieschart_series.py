"""TSPlotter's panel series preparation: _process_data and _sanitize_plot_kwargs."""
import logging

import numpy as np
import pandas as pd
import pytest

import quorvel.serieschart as sc
from chartfixtures import cache_dir, plotter, plotting_messages  # noqa: F401

NAN = float("nan")


def frame(values, start="2024-03-01", freq="min", dtype="float32", **columns):
    """An observation table in sample form: time index STARTDATE, OBSVALUE and id columns."""
    index = pd.date_range(start, periods=len(values), freq=freq, name="STARTDATE")
    data = {"OBSVALUE": np.array(values, dtype=dtype), "STATIONID": "53001", "POINTID": "1", "ITEMID": "3212"}
    data.update(columns)
    return pd.DataFrame(data, index=index)


def three_days(dtype="float32"):
    """Minute values over three days; the second day has no valid value."""
    day1 = [1.0, 2.0, 9.0, NAN]
    day2 = [NAN, NAN]
    day3 = [4.0, 6.0]
    parts = [frame(day1, "2024-03-01 00:00", dtype=dtype), frame(day2, "2024-03-02 10:00", dtype=dtype),
             frame(day3, "2024-03-03 23:58", dtype=dtype)]
    return pd.concat(parts)


def values_of(result):
    return list(result["OBSVALUE"].astype(float))


@pytest.mark.parametrize("ts, args, values, base", [
    (frame([10, 20, 40]), (True,), [-15, -5, 15], 25.0),
    (frame([10, 20, 40]), (False,), [10, 20, 40], 25.0),
    (frame([10, NAN, 40]), (True,), [-15, NAN, 15], 25.0),
    (frame([NAN, NAN]), (True,), [NAN, NAN], NAN),
    (three_days(), (True, False, "D"), [-1.5, NAN, 1.5], 3.5),
    (three_days(), (False, False, "sum"), [12, 0, 10], 6.0),
    (three_days("object"), (False, False, "D"), [2, NAN, 5], 3.5),
    (frame(["1", "3", "x", "5"], freq="D", dtype="object"), (False, False, "sum"), [1, 3, 0, 5], 2.5),
])
def test_values_and_base_value(plotter, ts, args, values, base):
    before = ts.copy()
    result, basevalue = plotter._process_data(ts, *args)
    np.testing.assert_allclose(values_of(result), values)
    np.testing.assert_allclose(basevalue, base)
    pd.testing.assert_frame_equal(ts, before)


@pytest.mark.parametrize("dtype", ["float32", "object"])
@pytest.mark.parametrize("resample", ["D", "sum"])
def test_daily_aggregation_gives_numbers_in_one_column_and_one_row_per_day(plotter, resample, dtype):
    result, _ = plotter._process_data(three_days(dtype), False, False, resample)
    assert list(result.columns) == ["OBSVALUE"]
    assert result["OBSVALUE"].dtype.kind == "f"
    assert list(result.index) == list(pd.date_range("2024-03-01", "2024-03-03", freq="D"))


@pytest.mark.parametrize("resample", [None, False, "", "d", "W", "SUM", 1])
def test_other_resample_values_aggregate_nothing(plotter, resample):
    ts = three_days()
    result, basevalue = plotter._process_data(ts, True, False, resample)
    expected = ts.assign(OBSVALUE=ts["OBSVALUE"] - np.float32(5.0))
    pd.testing.assert_frame_equal(result, expected)
    assert basevalue == 5.0


@pytest.fixture
def reindex_calls(monkeypatch):
    """Replaces the module's reindex_df_by_interval by one that records its
    argument and adds a row of not-a-number."""
    calls = []

    def reindex(df):
        calls.append(df.copy())
        extra = pd.DataFrame({"OBSVALUE": [np.float32(NAN)]}, index=[df.index.max() + pd.Timedelta(minutes=5)])
        return pd.concat([df, extra])

    monkeypatch.setattr(sc, "reindex_df_by_interval", reindex)
    return calls


def test_reindexing_follows_centring(plotter, reindex_calls):
    result, basevalue = plotter._process_data(frame([10, 20, 40]), True, True)
    assert basevalue == 25.0
    assert [values_of(df) for df in reindex_calls] == [[-15, -5, 15]]
    np.testing.assert_allclose(values_of(result), [-15, -5, 15, NAN])


@pytest.mark.parametrize("set_zero, reindex", [(True, True), (False, True), (True, False)])
def test_empty_table_gives_integer_zero_and_no_further_step(plotter, reindex_calls, set_zero, reindex):
    ts = frame([])
    result, basevalue = plotter._process_data(ts, set_zero, reindex)
    assert basevalue == 0 and type(basevalue) is int
    assert result.empty and result is not ts
    assert reindex_calls == []


@pytest.mark.parametrize("ts, resample, error", [
    (pd.DataFrame({"A": [1.0]}), None, KeyError),
    (pd.DataFrame({"A": []}), "D", KeyError),
    (pd.DataFrame({"OBSVALUE": [1.0, 2.0]}), "D", TypeError),
])
def test_errors_of_the_data_frame_library_propagate(plotter, ts, resample, error):
    with pytest.raises(error):
        plotter._process_data(ts, True, False, resample)


def test_empty_table_without_value_column_without_resample_is_accepted(plotter):
    _, basevalue = plotter._process_data(pd.DataFrame({"A": []}))
    assert basevalue == 0


# ---------------------------------------------------------------- drawing keywords

@pytest.mark.parametrize("kwargs, expected, warned", [
    ({"color": "k", "remove_peaks_steps": 3}, {"color": "k"}, True),
    ({"remove_peaks_steps": None}, {}, True),
    ({"lw": 2, "unknown_option": False}, {"lw": 2, "unknown_option": False}, False),
    ({}, {}, False),
    ([("color", "k"), ("remove_peaks_steps", False)], {"color": "k"}, True),
])
def test_sanitize_plot_kwargs(plotter, caplog, kwargs, expected, warned):
    before = list(kwargs.items()) if isinstance(kwargs, dict) else list(kwargs)
    with caplog.at_level(logging.INFO, logger="plotting"):
        result = plotter._sanitize_plot_kwargs(kwargs)
    assert result == expected and type(result) is dict and result is not kwargs
    assert (list(kwargs.items()) if isinstance(kwargs, dict) else list(kwargs)) == before
    warning = "remove_peaks_steps is not a matplotlib plotting option; the value was ignored."
    assert plotting_messages(caplog) == ([warning] if warned else [])


@pytest.mark.parametrize("kwargs, error", [(None, TypeError), ([1, 2], TypeError), (["ab", "c"], ValueError)])
def test_sanitize_plot_kwargs_rejects_what_dict_rejects(plotter, kwargs, error):
    with pytest.raises(error):
        plotter._sanitize_plot_kwargs(kwargs)
