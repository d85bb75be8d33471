"""quorvel.kp: time bounds, Kp table normalisation and the GFZ web-service
fetch, the latter against a local stand-in of the service."""
import datetime as dt
import types
import urllib.parse

import numpy as np
import pandas as pd
import pytest
import requests

import quorvel.kp as kp
from kpserver import KpServer, origin_rewriter

SHANGHAI = "Asia/Shanghai"


def utc(text):
    return pd.Timestamp(text, tz="UTC")


def kp_frame(times, kp_values, statuses=None, tz="UTC", **extra):
    index = pd.DatetimeIndex(times).tz_localize(tz) if tz else pd.DatetimeIndex(times)
    statuses = statuses if statuses is not None else ["def"] * len(times)
    return pd.DataFrame({"Kp": kp_values, "status": statuses, **extra}, index=index)


# ---------------------------------------------------------------- module

def test_module_names_in_order_and_docstring():
    names = [n for n in vars(kp) if not n.startswith("__")]
    assert names == ["pd", "requests", "_timestamp", "normalize_kp", "fetch_kp"]
    assert kp.pd is pd and kp.requests is requests
    assert kp.fetch_kp.__doc__ == "Fetch GFZ Kp intervals overlapping the inclusive requested time range."


# ---------------------------------------------------------------- _timestamp

@pytest.mark.parametrize("value, tz, expected", [
    ("2024-01-01 00:00", SHANGHAI, pd.Timestamp("2024-01-01 00:00", tz=SHANGHAI)),
    (dt.datetime(2024, 1, 1), SHANGHAI, pd.Timestamp("2024-01-01 00:00", tz=SHANGHAI)),
    (np.datetime64("2024-01-01T00:00"), "UTC", utc("2024-01-01")),
    (utc("2024-01-01"), SHANGHAI, pd.Timestamp("2024-01-01 08:00", tz=SHANGHAI)),
    ("2024-01-01T00:00:00+02:00", "UTC", utc("2023-12-31 22:00")),
])
def test_timestamp_reads_naive_as_wall_time_and_converts_aware(value, tz, expected):
    got = kp._timestamp(value, tz)
    assert got == expected
    assert str(got.tz) == str(expected.tz)
    assert got.utcoffset() == expected.utcoffset()


def test_timestamp_accepts_keywords():
    assert kp._timestamp(value="2024-01-01", timezone="UTC") == utc("2024-01-01")


@pytest.mark.parametrize("value", [None, "NaT", pd.NaT, np.datetime64("NaT"), float("nan")])
def test_timestamp_rejects_missing_times(value):
    with pytest.raises(ValueError, match="^Kp time bounds must not be NaT$"):
        kp._timestamp(value, SHANGHAI)


@pytest.mark.parametrize("value, tz, error", [
    ("not a time", "UTC", ValueError),
    ("2024-01-01", "No/Such_Zone", Exception),
    ("2024-03-10 02:30", "America/New_York", Exception),   # wall time that does not exist
])
def test_timestamp_library_errors_pass_through(value, tz, error):
    with pytest.raises(error) as info:
        kp._timestamp(value, tz)
    assert str(info.value) != "Kp time bounds must not be NaT"


# ---------------------------------------------------------------- normalize_kp

def test_normalize_selects_orders_converts_and_leaves_input_alone():
    data = kp_frame(["2024-01-01 00:00", "2024-01-01 03:00"], [1, 2], extra_col=[7, 8])
    data = data[["status", "extra_col", "Kp"]].rename_axis("when")
    before = data.copy(deep=True)
    result = kp.normalize_kp(data, SHANGHAI)
    assert list(result.columns) == ["Kp", "status"]
    assert result.index.name == "when"
    assert str(result.index.tz) == SHANGHAI
    assert list(result.index) == [utc("2024-01-01 00:00"), utc("2024-01-01 03:00")]
    assert result.index[0].hour == 8
    pd.testing.assert_frame_equal(data, before)
    result.iloc[0, 0] = 99.0
    pd.testing.assert_frame_equal(data, before)


def test_normalize_default_zone_is_shanghai():
    result = kp.normalize_kp(kp_frame(["2024-01-01"], [1]))
    assert str(result.index.tz) == SHANGHAI


def test_normalize_kp_values():
    values = [0, 9, -1e-12, 9 + 1e-12, "5", "x", None, 4.5, -3, 10]
    expected = [0.0, 9.0, np.nan, np.nan, 5.0, np.nan, np.nan, 4.5, np.nan, np.nan]
    times = pd.date_range("2024-01-01", periods=len(values), freq="3h")
    result = kp.normalize_kp(kp_frame(times, pd.Series(values, dtype=object).tolist()), "UTC")
    np.testing.assert_array_equal(result["Kp"].to_numpy(dtype=float), expected)
    assert list(result["status"]) == ["def"] * len(values)


