"""quorvel quickstart: the road an analyst of the network takes, from the
database to charts and files.

It runs on the stand-in precursor database (an SQLite file that speaks the
network's SQL, built by standin/ in this repository), because the network's
Oracle server is not reachable here:

1. build the stand-in once under examples/out/ (minute and hour values of
   2023 and 2024: water level at two stations, water temperature, rainfall;
   log tables) and reuse it on later runs;
2. open a connection to it and fill a dictionary cache under examples/out/;
3. fetch a year of minute water level at every station with fetching_data,
   and log records with fetching_dialog;
4. plotting.plot_by_items: the water level of March 2024 at both stations,
   with mean and 2-sigma lines, an annotation, the earthquakes of a small EQT
   catalogue that the quickstart writes, and a Kp panel from a Kp table that it
   builds (the GFZ Kp service is out of reach here, so its values are made up);
5. plotting.plot_by_stations: the fluid items of 姑咱 in March 2024 with the
   station's daily rainfall and the same Kp table;
6. plot_annual_comparison: the hourly water level of 姑咱, 2023 against 2024;
7. DataFetcher.export_qzad: the 2024 minute series of 姑咱 as a QZAD file.

Charts go to examples/out/figures/ (the package saves under ./figures of the
working directory). Run it with the package installed (`make demo`), or with a
development build on PYTHONPATH.
"""
import json
import os
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
OUT = ROOT / "examples" / "out"
sys.path.insert(0, str(ROOT))  # standin/ lives in the repository, not in the package

import matplotlib  # noqa: E402

matplotlib.use("Agg")  # files only, no window

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pyarrow.parquet as pq  # noqa: E402

import standin  # noqa: E402
from standin import DataTable, catalog  # noqa: E402
import quorvel.journalsetup as journal  # noqa: E402
from quorvel import plotting  # noqa: E402
from quorvel.dictstore import Dictstore  # noqa: E402
from quorvel.fetching import DataFetcher, fetching_data, fetching_dialog, refresh_dictstore  # noqa: E402

NAMESPACE = "standin-quickstart"  # what conn_to_Oracle would take from the server's host name
RAIN = catalog.Series("51003", "1", "4173")  # the rain gauge of 姑咱

# A small EQT catalogue (fixed columns: time, latitude, longitude, magnitude,
# name). Made-up events around the two stations in March 2024.
QUAKES = [
    ("20240305041500", 30.52, 102.61, 4.6, "四川康定（示例）"),
    ("20240312220800", 36.41, 117.63, 3.4, "山东泰安（示例）"),
    ("20240319103000", 29.61, 103.05, 5.2, "四川汉源（示例）"),
    ("20240326151000", 41.20, 79.50, 4.0, "新疆乌什（示例）"),  # far from both stations: no marker
]


def eqt_line(time_text, lat, lon, magnitude, name):
    return f"{time_text} {lat:6.2f}{lon:6.2f} {magnitude:4.1f}       {name}"


def build_kp_table(start, end):
    """3-hour Kp values (UTC interval starts) of a made-up disturbed week."""
    index = pd.date_range(start, end, freq="3h", tz="UTC")
    hours = ((index - index[0]) / pd.Timedelta(hours=1)).to_numpy()
    kp = 1.3 + 0.7 * np.sin(hours / 40.0) ** 2
    storm = (index >= pd.Timestamp("2024-03-24", tz="UTC")) & (index < pd.Timestamp("2024-03-26", tz="UTC"))
    kp[storm] = [5.0, 6.3, 7.7, 8.0, 7.3, 6.0, 5.3, 4.7, 4.0, 3.7, 3.3, 3.0, 2.7, 2.3, 2.0, 2.0][: storm.sum()]
    return pd.DataFrame({"Kp": np.round(kp * 3) / 3, "status": "def"}, index=index)


def size_text(path):
    size = path.stat().st_size
    return f"{size / 2**20:.1f} MiB" if size >= 2**20 else f"{size / 2**10:.1f} KiB"


