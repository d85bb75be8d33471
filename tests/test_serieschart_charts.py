"""quorvel.serieschart: the charts of TSPlotter by item and by station, and the
grouping dispatch `plot`."""
import locale
import logging
import types

import matplotlib.colors as mcolors
import matplotlib.dates as mdates
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest
from matplotlib.container import BarContainer, StemContainer

import quorvel.EQT as EQT
import quorvel.serieschart as sc
from chartfixtures import plotting_messages
from quorvel.dictstore import Dictstore

T = pd.Timestamp
NAN = float("nan")
DAY = pd.date_range("2024-03-01", periods=1440, freq="min")


# ---------------------------------------------------------------- fixtures

def tables(station_ids=None, item_ids=None):
    stations = pd.DataFrame({
        "STATIONID": station_ids or ["37008", "10", "9", "53001"],
        "STATIONNAME": ["泰安", "十号", "九号", "昆明"],
        "LONGITUDE": [117.1, 116.0, 115.0, 102.7], "LATITUDE": [36.2, 39.0, 40.0, 25.0]})
    points = pd.DataFrame({"STATIONID": ["37008"], "POINTID": ["1"], "POINTNAME": ["主测点"]})
    items = pd.DataFrame({"ITEMID": item_ids or ["4112", "3212", "2121"], "ITEMNAME": ["水位", "地倾斜", "气压"],
                          "UNIT": ["m", "ms", "hPa"]})
    return stations, points, items


def make_plotter(tmp_path, **ids):
    folder = str(tmp_path / "cache")
    for key, table in zip(("stations", "points", "items"), tables(**ids)):
        Dictstore.save_table(key, table, folder)
    return sc.TSPlotter(metadata_dir=folder)


@pytest.fixture
def plotter(tmp_path):
    return make_plotter(tmp_path)


def spy_pages(plotter):
    """Replaces the instance's _save_figure: each page is recorded and closed."""
    saved = []

    def save(fig, filename, format="png", dpi=300):
        saved.append(types.SimpleNamespace(fig=fig, name=filename, format=format, axes=list(fig.axes)))
        plt.close(fig)

    plotter._save_figure = save
    return saved


@pytest.fixture
def pages(plotter):
    return spy_pages(plotter)


def series(station, point, item, times=DAY, values=None):
    index = pd.DatetimeIndex(times, name="STARTDATE")
    if values is None:
        values = 100 + 10 * np.sin(np.arange(len(index)) / 100)
    return pd.DataFrame({"STATIONID": station, "POINTID": point, "ITEMID": item,
                         "OBSVALUE": np.asarray(values, dtype="float32")}, index=index)


def obs(*parts):
    return pd.concat(parts)


def kp_table(start="2024-02-29", periods=24):
    return pd.DataFrame({"Kp": np.linspace(1, 8, periods), "status": "def"},
                        index=pd.date_range(start, periods=periods, freq="3h", tz="UTC"))


def write_catalogue(path, *events):
    """EQT lines (time text, lat, lon, magnitude, name) in the platform's encoding."""
    lines = [f"{t} {lat:6.2f}{lon:6.2f} {mag:4.1f}       {name}" for t, lat, lon, mag, name in events]
    path.write_text("\n".join(lines) + "\n", encoding=locale.getpreferredencoding(False))
    return str(path)


TAIAN_QUAKE = ("20240301120000", 36.5, 117.2, 4.5, "山东泰安")


def titles(page):
    return [axis.get_title() for axis in page.axes]


def twins(page, panels):
    return page.axes[panels:]


# ---------------------------------------------------------------- plot_by_items

def test_by_items_pages_file_names_and_result(plotter, pages):
    ts = obs(*[series(f"S{n}", "1", "4112") for n in range(8)])
    fig, ax = plotter.plot_by_items(ts, "A_", True, "_v", 7, figure_format="svg")
    assert [(p.name, p.format, len(p.axes)) for p in pages] == [("A_4112_v_1", "svg", 7), ("A_4112_v_2", "svg", 1)]
    assert fig is pages[-1].fig and isinstance(ax, np.ndarray) and list(ax) == pages[-1].axes
    assert tuple(pages[0].fig.get_size_inches()) == (10, 10.5)
    assert titles(pages[0])[0] == "S0/1/水位/base=100.0"


