"""Benchmark of quorvel.cleaning.split_lines against the plain pandas recipe.

Run from the repository root after a build, e.g.
    tools/devbuild.sh build/dev-cleaning cleaning journalsetup
    PYTHONPATH=build/dev-cleaning/stage .venv/bin/python bench/bench_split.py

Prints, per case, the time and peak memory (growth of the resident set) of
the recipe and of split_lines, and their ratio. The year of second data runs
natively only, beside the time of the tokenise/parse step alone (the kernel
built as a small shared library with g++ and called through ctypes)."""
import argparse
import ctypes
import gc
import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pandas as pd

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

from quorvel import cleaning  # noqa: E402
from test_cleaning import reference_split_lines  # noqa: E402  (the recipe, written once)


# ---------------------------------------------------------------- synthetic records

def make_records(n_records, n_samples, seed=0, null_share=0.002):
    """Day records of one series: a daily cycle plus noise as text with two
    decimals, a few "NULL"s, and four carried columns."""
    rng = np.random.default_rng(seed)
    phase = np.linspace(0, 2 * np.pi, n_samples, endpoint=False)
    step = pd.Timedelta(seconds=86400 // n_samples)
    texts = []
    for day in range(n_records):
        values = 1000 + 50 * np.sin(phase + day / 30) + rng.normal(0, 2, n_samples)
        cells = np.char.mod("%.2f", values)
        cells[rng.random(n_samples) < null_share] = "NULL"
        texts.append(" ".join(cells.tolist()))
    del step
    starts = pd.date_range("2023-01-01", periods=n_records, freq="D")
    return pd.DataFrame({
        "STARTDATE": starts, "STATIONID": "51001", "POINTID": "2", "ITEMID": "4112",
        "SAMPLERATE": np.full(n_records, 3 if n_samples == 86400 else 2), "OBSVALUE": texts,
    })


# ---------------------------------------------------------------- measuring

def _rss_peak_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def _rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def measure(fn):
    """(seconds, peak growth of the resident set in MiB) of one call."""
    gc.collect()
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # resets the peak to the current resident set
    except OSError:
        pass
    base = _rss_kib()
    t0 = time.perf_counter()
    result = fn()
    seconds = time.perf_counter() - t0
    peak = (_rss_peak_kib() - base) / 1024
    del result
    gc.collect()
    return seconds, peak


def build_parse_library(folder):
    folder.mkdir(parents=True, exist_ok=True)
    lib = folder / "libsplit_parse_only.so"
    sources = [ROOT / "src/cleaning/daysplit.cpp", ROOT / "bench/split_parse_only.cpp"]
    if not lib.exists() or any(s.stat().st_mtime > lib.stat().st_mtime for s in sources):
        subprocess.run(["g++", "-O2", "-DNDEBUG", "-std=c++20", "-shared", "-fPIC", "-pthread",
                        "-I", str(ROOT / "src/cleaning"), *map(str, sources), "-o", str(lib)], check=True)
    dll = ctypes.CDLL(str(lib))
    dll.qv_bench_parse.restype = ctypes.c_int64
    dll.qv_bench_parse.argtypes = [ctypes.c_char_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p,
                                   ctypes.c_size_t]
    return dll


def parse_step(dll, texts):
    buffer = "".join(texts).encode("ascii")
    offsets = np.zeros(len(texts) + 1, dtype=np.int64)
    np.cumsum([len(t) for t in texts], out=offsets[1:])
    rows = dll.qv_bench_parse(buffer, offsets.ctypes.data, len(texts), None, 0)
    out = np.empty(rows, dtype=np.float32)

    def run():
        got = dll.qv_bench_parse(buffer, offsets.ctypes.data, len(texts), out.ctypes.data, out.size)
        assert got == rows
        return out
    return run


# ---------------------------------------------------------------- cases

def compare(name, df, interval, repeat):
    ref_t, ref_m = min(measure(lambda: reference_split_lines(df.copy(), interval)) for _ in range(repeat))
    nat_t, nat_m = min(measure(lambda: cleaning.split_lines(df, interval)) for _ in range(repeat))
    print(f"{name:<34} recipe {ref_t:8.3f} s {ref_m:8.0f} MiB | split_lines {nat_t:7.3f} s {nat_m:7.0f} MiB"
          f" | {ref_t / nat_t:6.1f}x faster, {ref_m / max(nat_m, 1):5.1f}x less memory")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="skip the year of second data")
    args = parser.parse_args()
    print(f"pandas {pd.__version__}, numpy {np.__version__}, {os.cpu_count()} CPUs")

    compare("365 x 1,440 (year of minute data)", make_records(365, 1440), 60, repeat=3)
    compare("7 x 86,400 (week of second data)", make_records(7, 86400), 1, repeat=2)
    if args.quick:
        return

    df = make_records(365, 86400)
    dll = build_parse_library(ROOT / "build" / "bench-split")
    parse_t, parse_m = min(measure(parse_step(dll, df["OBSVALUE"].tolist())) for _ in range(2))
    nat_t, nat_m = min(measure(lambda: cleaning.split_lines(df, 1)) for _ in range(2))
    print(f"{'365 x 86,400 (year of second data)':<34} split_lines {nat_t:7.3f} s {nat_m:7.0f} MiB"
          f" | parse step alone {parse_t:6.3f} s | {nat_t / parse_t:4.1f}x the parse step")


if __name__ == "__main__":
    main()
