"""Benchmark of the TSPlotter charts against the same figures drawn by direct
pandas/Matplotlib calls.

Run from the repository root after a build, e.g.
    tools/devbuild.sh build/dev
    PYTHONPATH=build/dev/stage .venv/bin/python bench/bench_chart.py [--quick]

Cases (synthetic sample-form frames, each measured in a fresh process):
- items: plot_by_items over a year of minute data of six series of one item,
  three panels a page (two pages), mean and sigma lines, annotations, quake
  markers from an EQT catalogue and a Kp panel from a table;
- stations: plot_by_stations over a year of 1-second data of one point with
  two items (63 M samples).
The plain drawing makes the same artists with the same layout calls, dpi and
savefig arguments, without package code. Printed: both times (best of the
fresh processes), the peak of the resident set (whole process, frame included)
and its growth during the call, and the ratios package / plain. The year of
1 s data needs about 8 GB of memory."""
import argparse
import json
import logging
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import pandas as pd

from bench.memory import measure_call
from reference.eqt import read_eqt_reference  # the catalogue rules in plain Python

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

TZ = "Asia/Shanghai"
STATION = ("37008", "泰安", 117.1, 36.2)
ITEMS = {"4112": ("水位", "m"), "3212": ("地倾斜", "ms")}
FONT_TITLE = {"family": "STSong", "color": "black", "weight": "normal", "size": 11}
FONT_LABEL = {"family": "STSong", "weight": "normal", "size": 11}
UNIT_LABELS = {"ms": "$ 10^{-3} $角秒", "10-10": "应变/$ 10^{-10} $", "10-9": "应变/$ 10^{-9} $"}


# ---------------------------------------------------------------- synthetic data

def repeated(value, n):
    """An object column holding one text n times (one object, as the cleaning step
    repeats a record's ids; np.full would make n separate text objects)."""
    column = np.empty(n, dtype=object)
    column.fill(value)
    return column


