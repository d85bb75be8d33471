"""Benchmark of quorvel.chartaids against plain Matplotlib and pandas.

Run from the repository root after a build, e.g.:

    .venv/bin/python bench/bench_chartaids.py [--runs N] [--rows N]

1. Import cost: `import quorvel.chartaids` against `import matplotlib, pandas`
   alone, each timed inside fresh interpreters (HOME in a temporary folder),
   median of several runs, alternating.
2. `reindex_df_by_interval` on a year of 1-second data (31.5 M rows, one row in
   a hundred missing) with its sample-rate id, against the bare pandas
   `date_range` + `reindex` it consists of; and without the id, against the
   same pandas steps with the step estimate (diff, value_counts, idxmax).
   The results are checked equal.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
import pandas as pd

TIMED_IMPORT = "import time; t = time.perf_counter(); {imports}; print(time.perf_counter() - t)"


def import_seconds(imports, env):
    out = subprocess.run([sys.executable, "-c", TIMED_IMPORT.format(imports=imports)], env=env,
                         capture_output=True, text=True, check=True)
    return float(out.stdout.strip())


def import_cost(plain_label, plain_imports, our_label, our_imports, runs, env=None):
    """Median seconds of `plain_imports` and `our_imports` in fresh interpreters
    (HOME in a temporary folder unless `env` names one), run in turns after one
    warm-up of ours (file cache, log folder); prints both and the ratio."""
    env = env or dict(os.environ, HOME=tempfile.mkdtemp(prefix="quorvel-bench-home-"), MPLBACKEND="Agg")
    import_seconds(our_imports, env)
    plain, ours = [], []
    for _ in range(runs):
        plain.append(import_seconds(plain_imports, env))
        ours.append(import_seconds(our_imports, env))
    p, q = statistics.median(plain), statistics.median(ours)
    print(f"import, median of {runs} fresh processes:")
    print(f"  {plain_label:22s} {p * 1000:8.1f} ms")
    print(f"  {our_label:22s} {q * 1000:8.1f} ms   ratio {q / p:.3f}")
    return q / p


def bench_import(runs):
    return import_cost("matplotlib + pandas", "import matplotlib, pandas", "quorvel.chartaids",
                       "import quorvel.chartaids", runs)


def interleaved(fns, repeat):
    """Median seconds of each function over `repeat` rounds, run in turns after
    one warm-up round, with the last result of each."""
    times = [[] for _ in fns]
    results = [None] * len(fns)
    for round_ in range(repeat + 1):
        for i, fn in enumerate(fns):
            results[i] = None
            t = time.perf_counter()
            results[i] = fn()
            if round_:
                times[i].append(time.perf_counter() - t)
    return [statistics.median(t) for t in times], results


def plain_with_id(df):
    grid = pd.date_range(start=df.index.min(), end=df.index.max(), freq="s")
    return df.reindex(grid)


def plain_estimated(df):
    step = df.index.to_series().diff().dropna().value_counts().idxmax()
    grid = pd.date_range(start=df.index.min(), end=df.index.max(), freq=f"{int(step.total_seconds())}s")
    return df.reindex(grid)


def bench_reindex(rows, repeat):
    from quorvel.chartaids import reindex_df_by_interval

    index = pd.date_range("2024-01-01", periods=rows, freq="s")
    keep = np.ones(rows, dtype=bool)
    keep[np.random.default_rng(1).choice(rows, rows // 100, replace=False)] = False
    keep[0] = keep[-1] = True
    index = index[keep]
    values = np.random.default_rng(2).normal(size=len(index)).astype("float32")
    with_id = pd.DataFrame({"OBSVALUE": values, "SAMPLERATE": "02"}, index=index)
    without_id = pd.DataFrame({"OBSVALUE": values}, index=index)
    print(f"reindex_df_by_interval, {len(index):,} rows onto {rows:,} (median of {repeat}, in turns):")
    ratios = []
    for label, df, plain in [("with its id", with_id, plain_with_id),
                             ("estimated step", without_id, plain_estimated)]:
        (t_plain, t_ours), (expected, got) = interleaved([lambda: plain(df), lambda: reindex_df_by_interval(df)],
                                                         repeat)
        pd.testing.assert_frame_equal(got, expected)
        del got, expected
        print(f"  {label:15s} pandas {t_plain:7.3f} s   quorvel {t_ours:7.3f} s   ratio {t_ours / t_plain:.3f}")
        ratios.append(t_ours / t_plain)
    return ratios


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=21, help="fresh processes per import variant")
    parser.add_argument("--rows", type=int, default=365 * 86400, help="rows of the 1-second grid")
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    os.environ["HOME"] = tempfile.mkdtemp(prefix="quorvel-bench-home-")  # the log folder goes there
    bench_import(args.runs)
    bench_reindex(args.rows, args.repeat)


if __name__ == "__main__":
    main()
