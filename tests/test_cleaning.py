"""quorvel.cleaning.split_lines: day records into timed float32 samples.

The native splitter is checked against `reference_split_lines`, the plain
pandas recipe (strip, split with expand, stack, join, to_timedelta, sort,
to_numeric, float32), on hand-made cases and on random record tables."""
import datetime as dt
import gc
import random
import sys

import numpy as np
import pandas as pd
import pytest

from quorvel import cleaning
from reference.split import assert_same_split, reference_split_lines


# ---------------------------------------------------------------- helpers

def check(df, interval):
    before = df.copy(deep=True)
    got = cleaning.split_lines(df, interval)
    pd.testing.assert_frame_equal(df, before)  # the caller's frame is untouched
    want = reference_split_lines(df.copy(deep=True), interval)
    assert_same_split(got, want)
    return got


T0 = pd.Timestamp("2020-01-01")


def records(texts, starts=None, **extra):
    n = len(texts)
    starts = [T0] * n if starts is None else starts
    data = {"STARTDATE": pd.to_datetime(pd.Series(starts)), "STATIONID": [str(i % 3) for i in range(n)],
            "POINTID": ["1"] * n, "ITEMID": ["4112"] * n, "OBSVALUE": pd.Series(texts, dtype=object)}
    data.update(extra)
    return pd.DataFrame(data)


# ---------------------------------------------------------------- behaviour

def test_module_names_and_debug_record(monkeypatch):
    from quorvel import journalsetup
    assert cleaning.np is np and cleaning.pd is pd
    assert cleaning.logger is journalsetup.cleaning_logger
    assert cleaning.split_lines.__doc__ is None
    calls = []

    class Recorder:
        def debug(self, *args):
            calls.append(args)

    monkeypatch.setattr(cleaning, "logger", Recorder())  # read at every call
    monkeypatch.setattr(cleaning, "np", None)  # bound, but not used
    cleaning.split_lines(df=records(["1"]), sample_by_seconds=60)
    assert calls == [("Splitting data...",)]


def test_example_rows_times_and_columns():
    df = pd.DataFrame({"STARTDATE": [T0], "STATIONID": ["1"], "ITEMID": ["2"], "SAMPLERATE": [2],
                       "OBSVALUE": ["1.5 NULL 3"]})
    got = check(df, 60)
    assert list(got.index) == [T0, T0 + pd.Timedelta(minutes=1), T0 + pd.Timedelta(minutes=2)]
    assert list(got.columns) == ["STATIONID", "ITEMID", "SAMPLERATE", "OBSVALUE"]
    assert got["OBSVALUE"].dtype == np.float32
    np.testing.assert_array_equal(got["OBSVALUE"].to_numpy(), np.array([1.5, np.nan, 3], dtype=np.float32))
    assert (got["STATIONID"] == "1").all() and (got["SAMPLERATE"] == 2).all()
    assert "timespan" not in got.columns


@pytest.mark.parametrize("interval, step", [
    (1, pd.Timedelta(seconds=1)), (60, pd.Timedelta(minutes=1)), (60.0, pd.Timedelta(minutes=1)),
    (3600, pd.Timedelta(hours=1)), (300, pd.Timedelta(minutes=1)), (0.5, pd.Timedelta(minutes=1)),
    (True, pd.Timedelta(seconds=1)), (np.float64(3600), pd.Timedelta(hours=1)),
])
def test_time_unit_by_interval(interval, step):
    got = check(records(["1 2 3"]), interval)
    assert list(got.index) == [T0, T0 + step, T0 + 2 * step]


