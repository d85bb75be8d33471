"""Stand-in for the network's own ``postprocessing`` module.

The network's analysts have a module of that name beside this package; it is
not shipped here. ``quorvel.yearchart`` imports it when it is loaded and uses
one operation of it, ``create_normalized_dates``, so this small module stands in
for it: enough to draw the same-year comparison chart, nothing more.
"""
import pandas as pd

# Every time is carried onto this leap year, so that 29 February has a place.
NORMALIZED_YEAR = 2000


def create_normalized_dates(frame):
    """Return a copy of ``frame`` with the column ``datetime_norm`` added.

    ``datetime_norm`` carries each row's month, day and time of day onto the
    leap year 2000, as a naive date-time (wall-clock time where the index has a
    time zone); NaT where the row's time is NaT. The index, the other columns
    and the row order are those of ``frame``; ``frame`` itself is not changed.
    A table whose index is not a time index raises TypeError.
    """
    index = frame.index
    if not isinstance(index, pd.DatetimeIndex):
        raise TypeError("create_normalized_dates needs a table with a DatetimeIndex, got "
                        + type(index).__name__)
    times = index.tz_localize(None) if index.tz is not None else index
    # Whole years moved in one step: months and days carried over, time of day kept.
    days = times.normalize()
    shift = pd.to_datetime({"year": NORMALIZED_YEAR, "month": times.month, "day": times.day}, errors="coerce")
    result = frame.copy()
    result["datetime_norm"] = shift.to_numpy() + (times - days).to_numpy()
    return result