@pytest.mark.parametrize("data", [
    None,
    [1, 2],
    {"Kp": [1], "status": ["def"]},
    pd.Series([1.0], index=pd.DatetimeIndex(["2024-01-01"], tz="UTC"), name="Kp"),
    pd.DataFrame({"Kp": [1]}, index=pd.DatetimeIndex(["2024-01-01"], tz="UTC")),
    # the column check comes first, also when the index is wrong as well
    pd.DataFrame({"status": ["def"]}, index=[0]),
], ids=["none", "list", "dict", "series", "no-status", "no-kp-naive"])
def test_normalize_rejects_non_kp_tables(data):
    with pytest.raises(ValueError, match="^kp_data must be a DataFrame with Kp and status columns$"):
        kp.normalize_kp(data)


@pytest.mark.parametrize("index", [
    pd.DatetimeIndex(["2024-01-01"]),
    pd.DatetimeIndex([None]),          # naive wins over NaT: the zone check comes first
    pd.Index([1]),
    pd.Index(["2024-01-01T00:00:00+00:00"]),
    pd.RangeIndex(1),
], ids=["naive", "naive-nat", "numbers", "texts", "range"])
def test_normalize_requires_aware_datetime_index(index):
    data = pd.DataFrame({"Kp": [1], "status": ["def"]}, index=index)
    with pytest.raises(ValueError, match="^kp_data must have a timezone-aware DatetimeIndex$"):
        kp.normalize_kp(data)


def test_normalize_rejects_missing_times():
    data = pd.DataFrame({"Kp": [1, 2], "status": ["a", "b"]},
                        index=pd.DatetimeIndex(["2024-01-01", None], tz="UTC"))
    with pytest.raises(ValueError, match="^kp_data contains invalid timestamps$"):
        kp.normalize_kp(data)


def test_normalize_sorted_duplicates_keep_the_later_row():
    data = kp_frame(["2024-01-01 00:00", "2024-01-01 03:00", "2024-01-01 03:00", "2024-01-01 06:00"],
                    [1, 2, 3, 4], ["a", "b", "c", "d"])
    result = kp.normalize_kp(data, "UTC")
    assert list(result["status"]) == ["a", "c", "d"]
    assert result.index.is_unique and result.index.is_monotonic_increasing


def test_normalize_unsorted_duplicates_keep_the_last_given():
    # Many equal times out of order: the last row given for a time must win,
    # whatever the sort would do with equal keys.
    rng = np.random.default_rng(7)
    hours = rng.integers(0, 8, size=400) * 3
    times = pd.Timestamp("2024-01-01") + pd.to_timedelta(hours, unit="h")
    data = kp_frame(times, np.arange(400) % 10, [f"row{i}" for i in range(400)])
    result = kp.normalize_kp(data, "UTC")
    last = {}
    for i, t in enumerate(data.index):
        last[t] = f"row{i}"
    assert list(result.index) == sorted(last)
    assert list(result["status"]) == [last[t] for t in sorted(last)]


def test_normalize_empty_table():
    data = pd.DataFrame({"Kp": [], "status": []}, index=pd.DatetimeIndex([], tz="UTC"))
    result = kp.normalize_kp(data)
    assert result.empty and list(result.columns) == ["Kp", "status"]
    assert str(result.index.tz) == SHANGHAI


# ---------------------------------------------------------------- fetch_kp

@pytest.fixture
def service(monkeypatch):
    """The local Kp service; quorvel.kp reaches it through a wrapped requests.get."""
    with KpServer() as server:
        server.calls = []
        proxy = types.SimpleNamespace(get=origin_rewriter(requests.get, server.netloc, server.calls))
        monkeypatch.setattr(kp, "requests", proxy)
        yield server


def gfz(times, values=None, statuses=None):
    values = values if values is not None else [1.0] * len(times)
    statuses = statuses if statuses is not None else ["def"] * len(times)
    return {"meta": {"source": "GFZ"}, "datetime": list(times), "Kp": list(values), "status": list(statuses)}


DAY = ["2024-01-01T00:00:00Z", "2024-01-01T03:00:00Z", "2024-01-01T06:00:00Z", "2024-01-01T09:00:00Z"]


def query(server):
    assert len(server.requests) == 1
    parts = urllib.parse.urlsplit(server.requests[0]["path"])
    assert parts.path == "/app/json/"
    return parts.query


