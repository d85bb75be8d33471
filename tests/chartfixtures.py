"""Shared pieces of the chart tests: dictionary tables in a Dictstore cache,
a plotter built from it, and the log records of the "plotting" logger."""
import logging

import pandas as pd
import pytest

from quorvel.dictstore import Dictstore

STYLE_DEFAULTS = {
    "mean_color": "r", "std_color": "gray", "mean_linestyle": "--", "std_linestyle": ":",
    "mean_alpha": 0.7, "std_alpha": 0.5, "mean_linewidth": 1.0, "std_linewidth": 1.0,
}


def dictionary_tables():
    """(stations, points, items) in the dictionary-table form."""
    stations = pd.DataFrame({"STATIONID": ["53001", "53002"], "STATIONNAME": ["昆明", "大理"],
                             "LONGITUDE": [102.7, 100.2], "LATITUDE": [25.0, 25.6]})
    points = pd.DataFrame({"STATIONID": ["53001", "53002"], "POINTID": ["1", "2"],
                           "POINTNAME": ["主测点", "备测点"]})
    items = pd.DataFrame({"ITEMID": ["3212", "4112"], "ITEMNAME": ["水位", "地倾斜"], "UNIT": ["m", "ms"]})
    return stations, points, items


def plotting_messages(caplog, level=logging.WARNING):
    """Texts of the records that the "plotting" logger wrote at `level`."""
    return [r.getMessage() for r in caplog.records if r.name == "plotting" and r.levelno == level]


@pytest.fixture
def cache_dir(tmp_path):
    """A dictionary cache without namespace, written by Dictstore."""
    folder = str(tmp_path / "dictcache")
    for key, table in zip(("stations", "points", "items"), dictionary_tables()):
        Dictstore.save_table(key, table, folder)
    return folder


@pytest.fixture
def plotter(cache_dir):
    import quorvel.serieschart as sc
    return sc.TSPlotter(metadata_dir=cache_dir)


@pytest.fixture
def figure():
    """A new figure with one axes, closed after the test."""
    import matplotlib.pyplot as plt
    fig, ax = plt.subplots()
    yield fig, ax
    plt.close(fig)
