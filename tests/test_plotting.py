"""quorvel.plotting: the re-exported chart names, the two compatibility
functions and how they hand every argument to a fresh TSPlotter, and what
importing the module loads."""
import os

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest

import quorvel.chartaids as chartaids
import quorvel.plotting as plotting
import quorvel.serieschart as serieschart
import quorvel.yearchart as yearchart
from chartfixtures import cache_dir  # noqa: F401

ALL = ["TSPlotter", "calculate_stats", "create_figures_folder", "font_suptitle", "font_title", "font_unit",
       "font_xlabel", "get_freq_str", "legend_font", "plot_annual_comparison", "plot_by_items", "plot_by_stations",
       "reindex_df_by_interval"]
HOMES = {"TSPlotter": serieschart, "plot_annual_comparison": yearchart}
DOC = "向后兼容的函数，使用 TSPlotter 类实现。"

ITEMS_PARAMS = ["ts", "conn", "prefix", "set_zero", "fig_label", "number_of_subplots", "invert_y", "my_reindex",
                "fig_height", "plot_type", "plot_types", "xlabel", "metadata_dir", "refresh_metadata", "show_kp",
                "kp_data", "time_timezone"]
STATIONS_PARAMS = ["ts", "conn", "prefix", "set_zero", "fig_label", "daily_mean_values", "invert_y",
                   "figure_format", "my_reindex", "fig_height", "rainfall", "plot_type", "plot_types", "xlabel",
                   "metadata_dir", "refresh_metadata", "show_kp", "kp_data", "time_timezone"]
ITEMS_DEFAULTS = (None, "", True, "", 7, False, False, 1.5, "line", None, "", None, False, False, None,
                  "Asia/Shanghai")
STATIONS_DEFAULTS = (None, "", True, "", False, False, "png", False, 1.5, None, "line", None, "", None, False, False,
                     None, "Asia/Shanghai")
# Facade parameters the method gets by position, in order, then by keyword.
ITEMS_POSITIONAL = ["ts", "prefix", "set_zero", "fig_label", "number_of_subplots", "invert_y", "my_reindex",
                    "fig_height", "plot_type", "plot_types"]
STATIONS_POSITIONAL = ["ts", "prefix", "set_zero", "fig_label", "daily_mean_values", "invert_y", "figure_format",
                       "my_reindex", "fig_height", "rainfall", "plot_type", "plot_types"]
KEYWORDS = ["xlabel", "show_kp", "kp_data", "time_timezone"]

FUNCTIONS = {
    "plot_by_items": (ITEMS_PARAMS, ITEMS_DEFAULTS, ITEMS_POSITIONAL),
    "plot_by_stations": (STATIONS_PARAMS, STATIONS_DEFAULTS, STATIONS_POSITIONAL),
}


@pytest.fixture(autouse=True)
def _close_figures():
    yield
    plt.close("all")


class Marker:
    """A distinct value per parameter, so each one can be followed."""

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return f"<{self.name}>"


class SpyPlotter:
    """Stands in for TSPlotter and records what the facade does with it."""
    log = []

    def __init__(self, *args, **kwargs):
        SpyPlotter.log.append(("init", args, kwargs))

    def set_stats_style(self, **kwargs):
        SpyPlotter.log.append(("set_stats_style", (), kwargs))
        return "ignored"

    def plot_by_items(self, *args, **kwargs):
        SpyPlotter.log.append(("plot_by_items", args, kwargs))
        return "result of plot_by_items"

    def plot_by_stations(self, *args, **kwargs):
        SpyPlotter.log.append(("plot_by_stations", args, kwargs))
        return "result of plot_by_stations"


@pytest.fixture
def spy(monkeypatch):
    SpyPlotter.log = []
    monkeypatch.setattr(plotting, "TSPlotter", SpyPlotter)
    return SpyPlotter.log


def series(days=4):
    index = pd.date_range("2024-01-01", periods=24 * days, freq="h", name="STARTDATE")
    return pd.DataFrame({"STATIONID": "53001", "POINTID": "1", "ITEMID": "3212",
                         "OBSVALUE": np.sin(np.arange(len(index)) / 6).astype("float32")}, index=index)


# ---------------------------------------------------------------- module

def test_names_all_and_the_very_objects_of_their_home_modules():
    names = [n for n in vars(plotting) if not n.startswith("__")]
    assert names == ["plot_annual_comparison", "calculate_stats", "create_figures_folder", "font_suptitle",
                     "font_title", "font_unit", "font_xlabel", "get_freq_str", "legend_font",
                     "reindex_df_by_interval", "TSPlotter", "plot_by_items", "plot_by_stations"]
    assert plotting.__all__ == ALL
    for name in ALL:
        if name in FUNCTIONS:
            continue
        assert getattr(plotting, name) is getattr(HOMES.get(name, chartaids), name), name
    scope = {}
    exec("from quorvel.plotting import *", scope)
    assert sorted(n for n in scope if n != "__builtins__") == sorted(ALL)


