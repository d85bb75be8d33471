"""Chart helpers: the chart style and font dictionaries written at import, the
series statistics, the figure folder and the regular-grid reindexing."""
import datetime as dt
import json
import logging
import math
import os
import types

import numpy as np
import pandas as pd
import pytest

import quorvel.chartaids as ca

# ---------------------------------------------------------------- import

STYLE = [
    ("axes.unicode_minus", False), ("axes.spines.top", False), ("svg.fonttype", "none"),
    ("axes.spines.right", False), ("xtick.direction", "out"), ("ytick.direction", "out"),
    ("font.family", ["serif"]),
    ("font.serif", ["STSong", "SimSun", "DengXian", "Times New Roman", "serif"]),
    ("font.size", 12), ("mathtext.fontset", "stix"), ("pdf.fonttype", 42), ("axes.xmargin", 0.01),
]


def test_import_writes_the_style_and_binds_the_names(run_python):
    code = r"""
import json, sys, logging
import matplotlib
matplotlib.rcParams["font.size"] = 7
import quorvel.chartaids as ca
import quorvel.journalsetup as j
keys = %r
style = {k: matplotlib.rcParams[k] for k in keys}
matplotlib.rcParams["font.size"] = 5
import quorvel.chartaids
import importlib; importlib.import_module("quorvel.chartaids")
print(json.dumps({
    "names": [n for n in vars(ca) if not n.startswith("__")],
    "doc": ca.__doc__, "all": hasattr(ca, "__all__"),
    "style": style, "kept": matplotlib.rcParams["font.size"],
    "pyplot": "matplotlib.pyplot" in sys.modules,
    "modules": [ca.os.__name__, ca.matplotlib.__name__, ca.pd.__name__],
    "logger": ca.logger is j.plotting_logger,
    "fonts": {n: list(getattr(ca, n).items()) for n in
              ("font_title", "font_xlabel", "font_unit", "font_suptitle", "legend_font")},
    "xlabel_is_unit": ca.font_xlabel is ca.font_unit,
    "log": open(j.log_file).read(),
}))
""" % ([k for k, _ in STYLE],)
    res = run_python(code)
    assert res.returncode == 0, res.stderr
    info = json.loads(res.stdout)
    assert info["names"] == ["os", "matplotlib", "pd", "logger", "font_title", "font_xlabel", "font_unit",
                             "font_suptitle", "legend_font", "create_figures_folder", "calculate_stats",
                             "get_freq_str", "reindex_df_by_interval"]
    assert info["doc"] is None and info["all"] is False
    assert info["style"] == dict(STYLE)
    assert info["kept"] == 5  # a later import does not write the style again
    assert info["pyplot"] is False
    assert info["modules"] == ["os", "matplotlib", "pandas"]
    assert info["logger"] is True
    assert info["fonts"] == {
        "font_title": [["family", "STSong"], ["color", "black"], ["weight", "normal"], ["size", 11]],
        "font_xlabel": [["family", "STSong"], ["weight", "normal"], ["size", 11]],
        "font_unit": [["family", "STSong"], ["weight", "normal"], ["size", 11]],
        "font_suptitle": [["family", "SimHei"], ["color", "black"], ["weight", "normal"], ["size", 16]],
        "legend_font": [["family", "STSong"], ["size", 9]],
    }
    assert info["xlabel_is_unit"] is False
    assert info["log"] == ""  # the module body writes no record


def test_style_values_have_their_exact_types(monkeypatch):
    import matplotlib
    written = []
    monkeypatch.setattr(type(matplotlib.rcParams), "__setitem__",
                        lambda self, key, value: written.append((key, type(value).__name__, value)))
    import importlib.util
    spec = importlib.util.find_spec("quorvel.chartaids")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    assert written == [
        ("axes.unicode_minus", "bool", False), ("axes.spines.top", "bool", False), ("svg.fonttype", "str", "none"),
        ("axes.spines.right", "bool", False), ("xtick.direction", "str", "out"), ("ytick.direction", "str", "out"),
        ("font.family", "str", "serif"),
        ("font.serif", "list", ["STSong", "SimSun", "DengXian", "Times New Roman", "serif"]),
        ("font.size", "int", 12), ("mathtext.fontset", "str", "stix"), ("pdf.fonttype", "int", 42),
        ("axes.xmargin", "float", 0.01),
    ]


