"""quorvel.serieschart: the module body, the TSPlotter class, its constructor
and set_stats_style."""
import inspect
import logging
import types

import matplotlib.dates
import matplotlib.pyplot
import numpy as np
import pandas as pd
import pytest

import quorvel.chartaids as chartaids
import quorvel.fetching as fetching
import quorvel.journalsetup as journalsetup
import quorvel.kp as kp
import quorvel.serieschart as sc
from chartfixtures import STYLE_DEFAULTS, cache_dir, dictionary_tables, plotting_messages  # noqa: F401


@pytest.fixture
def recorded_info(monkeypatch):
    """Replaces the module's `tsf` by a recorder whose timeseries_info returns `result`."""
    calls = []
    state = types.SimpleNamespace(result=("stations", "points", "items"), calls=calls)

    def timeseries_info(*args, **kwargs):
        calls.append((args, kwargs))
        return state.result

    monkeypatch.setattr(sc, "tsf", types.SimpleNamespace(timeseries_info=timeseries_info))
    return state


# ---------------------------------------------------------------- module body

def test_module_names_in_order():
    names = [n for n in vars(sc) if not n.startswith("__")]
    assert names == ["plt", "mdates", "np", "pd", "tsf", "kp", "logger", "calculate_stats",
                     "create_figures_folder", "font_title", "font_unit", "font_xlabel",
                     "reindex_df_by_interval", "TSPlotter"]
    assert sc.plt is matplotlib.pyplot and sc.mdates is matplotlib.dates
    assert sc.np is np and sc.pd is pd and sc.tsf is fetching and sc.kp is kp
    assert sc.logger is journalsetup.plotting_logger
    for name in names[7:13]:
        assert getattr(sc, name) is getattr(chartaids, name), name


def test_loading_touches_no_cache_network_or_catalogue_module(run_python, tmp_path):
    code = (
        "import socket, sys, os\n"
        "def refuse(*a, **k): raise AssertionError('network used at load time')\n"
        "socket.socket.connect = refuse\n"
        "import quorvel.serieschart\n"
        "print('quorvel.EQT' in sys.modules, os.path.exists(os.path.expanduser('~/.quorv')))\n"
    )
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["False", "False"]


def first_error(run_python, code, home=None):
    done = run_python(code + "\n", home=home)
    assert done.returncode != 0
    return done.stderr.strip().splitlines()[-1]


@pytest.mark.parametrize("blocked, module", [
    ("requests", "quorvel.kp"),
    ("matplotlib.pyplot", "matplotlib.pyplot"),
    ("sqlalchemy", "quorvel.fetching"),
])
def test_failing_import_of_a_needed_module_fails_the_import_with_its_error(run_python, blocked, module):
    block = f"import sys; sys.modules[{blocked!r}] = None\n"
    direct = first_error(run_python, block + f"import {module}")
    assert first_error(run_python, block + "import quorvel.serieschart") == direct
    assert direct.startswith("ModuleNotFoundError: import of")


def test_log_folder_failure_fails_the_import_with_the_os_error(run_python, tmp_path):
    home = tmp_path / "blocked-home"
    home.mkdir()
    (home / ".local").write_text("a file where the log folder should go")
    direct = first_error(run_python, "import quorvel.journalsetup", home=home)
    assert first_error(run_python, "import quorvel.serieschart", home=home) == direct
    assert direct.split(":")[0] in {"NotADirectoryError", "FileExistsError"}


# ---------------------------------------------------------------- the class

METHODS = ["__init__", "_process_data", "_sanitize_plot_kwargs", "_prepare_kp", "_draw_kp", "_get_plot_type",
           "_setup_axis", "_add_statistics", "_add_annotations", "_add_secondary_data", "_save_figure", "plot",
           "plot_by_items", "plot_by_stations", "set_stats_style"]