def main():
    started = time.perf_counter()
    OUT.mkdir(parents=True, exist_ok=True)
    os.chdir(OUT)  # charts are saved under ./figures
    made = []

    # 1. the stand-in database
    t = time.perf_counter()
    before = (OUT / "qzdata.db").stat().st_mtime_ns if (OUT / "qzdata.db").is_file() else None
    db = standin.build_database(
        OUT / "qzdata.db", start="2023-01-01", days=731,
        tables=[DataTable("DYU", "01", "411"), DataTable("DYU", "60", "411"), DataTable("DYU", "60", "413"),
                DataTable("DYU", "60", "417", series=[RAIN])],
        log_methods=("411",), reuse=True)
    how = "reused" if db.stat().st_mtime_ns == before else f"built in {time.perf_counter() - t:.1f} s"
    print(f"stand-in database: {db} ({how}; 2023-2024: minute and hour water level at 姑咱 and 泰安, "
          f"hour water temperature and rainfall at 姑咱)")
    print("  conn_to_Oracle needs the network's Oracle server; this quickstart opens the stand-in")
    print("  with standin.connect(...) and sets conn.info as conn_to_Oracle would")
    made.append(db)

    with standin.connect(db, namespace=NAMESPACE, alias="standin") as conn:
        # 2. the dictionary cache, in a folder of our own; the charts read it too
        cache_root = str(OUT / "dictstore")
        tables = refresh_dictstore(conn, cache_dir=cache_root)
        cache = Path(Dictstore.resolve_cache_dir(cache_root, NAMESPACE))
        print(f"dictionary cache: {cache} ({', '.join(tables)})")
        made.extend(sorted(cache.glob("*.parquet")))

        # 3. a year of minute water level at every station, and log records
        t = time.perf_counter()
        level = fetching_data(conn, "20240101", "20241231", "水位", "全部", "分钟值", "预处理库", gzip_flag=True)
        print(f"\nfetching_data: water level (水位) at every station, minute values of 2024, "
              f"in {time.perf_counter() - t:.2f} s")
        print(f"  {level.shape[0]:,} rows x {level.shape[1]} columns, stations "
              f"{', '.join(catalog.station(s).stationname + ' ' + s for s in level.STATIONID.unique())}, "
              f"{int(level.OBSVALUE.isna().sum()):,} missing")
        print("  " + level.head(3).to_string().replace("\n", "\n  "))
        logs = fetching_dialog(conn, "20240301", "20240307", "流体")
        print(f"\nfetching_dialog: {len(logs)} log records of event type 313 (流体, 2024-03-01 .. 2024-03-07)")
        if len(logs):
            print("  " + logs[["startdate", "stationid", "itemid", "logcontent"]].head(3).to_string()
                  .replace("\n", "\n  "))

        # 4. chart by item: both stations' water level in March 2024
        eqt_file = OUT / "quakes_2024-03.eqt"
        eqt_file.write_text("\n".join(eqt_line(*quake) for quake in QUAKES) + "\n")
        made.append(eqt_file)
        kp_table = build_kp_table("2024-03-01", "2024-03-31 21:00")
        # An annotation on 姑咱's panel: the lowest level of 15 March. The panel
        # shows the series minus its base value, the middle of its range.
        march = level.loc["2024-03-01":"2024-03-31"]
        guzan = march[march.STATIONID == "51003"].OBSVALUE
        base = (guzan.max() + guzan.min()) / 2
        low = guzan.loc["2024-03-15"].idxmin()
        annotations = {"4112": {"51003_1": [{"text": "3月15日低点", "x": low, "y": float(guzan[low] - base),
                                             "xytext": (30, 6)}]}}
        t = time.perf_counter()
        fig, axes = plotting.plot_by_items(
            level, conn, "quickstart_", True, "_2024-03", metadata_dir=cache_root,
            start_time="2024-03-01", end_time="2024-03-31 23:59", show_mean=True, show_std=True,
            annotations=annotations, eqt_dir=str(eqt_file), eqt_filters=[(300, 3.0)],
            show_kp=True, kp_data=kp_table)
        print(f"\nplotting.plot_by_items: {len(axes) - 1} station panels and a Kp panel "
              f"in {time.perf_counter() - t:.2f} s")
        print(f"  mean (blue) and 2-sigma lines (green), one annotation, quakes from {eqt_file.name} "
              f"within 300 km and M3.0, Kp from a table built here (made-up values: the GFZ service is not "
              f"reachable from this machine)")

        # 5. chart by station: the fluid items of 姑咱 with its daily rainfall
        fluids = fetching_data(conn, "20240301", "20240331", "流体", "姑咱", "小时值", "预处理库")
        rain = fetching_data(conn, "20240301", "20240331", "气象三要素", "姑咱", "小时值", "预处理库")
        rainfall = rain[["OBSVALUE"]].resample("D").sum()
        t = time.perf_counter()
        plotting.plot_by_stations(fluids, conn, "quickstart_", True, "_2024-03", rainfall=rainfall,
                                  metadata_dir=cache_root, show_mean=True, show_kp=True, kp_data=kp_table)
        print(f"\nplotting.plot_by_stations: 姑咱, items "
              f"{', '.join(catalog.item(i).itemname for i in sorted(fluids.ITEMID.unique()))}, "
              f"{rainfall.OBSVALUE.sum():.1f} mm of rain in March 2024 and the Kp table, "
              f"in {time.perf_counter() - t:.2f} s")

        # 6. the same-year comparison: hourly water level of 姑咱, 2023 and 2024
        hourly = fetching_data(conn, "20230101", "20241231", "水位", "姑咱", "小时值", "预处理库")
        t = time.perf_counter()
        fig, ax = plotting.plot_annual_comparison(hourly, "quickstart_annual_51003_4112.png", station_name="姑咱",
                                                  direction="静水位", y_label="静水位 (m)", rolling_window=24)
        plt.close(fig)  # the chart is returned open; the caller closes it
        print(f"\nplot_annual_comparison: {len(hourly):,} hourly values of 2023 and 2024, "
              f"in {time.perf_counter() - t:.2f} s")

        # 7. the 2024 minute series of 姑咱 as a QZAD file
        default_cache = Path(Dictstore.resolve_cache_dir(None, Dictstore.infer_namespace(conn)))
        had_default_cache = default_cache.is_dir() and any(default_cache.iterdir())
        series = level[level.STATIONID == "51003"]
        target = OUT / "water_level_2024.qzad"
        DataFetcher.export_qzad(conn, series, str(target), 60)

    meta = pq.read_schema(target).metadata
    stations = json.loads(meta[b"station_info"])
    items = json.loads(meta[b"item_info"])
    print(f"\nexport_qzad: {target} ({series.shape[0]:,} rows)")
    print(f"  {meta[b'format_name'].decode()} {meta[b'format_version'].decode()}, "
          f"sampling_rate {json.loads(meta[b'sampling_rate'])} s, exported {json.loads(meta[b'export_time'])}")
    print(f"  stations: {', '.join(s['STATIONNAME'] + ' ' + s['STATIONID'] for s in stations)}; "
          f"items: {', '.join(i['ITEMNAME'] + ' ' + i['ITEMID'] + ' (' + i['UNIT'] + ')' for i in items)}")
    # The export reads the dictionary tables from the default cache root, always.
    if not had_default_cache:
        print(f"  the export took the dictionary tables from the stand-in and stored them in the default cache, "
              f"{default_cache}")
    else:
        print(f"  the export read the dictionary tables from the default cache, {default_cache}")
    made.append(target)
    made.extend(sorted(Path("figures").resolve().glob("quickstart_*")))
    made.extend(sorted(default_cache.glob("*.parquet")))
    made.append(Path(journal.log_file))

    print("\nfiles:")
    for path in made:
        print(f"  {size_text(path):>10}  {path}")
    print(f"done in {time.perf_counter() - started:.1f} s")


if __name__ == "__main__":
    main()
