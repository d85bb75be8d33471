"""End-to-end benchmark of DataFetcher.fetch_data on the stand-in database:
one year of 1-second gzip day records of one series (365 records, 31.5
million samples), against the same work done the plain pandas way.

    PYTHONPATH=<stage or installed package>:. .venv/bin/python bench/bench_fetch.py [--days N] [--no-zlib]

Prints, for the package and for plain pandas, the time of the database read
alone (read_sql of the same statement), of the decompression, of the
"NULLALL" expansion, of the split and of the whole fetch, plus the peak
memory of each run. Every measurement runs in a fresh process, so peak
memory is that of the run alone. The stand-in file is built once under
bench/out/ and reused.

The decompression is also measured on a build of the package whose
records are inflated with zlib instead of libdeflate (built once under
build/bench-zlib with QV_ZLIB_INFLATE; --no-zlib skips it), run alternately
with the package so that both see the same machine.

The package fuses the decompression of a record with the "NULLALL"
expansion of its text (one pass over each record while it is in cache); the
expansion over text cells is therefore also measured on its own, on a second
table holding the same kind of year as plain text.
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
OUT = ROOT / "bench" / "out"
START = "2023-01-01"


def database(days):
    sys.path.insert(0, str(ROOT))
    import standin
    from standin import DataTable, catalog

    level = next(s for s in catalog.SERIES if s.itemid == "4112")
    temperature = next(s for s in catalog.SERIES if s.itemid == "4131")
    return standin.build_database(
        OUT / f"fetch_{days}d.db", start=START, days=days, log_methods=(), nullall_day=days // 2, reuse=True,
        tables=[DataTable("DYU", "02", "411", series=[level]),                  # gzip records
                DataTable("DYU", "02", "413", series=[temperature], gzip=False)])  # the same as text


def end_day(days):
    import datetime as dt
    return (dt.date.fromisoformat(START) + dt.timedelta(days=days - 1)).strftime("%Y%m%d")


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


class Clock:
    def __init__(self):
        self.times = {}

    def __call__(self, name, fn, *args, **kwargs):
        t, cpu = time.perf_counter(), time.process_time()
        result = fn(*args, **kwargs)
        self.times[name] = self.times.get(name, 0.0) + time.perf_counter() - t
        self.times[name + " cpu"] = self.times.get(name + " cpu", 0.0) + time.process_time() - cpu
        return result


def statement(conn, method, days):
    import quorvel.fetching as fetching

    names = fetching.MetadataFetcher.get_table_names(
        conn, fetching.MetadataFetcher.get_method_ids(conn, method), "DYU", "02")
    return fetching.QueryBuilder.build_data_query(names, START.replace("-", ""), end_day(days))


def run_package(path, days, part):
    """One measurement of the package, in this process."""
    import types

    import pandas as pd
    import standin
    import quorvel.fetching as fetching

    clock = Clock()
    conn = standin.connect(path, namespace="bench")
    method = "水温" if part.startswith("text") else "水位"
    args = (conn, START.replace("-", ""), end_day(days), method, "全部", "秒钟值", "预处理库")
    if part.endswith("read"):
        text, params = statement(conn, method, days)
        clock("read", pd.read_sql, text, con=conn, params=params)
    elif part == "text-records":   # read + the NULLALL expansion over text records
        clock("records", fetching.DataFetcher.fetch_data, *args, my_split_lines=False)
    elif part == "records":      # read + decompression with the fused NULLALL expansion
        clock("records", fetching.DataFetcher.fetch_data, *args, gzip_flag=True, my_split_lines=False)
    elif part == "total":
        real = fetching.tsc
        fetching.tsc = types.SimpleNamespace(split_lines=lambda df, s: clock("split", real.split_lines, df, s))
        df = clock("total", fetching.DataFetcher.fetch_data, *args, gzip_flag=True)
        fetching.tsc = real
        clock.times["samples"] = len(df)
    return clock.times


def run_reference(path, days, part):
    """The same work written in plain pandas, step by step as the package does it."""
    import gzip

    import pandas as pd
    import standin

    clock = Clock()
    conn = standin.connect(path, namespace="bench")
    table = "QZ_413_DYU_02" if part == "text" else "QZ_411_DYU_02"
    sql = (f"SELECT * FROM QZDATA.{table} WHERE STARTDATE >= TO_DATE(:d0, 'yyyymmdd') "
           "AND STARTDATE < TO_DATE(:d1, 'yyyymmdd') + 1")
    df = clock("read", pd.read_sql, sql, con=conn, params={"d0": START.replace("-", ""), "d1": end_day(days)})
    null_day = ("NULL " * 86400)[:-1]
    t = time.perf_counter()
    df.columns = df.columns.str.upper()
    for col in ("STATIONID", "ITEMID", "POINTID"):
        df[col] = df[col].astype(str)
    df.sort_values(by=["ITEMID", "STATIONID", "POINTID", "STARTDATE"], inplace=True)
    if part == "text":             # as the package's text records: everything after the read up to the split
        df.replace("NULLALL", null_day, inplace=True, regex=True)
        clock.times["nullall"] = time.perf_counter() - t
        return clock.times
    df["OBSVALUE"] = clock("decompress", lambda: ["" if v is None else gzip.decompress(v).decode()
                                                  for v in df["OBSVALUE"]])
    clock("nullall", df.replace, "NULLALL", null_day, inplace=True, regex=True)

    def split(df):
        pieces = df["OBSVALUE"].str.strip().str.split(" ", expand=True).stack().reset_index(level=1)
        pieces.rename(columns={"level_1": "timespan", 0: "OBSVALUE"}, inplace=True)
        out = df.drop("OBSVALUE", axis=1).join(pieces)
        out["timespan"] = pd.to_timedelta(out["timespan"], unit="seconds")
        out["STARTDATE"] = out["STARTDATE"] + out["timespan"]
        out.sort_values(by=["STARTDATE"], inplace=True)
        out.set_index("STARTDATE", inplace=True)
        out["OBSVALUE"] = pd.to_numeric(out["OBSVALUE"], errors="coerce").astype("float32")
        out.drop(["timespan"], axis=1, inplace=True)
        return out

    df = clock("split", split, df)
    clock.times["total"] = clock.times["read"] + time.perf_counter() - t
    clock.times["samples"] = len(df)
    return clock.times


def zlib_build():
    """The importable stage of the comparison build that inflates with zlib."""
    import shutil

    import pybind11

    build = ROOT / "build" / "bench-zlib"
    if not (build / "CMakeCache.txt").exists():
        generator = ["-G", "Ninja"] if shutil.which("ninja") else []
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), *generator, "-DCMAKE_BUILD_TYPE=Release",
                        f"-DPython_EXECUTABLE={sys.executable}", f"-Dpybind11_DIR={pybind11.get_cmake_dir()}",
                        "-DQV_ZLIB_INFLATE=ON"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build)], check=True, stdout=subprocess.DEVNULL)
    return build / "stage"


def child(kind, days, part, stage=None):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(stage or ""), env.get("PYTHONPATH", ""), str(ROOT)]))
    out = subprocess.run([sys.executable, __file__, "--child", kind, "--part", part, "--days", str(days)],
                         capture_output=True, text=True, env=env, cwd=str(OUT), timeout=900)
    if out.returncode:
        sys.exit(f"{kind}/{part} failed:\n{out.stderr}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def merge(runs):
    """Smallest time of each phase over the runs; peak memory of the first."""
    merged = {k: min(r[k] for r in runs) for k in runs[0]}
    merged["peak_mb"] = runs[0]["peak_mb"]
    return merged


def best(kind, days, part, repeat):
    return merge([child(kind, days, part) for _ in range(repeat)])


def inflater_comparison(days, repeat, stage):
    """The decompress phase (records - read) and the whole fetch of the
    package and of the zlib build, their runs taken in turn."""
    runs = {(build, part): [] for build in ("package", "zlib") for part in ("read", "records", "total")}
    builds = [("package", None), ("zlib", stage)]
    for round_ in range(repeat):
        for part in ("read", "records", "total"):
            for build, where in builds[::1 if round_ % 2 == 0 else -1]:  # each goes first in turn
                runs[build, part].append(child("package", days, part, where))
    got = {key: merge(value) for key, value in runs.items()}
    phase = {build: got[build, "records"]["records"] - got[build, "read"]["read"] for build in ("package", "zlib")}
    cpu = {build: got[build, "records"]["records cpu"] - got[build, "read"]["read cpu"] for build in ("package", "zlib")}
    return phase, cpu, {build: got[build, "total"] for build in ("package", "zlib")}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--days", type=int, default=365, help="days of 1-second data (default 365)")
    parser.add_argument("--repeat", type=int, default=3, help="runs of each package measurement (best is kept)")
    parser.add_argument("--no-zlib", action="store_true", help="skip the comparison with the zlib build")
    parser.add_argument("--child", choices=["package", "reference"], help=argparse.SUPPRESS)
    parser.add_argument("--part", default="total", help=argparse.SUPPRESS)
    args = parser.parse_args()
    OUT.mkdir(parents=True, exist_ok=True)

    if args.child:
        path = database(args.days)
        run = run_package if args.child == "package" else run_reference
        times = run(path, args.days, args.part)
        times["peak_mb"] = peak_mb()
        print(json.dumps(times))
        return

    t = time.perf_counter()
    path = database(args.days)
    print(f"stand-in database: {path} ({path.stat().st_size / 2**20:.0f} MiB, ready in "
          f"{time.perf_counter() - t:.1f} s)")
    print(f"fetch_data of {args.days} days of 1-second gzip records of one series\n")

    read = best("package", args.days, "read", args.repeat)
    records = best("package", args.days, "records", args.repeat)
    text_read = best("package", args.days, "text-read", args.repeat)
    text = best("package", args.days, "text-records", args.repeat)
    total = best("package", args.days, "total", args.repeat)
    ref = child("reference", args.days, "total")
    ref_text = child("reference", args.days, "text")

    pkg = {
        "read": read["read"],
        "decompress (+NULLALL)": records["records"] - read["read"],
        "NULLALL over text": max(text["records"] - text_read["read"], 0.0),
        "split": total["split"],
        "total": total["total"],
    }
    plain = {
        "read": ref["read"],
        "decompress (+NULLALL)": ref["decompress"] + ref["nullall"],
        "NULLALL over text": ref_text["nullall"],
        "split": ref["split"],
        "total": ref["total"],
    }
    print(f"{'phase':<24}{'package s':>12}{'pandas s':>12}{'speed-up':>10}")
    for name in pkg:
        print(f"{name:<24}{pkg[name]:>12.3f}{plain[name]:>12.3f}{plain[name] / max(pkg[name], 1e-3):>9.1f}x")
    print(f"{'peak memory MiB':<24}{total['peak_mb']:>12.0f}{ref['peak_mb']:>12.0f}"
          f"{ref['peak_mb'] / total['peak_mb']:>9.1f}x")
    own = pkg["total"] - pkg["read"]
    print(f"\nsamples: {int(total['samples']):,} (pandas: {int(ref['samples']):,})")
    print(f"package work after the read: {own:.3f} s = {own / pkg['read']:.1f} x the read "
          f"(target: at most 3 x); whole fetch {pkg['total']:.2f} s = {plain['total'] / pkg['total']:.0f} x "
          f"faster than plain pandas (target: at least 60 x)")

    if args.no_zlib:
        return
    stage = zlib_build()
    phase, cpu, whole = inflater_comparison(args.days, args.repeat, stage)
    print(f"\n{'package vs zlib build':<28}{'package':>10}{'zlib':>10}{'ratio':>9}")
    rows = [("decompress (+NULLALL) s", phase["package"], phase["zlib"], "  (target: at least 2.2 x)"),
            ("  the same, CPU s", cpu["package"], cpu["zlib"], ""),
            ("whole fetch s", whole["package"]["total"], whole["zlib"]["total"], ""),
            ("peak memory MiB", whole["package"]["peak_mb"], whole["zlib"]["peak_mb"], "  (target: not above zlib's)")]
    for name, mine, theirs, target in rows:
        print(f"{name:<28}{mine:>10.3f}{theirs:>10.3f}{theirs / max(mine, 1e-3):>8.2f}x{target}")


if __name__ == "__main__":
    main()