@pytest.mark.parametrize("text, expected", [
    (" 1 2 ", [1.0, 2.0]),
    ("1  2", [1.0, np.nan, 2.0]),
    ("\u3000\t1 2\xa0\x1c\n", [1.0, 2.0]),            # Unicode white space stripped
    ("1\t2 3", [np.nan, 3.0]),                          # a tab does not separate
    ("NULL abc 1_0 \uff11 \u0661 0x10 1,0 nan NaN 1e", [np.nan] * 10),
    ("inf -inf +Infinity -INFINITY 1e3 1E-3 .5 1. -.5 +7", [np.inf, -np.inf, np.inf, -np.inf, 1000, 0.001,
                                                          0.5, 1, -0.5, 7]),
    ("1e308 2e308 1e-400 0e400 1.7976931348623159e308", [np.inf, np.nan, 0.0, np.nan, np.nan]),
    ("1.5\x00x 1\x00 inf\x00y \ud800 \t5", [1.5, np.nan, np.inf, np.nan, 5.0]),
    ("0.1 3.14159265358979323846 123456789012345678901234 16777217 0.30000000000000004", None),
    ("", [np.nan]),
    ("   ", [np.nan]),
])
def test_piece_reading(text, expected):
    got = check(records([text, "0.5"]), 60)
    if expected is not None:
        first = got[got["STATIONID"] == "0"]["OBSVALUE"].to_numpy()
        np.testing.assert_array_equal(first, np.array(expected, dtype=np.float32))


@pytest.mark.parametrize("texts", [
    ["-0 5", "3"],                                        # all integers: minus zero is zero
    ["9007199254740993 1", "-2"],                          # above 2**53, read as int64
    ["18446744073709551615 1", "12345678901234567891"],   # above INT64_MAX, read as uint64
    ["9223372036854775808 -1"],                            # uint64 with a negative: floats
    ["18446744073709551616 1"],                            # above UINT64_MAX: floats
    ["-9223372036854775808 -0"], ["-9223372036854775809 -0"],
    ["-0 5", "3", None], ["-0 5", "1.0"], ["0000000000000000001 1"],
])
def test_integer_columns(texts):
    check(records(texts), 60)


def test_records_of_different_lengths_and_missing_text():
    got = check(records(["1 2 3", "1 2 3 4 5", None, ""], starts=[T0, T0, T0, T0 + pd.Timedelta(days=1)]), 60)
    assert len(got) == 3 + 5 + 1 + 1
    assert pd.isna(got.index[-1]) and np.isnan(got["OBSVALUE"].iloc[-1])
    assert got.index[-2] == T0 + pd.Timedelta(days=1)


def test_missing_start_rows_sort_last():
    check(records(["1 2", "3", "4 5 6"], starts=[pd.NaT, T0, T0 - pd.Timedelta(minutes=1)]), 60)


def test_overlapping_series_keep_all_rows():
    starts = [T0, T0, T0 + pd.Timedelta(seconds=30), T0 + pd.Timedelta(minutes=2), T0 + pd.Timedelta(minutes=2)]
    got = check(records(["1 2 3 4", "5 6 7", "8 9 10", "11", "12 13"], starts=starts), 1)
    assert len(got) == 13


@pytest.mark.parametrize("make", [
    lambda s: s.astype("datetime64[us]"),
    lambda s: s.astype("datetime64[s]"),
    lambda s: s.dt.tz_localize("Asia/Shanghai"),
    lambda s: pd.Series([t.to_pydatetime() for t in s], dtype=object),
    lambda s: s.astype("timestamp[us][pyarrow]"),
    lambda s: s.dt.tz_localize("UTC").astype("timestamp[s, tz=Asia/Shanghai][pyarrow]"),
])
def test_start_time_types(make):
    df = records(["1 2", "3 4 5"], starts=[T0, T0 + pd.Timedelta(minutes=1)])
    df["STARTDATE"] = make(df["STARTDATE"])
    check(df, 60)