def test_class_is_a_plain_python_class():
    cls = sc.TSPlotter
    assert cls.__bases__ == (object,)
    assert cls.__module__ == "quorvel.serieschart" and cls.__qualname__ == "TSPlotter"
    assert cls.__doc__ == "\n    时间序列绘图类，提供灵活的绘图功能\n    "
    assert list(vars(cls)) == ["__module__", "__doc__", *METHODS, "__dict__", "__weakref__"]
    for name in METHODS:
        fn = vars(cls)[name]
        assert isinstance(fn, types.FunctionType), name
        assert fn.__qualname__ == f"TSPlotter.{name}"


INIT_DOC = ("\n        初始化绘图器\n\n        参数:\n        conn: 数据库连接对象\n        mean_color: 均值线颜色\n"
            "        std_color: 标准差线颜色\n        mean_linestyle: 均值线线型\n        std_linestyle: 标准差线线型\n"
            "        mean_alpha: 均值线透明度\n        std_alpha: 标准差线透明度\n        mean_linewidth: 均值线线宽\n"
            "        std_linewidth: 标准差线线宽\n        ")


def doc(text):
    return f"\n        {text}\n        "


@pytest.mark.parametrize("name, signature, docstring", [
    ("__init__", "(self, conn=None, mean_color='r', std_color='gray', mean_linestyle='--', std_linestyle=':', "
                 "mean_alpha=0.7, std_alpha=0.5, mean_linewidth=1.0, std_linewidth=1.0, metadata_dir=None, "
                 "refresh_metadata=False)", INIT_DOC),
    ("_process_data", "(self, ts_tmp, set_zero=True, reindex=False, resample=None)", doc("处理时间序列数据")),
    ("_sanitize_plot_kwargs", "(self, kwargs)", None),
    ("_get_plot_type", "(self, index, plot_type, plot_types=None)", doc("获取指定索引的绘图类型")),
    ("_setup_axis", "(self, ax, title, unit=None, y_ticks=None, invert_y=False, xlabel='')", doc("配置坐标轴")),
    ("_add_statistics", "(self, ax, data, show_mean=False, show_std=False, multiplier=2.0)",
     doc("添加统计信息到图中")),
    ("_add_annotations", "(self, ax, annotations=None)", doc("添加注释到图中")),
    ("_add_secondary_data", "(self, ax, secondary_data, color='red', marker='o', label='地震', alpha=0.7, "
                            "size_multiplier=5)", doc("在图表上添加第二Y轴数据（如地震数据）")),
    ("_save_figure", "(self, fig, filename, format='png', dpi=300)", doc("保存图像")),
    ("set_stats_style", "(self, **kwargs)", doc("更新统计线样式设置")),
])
def test_method_parameters_and_docstrings(name, signature, docstring):
    fn = getattr(sc.TSPlotter, name)
    assert str(inspect.signature(fn)) == signature
    assert fn.__doc__ == docstring


@pytest.mark.parametrize("call", [
    lambda cls: cls(None, "r", "gray", "--", ":", 0.7, 0.5, 1.0, 1.0, None, False, "extra"),
    lambda cls: cls(colour="red"),
    lambda cls: cls(None, conn=None),
    lambda cls: cls.__new__(cls)._process_data(),
    lambda cls: cls.__new__(cls)._sanitize_plot_kwargs(),
    lambda cls: cls.__new__(cls)._sanitize_plot_kwargs({}, remove_peaks_steps=1),
    lambda cls: cls.__new__(cls)._save_figure(None),
    lambda cls: cls.__new__(cls)._add_statistics(None, None, False, False, 2.0, "extra"),
    lambda cls: cls.__new__(cls)._setup_axis(None, "t", units="mm"),
    lambda cls: cls.__new__(cls).set_stats_style("blue"),
])
def test_bad_calls_raise_type_error_before_any_work(recorded_info, call):
    with pytest.raises(TypeError):
        call(sc.TSPlotter)
    assert recorded_info.calls == []


# ---------------------------------------------------------------- constructor