def test_by_items_kp_panel_is_the_last_row(plotter, pages):
    ts = obs(*[series(s, "1", "4112") for s in ("37008", "10", "9")])
    plotter.plot_by_items(ts, show_kp=True, kp_data=kp_table(), fig_height=2)
    (page,) = pages
    assert len(page.axes) == 4 and tuple(page.fig.get_size_inches()) == (10, 8)
    assert page.axes[-1].get_title() == "Kp — GFZ Potsdam (CC BY 4.0)"
    assert [a.get_xlabel() for a in page.axes[:-1]] == ["", "", ""]
    # the lines stand on Matplotlib date numbers, the scale of the Kp bars
    assert page.axes[0].get_lines()[0].get_xdata()[0] == T("2024-03-01")
    assert page.axes[-1].get_xlim() == tuple(mdates.date2num([DAY[0], DAY[-1]]))


def test_by_items_item_exclusions_and_order(plotter, pages, caplog):
    ts = obs(series("37008", "1", "3128"), series("37008", "1", "2121"), series("37008", "1", "999999"),
             series("37008", "1", 3128), series("37008", "1", "3129"), series("37008", "1", "4112"))
    with caplog.at_level(logging.WARNING):
        plotter.plot_by_items(ts)
    assert [p.name for p in pages] == ["2121_1", "4112_1"]
    assert plotting_messages(caplog) == ["未找到测项信息: 3128"]


@pytest.mark.parametrize("ts", [
    series("37008", "1", "4112").iloc[:0],
    obs(series("37008", "1", "3128"), series("37008", "1", "3129"), series("37008", "1", "999999")),
])
def test_by_items_nothing_to_draw(plotter, pages, caplog, ts):
    with caplog.at_level(logging.INFO):
        assert plotter.plot_by_items(ts) == (None, None)
    assert pages == [] and plotting_messages(caplog, logging.INFO) == []


def test_by_items_station_order_is_by_text(plotter, pages):
    ts = obs(series("9", "1", "4112"), series("37008", "2", "4112"), series("10", "1", "4112"),
             series("37008", "1", "4112"))
    plotter.plot_by_items(ts)
    assert titles(pages[0]) == ["十号/1/水位/base=100.0", "泰安/1/水位/base=100.0", "泰安/2/水位/base=100.0",
                                "九号/1/水位/base=100.0"]


@pytest.mark.parametrize("method", ["plot_by_items", "plot_by_stations"])
@pytest.mark.parametrize("values, set_zero, title, ticks", [
    ([10, 20, 40], True, "泰安/1/水位/base=25.0", [-15, 0, 15]),
    ([10, 20, 40], False, "泰安/1/水位", [10, 25, 40]),
    ([11.34, 13.34], True, "泰安/1/水位/base=12.3", [-1, 0, 1]),
    ([123.456, 123.456], True, "泰安/1/水位/base=123.5", [0, 0, 0]),
])
def test_titles_base_value_and_y_ticks(plotter, pages, method, values, set_zero, title, ticks):
    ts = series("37008", "1", "4112", DAY[:len(values)], values)
    getattr(plotter, method)(ts, set_zero=set_zero)
    axis = pages[0].axes[0]
    assert axis.get_title() == title and axis.get_ylabel() == "m"
    assert list(axis.get_yticks()) == pytest.approx(ticks, abs=1e-4)


def test_by_items_plot_types_follow_the_position_on_the_page(plotter, pages):
    ts = obs(*[series(f"S{n}", "1", "4112") for n in range(9)])
    plotter.plot_by_items(ts, plot_types=["stem"], plot_type="scatter")

    def kinds(page):
        return ["stem" if any(isinstance(c, StemContainer) for c in a.containers)
                else "scatter" if a.collections else "line" for a in page.axes]

    assert kinds(pages[0]) == ["stem"] + ["scatter"] * 6
    assert kinds(pages[1]) == ["stem", "scatter"]
    # a scatter of the chart by item carries no label
    assert pages[0].axes[1].collections[0].get_label().startswith("_")


def test_by_items_skipped_panels_keep_their_positions(plotter, pages, caplog):
    ts = obs(series("10", "1", "4112", DAY[:10]), series("37008", "1", "4112", DAY[:10], [NAN] * 10),
             series("9", "1", "4112", DAY[-10:], [100.0] * 10))
    with caplog.at_level(logging.WARNING):
        plotter.plot_by_items(ts, start_time=DAY[100], show_kp=False)
    (page,) = pages
    assert [len(a.get_lines()) for a in page.axes] == [0, 0, 1]
    assert titles(page) == ["", "", "九号/1/水位/base=100.0"]
    assert plotting_messages(caplog) == ["10-1 数据为空!", "37008-1 数据为空!"]