def test_font_dictionaries_are_shared_but_names_are_not(monkeypatch):
    monkeypatch.setitem(plotting.font_title, "size", 13)
    assert chartaids.font_title["size"] == 13 and serieschart.font_title["size"] == 13
    monkeypatch.setattr(plotting, "font_title", {"size": 1})
    assert chartaids.font_title["size"] == 13


@pytest.mark.parametrize("name", FUNCTIONS)
def test_compatibility_function_face(name):
    params, defaults, _ = FUNCTIONS[name]
    fn = getattr(plotting, name)
    code = fn.__code__
    assert fn.__name__ == name and fn.__module__ == "quorvel.plotting" and fn.__doc__ == DOC
    assert list(code.co_varnames[:code.co_argcount]) == params
    assert code.co_kwonlyargcount == 0 and code.co_flags & 0x08  # **kwargs
    assert fn.__defaults__ == defaults


@pytest.mark.parametrize("name, args, kwargs, message", [
    ("plot_by_items", (), {}, r"plot_by_items\(\) missing 1 required positional argument: 'ts'"),
    ("plot_by_items", (None,) * 18, {}, r"takes from 1 to 17 positional arguments but 18 were given"),
    ("plot_by_stations", (None,) * 20, {}, r"takes from 1 to 19 positional arguments but 20 were given"),
    ("plot_by_stations", (None, None), {"conn": None}, r"got multiple values for argument 'conn'"),
    ("plot_by_items", (None,) * 8, {"my_reindex": True}, r"got multiple values for argument 'my_reindex'"),
])
def test_argument_errors_before_anything_happens(spy, name, args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        getattr(plotting, name)(*args, **kwargs)
    assert spy == []


# ---------------------------------------------------------------- forwarding

@pytest.mark.parametrize("name", FUNCTIONS)
@pytest.mark.parametrize("by_position", [True, False])
def test_every_argument_reaches_its_place(spy, name, by_position):
    params, _, positional = FUNCTIONS[name]
    values = {p: Marker(p) for p in params}
    extra = {"show_mean": Marker("show_mean"), "eqt_dir": Marker("eqt_dir"), "linewidth": Marker("linewidth")}
    fn = getattr(plotting, name)
    if by_position:
        result = fn(*[values[p] for p in params], **extra)
    else:
        result = fn(**dict(reversed(list(values.items()))), **extra)
    assert result == f"result of {name}"  # passed back untouched

    init, style, call = spy
    assert init == ("init", (values["conn"],),
                    {"metadata_dir": values["metadata_dir"], "refresh_metadata": values["refresh_metadata"]})
    assert style == ("set_stats_style", (), {"mean_color": "blue", "std_color": "green"})
    method, args, kwargs = call
    assert method == name
    assert list(args) == [values[p] for p in positional]
    assert list(kwargs.items()) == [(k, values[k]) for k in KEYWORDS] + list(extra.items())


def test_defaults_are_forwarded_and_each_call_builds_a_new_plotter(spy):
    ts = series(1)
    plotting.plot_by_items(ts)
    plotting.plot_by_stations(ts)
    (_, init_args, init_kwargs), _, (_, args, kwargs), second_init, _, (_, stations_args, _) = spy
    assert init_args == (None,) and init_kwargs == {"metadata_dir": None, "refresh_metadata": False}
    assert args == (ts, "", True, "", 7, False, False, 1.5, "line", None)
    assert kwargs == {"xlabel": "", "show_kp": False, "kp_data": None, "time_timezone": "Asia/Shanghai"}
    assert second_init[0] == "init"
    assert stations_args == (ts, "", True, "", False, False, "png", False, 1.5, None, "line", None)


# ---------------------------------------------------------------- through the real plotter

def test_facade_draws_blue_mean_and_green_limits(cache_dir):  # noqa: F811
    _, axes = plotting.plot_by_items(series(), metadata_dir=cache_dir, show_mean=True, show_std=True)
    colours = {line.get_label(): line.get_color() for line in axes[0].lines}
    assert colours["Mean"] == "blue" and colours["+2.0σ"] == colours["-2.0σ"] == "green"
    _, axes = serieschart.TSPlotter(metadata_dir=cache_dir).plot_by_items(series(), show_mean=True, show_std=True)
    colours = {line.get_label(): line.get_color() for line in axes[0].lines}
    assert colours["Mean"] == "r" and colours["+2.0σ"] == "gray"


def test_figure_format_through_kwargs_and_by_position(cache_dir):  # noqa: F811
    plotting.plot_by_items(series(), metadata_dir=cache_dir, figure_format="svg")
    plotting.plot_by_stations(series(), None, "st", True, "", False, False, "svg", metadata_dir=cache_dir)
    assert sorted(os.listdir("figures")) == ["3212_1.svg", "st53001_1.svg"]


@pytest.mark.parametrize("name, keyword", [
    ("plot_by_items", "reindex"), ("plot_by_stations", "reindex"), ("plot_by_items", "self"),
])
def test_keyword_the_facade_fills_by_position_is_refused_by_the_method(cache_dir, name, keyword):  # noqa: F811
    with pytest.raises(TypeError, match=rf"{name}\(\) got multiple values for argument '{keyword}'"):
        getattr(plotting, name)(series(), metadata_dir=cache_dir, **{keyword: True})
    assert not os.path.exists("figures")


class LeakingPlotter(serieschart.TSPlotter):
    """A plotter whose charts fail with a figure of their own still open."""

    def plot_by_items(self, *args, **kwargs):
        plt.figure()
        raise RuntimeError("chart failed")

    plot_by_stations = plot_by_items


@pytest.mark.parametrize("name", ["plot_by_items", "plot_by_stations"])
@pytest.mark.parametrize("leaking", [False, True])
def test_a_failing_call_closes_the_figures_it_made(cache_dir, monkeypatch, name, leaking):  # noqa: F811
    if leaking:
        monkeypatch.setattr(plotting, "TSPlotter", LeakingPlotter)
    before = plt.get_fignums()
    mine = plt.figure()
    for _ in range(3):
        with pytest.raises(RuntimeError if leaking else ValueError, match="chart failed" if leaking else "frac"):
            getattr(plotting, name)(series(), metadata_dir=cache_dir, xlabel="$\\frac{$")
    assert plt.get_fignums() == before + [mine.number]


def test_missing_cache_stops_the_call_before_drawing(tmp_path):
    plt.close("all")
    with pytest.raises(RuntimeError, match="refresh_dictstore") as info:
        plotting.plot_by_items(series(), metadata_dir=str(tmp_path / "empty"))
    assert isinstance(info.value.__cause__, FileNotFoundError)
    assert not os.path.exists("figures") and plt.get_fignums() == []


def test_without_connection_the_namespace_folder_is_not_seen(db_conn, tmp_path):
    from quorvel.fetching import refresh_dictstore
    refresh_dictstore(db_conn, cache_dir=str(tmp_path / "cache"))  # fills <cache>/standin-host only
    with pytest.raises(RuntimeError, match="refresh_dictstore"):
        plotting.plot_by_stations(series(), metadata_dir=str(tmp_path / "cache"))


# ---------------------------------------------------------------- importing

LOAD_ORDER = (
    "import importlib.abc, sys\n"
    "done = []\n"
    "class Recorder(importlib.abc.MetaPathFinder):\n"
    "    def find_spec(self, name, path, target=None):\n"
    "        if not name.startswith('quorvel.'):\n"
    "            return None\n"
    "        for finder in sys.meta_path[1:]:\n"
    "            spec = finder.find_spec(name, path, target)\n"
    "            if spec is not None:\n"
    "                break\n"
    "        else:\n"
    "            return None\n"
    "        run = spec.loader.exec_module\n"
    "        def exec_module(module, run=run, name=name):\n"
    "            run(module)\n"
    "            done.append(name[len('quorvel.'):])\n"
    "        spec.loader.exec_module = exec_module\n"
    "        return spec\n"
    "sys.meta_path.insert(0, Recorder())\n"
)


def test_import_loads_the_package_in_order_without_eqt(run_python):
    result = run_python(LOAD_ORDER + "import quorvel.plotting\nprint(' '.join(done))\n")
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["postprocessing", "journalsetup", "chartaids", "yearchart", "dictstore",
                                     "cleaning", "export", "fetching", "kp", "serieschart", "plotting"]


@pytest.mark.parametrize("blocked, error", [
    # the network's module is missing: nothing of the package is loaded
    ("quorvel.postprocessing", "ImportError: cannot import name 'postprocessing' from 'quorvel'"),
    ("requests", "ModuleNotFoundError: requests"),
])
def test_import_fails_with_the_dependency_s_own_error(run_python, blocked, error):
    code = (
        "import importlib.abc, sys\n"
        "class Block(importlib.abc.MetaPathFinder):\n"
        "    def find_spec(self, name, path, target=None):\n"
        f"        if name == {blocked!r}:\n"
        "            raise ModuleNotFoundError(name, name=name)\n"
        "sys.meta_path.insert(0, Block())\n"
        "try:\n"
        "    import quorvel.plotting\n"
        "except ImportError as e:\n"
        "    print(type(e).__name__ + ': ' + str(e))\n"
        "print(sorted(m for m in sys.modules if m.startswith('quorvel.')))\n")
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    first, loaded = result.stdout.splitlines()
    assert first == error
    if blocked == "quorvel.postprocessing":
        assert loaded == "[]"
    else:
        assert "'quorvel.plotting'" not in loaded and "'quorvel.serieschart'" not in loaded