def test_fetch_sends_the_exact_request_once(service):
    service.answer(gfz(DAY, [1, 2, 3, 4]))
    # naive bounds are Shanghai wall time: 04:30:15.5 and 05:00:00.9 UTC
    result = kp.fetch_kp("2024-01-01 12:30:15.5", "2024-01-01 13:00:00.9")
    assert query(service) == "start=2024-01-01T03%3A00%3A00Z&end=2024-01-01T05%3A00%3A00Z&index=Kp"
    assert len(service.calls) == 1
    call = service.calls[0]
    assert call["url"].startswith("https://") and call["args"] == ()
    assert call["kwargs"] == {"params": {"start": "2024-01-01T03:00:00Z", "end": "2024-01-01T05:00:00Z",
                                         "index": "Kp"}, "timeout": 20}
    assert type(call["kwargs"]["timeout"]) is int
    assert list(result.index) == [utc("2024-01-01 03:00")]
    assert str(result.index.tz) == SHANGHAI and result.index[0].hour == 11
    assert result.index.name == "datetime"
    assert list(result.attrs.items()) == [("source", "GFZ Potsdam"), ("license", "CC BY 4.0")]
    assert list(result.columns) == ["Kp", "status"] and result["Kp"].iloc[0] == 2.0


@pytest.mark.parametrize("timeout", [3.5, (2, 7)])
def test_fetch_passes_timeout_unchanged(service, timeout):
    kp.fetch_kp(utc("2024-01-01"), utc("2024-01-02"), "UTC", timeout=timeout)
    assert service.calls[0]["kwargs"]["timeout"] is timeout


def test_fetch_asks_again_every_call(service):
    for _ in range(3):
        kp.fetch_kp(utc("2024-01-01"), utc("2024-01-01"), "UTC")
    assert len(service.requests) == 3


@pytest.mark.parametrize("start, end, sent, kept", [
    # equal bounds on a 3-hour mark: the interval ending there is dropped
    ("03:00", "03:00", ("03:00:00", "03:00:00"), ["03:00"]),
    ("04:30", "05:00", ("03:00:00", "05:00:00"), ["03:00"]),
    # the end bound itself is inside the range: the interval starting there stays
    ("01:00", "06:00", ("00:00:00", "06:00:00"), ["00:00", "03:00", "06:00"]),
    ("02:59:59", "05:59:59.999", ("00:00:00", "05:59:59"), ["00:00", "03:00"]),
])
def test_fetch_keeps_intervals_overlapping_the_closed_range(service, start, end, sent, kept):
    service.answer(gfz(["2023-12-31T21:00:00Z"] + DAY))
    result = kp.fetch_kp(utc(f"2024-01-01 {start}"), utc(f"2024-01-01 {end}"), "UTC")
    q = urllib.parse.parse_qs(query(service))
    assert (q["start"], q["end"]) == ([f"2024-01-01T{sent[0]}Z"], [f"2024-01-01T{sent[1]}Z"])
    assert list(result.index) == [utc(f"2024-01-01 {t}") for t in kept]


def test_fetch_default_zone_naive_start_of_eight_is_midnight_utc(service):
    service.answer(gfz(DAY))
    result = kp.fetch_kp(dt.datetime(2024, 1, 1, 8), dt.datetime(2024, 1, 1, 8))
    assert urllib.parse.parse_qs(query(service))["start"] == ["2024-01-01T00:00:00Z"]
    assert list(result.index) == [pd.Timestamp("2024-01-01 08:00", tz=SHANGHAI)]
    assert result.index[0].utcoffset() == dt.timedelta(hours=8)


def test_fetch_normalises_the_answer(service):
    times = ["2024-01-01T06:00:00Z", "2024-01-01T03:00:00Z", "2024-01-01T03:00:00Z",
             "2024-01-01T00:00:00Z", "2024-01-01T09:00:00Z"]
    service.answer(gfz(times, [9.5, "x", 4.333, -1, None], ["a", "b", "c", "d", "e"]))
    result = kp.fetch_kp(utc("2024-01-01"), utc("2024-01-01 09:00"), "UTC")
    assert list(result.index) == [utc(f"2024-01-01 {h}:00") for h in ("00", "03", "06", "09")]
    assert list(result["status"]) == ["d", "c", "a", "e"]
    np.testing.assert_array_equal(result["Kp"].to_numpy(), [np.nan, 4.333, np.nan, np.nan])


def test_fetch_reads_offsets_and_naive_texts_as_utc(service):
    service.answer(gfz(["2024-01-01T03:00:00+03:00", "2024-01-01T03:00:00+03:00"], [1, 2]))
    result = kp.fetch_kp(utc("2024-01-01"), utc("2024-01-01 01:00"), "UTC")
    assert list(result.index) == [utc("2024-01-01 00:00")] and list(result["Kp"]) == [2.0]
    service.requests.clear()
    service.answer(gfz(["2024-01-01T03:00:00"], [1]))
    result = kp.fetch_kp(utc("2024-01-01 03:00"), utc("2024-01-01 03:00"), "UTC")
    assert list(result.index) == [utc("2024-01-01 03:00")]