@pytest.mark.parametrize("answer, text", [(OSError("unreachable"), "获取失败"), (kp_table(periods=0), "无数据")])
def test_fetched_kp_reaches_every_page(plotter, pages, monkeypatch, answer, text):
    calls = []

    def fetch_kp(*args):
        calls.append(args)
        if isinstance(answer, Exception):
            raise answer
        return answer

    monkeypatch.setattr(sc.kp, "fetch_kp", fetch_kp)
    ts = obs(series("37008", "1", "4112"), series("10", "1", "4112"))
    plotter.plot_by_items(ts, number_of_subplots=1, show_kp=True)
    assert len(calls) == 1 and len(pages) == 2
    assert [[t.get_text() for t in p.axes[1].texts] for p in pages] == [[text], [text]]


def test_by_items_page_with_every_panel_skipped_is_saved_with_its_kp_panel(plotter, pages):
    ts = series("37008", "1", "4112", DAY[:10], [NAN] * 10)
    fig, ax = plotter.plot_by_items(ts, show_kp=True, kp_data=kp_table())
    (page,) = pages
    assert fig is page.fig and len(ax) == 2
    assert [t.get_text() for t in ax[-1].texts] == ["无数据"]


@pytest.mark.parametrize("number, error", [(0, ValueError), (1.5, TypeError)])
def test_by_items_page_size_errors(plotter, pages, number, error):
    with pytest.raises(error):
        plotter.plot_by_items(series("37008", "1", "4112"), number_of_subplots=number)


def test_by_items_negative_page_size_draws_nothing(plotter, pages):
    assert plotter.plot_by_items(series("37008", "1", "4112"), number_of_subplots=-1) == (None, None)
    assert pages == []


def test_by_items_missing_group_is_warned(plotter, pages, caplog):
    ts = obs(series("37008", "1", "4112"), series(NAN, "1", "4112"))
    with caplog.at_level(logging.WARNING):
        plotter.plot_by_items(ts)
    assert plotting_messages(caplog) == ["未找到数据: 4112-nan-1"]
    assert titles(pages[0]) == ["泰安/1/水位/base=100.0", ""]


def test_extra_drawing_keywords(plotter, pages, caplog):
    ts = series("37008", "1", "4112")
    with caplog.at_level(logging.WARNING):
        plotter.plot_by_items(ts, color="green", remove_peaks_steps=3)
        plotter.plot_by_stations(ts, color="green", remove_peaks_steps=3)
    assert [mcolors.to_hex(p.axes[0].get_lines()[0].get_color()) for p in pages] == ["#008000"] * 2
    assert plotting_messages(caplog).count(
        "remove_peaks_steps is not a matplotlib plotting option; the value was ignored.") == 2
    for method, extra in [("plot_by_items", {"label": "x"}), ("plot_by_items", {"ax": None}),
                          ("plot_by_stations", {"label": "x"})]:
        with pytest.raises(TypeError, match="multiple values for keyword argument"):
            getattr(plotter, method)(ts, **extra)


@pytest.mark.parametrize("method, annotations, drawn", [
    ("plot_by_items", {"4112": {"37008_1": [{"text": "A", "x": DAY[10], "y": 0}]}}, ["A"]),
    ("plot_by_items", {"4112": {"1_37008": [{"text": "A", "x": DAY[10], "y": 0}]}}, []),
    ("plot_by_items", {"37008": {"4112_1": [{"text": "A", "x": DAY[10], "y": 0}]}}, []),
    ("plot_by_stations", {"37008": {"4112_1": [{"text": "B", "x": DAY[10], "y": 0}]}}, ["B"]),
    ("plot_by_stations", {"37008": {"1_4112": [{"text": "B", "x": DAY[10], "y": 0}]}}, []),
    ("plot_by_stations", {}, []),
])
def test_annotations_are_picked_by_their_keys(plotter, pages, method, annotations, drawn):
    getattr(plotter, method)(series("37008", "1", "4112"), annotations=annotations)
    assert [t.get_text() for t in pages[0].axes[0].texts] == drawn


def spy_step(plotter, name):
    """Wraps the instance's step `name`; returns the list of its arguments after the first."""
    calls = []
    original = getattr(plotter, name)

    def step(*args):
        calls.append(args[1:])
        return original(*args)

    setattr(plotter, name, step)
    return calls


