"""quorvel.yearchart: the same-year comparison chart, step by step, and where
it saves (always inside ./figures)."""
import datetime as dt
import logging
import os
import pathlib

import matplotlib
import matplotlib.dates as mdates
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest
from matplotlib.collections import PathCollection, PolyCollection
from matplotlib.ticker import FuncFormatter

import quorvel.chartaids as chartaids
import quorvel.journalsetup as journalsetup
import quorvel.postprocessing as postprocessing
import quorvel.yearchart as yc

DEFAULTS = ("Annual_Comparison.png", False, False, "Observation Value", 300, (12, 8), True, None, "", "", 5)


@pytest.fixture(autouse=True)
def _close_figures():
    plt.close("all")  # figures other test files left open
    yield
    plt.close("all")


class FrozenNow(dt.datetime):
    @classmethod
    def now(cls, tz=None):
        return cls(2024, 5, 6, 7, 8, 9)


@pytest.fixture
def frozen(monkeypatch):
    monkeypatch.setattr(yc, "datetime", FrozenNow)


def yearly(years, rows=30, with_norm=True):
    """`rows` samples spread over each year; the values of a year lie around
    (year - 2020), so each year's mean is known."""
    times, values = [], []
    for year in years:
        stamps = pd.date_range(f"{year}-01-01", f"{year}-12-31", periods=rows)
        times.extend(stamps)
        values.extend((year - 2020) + 0.5 * np.sin(np.linspace(0, 2 * np.pi, rows, endpoint=False)))
    df = pd.DataFrame({"OBSVALUE": np.array(values, dtype="float32")},
                      index=pd.DatetimeIndex(times, name="STARTDATE"))
    return postprocessing.create_normalized_dates(df) if with_norm else df


def draw(df, output_file="annual.png", **kwargs):
    return yc.plot_annual_comparison(df, output_file, dpi=40, figsize=(6, 4), **kwargs)


def parts(ax):
    points = [c for c in ax.collections if isinstance(c, PathCollection)]
    bands = [c for c in ax.collections if isinstance(c, PolyCollection)]
    curves = [line for line in ax.lines if line.get_label() and not line.get_label().startswith("_")]
    references = [line for line in ax.lines if line not in curves]
    return points, bands, curves, references


def messages(caplog, level=logging.INFO):
    return [r.getMessage() for r in caplog.records if r.name == "plotting" and r.levelno == level]


# ---------------------------------------------------------------- module

def test_module_names_in_order_and_function_face():
    names = [n for n in vars(yc) if not n.startswith("__")]
    assert names == ["datetime", "mdates", "plt", "np", "psp", "logger", "create_figures_folder", "font_title",
                     "font_unit", "font_xlabel", "legend_font", "plot_annual_comparison"]
    assert yc.datetime is dt.datetime and yc.mdates is mdates and yc.plt is plt and yc.np is np
    assert yc.psp is postprocessing and yc.logger is journalsetup.plotting_logger
    for name in ("create_figures_folder", "font_title", "font_unit", "font_xlabel", "legend_font"):
        assert getattr(yc, name) is getattr(chartaids, name)
    f = yc.plot_annual_comparison
    assert f.__doc__ == "绘制同年对比曲线图。"
    assert f.__name__ == "plot_annual_comparison" and f.__module__ == "quorvel.yearchart"
    assert f.__code__.co_varnames[:12] == (
        "df", "output_file", "subtract_mean", "invert_y", "y_label", "dpi", "figsize", "grid", "y_axis_format",
        "station_name", "direction", "rolling_window")
    assert f.__defaults__ == DEFAULTS and f.__kwdefaults__ is None


@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, "missing 1 required positional argument: 'df'"),
    ((None,) * 13, {}, "takes from 1 to 12 positional arguments but 13 were given"),
    ((None,), {"colour": "red"}, "got an unexpected keyword argument 'colour'"),
    ((None, "a.png"), {"output_file": "b.png"}, "got multiple values for argument 'output_file'"),
])
def test_argument_errors_come_before_any_work(args, kwargs, message):
    open_before = plt.get_fignums()
    with pytest.raises(TypeError, match=message):
        yc.plot_annual_comparison(*args, **kwargs)
    assert not os.path.exists("figures") and plt.get_fignums() == open_before


def test_import_without_postprocessing_fails_first(run_python):
    code = (
        "import sys\n"
        "sys.modules['quorvel.postprocessing'] = None\n"
        "try:\n"
        "    import quorvel.yearchart\n"
        "except ImportError as e:\n"
        "    print(type(e).__name__, 'postprocessing' in str(e))\n"
        "print(sorted(m for m in sys.modules if m.startswith('quorvel.')))\n")
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["ModuleNotFoundError True", "['quorvel.postprocessing']"]