@pytest.mark.parametrize("obs", [
    pd.Series(["1 2", None], dtype="string"),
    pd.Series(["1 2", "3"], dtype="category"),
    pd.Series([1, "2 3"], dtype=object),
    pd.Series([b"1 2", "3"], dtype=object),
    pd.Series([None, None], dtype=object),
    # pandas' string type masks what is not a number, so "-0" can still be read as an integer
    pd.Series(["-0 NULL", None], dtype="string"),
    pd.Series(["-0 x", "1152921573326323713"], dtype="string[pyarrow]"),
    pd.Series(["-0  1", None], dtype="string"),                        # an empty piece still makes floats
    pd.Series(["-0", None], dtype="string[pyarrow_numpy]"),
    pd.Series(["-0", None], dtype="large_string[pyarrow]"),            # Arrow text drops missing texts
    pd.Series(["-0 x", None], dtype="string[pyarrow]").astype("large_string[pyarrow]"),
])
def test_text_column_types(obs):
    df = records(["", ""])
    df["OBSVALUE"] = obs
    check(df, 60)


def test_carried_column_types_and_references():
    unique = "".join(["station", "-x"])  # an object that only this test holds
    df = records(["1 2 3", None, "4 5"], starts=[T0, T0, pd.NaT],
                 OBJ=pd.Series([unique, None, 1.5], dtype=object),
                 CAT=pd.Series(["a", "b", "a"], dtype="category"),
                 WHEN=pd.to_datetime(["2021-01-01", "2021-01-02", None]),
                 FLAG=[True, False, True], SMALL=np.array([1, 2, 3], dtype=np.int8),
                 Z=np.array([1j, 2, 3], dtype=np.complex128), NULLABLE=pd.array([1, None, 3], dtype="Int64"))
    check(df, 60)
    gc.collect()
    held = sys.getrefcount(unique)
    got = cleaning.split_lines(df, 60)
    assert (got["OBJ"] == unique).sum() == 3
    assert sys.getrefcount(unique) == held + 3  # one reference per cell
    del got
    gc.collect()
    assert sys.getrefcount(unique) == held


def test_duplicate_column_names_are_carried():
    df = records(["1 2", "3"])
    df.columns = ["STARTDATE", "X", "X", "ITEMID", "OBSVALUE"]
    got = check(df, 60)
    assert list(got.columns) == ["X", "X", "ITEMID", "OBSVALUE"]


def test_empty_frame():
    df = records([])
    got = check(df, 60)
    assert len(got) == 0


def test_duplicate_row_labels_match_by_position():
    df = records(["1 2", "3 4 5", "6"], starts=[T0, T0 + pd.Timedelta(days=1), T0 + pd.Timedelta(days=2)])
    df.index = [7, 7, 7]
    got = cleaning.split_lines(df, 60)
    assert_same_split(got, reference_split_lines(df.reset_index(drop=True), 60))


def test_unordered_unique_labels():
    df = records(["1 2", "3 4 5", "6"], starts=[T0 + pd.Timedelta(days=2), T0, T0 + pd.Timedelta(days=1)])
    df.index = [5, 0, 9]
    check(df, 60)


@pytest.mark.parametrize("layout", ["series side by side", "shifted series", "shuffled days"])
def test_large_multi_series_tables_match_the_recipe(layout):
    # Over a megabyte of text, so that the splitter works on several threads.
    r = random.Random(layout)
    texts, starts, stations = [], [], []
    for station in range(3):
        for day in range(200):
            texts.append(" ".join("%.3f" % r.uniform(-500, 500) if r.random() > 0.01 else "NULL"
                                  for _ in range(r.choice([300, 300, 299]))))
            shift = pd.Timedelta(seconds=40 * station) if layout == "shifted series" else pd.Timedelta(0)
            starts.append(T0 + pd.Timedelta(minutes=5 * day) + shift)
            stations.append(str(station))
    df = records(texts, starts=starts)
    df["STATIONID"] = stations
    if layout == "shuffled days":
        df = df.sample(frac=1, random_state=1)
    assert df["OBSVALUE"].str.len().sum() > 2**20
    check(df, 1)