def test_statistics_lines_and_steps_called_through_the_instance(plotter, pages):
    calls = spy_step(plotter, "_add_statistics")
    plotter.plot_by_items(series("37008", "1", "4112"), show_mean=True, show_std=True, std_multiplier=3)
    assert [c[1:] for c in calls] == [(True, True, 3)]
    assert [line.get_label() for line in pages[0].axes[0].get_lines()[1:]] == ["Mean", "+3σ", "-3σ"]


# ---------------------------------------------------------------- earthquake markers

def marker_x(page, panel=0, panels=1):
    (twin,) = twins(page, panels)[panel:panel + 1]
    return twin.collections[0].get_offsets()[:, 0]


@pytest.mark.parametrize("times", [
    DAY,                                                         # evenly spaced: pandas' period units
    DAY[np.r_[0:300, 301:700, 720:1440]],                        # unevenly spaced: date numbers
])
def test_by_items_quakes_stand_at_their_times_on_the_panel_axis(plotter, pages, tmp_path, times):
    path = write_catalogue(tmp_path / "cat.eqt", TAIAN_QUAKE)
    plotter.plot_by_items(series("37008", "1", "4112", times), eqt_dir=path)
    (page,) = pages
    line = page.axes[0].get_lines()[0]
    at = list(times).index(T("2024-03-01 12:00"))
    x = np.asarray(marker_x(page), dtype=float).tolist()
    assert x == pytest.approx([np.asarray(line.get_xdata(orig=False), dtype=float)[at]])
    low, high = page.axes[0].get_xlim()
    assert low < x[0] < high
    (label,) = twins(page, 1)[0].texts
    at_x = label.xy[0]
    at_x = mdates.date2num(at_x) if isinstance(at_x, pd.Timestamp) else at_x
    assert label.get_text() == "山东泰安Ml4.5\n34.5km" and at_x == pytest.approx(x[0])


@pytest.mark.parametrize("method", ["plot_by_items", "plot_by_stations"])
def test_catalogue_is_read_once_and_flagged_per_panel(plotter, pages, tmp_path, monkeypatch, caplog, method):
    path = write_catalogue(tmp_path / "cat.eqt", TAIAN_QUAKE, ("20240301000000", 36.5, 117.2, 5.0, "起点"),
                           ("20240301235900", 36.5, 117.2, 5.0, "终点"), ("20240305000000", 36.5, 117.2, 5.0, "后来"))
    reads = []
    monkeypatch.setattr(EQT, "read_EQT", lambda p, real=EQT.read_EQT: reads.append(p) or real(p))
    ts = obs(series("37008", "1", "4112"), series("37008", "1", "3212"), series("53001", "1", "4112"))
    with caplog.at_level(logging.INFO):
        getattr(plotter, method)(ts, eqt_dir=path, eqt_filters=[(100, 4.0)])
    assert reads == [path]
    assert plotting_messages(caplog, logging.INFO)[0] == f"成功读取地震目录: {path}"
    # one twin axis per 泰安 panel, the events in file order; the first and last
    # sample times are inside; 昆明 is too far away for the filter
    panels = sum(1 for page in pages for axis in page.axes if axis.get_title())
    labels = [[t.get_text().split("Ml")[0] for t in twin.texts] for page in pages for twin in page.axes if
              not twin.get_title()]
    assert panels == 3 and labels == [["山东泰安", "起点", "终点"]] * 2


@pytest.mark.parametrize("method", ["plot_by_items", "plot_by_stations"])
@pytest.mark.parametrize("eqt_dir", ["", "missing.eqt"])
def test_unreadable_catalogue_is_logged_and_charts_go_on(plotter, pages, caplog, method, eqt_dir):
    with caplog.at_level(logging.ERROR):
        getattr(plotter, method)(series("37008", "1", "4112"), eqt_dir=eqt_dir)
    (message,) = plotting_messages(caplog, logging.ERROR)
    assert message.startswith("读取地震目录出错: ")
    assert len(pages) == 1 and len(pages[0].axes) == 1


@pytest.mark.parametrize("method", ["plot_by_items", "plot_by_stations"])
def test_descriptor_as_catalogue_is_refused_and_stays_open(plotter, pages, tmp_path, caplog, method):
    path = write_catalogue(tmp_path / "cat.eqt", TAIAN_QUAKE)
    with open(path, "rb") as own:
        with caplog.at_level(logging.ERROR):
            getattr(plotter, method)(series("37008", "1", "4112"), eqt_dir=own.fileno())
        assert own.read(14) == b"20240301120000"
    assert plotting_messages(caplog, logging.ERROR) == [
        "读取地震目录出错: expected str, bytes or os.PathLike object, not int"]
    assert len(pages) == 1 and len(pages[0].axes) == 1


