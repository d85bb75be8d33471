"""The day-record split written as the plain pandas recipe (strip, split with
expand, stack, join, to_timedelta, sort, to_numeric, float32), and the
comparison of a result of quorvel.cleaning.split_lines with it."""
import warnings

import numpy as np
import pandas as pd

__all__ = ["reference_split_lines", "assert_same_split"]


def reference_split_lines(df, sample_by_seconds):
    """The pandas recipe that defines split_lines' result (slow, and it
    matches pieces to records by row label)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        warnings.simplefilter("ignore", RuntimeWarning)  # float32 overflow
        warnings.simplefilter("ignore", pd.errors.PerformanceWarning)
        return _recipe(df, sample_by_seconds)


def _recipe(df, sample_by_seconds):
    if sample_by_seconds == 1:
        ts_unit = "seconds"
    elif sample_by_seconds == 60:
        ts_unit = "minutes"
    elif sample_by_seconds == 3600:
        ts_unit = "hours"
    else:
        ts_unit = "minutes"
    if sample_by_seconds <= 3600:
        # stack(future_stack=True).dropna() is the long-standing stack() with
        # dropna, written so that it means the same in every pandas version.
        pieces = (df["OBSVALUE"].str.strip().str.split(" ", expand=True)
                  .stack(future_stack=True).dropna().reset_index(level=1))
        pieces.rename(columns={"level_1": "timespan", 0: "OBSVALUE"}, inplace=True)
        df = df.drop("OBSVALUE", axis=1).join(pieces)
        df["timespan"] = pd.to_timedelta(df["timespan"], unit=ts_unit)
        df["STARTDATE"] = df["STARTDATE"] + df["timespan"]
    df.sort_values(by=["STARTDATE"], inplace=True)
    df.set_index("STARTDATE", inplace=True)
    df["OBSVALUE"] = pd.to_numeric(df["OBSVALUE"], errors="coerce")
    df["OBSVALUE"] = df["OBSVALUE"].astype("float32")
    if sample_by_seconds <= 3600:
        df.drop(["timespan"], axis=1, inplace=True)
    return df


def _canonical(frame):
    """Rows in one order (time, then every other column's text, then the
    value's bits), with the float32 values as bits and a NaN mask."""
    index = pd.DatetimeIndex(frame.index)  # Arrow date-times too
    times = index.asi8.copy() if len(index) else np.array([], dtype=np.int64)
    times[index.isna()] = np.iinfo(np.int64).max
    values = frame["OBSVALUE"].to_numpy()
    nan = np.isnan(values)
    bits = values.view(np.uint32).copy()
    bits[nan] = 0x7FC00000  # one NaN, distinct from every number
    others = [frame.iloc[:, j].astype(str).to_numpy() for j in range(frame.shape[1] - 1)]
    order = np.lexsort([bits, *reversed(others), times]) if len(frame) else np.array([], dtype=int)
    return times[order], bits[order], nan[order], [o[order] for o in others]


def assert_same_split(got, want):
    assert type(got.index) is type(want.index)
    assert got.index.dtype == want.index.dtype
    assert got.index.name == want.index.name == "STARTDATE"
    assert list(got.columns) == list(want.columns)
    assert list(got.dtypes) == list(want.dtypes)
    assert got.index.is_monotonic_increasing or got.index.hasnans
    assert not got.index[~got.index.isna()].isna().any()
    assert len(got) == len(want)
    # NaT rows last
    nat = got.index.isna()
    assert not nat.any() or nat[np.argmax(nat):].all()
    gt, gb, gn, go = _canonical(got)
    wt, wb, wn, wo = _canonical(want)
    np.testing.assert_array_equal(gt, wt)
    np.testing.assert_array_equal(gn, wn)
    np.testing.assert_array_equal(gb, wb)
    for a, b in zip(go, wo):
        np.testing.assert_array_equal(a, b)
