"""The compatibility functions and the three loaders of quorvel.fetching:
what they pass on, their dates, their own preparation steps and failures."""
import datetime as real_dt
import types

import numpy as np
import pandas as pd
import pytest

import quorvel.fetching as fetching


class Recorder:
    """Stands in for a module function or class operation: records its calls."""

    def __init__(self, result=None):
        self.calls, self.result = [], result

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result


@pytest.fixture
def clock(monkeypatch):
    """Fixes dt.datetime.today() of quorvel.fetching at 2024-03-15 10:00."""
    class FixedDatetime(real_dt.datetime):
        @classmethod
        def today(cls):
            return cls(2024, 3, 15, 10, 0)

    monkeypatch.setattr(fetching, "dt", types.SimpleNamespace(datetime=FixedDatetime, timedelta=real_dt.timedelta))


@pytest.fixture
def fetched(monkeypatch):
    """Replaces fetching_data; set .result to what it returns."""
    recorder = Recorder()
    monkeypatch.setattr(fetching, "fetching_data", recorder)
    return recorder


# ---------------------------------------------------------------- compatibility functions

def test_fetching_data_passes_names_on(monkeypatch):
    fake = types.SimpleNamespace(fetch_data=Recorder("result"), fetch_dialog=Recorder("log"))
    monkeypatch.setattr(fetching, "DataFetcher", fake)
    assert fetching.fetching_data("c", "s", "e", "m", "st", "dt", "bt") == "result"
    assert fetching.fetching_data("c", "s", "e", "m", "st", "dt", "bt", ["a"], True, False, pointid="01") == "result"
    assert fake.fetch_data.calls == [
        (("c", "s", "e", "m", "st", "dt", "bt"),
         {"item_name": "全部", "gzip_flag": False, "my_split_lines": True, "point_id": ""}),
        (("c", "s", "e", "m", "st", "dt", "bt"),
         {"item_name": ["a"], "gzip_flag": True, "my_split_lines": False, "point_id": "01"}),
    ]
    assert fetching.fetching_dialog("c", "s", "e", log_type=302) == "log"
    assert fake.fetch_dialog.calls == [(("c", "s", "e", "全部", "全部", "全部", 302), {})]
    with pytest.raises(TypeError):
        fetching.fetching_data("c", "s", "e", "m", "st", "dt")


def test_fetching_data_against_the_database(db_conn):
    got = fetching.fetching_data(db_conn, "20240101", "20240102", "水位", "全部", "小时值", "预处理库")
    want = fetching.DataFetcher.fetch_data(db_conn, "20240101", "20240102", "水位", "全部", "小时值", "预处理库")
    pd.testing.assert_frame_equal(got, want)


def test_fetching_dialog_defaults_are_fixed_at_import(run_python):
    code = (
        "import datetime as dt, time\n"
        "before = dt.datetime.today()\n"
        "import quorvel.fetching as f\n"
        "after = dt.datetime.today()\n"
        "d = f.fetching_dialog.__defaults__\n"
        "assert d[2:] == ('全部', '全部', '全部', '313') and len(d) == 6, d\n"
        "assert before <= d[1] <= after and d[1] - d[0] < dt.timedelta(days=1, seconds=1), d\n"
        "assert d[0] < d[1] - dt.timedelta(hours=23) and f.fetching_dialog.__kwdefaults__ is None\n"
        "seen = []\n"
        "class Fake:\n"
        "    @staticmethod\n"
        "    def fetch_dialog(*a):\n"
        "        seen.append(a)\n"
        "f.DataFetcher = Fake\n"
        "time.sleep(0.05)\n"
        "f.fetching_dialog('conn')\n"
        "assert seen == [('conn', d[0], d[1], '全部', '全部', '全部', '313')], seen\n"
        "assert f.fetching_dialog.__doc__ == '获取日志数据的兼容接口'\n"
    )
    result = run_python(code)
    assert result.returncode == 0, result.stderr


# ---------------------------------------------------------------- loaders: dates and arguments

@pytest.mark.parametrize("period, start", [(7, "20240308"), (0, "20240315"), (0.5, "20240314"), (1.25, "20240314")])
def test_daily_loader_dates(clock, fetched, period, start):
    fetching.load_Oracle_data_daily("c", period, "预处理库", "水位", "日均值", gzip_flag=True)
    assert fetched.calls == [(("c", start, "20240315", "水位", "全部", "日均值", "预处理库"), {"gzip_flag": True})]