def test_quake_errors_are_logged_per_panel(plotter, pages, tmp_path, caplog):
    path = write_catalogue(tmp_path / "cat.eqt", TAIAN_QUAKE)
    aware = series("37008", "1", "4112").tz_localize("UTC")
    with caplog.at_level(logging.ERROR):
        plotter.plot_by_stations(obs(aware, series("37008", "1", "3212").tz_localize("UTC")), eqt_dir=path)
        plotter.plot_by_items(series("37008", "1", "4112"), eqt_dir=path, eqt_filters=((300, 3), (100, 2)))
    errors = plotting_messages(caplog, logging.ERROR)
    assert len(errors) == 3 and all(e.startswith("处理地震数据时出错: ") for e in errors)
    assert [len(p.axes[0].get_lines()) for p in pages] == [1, 1]


@pytest.mark.parametrize("method", ["plot_by_items", "plot_by_stations"])
def test_quake_of_infinite_magnitude_is_left_out_and_the_chart_saved(plotter, tmp_path, caplog, method):
    path = write_catalogue(tmp_path / "cat.eqt", ("20240301060000", 36.5, 117.2, float("inf"), "山东泰安"),
                           TAIAN_QUAKE)
    with caplog.at_level(logging.WARNING):
        fig, _ = getattr(plotter, method)(series("37008", "1", "4112"), eqt_dir=path)
    assert plotting_messages(caplog) == ["地震标记大小不是有限值，未绘制: 山东泰安Mlinf 34.5km"]
    (twin,) = fig.axes[1:]
    assert twin.collections[0].get_sizes().tolist() == [7.5]
    name = "4112_1.png" if method == "plot_by_items" else "37008_1.png"
    assert (tmp_path / "figures" / name).read_bytes().startswith(b"\x89PNG")


def test_station_without_place_gets_no_markers(plotter, pages, tmp_path, caplog):
    path = write_catalogue(tmp_path / "cat.eqt", TAIAN_QUAKE)
    with caplog.at_level(logging.WARNING):
        plotter.plot_by_items(series("99", "1", "4112"), eqt_dir=path)
        plotter.plot_by_stations(series("99", "1", "4112"), eqt_dir=path)
    assert [titles(p) for p in pages] == [["99/1/水位/base=100.0"]] * 2
    assert plotting_messages(caplog) == []


def test_catalogue_module_is_imported_only_for_a_catalogue(run_python, tmp_path):
    code = (
        "import sys, pandas as pd, numpy as np\n"
        "from quorvel.dictstore import Dictstore\n"
        "Dictstore.save_table('stations', pd.DataFrame({'STATIONID': ['1'], 'STATIONNAME': ['a'],"
        " 'LONGITUDE': [1.0], 'LATITUDE': [1.0]}), 'c')\n"
        "Dictstore.save_table('points', pd.DataFrame({'STATIONID': ['1'], 'POINTID': ['1'], 'POINTNAME': ['p']}), 'c')\n"
        "Dictstore.save_table('items', pd.DataFrame({'ITEMID': ['1'], 'ITEMNAME': ['i'], 'UNIT': ['m']}), 'c')\n"
        "from quorvel.serieschart import TSPlotter\n"
        "p = TSPlotter(metadata_dir='c')\n"
        "ts = pd.DataFrame({'STATIONID': '1', 'POINTID': '1', 'ITEMID': '1', 'OBSVALUE': np.ones(3, 'float32')},"
        " index=pd.date_range('2024-01-01', periods=3, freq='h'))\n"
        "p.plot_by_items(ts); p.plot_by_stations(ts)\n"
        "print('quorvel.EQT' in sys.modules)\n"
        "p.plot_by_stations(ts, eqt_dir='none.eqt')\n"
        "print('quorvel.EQT' in sys.modules)\n"
    )
    done = run_python(code, env={"MPLBACKEND": "Agg"})
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["False", "True"]


# ---------------------------------------------------------------- plot_by_stations