def test_constructor_reads_the_dictionary_cache(cache_dir):
    plotter = sc.TSPlotter(metadata_dir=cache_dir)
    assert list(vars(plotter)) == ["conn", "stations_table", "points_table", "items_table", "stats_style"]
    assert plotter.conn is None
    for got, expected in zip((plotter.stations_table, plotter.points_table, plotter.items_table),
                             dictionary_tables()):
        pd.testing.assert_frame_equal(got, expected)
    assert plotter.stats_style == STYLE_DEFAULTS
    assert list(plotter.stats_style) == list(STYLE_DEFAULTS)


def test_constructor_without_cache_raises_the_missing_cache_error(tmp_path):
    with pytest.raises(RuntimeError, match="^未找到本地元数据缓存，请先联网执行 refresh_dictstore()") as info:
        sc.TSPlotter(metadata_dir=str(tmp_path / "empty"))
    assert isinstance(info.value.__cause__, FileNotFoundError)


def test_constructor_passes_a_folder_object_on_and_gets_the_type_error(tmp_path, cache_dir):
    with pytest.raises(TypeError):
        sc.TSPlotter(metadata_dir=tmp_path)


def test_constructor_calls_timeseries_info_at_call_time(recorded_info):
    conn = object()
    plotter = sc.TSPlotter(conn, "k", "b", "-", "-.", 1, 0.2, 2, 3, "some/dir", True)
    assert recorded_info.calls == [((conn,), {"cache_dir": "some/dir", "refresh_cache": True})]
    assert plotter.conn is conn
    assert (plotter.stations_table, plotter.points_table, plotter.items_table) == ("stations", "points", "items")
    assert list(plotter.stats_style.items()) == [
        ("mean_color", "k"), ("std_color", "b"), ("mean_linestyle", "-"), ("std_linestyle", "-."),
        ("mean_alpha", 1), ("std_alpha", 0.2), ("mean_linewidth", 2), ("std_linewidth", 3)]


@pytest.mark.parametrize("result, error", [
    (("a", "b"), "not enough values to unpack (expected 3, got 2)"),
    (("a", "b", "c", "d"), "too many values to unpack (expected 3)"),
])
def test_constructor_needs_exactly_three_tables(recorded_info, result, error):
    recorded_info.result = result
    with pytest.raises(ValueError) as info:
        sc.TSPlotter()
    assert str(info.value) == error


def test_constructor_accepts_any_iterable_of_three(recorded_info):
    recorded_info.result = iter(["s", "p", "i"])
    plotter = sc.TSPlotter()
    assert (plotter.stations_table, plotter.points_table, plotter.items_table) == ("s", "p", "i")


# ---------------------------------------------------------------- set_stats_style

@pytest.mark.parametrize("changes, expected, warnings", [
    ({"mean_color": "blue", "std_color": "green"}, {"mean_color": "blue", "std_color": "green"}, []),
    ({"colour": "red", "std_alpha": 0.3}, {"std_alpha": 0.3}, ["未知的统计线样式参数: colour"]),
    ({"b": 1, "mean_linewidth": None, "a": 2}, {"mean_linewidth": None},
     ["未知的统计线样式参数: b", "未知的统计线样式参数: a"]),
    ({}, {}, []),
])
def test_set_stats_style(recorded_info, caplog, changes, expected, warnings):
    plotter = sc.TSPlotter()
    style = plotter.stats_style
    with caplog.at_level(logging.INFO, logger="plotting"):
        assert plotter.set_stats_style(**changes) is plotter
    assert plotter.stats_style is style
    assert list(style.items()) == list({**STYLE_DEFAULTS, **expected}.items())
    assert plotting_messages(caplog) == warnings


def test_set_stats_style_reads_the_attribute_afresh_and_instances_are_separate(recorded_info):
    first, second = sc.TSPlotter(), sc.TSPlotter()
    first.stats_style = {"mean_color": "k"}
    first.set_stats_style(mean_color="blue", std_color="green")
    assert first.stats_style == {"mean_color": "blue"}
    second.set_stats_style(std_color="green")
    assert sc.TSPlotter().stats_style == STYLE_DEFAULTS
    assert second.stats_style["std_color"] == "green" and second.stats_style["mean_color"] == "r"
