"""Benchmark of quorvel.cleaning.split_lines against the plain pandas recipe.

Run from the repository root after a build, e.g.
    tools/devbuild.sh build/dev-cleaning cleaning journalsetup
    PYTHONPATH=build/dev-cleaning/stage .venv/bin/python -m bench.bench_split

Prints, per case, the time and peak memory (growth of the resident set,
each measured in a fresh process) of the recipe and of split_lines, and
their ratio. The year of second data runs
natively only, beside the time of the tokenise/parse step alone (the kernel
library linked into the small shared library of the CMake target
split_parse_only, called through ctypes)."""
import argparse
import ctypes
import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pandas as pd

from bench.memory import measure_call
from quorvel import cleaning
from reference.split import reference_split_lines

ROOT = Path(__file__).resolve().parents[1]


# ---------------------------------------------------------------- synthetic records

def make_records(n_records, n_samples, seed=0, null_share=0.002):
    """Day records of one series: a daily cycle plus noise as text with two
    decimals, a few "NULL"s, and four carried columns."""
    rng = np.random.default_rng(seed)
    phase = np.linspace(0, 2 * np.pi, n_samples, endpoint=False)
    texts = []
    for day in range(n_records):
        values = 1000 + 50 * np.sin(phase + day / 30) + rng.normal(0, 2, n_samples)
        cells = np.char.mod("%.2f", values)
        cells[rng.random(n_samples) < null_share] = "NULL"
        texts.append(" ".join(cells.tolist()))
    starts = pd.date_range("2023-01-01", periods=n_records, freq="D")
    return pd.DataFrame({
        "STARTDATE": starts, "STATIONID": "51001", "POINTID": "2", "ITEMID": "4112",
        "SAMPLERATE": np.full(n_records, 3 if n_samples == 86400 else 2), "OBSVALUE": texts,
    })


# ---------------------------------------------------------------- measuring

def measure(fn):
    """(seconds, peak growth of the resident set in MiB) of one call."""
    seconds, base, peak = measure_call(fn)
    return seconds, (peak - base) / 1024


def build_parse_library(folder):
    """The parse-only library, built (when out of date) from its CMake target."""
    subprocess.run([str(ROOT / "tools/devbuild.sh"), str(folder), "split_parse_only"], check=True,
                   stdout=subprocess.DEVNULL, cwd=ROOT)
    dll = ctypes.CDLL(str(folder / "bench" / "libsplit_parse_only.so"))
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

CASES = {  # name: (records, samples per record, interval, repeats)
    "minute-year": (365, 1440, 60, 3),
    "second-week": (7, 86400, 1, 2),
    "second-year": (365, 86400, 1, 3),
}
LABELS = {"minute-year": "365 x 1,440 (year of minute data)", "second-week": "7 x 86,400 (week of second data)",
          "second-year": "365 x 86,400 (year of second data)"}


def child(case, method):
    """One measurement in this (fresh) process: the first call gives the
    peak memory, the best of all calls the time."""
    n_records, n_samples, interval, repeats = CASES[case]
    df = make_records(n_records, n_samples)
    if method == "recipe":
        fn = lambda: reference_split_lines(df.copy(), interval)  # noqa: E731
        repeats = 1 if n_samples > 1440 else repeats
    elif method == "native":
        fn = lambda: cleaning.split_lines(df, interval)  # noqa: E731
    else:
        fn = parse_step(build_parse_library(ROOT / "build" / "bench-split"), df["OBSVALUE"].tolist())
    results = [measure(fn) for _ in range(repeats)]
    print(json.dumps({"seconds": min(t for t, _ in results), "peak_mib": results[0][1]}))


def run_child(case, method):
    out = subprocess.run([sys.executable, "-m", "bench.bench_split", "--child", case, method], check=True,
                         capture_output=True, text=True, cwd=ROOT)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="skip the year of second data")
    parser.add_argument("--child", nargs=2, metavar=("CASE", "METHOD"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        return child(*args.child)
    print(f"pandas {pd.__version__}, numpy {np.__version__}, {os.cpu_count()} CPUs; "
          "memory = peak growth of the resident set during the call, each in a fresh process")
    for case in ("minute-year", "second-week"):
        ref, nat = run_child(case, "recipe"), run_child(case, "native")
        print(f"{LABELS[case]:<35} recipe {ref['seconds']:8.3f} s {ref['peak_mib']:7.0f} MiB"
              f" | split_lines {nat['seconds']:7.3f} s {nat['peak_mib']:6.0f} MiB"
              f" | {ref['seconds'] / nat['seconds']:7.1f}x faster,"
              f" {ref['peak_mib'] / max(nat['peak_mib'], 1):5.1f}x less memory")
    if args.quick:
        return
    nat, parse = run_child("second-year", "native"), run_child("second-year", "parse")
    print(f"{LABELS['second-year']:<35} split_lines {nat['seconds']:7.3f} s {nat['peak_mib']:6.0f} MiB"
          f" | parse step alone {parse['seconds']:6.3f} s"
          f" | {nat['seconds'] / parse['seconds']:4.1f}x the parse step")


if __name__ == "__main__":
    main()