def test_by_stations_one_figure_per_station_and_point(plotter, pages):
    ts = obs(series("37008", "2", "4112"), series("37008", "1", "4112"), series("37008", "1", "3212"),
             series("10", "1", "4112"), series("37008", "1", "3215"), series("37008", "1", "3216"),
             series("999999", "1", "4112"), series(NAN, "1", "4112"), series("37008", "1", NAN))
    fig, ax = plotter.plot_by_stations(ts, "A_", True, "_v2", figure_format="svg")
    assert [(p.name, p.format) for p in pages] == [("A_37008_2_v2", "svg"), ("A_37008_1_v2", "svg"),
                                                   ("A_10_1_v2", "svg")]
    assert titles(pages[1]) == ["泰安/1/地倾斜/base=100.0", "泰安/1/水位/base=100.0"]
    assert isinstance(ax, np.ndarray) and len(ax) == 1 and fig is pages[-1].fig


@pytest.mark.parametrize("ts", [series("999999", "1", "4112"), series(NAN, "1", "4112"),
                                obs(series("37008", "1", "3215"), series("37008", "1", "3216"))])
def test_by_stations_nothing_to_draw(plotter, pages, ts):
    assert plotter.plot_by_stations(ts, show_kp=True, kp_data=kp_table()) == (None, None)
    assert pages == []


RAIN = pd.DataFrame({"OBSVALUE": [1.0, 5.0]}, index=pd.DatetimeIndex(["2024-03-01", "2024-03-02"]))


@pytest.mark.parametrize("show_kp, rows", [(False, ["降雨量"]), (True, ["降雨量", "Kp — GFZ Potsdam (CC BY 4.0)"])])
def test_by_stations_rainfall_row_of_a_point_without_items(plotter, pages, show_kp, rows):
    ts = series("37008", "1", "3215")
    plotter.plot_by_stations(ts, rainfall=RAIN, show_kp=show_kp, kp_data=kp_table())
    assert titles(pages[0]) == rows


def test_by_stations_rainfall_bars_share_the_time_axis_of_the_lines(plotter, pages):
    ts = obs(series("37008", "1", "4112", pd.date_range("2024-03-01", periods=3, freq="D")))
    plotter.plot_by_stations(ts, rainfall=RAIN)
    lines_axis, rain_axis = pages[0].axes
    (bars,) = [c for c in rain_axis.containers if isinstance(c, BarContainer)]
    assert bars.get_label() == "降雨量" and [b.get_height() for b in bars] == [1.0, 5.0]
    assert [b.get_x() + b.get_width() / 2 for b in bars] == list(mdates.date2num(RAIN.index))
    assert {(mcolors.to_hex(b.get_facecolor()), b.get_alpha()) for b in bars} == {("#0000ff", 0.5)}
    assert list(lines_axis.get_lines()[0].get_xdata()) == list(ts.index)
    low, high = rain_axis.get_xlim()
    assert low <= mdates.date2num(ts.index[0]) and mdates.date2num(ts.index[-1]) <= high
    assert rain_axis.get_title() == "降雨量" and rain_axis.get_ylabel() == "mm" and rain_axis.yaxis_inverted()


@pytest.mark.parametrize("index, drawn_at", [
    (pd.DatetimeIndex(["2024-03-01 00:00"]), T("2024-03-01 00:00")),
    (pd.DatetimeIndex(["2024-03-01 00:00"], tz="UTC"), T("2024-03-01 08:00")),
])
def test_by_stations_rainfall_in_local_time_with_kp(plotter, pages, index, drawn_at):
    rain = pd.DataFrame({"OBSVALUE": [2.0]}, index=index)
    plotter.plot_by_stations(series("37008", "1", "4112"), rainfall=rain, show_kp=True, kp_data=kp_table())
    (bar,) = pages[0].axes[1].patches
    assert bar.get_x() + bar.get_width() / 2 == pytest.approx(mdates.date2num(drawn_at))
    assert bar.get_width() == 0.8


def test_by_stations_empty_rainfall_leaves_a_blank_row(plotter, pages):
    plotter.plot_by_stations(series("37008", "1", "4112"), rainfall=RAIN.iloc[:0])
    assert titles(pages[0]) == ["泰安/1/水位/base=100.0", ""]