def sample_frame(stations, items, periods, freq, start="2023-01-01"):
    """Sample form: one block of rows per (station, item), time index STARTDATE,
    ids as text, OBSVALUE float32 (a daily cycle, a trend and a few gaps)."""
    index = pd.date_range(start, periods=periods, freq=freq, name="STARTDATE")
    t = np.arange(periods, dtype=np.float64)
    day = pd.Timedelta("1D") / pd.Timedelta(1, unit=freq)
    blocks = []
    for n, station in enumerate(stations):
        for m, item in enumerate(items):
            values = (1000 + 10 * n + 5 * m + 3 * np.sin(2 * np.pi * t / day) + t / periods).astype(np.float32)
            values[(periods // 3) + np.arange(0, periods // 500)] = np.nan
            blocks.append((station, item, values))
    rows = periods * len(blocks)
    frame = pd.DataFrame({
        "STATIONID": np.concatenate([repeated(s, periods) for s, _, _ in blocks]),
        "POINTID": repeated("1", rows),
        "ITEMID": np.concatenate([repeated(i, periods) for _, i, _ in blocks]),
        "OBSVALUE": np.concatenate([v for _, _, v in blocks]),
    }, index=pd.DatetimeIndex(np.tile(index.values, len(blocks)), name="STARTDATE"))
    return frame


def dictionary_tables(station_ids):
    stations = pd.DataFrame({"STATIONID": station_ids, "STATIONNAME": [f"台站{s}" for s in station_ids],
                             "LONGITUDE": [117.1 + 0.1 * k for k in range(len(station_ids))],
                             "LATITUDE": [36.2 + 0.1 * k for k in range(len(station_ids))]})
    points = pd.DataFrame({"STATIONID": station_ids, "POINTID": "1", "POINTNAME": "主测点"})
    items = pd.DataFrame({"ITEMID": list(ITEMS), "ITEMNAME": [v[0] for v in ITEMS.values()],
                          "UNIT": [v[1] for v in ITEMS.values()]})
    return stations, points, items


def write_catalogue(path, events=120, seed=7):
    rng = np.random.default_rng(seed)
    times = pd.Timestamp("2023-01-01") + pd.to_timedelta(np.sort(rng.uniform(0, 364, events)), unit="D")
    with open(path, "w") as f:
        for k, t in enumerate(times):
            lat, lon = 36.2 + rng.uniform(-2, 2), 117.1 + rng.uniform(-2, 2)
            f.write(f"{t:%Y%m%d%H%M%S} {lat:6.2f}{lon:6.2f} {rng.uniform(2.5, 6):4.1f}       事件{k}\n")


def kp_table():
    index = pd.date_range("2022-12-31", "2024-01-02", freq="3h", tz="UTC")
    rng = np.random.default_rng(3)
    return pd.DataFrame({"Kp": np.round(rng.uniform(0, 7, len(index)), 3), "status": "def"}, index=index)


def annotations_for(stations):
    return {"4112": {f"{s}_1": [{"text": "标注", "x": pd.Timestamp("2023-06-01"), "y": 0.0},
                                {"text": "检修", "x": pd.Timestamp("2023-09-15"), "y": 1.0}] for s in stations[:3]}}


# ---------------------------------------------------------------- the plain drawing

def plain_quakes(ax, series, catalogue, station_lat, station_lon):
    """The catalogue rows of the series' time range, flagged for the station
    (within 300 km, magnitude 3 or more), as markers on a twin axis."""
    from geopy.distance import geodesic
    first, last = series.index.min(), series.index.max()
    rows = catalogue[(catalogue.index >= first) & (catalogue.index <= last)]
    rows = rows[rows.index > pd.Timestamp("1970-01-01")]
    if rows.empty:
        return
    distance = np.array([geodesic((station_lat, station_lon), (la, lo)).km
                         for la, lo in zip(rows["lat"], rows["lon"])])
    keep = (distance < 300) & (rows["magnitude"].to_numpy() >= 3.0)
    if not keep.any():
        return
    rows, distance = rows[keep], distance[keep]
    size = np.maximum((rows["magnitude"].to_numpy() - 3) * 5, 5)
    texts = [f"{n}Ml{m}\n{round(d, 1)}km" for n, m, d in zip(rows["name"], rows["magnitude"], distance)]
    twin = ax.twinx()
    ax.patch.set_visible(False)
    twin.scatter(rows.index, distance, color="red", marker="o", label="地震", alpha=0.7, s=size)
    twin.spines["right"].set_visible(True)
    twin.spines["right"].set_color("red")
    twin.tick_params(axis="y", colors="red")
    twin.yaxis.label.set_color("red")
    twin.set_ylabel("震中距(km)")
    low = distance.min() - 50
    twin.set_ylim(low if low > 0 else 0, distance.max() + 50)
    for t, d, text in zip(rows.index, distance, texts):
        twin.annotate(text, (t, d), xytext=(5, 5), textcoords="offset points", color="red", fontsize=8)


def plain_panel(ax, values, title, unit, stats=None):
    ax.set_title(title, fontdict=FONT_TITLE)
    ax.set_ylabel(UNIT_LABELS.get(unit, unit), fontdict=FONT_LABEL)
    ax.set_yticks([np.nanmin(values), 0, np.nanmax(values)])
    ax.set_xlabel("", fontdict=FONT_LABEL)
    if stats:
        mean, std = np.nanmean(values), pd.Series(values).std()
        ax.axhline(y=mean, color="r", linestyle="--", alpha=0.7, linewidth=1.0, label="Mean")
        ax.axhline(y=mean + 2.0 * std, color="gray", linestyle=":", alpha=0.5, linewidth=1.0, label="+2.0σ")
        ax.axhline(y=mean - 2.0 * std, color="gray", linestyle=":", alpha=0.5, linewidth=1.0, label="-2.0σ")


def plain_kp(ax, kp, bounds):
    import matplotlib.dates as mdates
    axis = ax[-1]
    axis.set_title("Kp — GFZ Potsdam (CC BY 4.0)", fontdict=FONT_TITLE)
    axis.set_ylabel("Kp", fontdict=FONT_LABEL)
    axis.set_ylim(0, 9)
    axis.set_yticks([0, 3, 6, 9])
    axis.set_xlabel(f"日期 ({TZ})", fontdict=FONT_LABEL)
    for other in ax[:-1]:
        other.set_xlabel("")
    lower, upper = min(b[0] for b in bounds), max(b[1] for b in bounds)
    starts = kp.index.tz_convert(TZ).tz_localize(None)
    chosen = (starts + pd.Timedelta(hours=3) > lower) & (starts <= upper)
    values = kp["Kp"].to_numpy()[chosen]
    colors = np.where(values < 4, "green", np.where(values < 5, "yellow", "red"))
    axis.bar(mdates.date2num(starts[chosen].to_pydatetime()), values, width=0.125, align="edge", color=colors,
             edgecolor="gray", linewidth=0.3)
    locator = mdates.AutoDateLocator()
    axis.xaxis.set_major_locator(locator)
    axis.xaxis.set_major_formatter(mdates.ConciseDateFormatter(locator))
    axis.set_xlim(lower, upper)


def plain_items(ts, stations_table, catalogue_path, kp, annotations):
    import matplotlib.pyplot as plt
    catalogue = read_eqt_reference(catalogue_path)
    frame = ts.sort_index()
    frame.index = frame.index.tz_localize(TZ).tz_localize(None)
    os.makedirs("figures", exist_ok=True)
    places = stations_table.set_index("STATIONID")
    pairs = sorted(frame.groupby(["ITEMID", "STATIONID", "POINTID"]).indices.items())
    for page in range(0, len(pairs), 3):
        fig, ax = plt.subplots(figsize=(10, 1.5 * 4), nrows=4, ncols=1, sharex=True)
        plt.subplots_adjust(hspace=0.5)
        bounds = []
        for k, ((item, station, point), rows) in enumerate(pairs[page:page + 3]):
            group = frame.iloc[rows]
            values = group["OBSVALUE"].to_numpy()
            base = (np.nanmax(values) + np.nanmin(values)) / 2
            values = values - base
            bounds.append((group.index.min(), group.index.max()))
            title = f"{places.loc[station, 'STATIONNAME']}/{point}/{ITEMS[item][0]}/base={round(base, 1)}"
            ax[k].plot(group.index, values, label=title)
            plain_panel(ax[k], values, title, ITEMS[item][1], stats=True)
            for spec in annotations.get(item, {}).get(f"{station}_{point}", []):
                ax[k].annotate(spec["text"], xy=(spec["x"], spec["y"]), xytext=(10, 10), textcoords="offset points",
                               arrowprops={"arrowstyle": "->"})
            plain_quakes(ax[k], group, catalogue, places.loc[station, "LATITUDE"], places.loc[station, "LONGITUDE"])
        plain_kp(ax, kp, bounds)
        fig.savefig(f"./figures/plain_{item}_{page // 3 + 1}.png", dpi=300, bbox_inches="tight")
        plt.close(fig)


def plain_stations(ts):
    import matplotlib.pyplot as plt
    os.makedirs("figures", exist_ok=True)
    fig, ax = plt.subplots(figsize=(10, 1.5 * len(ITEMS)), nrows=len(ITEMS), ncols=1, sharex=True)
    plt.subplots_adjust(hspace=0.5)
    for k, ((station, point, item), group) in enumerate(ts.groupby(["STATIONID", "POINTID", "ITEMID"])):
        values = group["OBSVALUE"]
        base = (values.max() + values.min()) / 2
        values = values - base
        title = f"{STATION[1]}/{point}/{ITEMS[item][0]}/base={round(base, 1)}"
        ax[k].plot(values.index, values, label=title)
        plain_panel(ax[k], values.to_numpy(), title, ITEMS[item][1])
        del group, values
    fig.savefig(f"./figures/plain_{STATION[0]}_1.png", dpi=300, bbox_inches="tight")
    plt.close(fig)


# ---------------------------------------------------------------- measuring

def measure(fn):
    """(seconds, peak resident set of the process in MiB, its growth during the call)."""
    seconds, base, peak = measure_call(fn)
    return seconds, peak / 1024, (peak - base) / 1024


def child(case, side, quick):
    folder = tempfile.mkdtemp(prefix="quorvel-bench-chart-")
    os.chdir(folder)
    os.environ["HOME"] = folder
    os.environ.setdefault("MPLBACKEND", "Agg")
    logging.getLogger("matplotlib").setLevel(logging.ERROR)
    from quorvel.dictstore import Dictstore
    import quorvel.serieschart as sc
    import matplotlib.pyplot  # noqa: F401  (loaded before the clock starts, on both sides)
    import geopy.distance  # noqa: F401
    import quorvel.EQT  # noqa: F401
    logging.getLogger("plotting").setLevel(logging.WARNING)

    if case == "items":
        stations = [f"370{k:02d}" for k in range(6)]
        warm = sample_frame(stations, ["4112"], 2 * 1440, "min")
        ts = sample_frame(stations, ["4112"], 30 * 1440 if quick else 365 * 1440, "min")
    else:
        stations = [STATION[0]]
        warm = sample_frame(stations, list(ITEMS), 2 * 86400, "s")
        ts = sample_frame(stations, list(ITEMS), (7 if quick else 365) * 86400, "s")
    tables = dictionary_tables(stations)
    for key, table in zip(("stations", "points", "items"), tables):
        Dictstore.save_table(key, table, "cache")
    write_catalogue("cat.eqt")
    kp, notes = kp_table(), annotations_for(stations)

    if side == "package":
        plotter = sc.TSPlotter(metadata_dir="cache")
        if case == "items":
            def fn(frame):
                plotter.plot_by_items(frame, number_of_subplots=3, show_mean=True, show_std=True,
                                      annotations=notes, eqt_dir="cat.eqt", show_kp=True, kp_data=kp)
        else:
            def fn(frame):
                plotter.plot_by_stations(frame)
    else:
        if case == "items":
            def fn(frame):
                plain_items(frame, tables[0], "cat.eqt", kp, notes)
        else:
            def fn(frame):
                plain_stations(frame)
    fn(warm)  # first-use costs (fonts, text layout, imports inside the libraries) out of the timing
    del warm
    shutil.rmtree("figures")
    seconds, peak, growth = measure(lambda: fn(ts))
    files = sorted(os.listdir("figures"))
    print(json.dumps({"seconds": seconds, "peak_mib": peak, "growth_mib": growth, "files": files}))


def run_child(case, side, quick):
    args = [sys.executable, "-m", "bench.bench_chart", "--child", case, side] + (["--quick"] if quick else [])
    out = subprocess.run(args, check=True, capture_output=True, text=True, cwd=ROOT)
    return json.loads(out.stdout.strip().splitlines()[-1])


LABELS = {"items": "plot_by_items, year of minute data, 6 series", "stations": "plot_by_stations, year of 1 s data, 2 items"}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a month of minute data and a week of 1 s data")
    parser.add_argument("--repeat", type=int, default=2, help="fresh processes per side (best time, largest memory)")
    parser.add_argument("--child", nargs=2, metavar=("CASE", "SIDE"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        return child(*args.child, args.quick)
    print(f"each side in {args.repeat} fresh processes, best time; memory = largest peak resident set of the "
          "process (frame included) and its largest growth during the call")
    for case in ("items", "stations"):
        runs = {"plain": [], "package": []}
        for _ in range(args.repeat):  # alternating, so that a busy moment of the machine hits both sides
            for side in runs:
                runs[side].append(run_child(case, side, args.quick))
        plain, package = ({"seconds": min(r["seconds"] for r in rs), "peak_mib": max(r["peak_mib"] for r in rs),
                           "growth_mib": max(r["growth_mib"] for r in rs)} for rs in runs.values())
        label = LABELS[case] + (" (quick)" if args.quick else "")
        print(f"{label}:\n"
              f"  plain   {plain['seconds']:8.2f} s  peak {plain['peak_mib']:8.0f} MiB  growth {plain['growth_mib']:8.0f} MiB\n"
              f"  package {package['seconds']:8.2f} s  peak {package['peak_mib']:8.0f} MiB  growth {package['growth_mib']:8.0f} MiB\n"
              f"  ratio   {package['seconds'] / plain['seconds']:8.2f}x time, "
              f"{package['peak_mib'] / plain['peak_mib']:.2f}x peak, "
              f"{package['growth_mib'] / max(plain['growth_mib'], 1):.2f}x growth")


if __name__ == "__main__":
    main()
