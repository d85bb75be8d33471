"""Benchmark of quorvel.EQT.read_EQT against a plain-Python reader of the same rules.

Run from the repository root after a build, e.g.:

    PYTHONPATH=build/dev-eqt/stage .venv/bin/python -m bench.bench_eqt [lines]

It writes a generated catalogue (200,000 lines by default) to a temporary
folder, reads it with both readers, checks that the frames are equal and
prints both times and their ratio.
"""
import os
import random
import sys
import tempfile
import time

import pandas as pd

from reference.eqt import read_eqt_reference

PLACES = ["云南大理州漾濞县", "四川甘孜州泸定县", "新疆喀什地区伽师县", "Kuril Islands", "台湾花莲县海域", ""]


def catalogue_line(rng):
    """One catalogue line: mostly well formed, now and then a bad field."""
    date = (f"{rng.randint(1970, 2025):04d}{rng.randint(1, 12):02d}{rng.randint(1, 28):02d}"
            f"{rng.randint(0, 23):02d}{rng.randint(0, 59):02d}{rng.randint(0, 59):02d}")
    lat = f"{rng.uniform(-60, 60):6.2f}"
    lon = f"{rng.uniform(-180, 180):6.2f}"
    magnitude = f"{rng.uniform(1, 8):4.1f}"
    roll = rng.random()
    if roll < 0.01:
        magnitude = "    "
    elif roll < 0.02:
        lat = " 3O.12"
    elif roll < 0.025:
        date = date[:8] + "-" + date[9:]
    return f"{date} {lat}{lon} {magnitude}       {rng.choice(PLACES)}\n"


def write_catalogue(path, lines, seed=20260101):
    rng = random.Random(seed)
    with open(path, "w") as f:
        for _ in range(lines):
            f.write(catalogue_line(rng))


def best_time(function, repeats=3):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        result = function()
        best = min(best, time.perf_counter() - start)
    return best, result


def main():
    from quorvel.EQT import read_EQT

    lines = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "catalogue.eqt")
        write_catalogue(path, lines)
        native_time, native = best_time(lambda: read_EQT(path))
        plain_time, plain = best_time(lambda: read_eqt_reference(path))
    pd.testing.assert_frame_equal(native, plain)
    print(f"read_EQT, {lines} lines: quorvel {native_time:.3f} s, plain Python {plain_time:.3f} s, "
          f"ratio {plain_time / native_time:.1f}x (frames equal)")


if __name__ == "__main__":
    main()
