"""Builder of the stand-in precursor database file.

Stand-in: writes an SQLite file that holds what the network's Oracle schema
QZDATA holds for the package (the five dictionary tables, data tables, log
tables and ALL_TABLES), filled with deterministic synthetic series: a daily
cycle plus drift and noise, a few "NULL" samples, a "NULLALL" day, and gzip
day records in minute and second tables. See standin/README.md.
"""
from __future__ import annotations

import contextlib
import dataclasses
import datetime as _dt
import gzip as _gzip
import json
import os
import sqlite3
import tempfile
import zlib
from collections.abc import Mapping
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from . import catalog
from .catalog import Series
from .db import to_julian

FORMAT_VERSION = 1                        # raise it when the generated contents change (reuse=True)


class _Default:
    def __repr__(self):
        return "<as the database type stores it>"


_DEFAULT = _Default()                     # SAMPLERATE as the database type stores it
_SAMPLERATE_TYPES = {str: "VARCHAR2(4)", int: "NUMBER", float: "FLOAT"}


@dataclasses.dataclass(frozen=True)
class DataTable:
    """Stand-in: one data table to build.

    `base` "DYS", "DYU" or "CP"; `rate` "02", "01", "60" or "90"; `method` a
    method id; `kind` "AVG" or "INS" for product tables (CP) only. `days`
    (None: the build's days for this rate) and `series` (None: the build's
    series of this method) narrow the table. `samplerate` is the value stored
    in every row's SAMPLERATE: by default the text id ("01") in DYS tables,
    the number (1) in DYU tables and no such column in CP tables; give text,
    an int, a float (1.0) or None (NULL) to store that instead. `gzip` (None:
    the build's choice) stores minute and second records gzip-compressed."""
    base: str
    rate: str
    method: str
    kind: str | None = None
    days: int | None = None
    series: tuple | None = None
    samplerate: object = _DEFAULT
    gzip: bool | None = None

    @property
    def name(self) -> str:
        return catalog.data_table_name(self.base, self.rate, self.method, self.kind)


# Per item: level, daily amplitude, drift per day, noise, decimals.
_PROFILES = {
    "2111": (152.3, 8.0, 0.05, 0.2, 3),
    "2112": (-48.7, 6.0, -0.03, 0.2, 3),
    "2311": (1234.5, 30.0, 0.8, 1.0, 2),
    "3111": (38.62, 0.05, 0.0005, 0.02, 3),
    "3112": (41.17, 0.05, -0.0004, 0.02, 3),
    "3211": (54210.0, 25.0, 0.01, 0.3, 1),
    "3212": (43980.0, 15.0, 0.02, 0.3, 1),
    "4112": (12.345, 0.03, 0.001, 0.002, 4),
    "4131": (18.52, 0.002, 0.0001, 0.0005, 4),
    "4171": (14.0, 6.0, 0.0, 0.3, 1),
    "4172": (1010.0, 1.5, 0.0, 0.2, 1),
}
_RAIN = "4173"
_FALLBACK_PROFILE = (100.0, 1.0, 0.0, 0.1, 3)
_CHUNK_SAMPLES = 4_000_000                # samples generated and formatted at once


def _key(*parts) -> int:
    return zlib.crc32("|".join(map(str, parts)).encode("utf-8"))


