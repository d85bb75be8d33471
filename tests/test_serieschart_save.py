"""TSPlotter._save_figure: the figure file under ./figures, its log record, and
names that would lead out of that folder."""
import logging
import os
import types

import matplotlib.pyplot as plt
import pandas as pd
import pytest
from PIL import Image

import quorvel.serieschart as sc
from chartfixtures import cache_dir, plotter, plotting_messages  # noqa: F401


@pytest.fixture
def fig():
    figure, ax = plt.subplots(figsize=(2, 1))
    ax.plot([0, 1], [1, 0])
    yield figure
    plt.close(figure)


def is_open(figure):
    return plt.fignum_exists(figure.number)


def saved_messages(caplog):
    """The save records among the INFO records (the folder step writes its own)."""
    return [m for m in plotting_messages(caplog, logging.INFO) if m.startswith("Figure ")]


@pytest.mark.parametrize("filename, fmt, file, magic", [
    ("A1_1", None, "A1_1.png", b"\x89PNG"),
    ("A1_1", "pdf", "A1_1.pdf", b"%PDF"),
    ("A1_1", "jpg", "A1_1.jpg", b"\xff\xd8"),
    (3212, None, "3212.png", b"\x89PNG"),
    ("3212站_1", "svg", "3212站_1.svg", b"<?xml"),
])
def test_writes_the_file_closes_the_figure_and_logs(plotter, fig, caplog, filename, fmt, file, magic):
    args = (fig, filename) if fmt is None else (fig, filename, fmt)
    with caplog.at_level(logging.INFO, logger="plotting"):
        assert plotter._save_figure(*args) is None
    assert os.listdir("figures") == [file]
    with open(os.path.join("figures", file), "rb") as handle:
        assert handle.read(len(magic)) == magic
    assert not is_open(fig)
    assert saved_messages(caplog) == [f"Figure {file} has been saved to current folder."]


@pytest.mark.parametrize("dpi", [None, 72])
def test_resolution(plotter, fig, dpi):
    plotter._save_figure(fig, "res", *(() if dpi is None else ("png", dpi)))
    with Image.open("figures/res.png") as image:
        assert round(image.info["dpi"][0]) == (dpi or 300)


def test_existing_folder_is_reused_and_the_same_name_overwritten(plotter, fig):
    os.makedirs("figures/sub")
    with open("figures/keep.txt", "w") as handle:
        handle.write("x")
    plotter._save_figure(fig, "sub/A")
    size = os.path.getsize("figures/sub/A.png")
    fig.set_size_inches(4, 2)
    plotter._save_figure(fig, "sub/A")
    assert sorted(os.listdir("figures")) == ["keep.txt", "sub"]
    assert os.listdir("figures/sub") == ["A.png"] and os.path.getsize("figures/sub/A.png") != size


def test_call_sequence(plotter, monkeypatch):
    events = []
    monkeypatch.setattr(sc, "create_figures_folder", lambda: events.append("folder") or os.makedirs("figures"))
    monkeypatch.setattr(sc, "plt", types.SimpleNamespace(close=lambda f: events.append(("close", f))))
    figure = types.SimpleNamespace(savefig=lambda *a, **k: events.append(("savefig", a, k)))
    plotter._save_figure(figure, "A1_1", "png", 300)
    assert events == ["folder", ("savefig", ("./figures/A1_1.png",), {"dpi": 300, "bbox_inches": "tight"}),
                      ("close", figure)]


def test_folder_error_propagates_before_anything_is_written(plotter, fig, monkeypatch):
    def refuse():
        raise PermissionError("no folder")

    monkeypatch.setattr(sc, "create_figures_folder", refuse)
    with pytest.raises(PermissionError, match="no folder"):
        plotter._save_figure(fig, "A")
    assert not os.path.exists("figures") and is_open(fig)