def test_failed_logging_setup_fails_the_import_before_any_style_write(run_python, tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    (home / ".local").write_text("not a folder")
    code = r"""
import matplotlib, sys
before = dict(matplotlib.rcParams)
try:
    import quorvel.chartaids
except Exception as e:
    print(type(e).__name__, dict(matplotlib.rcParams) == before, "quorvel.chartaids" in sys.modules)
"""
    res = run_python(code, home=home)
    assert res.stdout.split() == ["NotADirectoryError", "True", "False"], res.stderr


def test_rejected_style_write_ends_the_import_keeping_earlier_writes(run_python):
    code = r"""
import matplotlib, sys
from matplotlib import rcsetup
def reject(value):
    raise ValueError("size rejected")
rcsetup._validators["font.size"] = reject
try:
    import quorvel.chartaids
except ValueError as e:
    rc = matplotlib.rcParams
    print(e, "|", rc["font.serif"][0], rc["font.family"], rc["mathtext.fontset"], rc["pdf.fonttype"],
          "quorvel.chartaids" in sys.modules)
"""
    res = run_python(code)
    assert res.stdout.strip() == "Key font.size: size rejected | STSong ['serif'] dejavusans 3 False", res.stderr


def test_font_dictionaries_are_shared_objects():
    import importlib
    again = importlib.import_module("quorvel.chartaids")
    assert again.font_title is ca.font_title
    assert ca.font_xlabel == ca.font_unit and ca.font_xlabel is not ca.font_unit


def test_chinese_chart_text_renders_in_the_named_fonts(run_python, tmp_path):
    """Title, labels, legend and suptitle in Chinese with negative numbers: every
    family of the style resolves to itself and no glyph is missing."""
    code = r"""
import warnings
import quorvel.chartaids as ca
import matplotlib.pyplot as plt
from matplotlib import font_manager as fm
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    for family in ["STSong", "SimSun", "DengXian", "Times New Roman", "SimHei"]:
        fm.findfont(fm.FontProperties(family=family), fallback_to_default=False)
    fig, ax = plt.subplots(figsize=(6, 4))
    ax.plot([0, 1, 2, 3], [-2.5, -1.0, 0.5, 3.0], label="观测值 -2.5 (单位: mV)")
    ax.set_title("地电阻率 测项 -12.5", fontdict=ca.font_title)
    ax.set_xlabel("时间 2024年", fontdict=ca.font_xlabel)
    ax.set_ylabel("电阻率 $\\Omega \\cdot m$", fontdict=ca.font_unit)
    fig.suptitle("台站 总标题", **ca.font_suptitle)
    fig.text(0.01, 0.01, "Mean -3.2", family="Times New Roman")
    ax.legend(prop=ca.legend_font)
    fig.savefig("chart.png", dpi=80)
print([str(w.message) for w in caught])
"""
    res = run_python(code)
    assert res.returncode == 0, res.stderr
    assert res.stdout.strip() == "[]"
    assert "missing from font" not in res.stderr and "not found" not in res.stderr, res.stderr
    assert (tmp_path / "chart.png").stat().st_size > 0


# ---------------------------------------------------------------- calculate_stats

KEYS = ["mean", "median", "std", "min", "max", "lower_limit", "upper_limit"]
NAN = float("nan")
S53 = math.sqrt(5 / 3)


@pytest.mark.filterwarnings("ignore:Mean of empty slice")
@pytest.mark.parametrize("values, args, expected", [
    ([1, 2, 3, 4], (), [2.5, 2.5, S53, 1, 4, 2.5 - 2 * S53, 2.5 + 2 * S53]),
    ([7.5], (), [7.5, 7.5, NAN, 7.5, 7.5, NAN, NAN]),
    ([NAN, NAN], (), [NAN] * 7),
    (np.array([], dtype=float), (), [NAN] * 7),
    ([1, NAN, 2, 3, NAN, 4], (), [2.5, 2.5, S53, 1, 4, 2.5 - 2 * S53, 2.5 + 2 * S53]),
    ([1, 2, 3, 4], ("OBSVALUE", 0), [2.5, 2.5, S53, 1, 4, 2.5, 2.5]),
    ([1, 2, 3, 4], ("OBSVALUE", -1.5), [2.5, 2.5, S53, 1, 4, 2.5 + 1.5 * S53, 2.5 - 1.5 * S53]),
])
def test_calculate_stats_values(values, args, expected):
    stats = ca.calculate_stats(pd.DataFrame({"OBSVALUE": values}), *args)
    assert list(stats) == KEYS
    np.testing.assert_allclose([float(stats[k]) for k in KEYS], expected, equal_nan=True)


def test_calculate_stats_uses_the_libraries_reductions_and_arguments():
    df = pd.DataFrame({"A": np.array([1, 2, 4], dtype=np.int64), "OBSVALUE": [0.0, 0.0, 0.0]})
    stats = ca.calculate_stats(column="A", multiplier=3, df=df)
    column = df["A"]
    assert stats == {"mean": column.mean(), "median": column.median(), "std": column.std(),
                     "min": column.min(), "max": column.max(),
                     "lower_limit": column.mean() - 3 * column.std(),
                     "upper_limit": column.mean() + 3 * column.std()}
    assert type(stats["min"]) is np.int64
    assert ca.calculate_stats.__defaults__ == ("OBSVALUE", 2.0)


@pytest.mark.parametrize("call, error", [
    (lambda df: ca.calculate_stats(df, "NOPE"), KeyError),
    (lambda df: ca.calculate_stats(df, "TEXT"), TypeError),
    (lambda df: ca.calculate_stats(df, "OBSVALUE", "x"), TypeError),
    (lambda df: ca.calculate_stats(), TypeError),
    (lambda df: ca.calculate_stats(df, "OBSVALUE", 2.0, 1), TypeError),
    (lambda df: ca.calculate_stats(df, colum="OBSVALUE"), TypeError),
])
def test_calculate_stats_errors(call, error):
    df = pd.DataFrame({"OBSVALUE": [1.0, 2.0], "TEXT": ["a", "b"]})
    with pytest.raises(error):
        call(df)


# ---------------------------------------------------------------- create_figures_folder

def _plotting_records(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "plotting"]


def test_create_figures_folder_creates_then_leaves_alone(tmp_path, caplog):
    caplog.set_level(logging.INFO, logger="plotting")
    assert ca.create_figures_folder() is None
    assert (tmp_path / "figures").is_dir()
    ca.create_figures_folder()
    cwd = f"Current working directory: {tmp_path}"
    assert _plotting_records(caplog) == [("INFO", cwd), ("INFO", "Created figures folder"), ("INFO", cwd)]

    # relative to the working directory of the moment
    other = tmp_path / "other"
    other.mkdir()
    os.chdir(other)
    ca.create_figures_folder()
    assert (other / "figures").is_dir()


def test_create_figures_folder_leaves_a_plain_file(tmp_path, caplog):
    caplog.set_level(logging.INFO, logger="plotting")
    (tmp_path / "figures").write_text("x")
    ca.create_figures_folder()
    assert (tmp_path / "figures").is_file()
    assert len(_plotting_records(caplog)) == 1
    with pytest.raises(TypeError):
        ca.create_figures_folder("figures")


@pytest.mark.parametrize("appears, error", [("folder", None), ("file", FileExistsError)])
def test_create_figures_folder_when_another_process_wins_the_race(monkeypatch, tmp_path, caplog, appears, error):
    """Another process makes `figures` between the test and the creation."""
    caplog.set_level(logging.INFO, logger="plotting")

    def exists(path):
        if appears == "folder":
            os.mkdir(path)
        else:
            open(path, "w").close()
        return False

    fake_os = types.SimpleNamespace(getcwd=os.getcwd, makedirs=os.makedirs,
                                    path=types.SimpleNamespace(exists=exists, isdir=os.path.isdir))
    monkeypatch.setattr(ca, "os", fake_os)
    if error:
        with pytest.raises(error):
            ca.create_figures_folder()
    else:
        ca.create_figures_folder()
        assert (tmp_path / "figures").is_dir()
    assert len(_plotting_records(caplog)) == 1  # it did not create the folder itself


def test_create_figures_folder_errors_propagate(monkeypatch, caplog):
    caplog.set_level(logging.INFO, logger="plotting")

    def makedirs(path):
        raise PermissionError(13, "Permission denied", path)

    monkeypatch.setattr(ca, "os", types.SimpleNamespace(getcwd=lambda: "/somewhere", makedirs=makedirs,
                                                        path=os.path))
    with pytest.raises(PermissionError):
        ca.create_figures_folder()
    assert _plotting_records(caplog) == [("INFO", "Current working directory: /somewhere")]


# ---------------------------------------------------------------- get_freq_str

@pytest.mark.parametrize("step, text", [
    (dt.timedelta(seconds=1), "1s"), (pd.Timedelta(seconds=30), "30s"), (dt.timedelta(seconds=59.9), "59s"),
    (pd.Timedelta(seconds=60), "1min"), (pd.Timedelta(seconds=90), "1min"), (pd.Timedelta(seconds=3599), "59min"),
    (pd.Timedelta(hours=1), "1h"), (pd.Timedelta(seconds=5400), "1h"), (pd.Timedelta(hours=12), "12h"),
    (pd.Timedelta(days=1) - pd.Timedelta(seconds=1), "23h"), (pd.Timedelta(days=1), "1D"),
    (dt.timedelta(days=7), "1D"),
    # steps under a second keep a whole number of a smaller unit
    (pd.Timedelta(milliseconds=500), "500ms"), (pd.Timedelta(microseconds=1500), "1ms"),
    (pd.Timedelta(microseconds=250), "250us"), (dt.timedelta(microseconds=3), "3us"),
    (pd.Timedelta(nanoseconds=100), "100ns"), (pd.Timedelta(nanoseconds=1), "1ns"),
    # a step is a size: a backwards one counts by its magnitude; none is by minute
    (pd.Timedelta(seconds=-5), "5s"), (pd.Timedelta(nanoseconds=-999_999_999), "999ms"),
    (pd.Timedelta(0), "min"), (pd.NaT, "1D"),
])
def test_get_freq_str(step, text):
    assert ca.get_freq_str(step) == text
    assert ca.get_freq_str(timedelta=step) == text


def test_get_freq_str_texts_make_a_usable_grid():
    for step in [pd.Timedelta(milliseconds=250), pd.Timedelta(microseconds=20), pd.Timedelta(nanoseconds=10)]:
        grid = pd.date_range("2024-01-01", periods=3, freq=ca.get_freq_str(step))
        assert grid[1] - grid[0] == step


@pytest.mark.parametrize("args, kwargs, error", [
    ((), {}, TypeError), ((1, 2), {}, TypeError), ((), {"td": dt.timedelta(1)}, TypeError),
    ((60,), {}, AttributeError),
])
def test_get_freq_str_errors(args, kwargs, error):
    with pytest.raises(error):
        ca.get_freq_str(*args, **kwargs)


# ---------------------------------------------------------------- reindex_df_by_interval

DEBUG_TEXT = "SAMPLERATE 列缺失或 ID 未识别，回退到动态计算频率"


def _frame(times, rate=None, **columns):
    index = pd.DatetimeIndex(pd.to_datetime(times))
    data = {"OBSVALUE": np.arange(len(times), dtype="float32"), **columns}
    if rate is not None:
        data["SAMPLERATE"] = rate if isinstance(rate, list) else [rate] * len(times)
    return pd.DataFrame(data, index=index)


MINUTES = ["2024-01-01 08:00", "2024-01-01 08:01", "2024-01-01 08:02", "2024-01-01 08:04", "2024-01-01 08:05"]
SECONDS = ["2024-01-01 08:00:00", "2024-01-01 08:00:01", "2024-01-01 08:00:03"]


@pytest.mark.parametrize("rate", [1, 1.0, "1", "1.0", " 01 ", np.int64(1), "01"])
def test_minute_ids_give_a_minute_grid(rate, caplog):
    caplog.set_level(logging.DEBUG, logger="plotting")
    df = _frame(MINUTES, rate)
    out = ca.reindex_df_by_interval(df)
    assert list(out.index) == list(pd.date_range("2024-01-01 08:00", "2024-01-01 08:05", freq="min"))
    assert out.loc["2024-01-01 08:03"].isna().all()
    assert out["OBSVALUE"].dropna().tolist() == [0, 1, 2, 3, 4]
    assert DEBUG_TEXT not in caplog.messages
    assert len(df) == 5  # the caller's table is unchanged


@pytest.mark.parametrize("rate, times, expected", [
    (2, SECONDS, pd.date_range("2024-01-01 08:00:00", periods=4, freq="s")),
    ("02", SECONDS, pd.date_range("2024-01-01 08:00:00", periods=4, freq="s")),
    (60, ["2024-01-01 08:30", "2024-01-01 09:30", "2024-01-01 10:15"],
     pd.to_datetime(["2024-01-01 08:30", "2024-01-01 09:30"])),
    (90.0, ["2024-01-01 08:00", "2024-01-03 08:00"], pd.date_range("2024-01-01 08:00", periods=3, freq="D")),
    # rows in descending order come back in ascending grid order
    ("01", MINUTES[::-1], pd.date_range("2024-01-01 08:00", periods=6, freq="min")),
    # only the first row counts
    (["60", "01", "01"], ["2024-01-01 08:00", "2024-01-01 08:01", "2024-01-01 09:00"],
     pd.to_datetime(["2024-01-01 08:00", "2024-01-01 09:00"])),
])
def test_id_chooses_the_grid(rate, times, expected):
    out = ca.reindex_df_by_interval(_frame(times, rate))
    assert list(out.index) == list(expected)


def test_id_grid_drops_off_grid_rows_and_blanks_every_column():
    df = _frame(["2024-01-01 08:30", "2024-01-01 10:15", "2024-01-01 10:30"], "60", STATIONID=["A", "A", "A"])
    out = ca.reindex_df_by_interval(df)
    assert list(out.index) == list(pd.date_range("2024-01-01 08:30", periods=3, freq="h"))
    assert out.iloc[1].isna().all()
    assert out["OBSVALUE"].tolist()[::2] == [0, 2] and out["STATIONID"].tolist()[::2] == ["A", "A"]


@pytest.mark.parametrize("rate", [None, 30, "x", [None, "01", "01", "01", "01"], [np.nan, 1, 1, 1, 1]])
def test_unknown_or_missing_id_estimates_the_step(rate, caplog):
    caplog.set_level(logging.DEBUG, logger="plotting")
    times = ["2024-01-01 00:00", "2024-01-01 00:10", "2024-01-01 00:20", "2024-01-01 00:30", "2024-01-01 00:50"]
    out = ca.reindex_df_by_interval(_frame(times, rate))
    assert list(out.index) == list(pd.date_range("2024-01-01 00:00", "2024-01-01 00:50", freq="10min"))
    assert out.loc["2024-01-01 00:40"].isna().all()
    assert ("DEBUG", DEBUG_TEXT) in _plotting_records(caplog)


@pytest.mark.parametrize("times, expected", [
    # one row: a grid of one point by minute
    (["2024-01-01 08:00:07"], pd.to_datetime(["2024-01-01 08:00:07"])),
    # a descending index steps backwards: the grid still runs forwards
    (["2024-01-01 08:00:20", "2024-01-01 08:00:10", "2024-01-01 08:00:00"],
     pd.date_range("2024-01-01 08:00:00", periods=3, freq="10s")),
    # steps under a second
    (["2024-01-01 08:00:00.000", "2024-01-01 08:00:00.250", "2024-01-01 08:00:00.750"],
     pd.date_range("2024-01-01 08:00:00", periods=4, freq="250ms")),
])
def test_estimated_grids(times, expected):
    out = ca.reindex_df_by_interval(_frame(times))
    assert list(out.index) == list(expected)
    assert out["OBSVALUE"].notna().sum() == len(times)


@pytest.mark.parametrize("times, rate", [
    (pd.date_range("2024-01-01", periods=50, freq="h"), None),
    # an id outside the table, ten-minute steps with gaps
    (pd.date_range("2024-01-01", periods=40, freq="10min").delete([3, 17, 18, 30]), "30"),
    # one-second steps with gaps, no usable id
    (pd.date_range("2024-01-01", periods=300, freq="s").delete(range(5, 300, 7)), np.nan),
])
def test_estimated_step_does_not_depend_on_the_order_of_the_rows(times, rate):
    df = _frame(times, rate)
    expected = ca.reindex_df_by_interval(df)
    assert expected["OBSVALUE"].notna().sum() == len(df)  # no row lost to a wrong step
    for shuffled in [df.iloc[::-1], *(df.sample(frac=1, random_state=seed) for seed in range(3))]:
        before = shuffled.copy()
        pd.testing.assert_frame_equal(ca.reindex_df_by_interval(shuffled), expected)
        pd.testing.assert_frame_equal(shuffled, before)


def test_zero_step_falls_back_to_the_next_usable_one():
    # repeated times: the most frequent step is zero; the labels repeat, so the
    # library's reindex refuses, but the grid it is given is the real step
    times = ["2024-01-01 08:00"] * 4 + ["2024-01-01 08:05", "2024-01-01 08:10", "2024-01-01 08:20"]
    with pytest.raises(ValueError, match="duplicate"):
        ca.reindex_df_by_interval(_frame(times))
    seen = []
    real_range = pd.date_range

    def spy(**kw):
        seen.append(kw["freq"])
        return real_range(**kw)

    fake_pd = types.SimpleNamespace(isna=pd.isna, date_range=spy, Timedelta=pd.Timedelta)
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(ca, "pd", fake_pd)
        with pytest.raises(ValueError):
            ca.reindex_df_by_interval(_frame(times))
        with pytest.raises(ValueError):
            ca.reindex_df_by_interval(_frame(["2024-01-01 08:00"] * 3))
    assert seen == ["5min", "min"]


def test_keeps_the_time_zone_and_reads_its_names_at_call_time(monkeypatch):
    df = _frame(MINUTES, "01")
    df.index = df.index.tz_localize("Asia/Shanghai")
    out = ca.reindex_df_by_interval(df=df)
    assert str(out.index.tz) == "Asia/Shanghai" and len(out) == 6
    calls = []
    monkeypatch.setattr(ca, "pd", types.SimpleNamespace(
        isna=pd.isna, Timedelta=pd.Timedelta, date_range=lambda **kw: calls.append(sorted(kw)) or pd.date_range(**kw)))
    ca.reindex_df_by_interval(df)
    assert calls == [["end", "freq", "start"]]


@pytest.mark.parametrize("df, error", [
    (_frame([], "01"), IndexError),
    (_frame([]), ValueError),
    (_frame(["2024-01-01 08:00", "2024-01-01 08:00", "2024-01-01 08:01"], "01"), ValueError),
])
def test_reindex_errors(df, error):
    with pytest.raises(error):
        ca.reindex_df_by_interval(df)


def test_reindex_arguments():
    with pytest.raises(TypeError):
        ca.reindex_df_by_interval()
    with pytest.raises(TypeError):
        ca.reindex_df_by_interval(_frame(MINUTES), 1)
    assert ca.reindex_df_by_interval.__doc__.startswith("根据 DataFrame 中的 SAMPLERATE 列(ID)进行重新索引。\n")
    assert ca.get_freq_str.__doc__ == ("根据时间差异的大小返回合适的频率字符串。\n"
                                       "    (保留此函数以备不时之需, 但主要重索引逻辑已改为 ID 驱动)\n    ")
    assert ca.create_figures_folder.__doc__ == "创建保存图像的文件夹"