def test_one_huge_record_among_many_small():
    small = ["1 2 3"] * 10_000
    big = " ".join(["1.25"] * 1_000_000)
    starts = [T0 + pd.Timedelta(days=i) for i in range(10_001)]
    df = records(small + [big], starts=starts)
    got = cleaning.split_lines(df, 1)
    assert len(got) == 30_000 + 1_000_000
    assert got.index.is_monotonic_increasing
    assert (got["OBSVALUE"].to_numpy()[-1_000_000:] == np.float32(1.25)).all()


# ---------------------------------------------------------------- record mode

def test_record_mode_changes_the_frame_in_place():
    df = records(["5", "x", "1 2"], starts=[T0 + pd.Timedelta(days=2), T0, pd.NaT])
    want = reference_split_lines(df.copy(), 86400)
    got = cleaning.split_lines(df, 86400)
    assert got is df
    pd.testing.assert_frame_equal(got, want)
    assert list(got.columns) == ["STATIONID", "POINTID", "ITEMID", "OBSVALUE"]
    assert got["OBSVALUE"].dtype == np.float32


# ---------------------------------------------------------------- errors

def _error_of(fn):
    try:
        fn()
    except Exception as exc:  # noqa: BLE001
        return exc
    return None


@pytest.mark.parametrize("interval", ["60", None, object()])
def test_interval_that_does_not_compare(interval):
    df = records(["1 2"])
    before = df.copy()
    with pytest.raises(TypeError):
        cleaning.split_lines(df, interval)
    pd.testing.assert_frame_equal(df, before)


@pytest.mark.parametrize("mutate, error", [
    (lambda df: df.drop(columns="OBSVALUE"), KeyError),
    (lambda df: df.drop(columns="STARTDATE"), KeyError),
    (lambda df: df.assign(OBSVALUE=[1.0, 2.0]), AttributeError),
    (lambda df: df.assign(OBSVALUE=pd.Series([b"1", b"2"], dtype=object)), TypeError),
    # no text left once stripped: no missing values made of it
    (lambda df: df.assign(OBSVALUE=pd.Series([True, 7], dtype=object)), AttributeError),
    (lambda df: df.assign(OBSVALUE=pd.Series([{"a": 1}, 2.5], dtype=object)), AttributeError),
    (lambda df: df.assign(OBSVALUE=pd.Series([b"1", 7], dtype=object)), TypeError),
    (lambda df: df.assign(STARTDATE=["2020-01-01", "2020-01-02"]), TypeError),
    (lambda df: df.assign(STARTDATE=[1, 2]), TypeError),
    (lambda df: df.assign(STARTDATE=[1.0, 2.0]), TypeError),
    (lambda df: df.assign(timespan=[1, 2]), ValueError),                      # the join's column clash
    (lambda df: df.assign(timespan=[1, 2]).drop(columns="STARTDATE"), ValueError),
])
def test_bad_frames_raise_like_the_recipe(mutate, error):
    df = mutate(records(["1 2", "3"]))
    before = df.copy()
    mine = _error_of(lambda: cleaning.split_lines(df, 60))
    ref = _error_of(lambda: reference_split_lines(df.copy(), 60))
    assert isinstance(mine, error) and isinstance(ref, error)
    assert type(mine) is type(ref) and str(mine) == str(ref)
    pd.testing.assert_frame_equal(df, before)


def test_start_dates_that_are_dates_not_times():
    df = records(["1 2"])
    df["STARTDATE"] = pd.Series([dt.date(2020, 1, 1)], dtype=object)
    with pytest.raises(TypeError):
        cleaning.split_lines(df, 60)


def test_time_overflow():
    df = records(["1 2 3"], starts=[pd.Timestamp.max - pd.Timedelta(seconds=1)])
    with pytest.raises(OverflowError):
        cleaning.split_lines(df, 1)
    with pytest.raises(OverflowError):
        reference_split_lines(df.copy(), 1)


