"""quorvel.postprocessing, the stand-in for the network's own module: the
common-year column that the same-year chart draws on."""
import numpy as np
import pandas as pd
import pytest

import quorvel.postprocessing as psp


def frame(times, tz=None):
    index = pd.DatetimeIndex(times, name="STARTDATE")
    if tz:
        index = index.tz_localize(tz)
    return pd.DataFrame({"OBSVALUE": np.arange(len(index), dtype="float32"),
                         "STATIONID": ["51003"] * len(index)}, index=index)


def test_marked_as_stand_in():
    assert "Stand-in" in psp.__doc__


@pytest.mark.parametrize("times, tz, expected", [
    # month, day and time of day are kept, the year becomes the common leap year
    (["2023-03-01 06:30:15.25", "2021-12-31 23:59:59", "2022-01-01"], None,
     ["2000-03-01 06:30:15.25", "2000-12-31 23:59:59", "2000-01-01"]),
    # 29 February has its own place
    (["2024-02-29 12:00", "2023-02-28 12:00"], None, ["2000-02-29 12:00", "2000-02-28 12:00"]),
    # a missing time stays missing
    (["2024-05-01", None], None, ["2000-05-01", None]),
    # an aware index: the naive wall-clock time of its zone
    (["2024-01-01 07:00", "2023-12-31 23:30"], "Asia/Shanghai", ["2000-01-01 07:00", "2000-12-31 23:30"]),
    ([], None, []),
])
def test_datetime_norm_carries_times_onto_one_leap_year(times, tz, expected):
    df = frame(times, tz)
    before = df.copy()
    result = psp.create_normalized_dates(df)
    pd.testing.assert_frame_equal(df, before)  # the caller's table is untouched
    assert result is not df
    assert list(result.columns) == ["OBSVALUE", "STATIONID", "datetime_norm"]
    pd.testing.assert_frame_equal(result[["OBSVALUE", "STATIONID"]], df)  # index, values, row order
    norm = result["datetime_norm"]
    assert norm.dt.tz is None
    pd.testing.assert_series_equal(norm, pd.Series(pd.DatetimeIndex(expected), index=df.index,
                                                   name="datetime_norm").astype(norm.dtype))


def test_needs_a_time_index():
    with pytest.raises(TypeError, match="DatetimeIndex"):
        psp.create_normalized_dates(pd.DataFrame({"OBSVALUE": [1.0]}))