@pytest.mark.parametrize("station_ids, item_ids, station, title, warnings", [
    # six characters: the first five name the station
    (None, None, "370082", "泰安/1/水位/base=100.0", []),
    (None, None, "3700", "3700/1/水位/base=100.0", []),
    # numbers in the stations table match as text; numbers in the items table do not
    ([37008, 10, 9, 53001], None, "37008", "泰安/1/水位/base=100.0", []),
    (None, [4112, 3212, 2121], "37008", "", ["未找到测项信息: 4112"]),
])
def test_by_stations_dictionary_look_ups(tmp_path, caplog, station_ids, item_ids, station, title, warnings):
    plotter = make_plotter(tmp_path, station_ids=station_ids, item_ids=item_ids)
    pages = spy_pages(plotter)
    with caplog.at_level(logging.WARNING):
        plotter.plot_by_stations(series(station, "1", "4112"), show_kp=True, kp_data=kp_table())
    assert titles(pages[0])[0] == title
    assert plotting_messages(caplog) == warnings
    # the series' time range counts for the Kp panel even when its panel stays blank
    assert pages[0].axes[-1].get_xlim() == tuple(mdates.date2num([DAY[0], DAY[-1]]))


def test_by_stations_plot_types_follow_the_panels_drawn(plotter, pages, caplog):
    ts = obs(series("37008", "1", "2121", DAY[:5], [NAN] * 5), series("37008", "1", "3212"),
             series("37008", "1", "4112"))
    plotter.plot_by_stations(ts, plot_types=["stem", "scatter"])
    first, second, third = pages[0].axes
    assert not first.get_lines() and not first.collections
    assert any(isinstance(c, StemContainer) for c in second.containers)
    assert third.collections[0].get_label() == "泰安/1/水位/base=100.0"


def test_by_stations_daily_values_and_window(plotter, pages):
    seen = spy_step(plotter, "_process_data")
    times = pd.date_range("2024-03-01", periods=72, freq="h")
    ts = series("37008", "1", "4112", times, np.arange(72))
    plotter.plot_by_stations(ts, daily_mean_values=True, start_time="2024-03-02")
    assert seen == [(True, False, "D")]
    (line,) = pages[0].axes[0].get_lines()
    assert list(line.get_xdata()) == [T("2024-03-02"), T("2024-03-03")]
    # the base value is that of the whole series (daily medians 11.5, 35.5, 59.5)
    assert pages[0].axes[0].get_title() == "泰安/1/水位/base=35.5"


@pytest.mark.parametrize("method", ["plot_by_items", "plot_by_stations"])
def test_window_is_cut_once_by_the_kp_preparation(plotter, pages, method):
    # an aware bound works on the naive local frame only because no second cut follows
    getattr(plotter, method)(series("37008", "1", "4112"), start_time=T("2024-03-01 04:00", tz="UTC"),
                             show_kp=True, kp_data=kp_table())
    (line,) = pages[0].axes[0].get_lines()
    assert line.get_xdata()[0] == T("2024-03-01 12:00")


@pytest.mark.parametrize("method", ["plot_by_items", "plot_by_stations"])
def test_a_row_without_item_changes_no_figure(tmp_path, method):
    # ids in mixed order of first appearance; the extra row belongs to no group
    ts = obs(series("9", "2", "3212", DAY[:5]), series("37008", "1", "4112", DAY[:5]),
             series("9", "1", "4112", DAY[:5]), series("10", "1", "3212", DAY[:5]),
             series("37008", "2", "4112", DAY[:5]), series("9", "2", "4112", DAY[:5]))
    drawn = []
    for frame in (ts, obs(ts, series("37008", "1", NAN, DAY[:1]))):
        plotter = make_plotter(tmp_path)
        pages = spy_pages(plotter)
        getattr(plotter, method)(frame, **({"number_of_subplots": 2} if method == "plot_by_items" else {}))
        drawn.append([(p.name, titles(p)) for p in pages])
    assert drawn[0] == drawn[1]
    assert [name for name, _ in drawn[0]] == (
        ["3212_1", "4112_1", "4112_2"] if method == "plot_by_items" else ["9_2", "9_1", "37008_1", "37008_2", "10_1"])


@pytest.mark.parametrize("method", ["plot_by_items", "plot_by_stations"])
@pytest.mark.parametrize("column", ["ITEMID", "STATIONID", "POINTID", "OBSVALUE"])
def test_a_missing_column_raises_key_error(plotter, pages, method, column):
    with pytest.raises(KeyError):
        getattr(plotter, method)(series("37008", "1", "4112").drop(columns=column))
    assert pages == []


