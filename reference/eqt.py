"""The EQT catalogue rules written out in plain Python, the reader that
quorvel.EQT.read_EQT is checked against."""
import numpy as np
import pandas as pd

__all__ = ["read_eqt_reference"]

DATE_FORMAT = "%Y%m%d%H%M%S"
NUMBER_FIELDS = (("lat", 15, 21), ("lon", 21, 27), ("magnitude", 28, 32))
NAME_START = 39


def read_eqt_reference(path):
    """The catalogue rules written out in plain Python: one row per non-blank
    line, fields cut at fixed character positions and trimmed, numbers read by
    float() (NaN where it refuses), dates by pandas after the whole file."""
    data = {"ind": [], "lon": [], "lat": [], "magnitude": [], "name": []}
    with open(path, "r") as f:
        for number, line in enumerate(f):
            if number == 0 and line.startswith("\ufeff"):
                line = line[1:]
            if not line.strip():
                continue
            data["ind"].append(line[0:14].strip())
            for key, start, end in NUMBER_FIELDS:
                try:
                    data[key].append(float(line[start:end].strip()))
                except (ValueError, IndexError):
                    data[key].append(np.nan)
            name = line[NAME_START:].strip() if len(line) > NAME_START else ""
            data["name"].append(name if name else np.nan)
    eqts = pd.DataFrame(data)
    eqts["ind"] = pd.to_datetime(eqts["ind"], format=DATE_FORMAT, errors="coerce")
    eqts.set_index("ind", inplace=True)
    return eqts
