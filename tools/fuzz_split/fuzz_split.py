"""Fuzzes quorvel.cleaning.split_lines (its C++ tokeniser and number reader)
with arbitrary text, against the pandas recipe of reference/split.py.

Run with tools/fuzz_split/run.sh [seconds]; extra arguments go to libFuzzer.
Every input becomes a small record table: texts made of arbitrary code
points (surrogates and NUL included) or of a number-like alphabet, missing
texts, start times with NaT, one of the intervals. Both must give the same
frame (or fail with the same error type); a mismatch or a crash stops the
run and leaves the input in crash-* for replay."""
import sys
import warnings

import atheris

with atheris.instrument_imports():
    pass  # the code under test is native; pandas is left uninstrumented (slow)

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from quorvel import cleaning  # noqa: E402
from reference.split import assert_same_split, reference_split_lines  # noqa: E402

warnings.simplefilter("ignore")

ALPHABET = "0123456789" * 3 + ".eE+- -\t\x00\n NULLinfINFnaty\u3000\xa0\x1c\u0661\uff11\ud800_,x"
T0 = pd.Timestamp("2020-01-01")
INTERVALS = (1, 60, 3600, 300, 86400)


def text(fdp):
    mode = fdp.ConsumeIntInRange(0, 9)
    if mode == 0:
        return None
    if mode <= 3:
        return fdp.ConsumeUnicode(fdp.ConsumeIntInRange(0, 48))  # any code points, surrogates too
    cells = fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 96))
    return "".join(ALPHABET[b % len(ALPHABET)] for b in cells)


def outcome(fn):
    try:
        return fn(), None
    except Exception as exc:  # noqa: BLE001  (compared below)
        return None, exc


def TestOneInput(data):
    fdp = atheris.FuzzedDataProvider(data)
    n = fdp.ConsumeIntInRange(1, 5)
    texts = [text(fdp) for _ in range(n)]
    starts = [pd.NaT if fdp.ConsumeIntInRange(0, 9) == 0 else T0 + pd.Timedelta(minutes=fdp.ConsumeIntInRange(0, 90))
              for _ in range(n)]
    interval = INTERVALS[fdp.ConsumeIntInRange(0, len(INTERVALS) - 1)]
    df = pd.DataFrame({"STARTDATE": pd.to_datetime(pd.Series(starts)), "STATIONID": [str(i) for i in range(n)],
                       "OBSVALUE": pd.Series(texts, dtype=object)})
    got, got_error = outcome(lambda: cleaning.split_lines(df.copy(), interval))
    want, want_error = outcome(lambda: reference_split_lines(df.copy(), interval))
    if got_error or want_error:
        assert type(got_error) is type(want_error), (texts, got_error, want_error)
        return
    if interval > 3600:
        pd.testing.assert_frame_equal(got, want)
    else:
        assert_same_split(got, want)


def main():
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