# ---------------------------------------------------------------- the chart

def test_three_years_colours_shading_legend_reference_and_texts(caplog, frozen):
    caplog.set_level(logging.INFO)
    df = yearly([2023, 2021, 2022])  # table order need not be year order
    before = df.copy()
    fig, ax = draw(df, station_name="姑咱", direction="NS")
    pd.testing.assert_frame_equal(df, before)

    viridis = plt.cm.viridis
    points, bands, curves, references = parts(ax)
    for i, (scatter, curve) in enumerate(zip(points, curves)):
        assert np.allclose(curve.get_color(), viridis(i / 3))
        assert np.allclose(scatter.get_facecolor()[0][:3], viridis(i / 3)[:3])
        assert scatter.get_alpha() == 0.3 and curve.get_alpha() == 0.9 and curve.get_linewidth() == 2.0
        assert scatter.get_sizes()[0] == 10
    assert len(points) == len(curves) == 3
    assert len(bands) == 1 and np.allclose(bands[0].get_facecolor()[0][:3], viridis(2 / 3)[:3])

    legend = ax.get_legend()
    assert [t.get_text() for t in legend.get_texts()] == ["2021 (Mean: 1.00)", "2022 (Mean: 2.00)",
                                                          "2023 (Mean: 3.00)"]
    assert legend.get_title().get_text() == "年份 (年平均值)"
    (reference,) = references
    assert reference.get_ydata()[0] == pytest.approx(2.0, abs=1e-6)
    assert reference.get_color() == "red" and reference.get_linestyle() == "--"

    assert ax.get_title() == "姑咱NS同年对比"
    assert ax.get_xlabel() == "日期 (月-日)" and ax.get_ylabel() == "Observation Value"
    (note,) = fig.texts
    assert note.get_text() == "Generated: 2024-05-06 07:08" and note.get_position() == (0.99, 0.01)
    assert (note.get_ha(), note.get_fontsize(), note.get_style(), note.get_alpha()) == ("right", 8, "italic", 0.5)
    assert isinstance(ax.xaxis.get_major_locator(), mdates.MonthLocator)
    assert ax.xaxis.get_major_formatter().fmt == "%m-%d"
    assert ax.xaxis.get_gridlines()[0].get_visible()

    assert plt.fignum_exists(fig.number)  # left open for the caller
    assert messages(caplog)[-1] == "Annual comparison chart saved as: ./figures/annual.png"
    assert pathlib.Path("figures/annual.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_curve_is_a_centred_moving_average_by_rows():
    df = yearly([2022], rows=12)
    _, ax = draw(df, rolling_window=3)
    curve = parts(ax)[2][0]
    expected = df["OBSVALUE"].rolling(window=3, center=True).mean().to_numpy()
    np.testing.assert_allclose(curve.get_ydata(), expected, equal_nan=True)
    assert np.isnan(curve.get_ydata()[[0, -1]]).all()


@pytest.mark.parametrize("station_name, direction, title", [
    ("S1", "NS", "S1NS同年对比"),
    ("", "EW", "EW同年对比"),
    ("S1", None, "S1None同年对比"),
    (0, "", "同年对比曲线"),
    ("", "", "同年对比曲线"),
])
def test_title_rules(station_name, direction, title):
    _, ax = draw(yearly([2022]), station_name=station_name, direction=direction)
    assert ax.get_title() == title


def test_options_invert_grid_and_tick_format():
    fmt = lambda value, pos: f"<{value:g}>"  # noqa: E731
    fig, ax = draw(yearly([2022]), invert_y=True, grid=False, y_axis_format=fmt, y_label="水位/m")
    assert ax.yaxis_inverted()
    assert not any(line.get_visible() for line in ax.xaxis.get_gridlines())
    formatter = ax.yaxis.get_major_formatter()
    assert isinstance(formatter, FuncFormatter) and formatter(1.5, 0) == "<1.5>"
    assert ax.get_ylabel() == "水位/m"
    _, ax = draw(yearly([2022]), y_axis_format=0)
    assert not isinstance(ax.yaxis.get_major_formatter(), FuncFormatter)


def test_single_year_gets_first_colour_and_is_shaded():
    _, ax = draw(yearly([2024]))
    points, bands, curves, _ = parts(ax)
    assert len(bands) == 1 and np.allclose(curves[0].get_color(), plt.cm.viridis(0.0))


def test_year_of_a_missing_time_is_skipped_but_keeps_its_slot():
    df = yearly([2021, 2022])
    missing = df.iloc[:1].copy()
    missing.index = pd.DatetimeIndex([pd.NaT], name="STARTDATE")
    df = pd.concat([df, missing])  # years are now 2021.0, 2022.0 and nan (last slot)
    _, ax = draw(df)
    points, bands, curves, references = parts(ax)
    assert [c.get_label() for c in curves] == ["2021.0 (Mean: 1.00)", "2022.0 (Mean: 2.00)"]
    assert np.allclose(curves[1].get_color(), plt.cm.viridis(1 / 3))
    assert bands == []  # the last slot drew nothing, so nothing is shaded
    assert references[0].get_ydata()[0] == pytest.approx(1.5, abs=1e-6)


def test_subtract_mean_centres_every_year():
    _, ax = draw(yearly([2021, 2022]), subtract_mean=True)
    labels = [t.get_text() for t in ax.get_legend().get_texts()]
    assert all(label.endswith(("(Mean: 0.00)", "(Mean: -0.00)")) for label in labels)
    assert parts(ax)[3][0].get_ydata()[0] == pytest.approx(0.0, abs=1e-6)


def test_degenerate_years_keep_their_legend_entries():
    df = yearly([2021, 2022], rows=4)
    df.loc[df.index.year == 2021, "OBSVALUE"] = np.nan
    _, ax = draw(df, rolling_window=5)
    points, bands, curves, references = parts(ax)
    assert [c.get_label() for c in curves] == ["2021 (Mean: nan)", "2022 (Mean: 2.00)"]
    assert all(np.isnan(c.get_ydata()).all() for c in curves)  # fewer rows than the window
    assert np.isnan(references[0].get_ydata()[0])

    _, ax = draw(yearly([2022], rows=6), rolling_window=1)
    curve_points = parts(ax)[0][0].get_offsets()[:, 1]
    np.testing.assert_allclose(parts(ax)[2][0].get_ydata(), curve_points, rtol=1e-6)


def test_empty_table_still_saves_the_chart(caplog):
    caplog.set_level(logging.INFO)
    df = yearly([2022]).iloc[:0]
    fig, ax = draw(df, "empty.png")
    points, bands, curves, references = parts(ax)
    assert (points, bands, curves) == ([], [], [])
    assert np.isnan(references[0].get_ydata()[0])
    assert os.path.isfile("figures/empty.png")


def test_normalization_only_for_tables_without_datetime_norm(monkeypatch):
    """The module's names are read at call time: a rebound psp and
    create_figures_folder are the ones used."""
    calls = []

    def normalize(frame):
        calls.append(frame)
        result = postprocessing.create_normalized_dates(frame)
        result["OBSVALUE"] = 100.0  # only the returned table is drawn
        return result

    def folder():
        calls.append("folder")
        os.makedirs("figures", exist_ok=True)

    monkeypatch.setattr(yc, "psp", type("NetworkModule", (), {"create_normalized_dates": staticmethod(normalize)}))
    monkeypatch.setattr(yc, "create_figures_folder", folder)
    with_norm = yearly([2022])
    _, ax = draw(with_norm)
    assert calls == ["folder"]
    assert parts(ax)[0][0].get_offsets()[0, 1] == pytest.approx(with_norm["OBSVALUE"].iloc[0])
    without = yearly([2022], with_norm=False)
    _, ax = draw(without)
    assert calls[1:] == ["folder", without] and calls[2] is without
    assert set(parts(ax)[0][0].get_offsets()[:, 1]) == {100.0}


@pytest.mark.parametrize("make_table, error", [
    (lambda: pd.DataFrame({"OBSVALUE": [1.0], "datetime_norm": [pd.Timestamp("2000-01-01")]}), AttributeError),
    (lambda: yearly([2022]).drop(columns="OBSVALUE"), KeyError),
    (lambda: [1, 2, 3], AttributeError),
])
def test_errors_before_the_save_reach_the_caller(make_table, error, caplog):
    with pytest.raises(error):
        draw(make_table())
    assert messages(caplog, logging.ERROR) == []


def test_error_of_normalization_reaches_the_caller(monkeypatch):
    monkeypatch.setattr(yc.psp, "create_normalized_dates", lambda frame: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        draw(yearly([2022], with_norm=False))
    assert plt.get_fignums() == []


def test_a_failing_chart_closes_its_figure():
    mine = plt.figure()
    for _ in range(3):
        with pytest.raises(ValueError):
            draw(yearly([2022]), y_label="$\\frac{$")  # the layout cannot measure this label
    assert plt.get_fignums() == [mine.number]


def test_two_calls_leave_two_figures_open():
    first, _ = draw(yearly([2022]))
    second, _ = draw(yearly([2022]))
    assert first is not second and plt.get_fignums() == [first.number, second.number]


# ---------------------------------------------------------------- where it saves

@pytest.mark.parametrize("output_file, saved", [
    ("chart.png", "figures/chart.png"),
    ("./figures/chart.png", "figures/chart.png"),
    ("chart.svg", "figures/chart.svg"),
    ("sub/chart.png", "figures/sub/chart.png"),  # an existing sub-folder of ./figures
    ("figures/chart.png", "figures/figures/chart.png"),
])
def test_saved_under_figures(output_file, saved, caplog):
    caplog.set_level(logging.INFO)
    os.makedirs("figures/sub")
    os.makedirs("figures/figures")
    draw(yearly([2022]), output_file)
    assert os.path.isfile(saved)
    assert messages(caplog, logging.ERROR) == []


# Names without an extension of their own: Matplotlib adds that of the default
# format, and that file is the one that is checked.
@pytest.mark.parametrize("output_file, written", [
    ("37008_1", "figures/37008_1.png"),
    ("./figures/37008_1", "figures/37008_1.png"),
    ("37008_1.", "figures/37008_1.png"),
    ("sub/", "figures/sub/.png"),
])
@pytest.mark.parametrize("linked", [False, True])
def test_name_without_extension_is_checked_as_written(output_file, written, linked, caplog, tmp_path):
    caplog.set_level(logging.INFO)
    os.makedirs("figures/sub")
    outside = tmp_path / "outside.png"
    outside.write_bytes(b"keep")
    if linked:
        os.symlink(outside, written)
    fig, _ = draw(yearly([2022]), output_file)
    assert plt.fignum_exists(fig.number) and outside.read_bytes() == b"keep"
    files = sorted(os.path.join(d, f) for d, _, fs in os.walk("figures") for f in fs)
    assert files == [written]
    if linked:
        (record,) = messages(caplog, logging.ERROR)
        assert record == f"Error saving chart: refused to save outside ./figures: ./{written}"
    else:
        assert messages(caplog, logging.ERROR) == []
        with open(written, "rb") as handle:
            assert handle.read(4) == b"\x89PNG"


def test_saved_png_has_the_asked_resolution():
    from PIL import Image
    yc.plot_annual_comparison(yearly([2021, 2022]), "dpi.png", dpi=72, figsize=(4, 3))
    with Image.open("figures/dpi.png") as image:
        assert image.format == "PNG"
        assert image.info["dpi"] == pytest.approx((72, 72), abs=0.1)


@pytest.mark.parametrize("output_file, error", [
    ("nowhere/chart.png", "No such file or directory"),        # sub-folder missing
    ("/tmp/chart.png", "No such file or directory"),           # becomes ./figures//tmp/chart.png
    ("chart.unknownformat", "unknownformat"),                  # the chart library knows no such format
    (pathlib.Path("chart.png"), "startswith"),                 # not text
    # never outside ./figures
    ("../escape.png", "refused to save outside ./figures: ./figures/../escape.png"),
    ("./figures/../escape.png", "refused to save outside ./figures: ./figures/../escape.png"),
    ("sub/../../escape.png", "refused to save outside ./figures"),
    ("link/escape.png", "refused to save outside ./figures: ./figures/link/escape.png"),
    ("trap.png", "refused to save outside ./figures: ./figures/trap.png"),
])
def test_failed_save_is_logged_and_the_figure_returned(output_file, error, caplog, tmp_path):
    caplog.set_level(logging.INFO)
    outside = tmp_path / "outside"
    outside.mkdir()
    os.makedirs("figures/sub")
    os.symlink(outside, "figures/link")
    os.symlink(outside / "trap.png", "figures/trap.png")  # a link to a file outside, not yet there
    before = set(os.listdir(tmp_path))
    fig, ax = draw(yearly([2022]), output_file)
    assert plt.fignum_exists(fig.number) and ax.figure is fig
    (record,) = messages(caplog, logging.ERROR)
    assert record.startswith("Error saving chart: ") and error in record
    assert not any(m.startswith("Annual comparison chart saved as") for m in messages(caplog))
    assert list(outside.iterdir()) == [] and set(os.listdir(tmp_path)) == before


def test_error_while_logging_the_failed_save_propagates(monkeypatch):
    class Broken:
        def info(self, message):
            pass

        def error(self, message):
            raise RuntimeError("log down")

    monkeypatch.setattr(yc, "logger", Broken())
    monkeypatch.setattr(yc, "create_figures_folder", lambda: os.makedirs("figures", exist_ok=True))
    with pytest.raises(RuntimeError, match="log down") as info:
        draw(yearly([2022]), "../x.png")
    assert isinstance(info.value.__context__, ValueError)


def test_interrupt_during_the_save_is_not_caught(monkeypatch):
    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(matplotlib.figure.Figure, "savefig", interrupted)
    with pytest.raises(KeyboardInterrupt):
        draw(yearly([2022]))