@pytest.mark.parametrize("interval, where", [(60, "OBSVALUE"), (86400, "STARTDATE")])
def test_missing_column_in_record_mode_and_split_mode(interval, where):
    df = records(["1"]).drop(columns=where)
    with pytest.raises(KeyError):
        cleaning.split_lines(df, interval)


# ---------------------------------------------------------------- random tables

_NUMBERS = [
    lambda r: "%.3f" % r.uniform(-1e4, 1e4), lambda r: "%g" % r.uniform(-1e6, 1e6),
    lambda r: "%e" % r.uniform(-1e30, 1e30), lambda r: str(r.randint(-10**6, 10**6)),
    lambda r: repr(r.uniform(-1, 1)), lambda r: str(r.randint(0, 10**20)) + "." + str(r.randint(0, 10**20)),
    lambda r: "%de%d" % (r.randint(0, 999), r.randint(-330, 330)),
    lambda r: r.choice(["-0", "0", "+0.0", "-0.0", "-00", "-0.", ".5", "5.", "-.5", "1e5", "1E+05", "-inf",
                        "Infinity", "INF", "123456789012345", "1234567890123456", "-999999999999999.9"]),
]
_JUNK = ["NULL", "", "abc", "1_0", "\uff11", "nan", "0x1A", "1e", "1.5.2", "\t3", "3\n", "3\x00x",
         "2.5\x00", "--1", "\u00a0", "-", "e5", "1d5", "\ud83d"]
_PADDING = ["", " ", "  ", "\t", "\u3000", "\n ", "\x1f"]


def random_table(r, n_records):
    texts, starts = [], []
    for _ in range(n_records):
        kind = r.random()
        if kind < 0.05:
            texts.append(None if r.random() < 0.5 else np.nan)
        elif kind < 0.08:
            texts.append(r.choice(["", "   ", "\t"]))
        else:
            n = r.choice([1, 2, 5, 24, 60, 300])
            pieces = [(r.choice(_NUMBERS)(r) if r.random() < 0.85 else r.choice(_JUNK)) for _ in range(n)]
            texts.append(r.choice(_PADDING) + " ".join(pieces) + r.choice(_PADDING))
        day = r.randint(0, 5)
        starts.append(pd.NaT if r.random() < 0.04 else T0 + pd.Timedelta(days=day, minutes=r.choice([0, 0, 17])))
    df = records(texts, starts=starts, SAMPLERATE=[r.randint(1, 4) for _ in texts])
    labels = list(range(n_records))
    r.shuffle(labels)
    df.index = labels
    return df


@pytest.mark.parametrize("seed", range(12))
def test_random_tables_match_the_recipe(seed):
    r = random.Random(seed)
    df = random_table(r, r.choice([1, 3, 40, 200]))
    check(df, r.choice([1, 60, 3600, 300]))


def test_random_integer_tables_match_the_recipe():
    for seed in range(20):
        r = random.Random(1000 + seed)
        bound = r.choice([10, 2**31, 2**53 + 5, 2**63, 2**64 + 5])
        texts = [" ".join(str(r.randint(-bound if r.random() < 0.5 else 0, bound)) for _ in range(r.randint(1, 30)))
                 for _ in range(r.randint(1, 6))]
        check(records(texts), 60)


def test_random_pieces_read_like_to_numeric():
    r = random.Random(7)
    alphabet = "0123456789.eE+- \t\x00a"
    pieces = []
    for _ in range(60_000):
        pieces.append("".join(r.choice(alphabet) if r.random() < 0.3 else r.choice("0123456789")
                              for _ in range(r.randint(1, 25))).replace(" ", ""))
    for _ in range(60_000):
        d = "".join(r.choice("0123456789") for _ in range(r.randint(1, 40)))
        k = r.randint(0, len(d))
        d = d[:k] + "." + d[k:]
        pieces.append(d + ("e%d" % r.randint(-340, 340) if r.random() < 0.5 else ""))
    texts = [" ".join(pieces[i:i + 1000]) for i in range(0, len(pieces), 1000)]
    check(records(texts), 1)