def test_daily_loader_period_must_be_a_number(fetched):
    with pytest.raises(TypeError):
        fetching.load_Oracle_data_daily("c", "7", "预处理库", "水位", "日均值")
    assert fetched.calls == []


def test_year_loaders_fixed_selections(clock, fetched):
    fetched.result = pd.DataFrame({"STATIONID": [], "ITEMID": [], "OBSVALUE": []})
    fetching.load_Oracle_data_resistivity_year("c")
    fetching.load_Oracle_data_resistivity_year("c", "20200101")
    with pytest.raises(ValueError):                    # an empty table has no first and last time
        fetching.load_Oracle_data_water_year("c")
    assert [args for args, kwargs in fetched.calls] == [
        ("c", "20090101", "20240315", "直流单装置地电阻率", "全部", "小时值", "预处理库"),
        ("c", "20200101", "20240315", "直流单装置地电阻率", "全部", "小时值", "预处理库"),
        ("c", "20090101", "20240315", "水位", "郯城", "日均值", "预处理库"),
    ]


@pytest.mark.parametrize("loader", ["load_Oracle_data_resistivity_year", "load_Oracle_data_water_year"])
def test_year_loaders_fail_on_none(fetched, loader):
    with pytest.raises(AttributeError):
        getattr(fetching, loader)("c")


# ---------------------------------------------------------------- loaders: preparation

def test_resistivity_blanks_low_values_of_two_items(fetched):
    frame = fetched.result = pd.DataFrame({
        "STATIONID": ["370082", "370082", "370082", "370082", "370081", "370082"],
        "ITEMID": ["3211", "3212", "3211", "3213", "3211", "3212"],
        "OBSVALUE": np.array([7.9, 5.0, 8.0, 5.0, 5.0, np.nan], dtype="float32"),
    }, index=pd.date_range("2024-01-01", periods=6, freq="h", name="STARTDATE"))
    got = fetching.load_Oracle_data_resistivity_year("c")
    assert got is frame and got.OBSVALUE.dtype == "float32"
    np.testing.assert_array_equal(got.OBSVALUE.isna(), [True, True, False, False, False, True])


def test_resistivity_reads_the_station_column_first(fetched):
    fetched.result = pd.DataFrame({"OBSVALUE": [1.0]})
    with pytest.raises(KeyError, match="STATIONID"):
        fetching.load_Oracle_data_resistivity_year("c")


def test_water_level_on_a_daily_index(fetched):
    fetched.result = pd.DataFrame({
        "STATIONID": ["37005h", "37005h", "37005hx"],
        "ITEMID": ["4112", "4112", "4112"],
        "OBSVALUE": ["1.5", None, "4"],
        "N": [1, 2, 4],
    }, index=pd.DatetimeIndex(["2024-01-01 08:00", "2024-01-02 08:00", "2024-01-04 08:00"], name="STARTDATE"))
    got = fetching.load_Oracle_data_water_year("c")
    assert got.index.name is None
    assert got.index.tolist() == list(pd.date_range("2024-01-01 08:00", periods=4))
    assert got.STATIONID.tolist() == ["37005H", "37005H", "37005Hx", "37005Hx"]
    assert got.OBSVALUE.dtype == "float32"
    np.testing.assert_array_equal(got.OBSVALUE, np.array([1.5, 4, 4, 4], dtype="float32"))
    assert got.N.tolist() == [1, 2, 4, 4]


def test_water_level_with_several_series_fails(fetched):
    fetched.result = pd.DataFrame({"OBSVALUE": [1.0, 2.0]},
                                  index=pd.DatetimeIndex(["2024-01-01", "2024-01-01"], name="STARTDATE"))
    with pytest.raises(ValueError, match="duplicate"):
        fetching.load_Oracle_data_water_year("c")


def test_daily_loader_against_the_database(tmp_path):
    import standin

    today = real_dt.date.today()
    path = standin.build_database(tmp_path / "recent.db", start=today - real_dt.timedelta(days=4), days=5,
                                  rates=("90",), bases=("DYU",), methods=["411"], log_methods=())
    with standin.connect(path) as conn:
        got = fetching.load_Oracle_data_daily(conn, 2, "预处理库", "水位", "日均值")
    assert sorted(set(got.index.date)) == [today - real_dt.timedelta(days=d) for d in (2, 1, 0)]