def _day_values(series: Series, table: DataTable, day: int, seed: int) -> np.ndarray:
    """The samples of one series on one day (NaN where missing)."""
    step = catalog.RATES[table.rate]
    spd = 86400 // step
    rng = np.random.default_rng([seed, _key(series, table.base, table.rate, table.kind), day])
    frac = (np.arange(spd) + (0.5 if step == 86400 else 0.0)) / spd
    if series.itemid == _RAIN:
        rainy = rng.random() < 0.3
        amount = rng.exponential(0.05 * np.sqrt(step / 60.0), spd) * (rng.random(spd) < 0.1) * rainy
        values = np.round(amount, 1)
    else:
        level, amp, drift, noise, decimals = _PROFILES.get(series.itemid, _FALLBACK_PROFILE)
        level += (_key(series) % 1000) / 1000.0 * amp     # each station its own level
        phase = (_key(series.stationid) % 360) * np.pi / 180.0
        t = day + frac
        cycle = amp * np.sin(2 * np.pi * frac + phase) + 0.3 * amp * np.sin(4 * np.pi * frac)
        if step == 86400:
            cycle = 0.0                      # a daily mean has no daily cycle
        scale = noise * (0.3 if table.kind == "AVG" else 1.0)
        values = np.round(level + drift * t + cycle + scale * rng.standard_normal(spd), decimals)
    values = values + 0.0                    # no "-0"
    if spd > 1:
        values[rng.random(spd) < 0.0005] = np.nan
        if rng.random() < 0.2:               # a gap
            start = int(rng.integers(0, spd))
            values[start:start + int(rng.integers(1, spd // 50 + 2))] = np.nan
        if day == 0:
            values[spd // 3] = np.nan        # at least one missing sample in every series
    return values


def _format_days(values: np.ndarray) -> list[str]:
    """Day records of a (days, samples) array: blank-separated values, "NULL" for NaN."""
    ndays, spd = values.shape
    flat = values.reshape(-1)
    texts = pc.fill_null(pc.cast(pa.array(flat, mask=np.isnan(flat)), pa.string()), "NULL")
    offsets = pa.array(np.arange(0, ndays * spd + 1, spd, dtype=np.int64), type=pa.int64())
    return pc.binary_join(pa.LargeListArray.from_arrays(offsets, texts), " ").to_pylist()


def _samplerate_sql_type(table: DataTable) -> str | None:
    value = table.samplerate
    if value is _DEFAULT:
        return {"DYS": "VARCHAR2(4)", "DYU": "NUMBER"}.get(table.base)
    if value is None:
        return "NUMBER" if table.base == "DYU" else "VARCHAR2(4)"
    return _SAMPLERATE_TYPES[type(value)]


def _samplerate_value(table: DataTable):
    if table.samplerate is _DEFAULT:
        return table.rate if table.base == "DYS" else int(table.rate)
    return table.samplerate


def _write_data_table(db, table: DataTable, start: _dt.datetime, seed: int, *, nullall_day, null_day):
    srtype = _samplerate_sql_type(table)
    compressed = table.gzip and catalog.RATES[table.rate] <= 60
    columns = [c for c in catalog.DATA_COLUMNS if c != "SAMPLERATE" or srtype]
    insert = _create_table(db, table.name, columns, [],
                           {"SAMPLERATE": srtype, "OBSVALUE": "BLOB" if compressed else "CLOB"})
    samplerate = (_samplerate_value(table),) if srtype else ()
    spd = 86400 // catalog.RATES[table.rate]
    chunk = max(1, _CHUNK_SAMPLES // spd)
    first, last = table.series[0], table.series[-1]
    for day0 in range(0, table.days, chunk):
        days = range(day0, min(table.days, day0 + chunk))
        per_series = [_format_days(np.stack([_day_values(s, table, d, seed) for d in days])) for s in table.series]
        rows = []
        for i, day in enumerate(days):       # day by day, series by series: not the sorted order
            jd = to_julian(start + _dt.timedelta(days=day))
            for series, records in zip(table.series, per_series):
                text = "NULLALL" if (series == first and day == nullall_day) else records[i]
                if series == last and day == null_day:
                    value = None
                elif compressed:
                    value = _gzip.compress(text.encode("utf-8"), compresslevel=1, mtime=0)
                else:
                    value = text
                rows.append((jd, series.stationid, series.pointid, series.itemid) + samplerate + (value,))
        db.executemany(insert, rows)


def _write_log_table(db, methodid: str, series: tuple, start: _dt.datetime, days: int, seed: int):
    name = catalog.log_table_name(methodid)
    evtids = list(catalog.EVENT_TYPES)
    rows = []
    for day in range(days):
        for n, s in enumerate(series):
            rng = np.random.default_rng([seed, _key("log", s), day])
            if n == 0 and day in (0, days - 1):
                # fixed events at the very edges of the period: 00:00:00 and 23:59:59
                second, evtid = (0 if day == 0 else 86399), "313"
            elif rng.random() < 0.4:
                second, evtid = int(rng.integers(0, 86400)), evtids[int(rng.integers(0, len(evtids)))]
            else:
                continue
            begin = start + _dt.timedelta(days=day, seconds=second)
            end = begin + _dt.timedelta(minutes=int(rng.integers(5, 120)))
            text = f"{catalog.station(s.stationid).stationname}{catalog.item(s.itemid).itemname}{catalog.EVENT_TYPES[evtid]}"
            rows.append((to_julian(begin), to_julian(end), s.stationid, s.pointid, s.itemid, evtid, text, "值班员"))
    _create_table(db, name, catalog.LOG_COLUMNS, rows)
    return name


# Declared column types (Oracle's names; SQLite takes their affinity); others VARCHAR2(50).
_COLUMN_TYPES = {
    "STARTDATE": "ORADATE NOT NULL", "ENDDATE": "ORADATE", "STATIONID": "VARCHAR2(8)", "POINTID": "VARCHAR2(4)",
    "ITEMID": "VARCHAR2(8)", "METHODID": "VARCHAR2(3)", "LONGITUDE": "FLOAT", "LATITUDE": "FLOAT",
    "UNIT": "VARCHAR2(20)", "EVTID": "VARCHAR2(4)", "LOGCONTENT": "VARCHAR2(200)", "OPERATOR": "VARCHAR2(20)",
    "OWNER": "VARCHAR2(30)", "TABLE_NAME": "VARCHAR2(128)",
}


def _create_table(db, name, columns, rows, types=None) -> str:
    """Creates table `name` with `columns` (types from `types`, then
    _COLUMN_TYPES), inserts `rows` and returns the INSERT statement."""
    types = {**_COLUMN_TYPES, **(types or {})}
    db.execute(f"CREATE TABLE {name} ({', '.join(f'{c} {types.get(c, 'VARCHAR2(50)')}' for c in columns)})")
    insert = f"INSERT INTO {name} VALUES ({', '.join('?' * len(columns))})"
    db.executemany(insert, rows)
    return insert


def _write_dictionary(db):
    contents = {"QZ_DICT_METHODS": [m[:2] for m in catalog.METHODS], "QZ_DICT_STATIONS": catalog.STATIONS,
                "QZ_DICT_STATIONPOINTS": catalog.POINTS, "QZ_DICT_ITEMS": catalog.ITEMS,
                "QZ_DICT_STATIONITEMS": catalog.STATIONITEMS}
    for name, columns in catalog.DICT_TABLES.items():
        _create_table(db, name, columns, contents[name])
    return list(catalog.DICT_TABLES)


def default_tables(*, rates=("01", "60", "90"), bases=catalog.BASE_TYPES, methods=None,
                   series=catalog.SERIES) -> list[DataTable]:
    """Stand-in: the data tables a build writes when not given `tables`: for
    each database type, rate and method with series, one table; product
    tables (CP) only for the hour and day rates, "AVG" for both and "INS"
    for the hour rate."""
    methods = methods or list(dict.fromkeys(s.methodid for s in series))
    tables = []
    for base in bases:
        for rate in rates:
            for methodid in methods:
                if base != "CP":
                    tables.append(DataTable(base, rate, methodid))
                elif rate in ("60", "90"):
                    tables += [DataTable(base, rate, methodid, kind) for kind in ("AVG", "INS")
                               if kind == "AVG" or rate == "60"]
    return tables


def _check_series(series):
    stations = {s.stationid for s in catalog.STATIONS}
    points = {(p.stationid, p.pointid) for p in catalog.POINTS}
    items = {i.itemid for i in catalog.ITEMS}
    for s in series:
        if s.stationid not in stations or (s.stationid, s.pointid) not in points or s.itemid not in items:
            raise ValueError(f"series {tuple(s)} is not in the catalog's stations, points and items")


def _resolve(tables, days, series, gzip):
    resolved = []
    methods = {m.methodid for m in catalog.METHODS}
    for t in tables:
        if t.rate not in catalog.RATES or t.base not in catalog.BASE_TYPES or t.method not in methods:
            raise ValueError(f"unknown database type, rate or method in {t}")
        if not (t.samplerate is _DEFAULT or t.samplerate is None or type(t.samplerate) in _SAMPLERATE_TYPES):
            raise ValueError(f"samplerate must be text, int, float or None, got {t.samplerate!r}")
        if t.days is not None:
            ndays = t.days
        elif not isinstance(days, Mapping):
            ndays = days
        elif t.rate in days:
            ndays = days[t.rate]
        else:
            raise ValueError(f"days gives no number of days for rate {t.rate!r} (table {t.name})")
        chosen = tuple(Series(*s) for s in (t.series if t.series is not None else catalog.series_of(t.method, series)))
        if not chosen:
            raise ValueError(f"table {t.name} has no series")
        if any(s.methodid != t.method for s in chosen):
            raise ValueError(f"table {t.name} holds series of another method: {chosen}")
        _check_series(chosen)
        if int(ndays) < 1:
            raise ValueError(f"table {t.name} needs at least one day, got {ndays}")
        resolved.append(dataclasses.replace(t, days=int(ndays), series=chosen,
                                            gzip=gzip if t.gzip is None else bool(t.gzip)))
    names = [t.name for t in resolved]
    if len(set(names)) != len(names):
        raise ValueError(f"a table is listed twice: {names}")
    return resolved


def build_database(path, *, start="2024-01-01", days=7, seed=0, rates=None, bases=catalog.BASE_TYPES,
                   methods=None, series=None, tables=None, log_methods=("311", "411"), log_days=None,
                   gzip=True, nullall_day=1, null_obsvalue=None, phantoms=True, extra_table_names=(),
                   reuse=False) -> Path:
    """Stand-in: creates (replaces) the SQLite file `path` of the stand-in
    precursor database and returns its absolute path.

    - `start`: first day (text "yyyy-mm-dd", date or datetime; the time of day is dropped).
    - `days`: days of data per table, or a mapping rate id -> days.
    - `seed`: the synthetic data is a function of seed, table and series, day by day.
    - `rates` (default: the keys of a `days` mapping, else "01", "60", "90"),
      `bases`, `methods` (default: all with series) and `series` (default
      `catalog.SERIES`) choose the data tables of `default_tables`;
      `tables`, a list of `DataTable`, replaces that choice.
    - `log_methods`: methods that get a log table (`log_days` days, default the most days).
    - `gzip`: minute and second records gzip-compressed (BLOB), else text.
    - `nullall_day`: on that day the first series of every data table holds "NULLALL" (None: never).
    - `null_obsvalue`: (table name, day): that day's record of the table's last series is NULL.
    - `phantoms`: ALL_TABLES also lists tables that do not exist: a "_DEV_"
      twin of every data and log table, and a lower-case backup name owned by QZBAK.
    - `extra_table_names`: more (owner, name) rows (or bare names, owner QZDATA) for ALL_TABLES.
    - `reuse`: keep an existing file built with the same arguments.
    """
    path = Path(path).resolve()
    day0 = _dt.datetime.combine(_dt.date.fromisoformat(start) if isinstance(start, str) else
                                (start.date() if isinstance(start, _dt.datetime) else start), _dt.time())
    series = tuple(Series(*s) for s in (catalog.SERIES if series is None else series))
    _check_series(series)
    if rates is None:
        rates = tuple(days) if isinstance(days, Mapping) else ("01", "60", "90")
    if tables is None:
        tables = default_tables(rates=rates, bases=bases, methods=methods, series=series)
    tables = _resolve(tables, days, series, gzip)
    if log_days is None:
        log_days = max(t.days for t in tables) if tables else (max(days.values()) if isinstance(days, Mapping) else days)
    extra = [(catalog.OWNER, e) if isinstance(e, str) else tuple(e) for e in extra_table_names]
    if not all(len(e) == 2 and all(isinstance(v, str) for v in e) for e in extra):
        raise ValueError(f"extra_table_names takes names or (owner, name) pairs of text: {extra_table_names!r}")
    log_methods = tuple(log_methods or ())
    unknown = set(log_methods) - {m.methodid for m in catalog.METHODS}
    if unknown:
        raise ValueError(f"log_methods holds unknown method ids: {sorted(unknown)}")
    by_name = {t.name: t for t in tables}
    if null_obsvalue is not None and null_obsvalue[0] not in by_name:
        raise ValueError(f"null_obsvalue names a table that is not built: {null_obsvalue[0]!r}")
    params = {
        "version": FORMAT_VERSION, "start": day0.date().isoformat(), "seed": int(seed),
        "tables": [_describe(t) for t in tables], "log_methods": list(log_methods), "log_days": int(log_days),
        "nullall_day": nullall_day, "null_obsvalue": list(null_obsvalue) if null_obsvalue else None,
        "phantoms": bool(phantoms), "extra_table_names": [list(e) for e in extra],
    }
    key = json.dumps(params, sort_keys=True, ensure_ascii=False)
    if reuse and path.is_file():
        try:
            if build_info(path)["params"] == params:
                return path
        except (sqlite3.Error, KeyError, ValueError):
            pass
    path.parent.mkdir(parents=True, exist_ok=True)
    fd, tmp = tempfile.mkstemp(dir=path.parent, prefix=path.name + ".", suffix=".tmp")
    os.close(fd)
    try:
        db = sqlite3.connect(tmp)
        try:
            db.execute("PRAGMA journal_mode = OFF")
            db.execute("PRAGMA synchronous = OFF")
            names = _write_dictionary(db)
            nullall = []
            for t in tables:
                null_day = null_obsvalue[1] if null_obsvalue and null_obsvalue[0] == t.name else None
                _write_data_table(db, t, day0, seed, nullall_day=nullall_day, null_day=null_day)
                names.append(t.name)
            logs = []
            for methodid in log_methods:
                chosen = catalog.series_of(methodid, series)
                if chosen and log_days > 0:
                    logs.append(_write_log_table(db, methodid, chosen, day0, log_days, seed))
            rows = [(catalog.OWNER, n) for n in names + logs]
            if phantoms:
                made = [t.name for t in tables] + logs
                rows += [(catalog.OWNER, catalog.dev_table_name(n)) for n in made]
                rows += [(catalog.OTHER_OWNER, catalog.other_owner_table_name(n)) for n in made]
            rows += extra
            _create_table(db, "ALL_TABLES", ("OWNER", "TABLE_NAME"), rows)
            _create_table(db, "STANDIN_BUILD_INFO", ("KEY", "VALUE"), [("params", key)], {"VALUE": "CLOB"})
            db.commit()
        finally:
            db.close()
        os.replace(tmp, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise
    return path


def _describe(t: DataTable) -> dict:
    has_samplerate = _samplerate_sql_type(t) is not None
    return {"name": t.name, "base": t.base, "rate": t.rate, "method": t.method, "kind": t.kind,
            "days": t.days, "series": [list(s) for s in t.series],
            "gzip": bool(t.gzip and catalog.RATES[t.rate] <= 60),
            "has_samplerate": has_samplerate, "samplerate": _samplerate_value(t) if has_samplerate else None}


def build_info(path) -> dict:
    """Stand-in: what a built file holds, as `build_database` recorded it:
    {"params": {...}} with the start day, seed, every data table (name, base,
    rate, method, kind, days, series, gzip, samplerate), log methods and days,
    the NULLALL day and the NULL OBSVALUE place."""
    db = sqlite3.connect(f"{Path(path).resolve().as_uri()}?mode=ro", uri=True)
    try:
        (value,) = db.execute("SELECT VALUE FROM STANDIN_BUILD_INFO WHERE KEY = 'params'").fetchone()
    finally:
        db.close()
    return {"params": json.loads(value)}