def test_fetch_empty_answer(service):
    service.answer({"datetime": [], "Kp": [], "status": []})
    result = kp.fetch_kp("2024-01-01", "2024-01-02")
    assert result.empty and list(result.columns) == ["Kp", "status"]
    assert result.index.name == "datetime" and str(result.index.tz) == SHANGHAI
    assert result.attrs == {"source": "GFZ Potsdam", "license": "CC BY 4.0"}


def test_fetch_checks_bounds_before_contacting_the_service(service):
    with pytest.raises(ValueError, match="^end_time must not precede start_time$"):
        kp.fetch_kp("2024-01-02", "2024-01-01")
    # the start bound is read first: a missing start wins over an unreadable end
    with pytest.raises(ValueError, match="^Kp time bounds must not be NaT$"):
        kp.fetch_kp(None, "no time at all")
    with pytest.raises(ValueError, match="^Kp time bounds must not be NaT$"):
        kp.fetch_kp("2024-01-01", pd.NaT)
    assert service.requests == [] and service.calls == []


@pytest.mark.parametrize("payload, message", [
    ([DAY, [1] * 4, ["def"] * 4], "^Invalid GFZ Kp response$"),
    ("datetime", "^Invalid GFZ Kp response$"),
    (None, "^Invalid GFZ Kp response$"),
    ({"datetime": DAY, "Kp": [1] * 4}, "^GFZ response requires datetime, Kp and status arrays$"),
    ({"datetime": DAY, "Kp": [1] * 4, "status": None}, "^GFZ response requires datetime, Kp and status arrays$"),
    ({"datetime": "2024-01-01", "Kp": [1], "status": ["def"]},
     "^GFZ response requires datetime, Kp and status arrays$"),
    ({"datetime": DAY, "Kp": {"0": 1}, "status": ["def"] * 4},
     "^GFZ response requires datetime, Kp and status arrays$"),
    ({"datetime": DAY[:3], "Kp": [1] * 3, "status": ["def"] * 2}, "^GFZ Kp response array lengths differ$"),
    ({"datetime": DAY[:3], "Kp": [1] * 2, "status": ["def"] * 3}, "^GFZ Kp response array lengths differ$"),
    ({"datetime": [DAY[0], None], "Kp": [1, 2], "status": ["a", "b"]}, "^kp_data contains invalid timestamps$"),
], ids=["array", "text", "null", "no-status", "null-status", "text-datetime", "object-kp", "short-status",
        "short-kp", "null-time"])
def test_fetch_rejects_malformed_answers(service, payload, message):
    service.answer(payload)
    with pytest.raises(ValueError, match=message):
        kp.fetch_kp(utc("2024-01-01"), utc("2024-01-02"), "UTC")


def test_fetch_unreadable_time_text_raises_the_library_error(service):
    service.answer(gfz(["2024-01-01T00:00:00Z", "yesterday-ish"]))
    with pytest.raises(ValueError) as info:
        kp.fetch_kp(utc("2024-01-01"), utc("2024-01-02"), "UTC")
    assert "GFZ" not in str(info.value) and "kp_data" not in str(info.value)


def test_fetch_body_that_is_not_json(service):
    service.answer(body="<html>maintenance</html>")
    with pytest.raises(requests.exceptions.JSONDecodeError):
        kp.fetch_kp(utc("2024-01-01"), utc("2024-01-02"), "UTC")


@pytest.mark.parametrize("status", [404, 503])
def test_fetch_http_error_status(service, status):
    service.answer(gfz(DAY), status=status)
    with pytest.raises(requests.HTTPError) as info:
        kp.fetch_kp(utc("2024-01-01"), utc("2024-01-02"), "UTC")
    assert info.value.response.status_code == status


def test_fetch_slow_service_times_out(service):
    service.answer(gfz(DAY), delay=10)
    with pytest.raises(requests.exceptions.Timeout):
        kp.fetch_kp(utc("2024-01-01"), utc("2024-01-02"), "UTC", timeout=0.3)
    assert len(service.requests) == 1


def test_fetch_without_a_service_raises_connection_error(monkeypatch):
    with KpServer() as server:
        netloc = server.netloc
    # the port is closed now: nothing listens there
    proxy = types.SimpleNamespace(get=origin_rewriter(requests.get, netloc, []))
    monkeypatch.setattr(kp, "requests", proxy)
    with pytest.raises(requests.exceptions.ConnectionError):
        kp.fetch_kp(utc("2024-01-01"), utc("2024-01-02"), "UTC", timeout=5)