@pytest.fixture
def outside(tmp_path):
    """A folder beside ./figures, linked from inside it, and a file link pointing out."""
    folder = tmp_path / "elsewhere"
    folder.mkdir()
    os.makedirs("figures")
    os.symlink(folder, "figures/link")
    os.symlink(folder / "target.png", "figures/pointer.png")
    return folder


@pytest.mark.parametrize("filename, fmt, error", [
    ("nosuch/A", "png", FileNotFoundError),
    ("A", "nosuchformat", ValueError),
    ("../A", "png", ValueError),
    ("a/../../A", "png", ValueError),
    ("/tmp/A", "png", ValueError),
    ("link/A", "png", ValueError),
    ("pointer", "png", ValueError),
    ("A", "png/../../../A", ValueError),
    ("A\0", "png", ValueError),
])
def test_failed_save_keeps_the_figure_open_and_logs_nothing(plotter, fig, caplog, outside, filename, fmt, error):
    before = sorted(os.listdir("figures"))
    with caplog.at_level(logging.INFO, logger="plotting"):
        with pytest.raises(error):
            plotter._save_figure(fig, filename, fmt)
    assert is_open(fig)
    assert saved_messages(caplog) == []
    assert sorted(os.listdir("figures")) == before
    assert os.listdir(outside) == [] and not os.path.exists("A.png")


def test_link_that_stays_inside_is_followed(plotter, fig):
    os.makedirs("figures/real")
    os.symlink("real", "figures/alias")
    plotter._save_figure(fig, "alias/A")
    assert os.listdir("figures/real") == ["A.png"]


# Names without an extension of their own: Matplotlib writes them with the
# default format's extension added, and that file is the one that is checked.
NAMES_WITHOUT_EXTENSION = [
    ("37008_1", "", "37008_1.png"),      # empty format
    ("37008_1.", "", "37008_1.png"),     # a name ending in "."
    ("37008_1", ".", "37008_1.png"),     # a format that is only "."
    ("sub/", "png", "sub/.png.png"),     # a name ending in "/"
]


@pytest.mark.parametrize("filename, fmt, written", NAMES_WITHOUT_EXTENSION)
def test_name_without_extension_gets_the_default_one(plotter, fig, filename, fmt, written):
    os.makedirs("figures/sub")
    plotter._save_figure(fig, filename, fmt)
    files = [os.path.relpath(os.path.join(d, f), "figures") for d, _, fs in os.walk("figures") for f in fs]
    assert files == [written]
    with open(os.path.join("figures", written), "rb") as handle:
        assert handle.read(4) == b"\x89PNG"


@pytest.mark.parametrize("filename, fmt, written", NAMES_WITHOUT_EXTENSION)
def test_link_at_the_file_really_written_is_refused(plotter, fig, caplog, tmp_path, filename, fmt, written):
    os.makedirs("figures/sub")
    target = tmp_path / "outside.png"
    target.write_bytes(b"keep")
    os.symlink(target, os.path.join("figures", written))
    with caplog.at_level(logging.INFO, logger="plotting"):
        with pytest.raises(ValueError, match="figure file must stay inside ./figures"):
            plotter._save_figure(fig, filename, fmt)
    assert target.read_bytes() == b"keep"
    assert is_open(fig) and saved_messages(caplog) == []


def test_chart_with_an_empty_format_keeps_a_file_outside(plotter, tmp_path):
    ts = pd.DataFrame({"STATIONID": "53001", "POINTID": "1", "ITEMID": "3212", "OBSVALUE": [1.0, 2.0]},
                      index=pd.DatetimeIndex(["2024-03-01", "2024-03-02"], name="STARTDATE"))
    target = tmp_path / "outside.png"
    target.write_bytes(b"keep")
    os.makedirs("figures")
    os.symlink(target, "figures/53001_1.png")
    with pytest.raises(ValueError, match="figure file must stay inside ./figures"):
        plotter.plot_by_stations(ts, figure_format="")
    assert target.read_bytes() == b"keep"
