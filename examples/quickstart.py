"""quorvel quickstart: the package's main road, from the database to a QZAD file.

It runs on the stand-in precursor database (an SQLite file that speaks the
network's SQL, built by standin/ in this repository), because the network's
Oracle server is not reachable here:

1. build the stand-in once (a year of minute data, a week of second data, log
   tables) under examples/out/, and reuse it on later runs;
2. open a connection to it and fill a dictionary cache under examples/out/;
3. fetch a year of minute data of one series with fetching_data (gzip on);
4. fetch log records with fetching_dialog;
5. export the series with DataFetcher.export_qzad and read the file's
   metadata back.

Run it with the package installed (`make demo`), or with a development build
on PYTHONPATH.
"""
import json
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
OUT = ROOT / "examples" / "out"
sys.path.insert(0, str(ROOT))  # standin/ lives in the repository, not in the package

import pyarrow.parquet as pq  # noqa: E402

import standin  # noqa: E402
import quorvel.journalsetup as journal  # noqa: E402
from quorvel.dictstore import Dictstore  # noqa: E402
from quorvel.fetching import DataFetcher, fetching_data, fetching_dialog, refresh_dictstore  # noqa: E402

NAMESPACE = "standin-quickstart"  # what conn_to_Oracle would take from the server's host name


def main():
    started = time.perf_counter()
    OUT.mkdir(parents=True, exist_ok=True)

    # 1. the stand-in database
    t = time.perf_counter()
    before = (OUT / "qzdata.db").stat().st_mtime_ns if (OUT / "qzdata.db").is_file() else None
    db = standin.build_database(OUT / "qzdata.db", start="2024-01-01", days={"01": 366, "02": 7},
                                bases=("DYU",), methods=["311", "411"], log_methods=("311", "411"), reuse=True)
    how = "reused" if db.stat().st_mtime_ns == before else f"built in {time.perf_counter() - t:.1f} s"
    print(f"stand-in database: {db} ({how}; minute data of 2024 and a week of second data, "
          f"methods 311 and 411)")
    print("  conn_to_Oracle needs the network's Oracle server; this quickstart opens the stand-in")
    print("  with standin.connect(...) and sets conn.info as conn_to_Oracle would")

    with standin.connect(db, namespace=NAMESPACE, alias="standin") as conn:
        # 2. the dictionary cache, in a folder of our own
        cache_root = OUT / "dictstore"
        tables = refresh_dictstore(conn, cache_dir=str(cache_root))
        print(f"dictionary cache: {Dictstore.resolve_cache_dir(str(cache_root), NAMESPACE)} "
              f"({', '.join(tables)})")

        # 3. a year of minute data of the water level at 姑咱
        t = time.perf_counter()
        series = fetching_data(conn, "20240101", "20241231", "水位", "姑咱", "分钟值", "预处理库", gzip_flag=True)
        print(f"\nfetching_data: water level (水位) at 姑咱, minute values of 2024, in {time.perf_counter() - t:.2f} s")
        print(f"  {series.shape[0]:,} rows x {series.shape[1]} columns, "
              f"{series.index.min()} .. {series.index.max()}, {int(series.OBSVALUE.isna().sum()):,} missing")
        print("  " + series.head(3).to_string().replace("\n", "\n  "))

        # 4. log records of the fluid methods in one week
        logs = fetching_dialog(conn, "20240301", "20240307", "流体")
        print(f"\nfetching_dialog: {len(logs)} log records of event type 313 (流体, 2024-03-01 .. 2024-03-07)")
        if len(logs):
            print("  " + logs[["startdate", "stationid", "itemid", "logcontent"]].head(3).to_string()
                  .replace("\n", "\n  "))

        # 5. the series as a QZAD file with its station and item records
        default_cache = Path(Dictstore.resolve_cache_dir(None, Dictstore.infer_namespace(conn)))
        had_default_cache = default_cache.is_dir() and any(default_cache.iterdir())
        target = OUT / "water_level_2024.qzad"
        DataFetcher.export_qzad(conn, series, str(target), 60)

    meta = pq.read_schema(target).metadata
    stations = json.loads(meta[b"station_info"])
    items = json.loads(meta[b"item_info"])
    print(f"\nexport_qzad: {target} ({target.stat().st_size / 2**20:.1f} MiB)")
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

    print(f"\nlog file: {journal.log_file}")
    print(f"done in {time.perf_counter() - started:.1f} s")


if __name__ == "__main__":
    main()
