"""Benchmark of quorvel.plotting and the same-year chart against plain Python.

Run from the repository root after a build, e.g.:

    .venv/bin/python bench/bench_plotting.py [--runs N] [--years N] [--dpi N] [--repeat N]

1. Import cost: `import quorvel.plotting` (the whole package but EQT) against
   importing its dependencies alone (matplotlib.pyplot, pandas, numpy,
   sqlalchemy, pyarrow, requests), each timed inside fresh interpreters (HOME in
   a temporary folder, one shared Matplotlib font list), median of several
   runs, alternating.
2. `plot_annual_comparison` over three years of minute data (1.58 M rows, the
   table as the stand-in postprocessing gives it), saved at 300 dpi, against the
   same figure drawn with direct pandas/Matplotlib calls in Python. Both draw
   the same artists (checked) and write a PNG.
"""
import argparse
import datetime
import os
import statistics
import tempfile
import time

import numpy as np
import pandas as pd

from bench.bench_chartaids import import_cost  # fresh-process import timing

DEPENDENCIES = "import matplotlib.pyplot, pandas, numpy, sqlalchemy, pyarrow, requests"


def bench_import(runs):
    # One Matplotlib font list for all the processes, built during the warm-up.
    env = dict(os.environ, HOME=tempfile.mkdtemp(prefix="quorvel-bench-home-"), MPLBACKEND="Agg",
               MPLCONFIGDIR=tempfile.mkdtemp(prefix="quorvel-bench-mpl-"))
    return import_cost("dependencies alone", DEPENDENCIES, "quorvel.plotting", "import quorvel.plotting", runs, env)


def direct_annual_chart(df, output_file, dpi, figsize=(12, 8), rolling_window=5):
    """The same-year chart written directly against pandas and Matplotlib."""
    import matplotlib.dates as mdates
    import matplotlib.pyplot as plt
    from quorvel.chartaids import font_title, font_unit, font_xlabel, legend_font

    years = sorted(df.index.year.unique())
    fig, ax = plt.subplots(figsize=figsize)
    colors = [plt.cm.viridis(i / len(years)) for i in range(len(years))]
    means = {}
    for i, year in enumerate(years):
        df_year = df[df.index.year == year]
        if len(df_year) == 0:
            continue
        y = df_year["OBSVALUE"]
        means[year] = y.mean()
        x = df_year["datetime_norm"]
        ax.scatter(x, y, s=10, color=colors[i], alpha=0.3, label=None)
        smooth = y.rolling(window=rolling_window, center=True).mean()
        ax.plot(x, smooth, label=f"{year} (Mean: {means[year]:.2f})", color=colors[i], linewidth=2.0, alpha=0.9)
        if i == len(years) - 1:
            ax.fill_between(x, smooth, smooth.min(), color=colors[i], alpha=0.1)
    ax.set_title("同年对比曲线", fontdict=font_title, pad=15)
    ax.set_xlabel("日期 (月-日)", fontdict=font_xlabel, labelpad=10)
    ax.set_ylabel("Observation Value", fontdict=font_unit, labelpad=10)
    plt.figtext(0.99, 0.01, "Generated: " + datetime.datetime.now().strftime("%Y-%m-%d %H:%M"), ha="right",
                fontsize=8, style="italic", alpha=0.5)
    ax.axhline(y=np.mean(list(means.values())), color="red", linestyle="--", alpha=0.6, linewidth=1)
    ax.xaxis.set_major_formatter(mdates.DateFormatter("%m-%d"))
    ax.xaxis.set_major_locator(mdates.MonthLocator())
    plt.xticks(rotation=45, ha="right")
    ax.legend(title="年份 (年平均值)", loc="upper left", prop=legend_font, framealpha=0.8)
    ax.grid(True, linestyle="--", alpha=0.3)
    plt.tight_layout()
    fig.savefig("./figures/" + output_file, dpi=dpi, bbox_inches="tight")
    return fig, ax


def minute_years(years):
    index = pd.date_range("2022-01-01", f"{2022 + years - 1}-12-31 23:59", freq="min", name="STARTDATE")
    rng = np.random.default_rng(0)
    values = (np.sin(2 * np.pi * index.dayofyear.to_numpy() / 365.25) * 5 + (index.year.to_numpy() - 2022) * 2
              + rng.normal(0, 0.5, len(index))).astype("float32")
    return pd.DataFrame({"STATIONID": "51003", "POINTID": "1", "ITEMID": "4112", "OBSVALUE": values}, index=index)


def bench_annual(years, dpi, repeat):
    import logging

    import matplotlib.pyplot as plt
    from quorvel.postprocessing import create_normalized_dates
    from quorvel.yearchart import plot_annual_comparison

    logging.getLogger("plotting").setLevel(logging.WARNING)
    df = create_normalized_dates(minute_years(years))
    os.makedirs("figures", exist_ok=True)
    runs = [("direct", lambda: direct_annual_chart(df, "direct.png", dpi)),
            ("quorvel", lambda: plot_annual_comparison(df, "quorvel.png", dpi=dpi))]
    times = {name: [] for name, _ in runs}
    shapes = {}
    for round_ in range(repeat + 1):  # round 0 warms up
        for name, run in runs:
            t = time.perf_counter()
            fig, ax = run()
            elapsed = time.perf_counter() - t
            shapes[name] = (len(ax.collections), len(ax.lines), [t.get_text() for t in ax.get_legend().get_texts()])
            plt.close(fig)
            if round_:
                times[name].append(elapsed)
    assert shapes["direct"] == shapes["quorvel"], shapes
    d, q = statistics.median(times["direct"]), statistics.median(times["quorvel"])
    print(f"plot_annual_comparison, {len(df):,} rows of minute data over {years} years, {dpi} dpi "
          f"(median of {repeat}, in turns):")
    print(f"  direct Matplotlib      {d:8.2f} s")
    print(f"  quorvel                {q:8.2f} s   ratio {q / d:.3f}")
    return q / d


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=15, help="fresh processes per import variant")
    parser.add_argument("--years", type=int, default=3)
    parser.add_argument("--dpi", type=int, default=300)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    os.environ["HOME"] = tempfile.mkdtemp(prefix="quorvel-bench-home-")  # the log folder goes there
    os.environ.setdefault("MPLBACKEND", "Agg")
    bench_import(args.runs)
    os.chdir(tempfile.mkdtemp(prefix="quorvel-bench-work-"))  # ./figures goes there
    bench_annual(args.years, args.dpi, args.repeat)


if __name__ == "__main__":
    main()