@pytest.mark.parametrize("method", ["plot_by_items", "plot_by_stations", "plot"])
@pytest.mark.parametrize("failure", ["label", "name", "annotation"])
def test_a_failing_chart_closes_the_figures_it_made(plotter, method, failure):
    outer, inner = ("37008", "4112_1") if method == "plot_by_stations" else ("4112", "37008_1")
    options, error = {
        "label": (dict(xlabel="$\\frac{$"), ValueError),      # cannot be drawn: fails while saving
        "name": (dict(prefix="../"), ValueError),               # a file name that is refused
        "annotation": (dict(annotations={outer: {inner: [{"text": "a"}]}}), KeyError),  # no x and y
    }[failure]
    before = plt.get_fignums()
    mine = plt.figure()
    ts = obs(series("37008", "1", "4112"), series("10", "1", "4112"))
    for _ in range(3):
        with pytest.raises(error):
            getattr(plotter, method)(ts, **options)
    assert plt.get_fignums() == before + [mine.number]
    plt.close(mine)


# ---------------------------------------------------------------- plot

@pytest.mark.parametrize("groupby, method", [("item", "plot_by_items"), ("ITEM", "plot_by_items"),
                                             ("Item", "plot_by_items"), ("Station", "plot_by_stations"),
                                             ("station", "plot_by_stations")])
def test_plot_dispatches_by_grouping(plotter, groupby, method):
    calls = []
    setattr(plotter, method, lambda *a, **k: calls.append((a, k)) or ("fig", "ax"))
    assert plotter.plot("ts", groupby, "P", "L", "X", show_mean=True, color="red") == ("fig", "ax")
    assert calls == [(("ts",), {"prefix": "P", "fig_label": "L", "xlabel": "X", "show_mean": True, "color": "red"})]


def test_plot_passes_chart_parameters_on(plotter, pages):
    plotter.plot(obs(*[series(f"S{n}", "1", "4112") for n in range(4)]), number_of_subplots=3)
    assert [len(p.axes) for p in pages] == [3, 1]


def test_plot_unsupported_grouping(plotter, pages, caplog):
    with caplog.at_level(logging.ERROR):
        assert plotter.plot(series("37008", "1", "4112"), groupby="Items") == (None, None)
    assert plotting_messages(caplog, logging.ERROR) == ["不支持的分组方式: Items"] and pages == []
    with pytest.raises(AttributeError):
        plotter.plot(series("37008", "1", "4112"), groupby=None)


def test_chart_method_signatures():
    import inspect
    items = inspect.signature(sc.TSPlotter.plot_by_items).parameters
    stations = inspect.signature(sc.TSPlotter.plot_by_stations).parameters
    assert list(items)[:11] == ["self", "ts", "prefix", "set_zero", "fig_label", "number_of_subplots",
                                "invert_y", "reindex", "fig_height", "plot_type", "plot_types"]
    assert list(stations)[:11] == ["self", "ts", "prefix", "set_zero", "fig_label", "daily_mean_values",
                                   "invert_y", "figure_format", "reindex", "fig_height", "rainfall"]
    assert len(items) == 25 and len(stations) == 26
    assert items["time_timezone"].default == "Asia/Shanghai" and stations["fig_height"].default == 1.5
    assert [sc.TSPlotter.plot.__doc__, sc.TSPlotter.plot_by_items.__doc__, sc.TSPlotter.plot_by_stations.__doc__] \
        == ["\n        绘制时间序列图\n        ", "\n        根据测项绘图\n        ", "\n        根据台站绘图\n        "]
    with pytest.raises(TypeError):
        sc.TSPlotter.plot_by_items(None)
    with pytest.raises(TypeError):
        sc.TSPlotter.plot_by_stations(None, None, *range(24))


# ---------------------------------------------------------------- real image files

@pytest.mark.parametrize("method, options, name", [
    ("plot_by_items", dict(show_kp=True, show_mean=True, show_std=True), "4112_1.png"),
    ("plot_by_items", dict(), "4112_1.png"),
    ("plot_by_stations", dict(rainfall=RAIN, show_kp=True), "37008_1.png"),
    ("plot_by_stations", dict(rainfall=RAIN), "37008_1.png"),
])
def test_real_image_files(plotter, tmp_path, method, options, name):
    path = write_catalogue(tmp_path / "cat.eqt", TAIAN_QUAKE)
    ts = obs(series("37008", "1", "4112"), series("10", "1", "4112"), series("37008", "1", "3212"))
    fig, ax = getattr(plotter, method)(ts, eqt_dir=path, kp_data=kp_table(), **options)
    data = (tmp_path / "figures" / name).read_bytes()
    assert data.startswith(b"\x89PNG") and not plt.fignum_exists(fig.number)
