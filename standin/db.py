"""Connection layer of the stand-in precursor database.

Stand-in: the network's Oracle database (schema QZDATA) is not reachable
here, so tests, benchmarks and examples read an SQLite file built by
`standin.build_database` through SQLAlchemy, with the Oracle behaviour the
package relies on:

- the file is attached as schema ``QZDATA`` and ``ALL_TABLES(OWNER,
  TABLE_NAME)`` answers unqualified;
- ``TO_DATE(text, 'yyyymmdd')`` gives midnight of that day; dates are stored
  as Julian-day numbers in columns of declared type ``ORADATE``, so
  ``TO_DATE(...) + 1`` is the next day, and they come back as ``datetime``
  (rounded to the second);
- ``LIKE`` is case-sensitive;
- binds are checked as strictly as Oracle checks them: a bind key that the
  statement does not use (ORA-01036), a placeholder without a value
  (ORA-01008), a reserved word or malformed name as bind name (ORA-01745) and
  a ``?`` placeholder (ORA-00911) are refused with a DB-API error
  (`OracleStyleError`, a ``sqlite3.DatabaseError``), which SQLAlchemy raises
  as ``sqlalchemy.exc.DatabaseError``.

Known differences to keep out of assertions: ``'%' || NULL || '%'`` is NULL
here and ``'%%'`` in Oracle; SQLite accepts ``IN ()``; column labels come back
as written in the statement (Oracle upper-cases unquoted aliases); bind names
are matched case-sensitively (Oracle ignores their case).
"""
from __future__ import annotations

import contextlib
import datetime as _dt
import re
import sqlite3
from pathlib import Path
from typing import NamedTuple

import sqlalchemy
from sqlalchemy import event

SCHEMA = "QZDATA"
DATE_TYPE = "ORADATE"
# sqlite3.connect arguments a connection to the stand-in needs (dates back as datetime).
CONNECT_ARGS = {"detect_types": sqlite3.PARSE_DECLTYPES}

_EPOCH_JD = 2440587.5                      # Julian day of 1970-01-01 00:00:00
_EPOCH = _dt.datetime(1970, 1, 1)

# Oracle's SQL reserved words (SQL Language Reference): none may name a bind variable.
ORACLE_RESERVED_WORDS = frozenset("""
ACCESS ADD ALL ALTER AND ANY AS ASC AUDIT BETWEEN BY CHAR CHECK CLUSTER COLUMN
COMMENT COMPRESS CONNECT CREATE CURRENT DATE DECIMAL DEFAULT DELETE DESC DISTINCT
DROP ELSE EXCLUSIVE EXISTS FILE FLOAT FOR FROM GRANT GROUP HAVING IDENTIFIED
IMMEDIATE IN INCREMENT INDEX INITIAL INSERT INTEGER INTERSECT INTO IS LEVEL LIKE
LOCK LONG MAXEXTENTS MINUS MLSLABEL MODE MODIFY NOAUDIT NOCOMPRESS NOT NOWAIT NULL
NUMBER OF OFFLINE ON ONLINE OPTION OR ORDER PCTFREE PRIOR PRIVILEGES PUBLIC RAW
RENAME RESOURCE REVOKE ROW ROWID ROWNUM ROWS SELECT SESSION SET SHARE SIZE
SMALLINT START SUCCESSFUL SYNONYM SYSDATE TABLE THEN TO TRIGGER UID UNION UNIQUE
UPDATE USER VALIDATE VALUES VARCHAR VARCHAR2 VIEW WHENEVER WHERE WITH
""".split())


class OracleStyleError(sqlite3.DatabaseError):
    """Stand-in: a statement or bind that Oracle would refuse. The message
    starts with the ORA- code Oracle gives for it."""


# ---------------------------------------------------------------- dates

def to_julian(value) -> float:
    """Julian-day number of a date-time (naive, or pandas Timestamp) as stored in ORADATE columns."""
    if isinstance(value, str):
        value = _dt.datetime.fromisoformat(value)
    elif isinstance(value, _dt.date) and not isinstance(value, _dt.datetime):
        value = _dt.datetime(value.year, value.month, value.day)
    seconds = (value - _EPOCH) / _dt.timedelta(seconds=1)
    return _EPOCH_JD + seconds / 86400.0


def from_julian(jd: float) -> _dt.datetime:
    """The date-time of a stored Julian-day number, rounded to the second."""
    return _EPOCH + _dt.timedelta(seconds=round((float(jd) - _EPOCH_JD) * 86400.0))


def _convert_oradate(raw: bytes) -> _dt.datetime:
    text = raw.decode("ascii", "replace")
    try:
        return from_julian(float(text))
    except ValueError:                     # a row inserted by hand as ISO text
        return _dt.datetime.fromisoformat(text)


sqlite3.register_converter(DATE_TYPE, _convert_oradate)


def _to_date(text, mask):
    """TO_DATE(text, 'yyyymmdd'): midnight of that day as a Julian-day number."""
    if text is None or mask is None:
        return None
    if str(mask).lower() != "yyyymmdd":
        raise ValueError(f"ORA-01821: date format not recognized: {mask!r}")
    text = str(text)
    if not re.fullmatch(r"\d{8}", text):
        raise ValueError(f"ORA-01861: literal does not match format string ({text!r})")
    try:
        day = _dt.datetime.strptime(text, "%Y%m%d")
    except ValueError:
        raise ValueError(f"ORA-01839: date not valid for month specified ({text!r})") from None
    return to_julian(day)


# ---------------------------------------------------------------- binds

_TOKENS = re.compile(r"""
      '(?:[^']|'')*'                  # string literal
    | "[^"]*"                         # quoted identifier
    | --[^\n]*                        # line comment
    | /\*.*?\*/                       # block comment
    | :(?P<bind>[A-Za-z0-9_$\#]+)     # bind placeholder
    | (?P<qmark>\?)
    | (?P<todate>\bTO_DATE\s*\()
""", re.X | re.S | re.I)
_BIND_NAME = re.compile(r"[A-Za-z][A-Za-z0-9_$#]*|[0-9]+")
_MASK_ARG = re.compile(r"\s*,\s*'([^']*)'\s*\)")


def bind_names(statement: str) -> list[str]:
    """The bind placeholders of a statement in order of appearance (quoted
    text and comments skipped); each name once."""
    return list(dict.fromkeys(m["bind"] for m in _TOKENS.finditer(statement) if m["bind"]))


def _to_date_calls(statement: str):
    """(first argument, literal mask) of each TO_DATE call of a statement
    whose mask is a literal; the argument as written (":s", "'20240101'")."""
    for m in _TOKENS.finditer(statement):
        if m["todate"]:
            rest = statement[m.end():]
            arg = re.match(r"\s*(:[A-Za-z0-9_$#]+|'(?:[^']|'')*'|[A-Za-z0-9_.]+)", rest)
            if arg:
                mask = _MASK_ARG.match(rest, arg.end())
                if mask:
                    yield arg.group(1), mask.group(1)


def check_binds(statement: str, parameters) -> None:
    """Refuses, as Oracle would, a statement and bind values that do not fit:
    a reserved word or malformed name as placeholder (ORA-01745), a `?`
    placeholder (ORA-00911), a placeholder without a value (ORA-01008), a
    bind key the statement does not use (ORA-01036) and a literal TO_DATE
    mask other than 'yyyymmdd' (ORA-01821). Raises `OracleStyleError`."""
    names, qmarks = [], False
    for m in _TOKENS.finditer(statement):
        if m["bind"]:
            names.append(m["bind"])
        elif m["qmark"]:
            qmarks = True
    names = list(dict.fromkeys(names))
    for name in names:
        if name.upper() in ORACLE_RESERVED_WORDS or not _BIND_NAME.fullmatch(name):
            raise OracleStyleError(f"ORA-01745: invalid host/bind variable name (:{name})")
    if qmarks:
        raise OracleStyleError("ORA-00911: invalid character ('?' placeholder; Oracle binds by :name)")
    calls = list(_to_date_calls(statement))
    for _, mask in calls:
        if mask.lower() != "yyyymmdd":
            raise OracleStyleError(f"ORA-01821: date format not recognized ({mask!r})")
    if parameters is None:
        parameters = {}
    if isinstance(parameters, (list, tuple)):
        if parameters:
            raise OracleStyleError("ORA-01036: illegal variable name/number "
                                   "(the stand-in takes bind values as a mapping only)")
        parameters = {}
    keys = list(parameters.keys())
    missing = [n for n in names if n not in parameters]
    if missing:
        raise OracleStyleError("ORA-01008: not all variables bound (no value for "
                               + ", ".join(":" + n for n in missing) + ")")
    unused = [k for k in keys if k not in names]
    if unused:
        raise OracleStyleError("ORA-01036: illegal variable name/number (bind key "
                               + ", ".join(repr(k) for k in unused) + " is not used by the statement)")
    for arg, _ in calls:                   # bound day texts: Oracle's message, not SQLite's
        if arg.startswith(":"):
            try:
                _to_date(parameters[arg[1:]], "yyyymmdd")
            except ValueError as exc:
                raise OracleStyleError(str(exc)) from None


# ---------------------------------------------------------------- recorder

class Statement(NamedTuple):
    """One statement sent to the stand-in: its text and its bind values (a
    dict, empty when the statement was sent without any; a tuple of dicts
    for executemany)."""
    statement: str
    params: object


_recorders: list = []                      # active (target, list, include_pragma)


def _copy_params(parameters):
    if not parameters:
        return {}
    if isinstance(parameters, dict):
        return dict(parameters)
    if isinstance(parameters, (list, tuple)):
        return tuple(dict(p) if isinstance(p, dict) else p for p in parameters)
    return parameters


def _before_cursor_execute(conn, cursor, statement, parameters, context, executemany):
    for target, log, include_pragma in _recorders:
        if target is conn or target is conn.engine:
            if include_pragma or not statement.lstrip().upper().startswith("PRAGMA"):
                log.append(Statement(statement, _copy_params(parameters)))
    try:
        for params in (parameters if executemany else [parameters]):
            check_binds(statement, params)
    except OracleStyleError as exc:
        # raised as SQLAlchemy raises a driver's error, like Oracle's would be
        raise sqlalchemy.exc.DBAPIError.instance(statement, parameters, exc, sqlite3.Error,
                                                 dialect=conn.dialect) from exc
    if executemany:
        return statement, [_dates_as_julian(p) for p in parameters]
    return statement, _dates_as_julian(parameters)


def _dates_as_julian(params):
    """Bound dates and date-times become Julian-day numbers, so they compare
    with stored dates as Oracle DATE binds do (SQLite would bind ISO text,
    which never equals or orders with a number)."""
    if isinstance(params, dict) and any(isinstance(v, _dt.date) for v in params.values()):
        return {k: to_julian(v) if isinstance(v, _dt.date) else v for k, v in params.items()}
    return params


@contextlib.contextmanager
def record_statements(target, *, include_pragma: bool = False):
    """Stand-in: records every statement sent through `target` (an Engine made
    by `create_engine` or `instrument`, or a Connection of one) while the block
    runs, as a list of `Statement(statement, params)` tuples, including those
    the bind check then refuses. SQLAlchemy's own PRAGMA probes (pandas asks
    whether a query text names a table) are left out unless `include_pragma`."""
    if isinstance(target, sqlalchemy.engine.Connection):
        engine = target.engine
    elif isinstance(target, sqlalchemy.engine.Engine):
        engine = target
    else:
        raise TypeError(f"record_statements needs an SQLAlchemy Engine or Connection, got {type(target).__name__}")
    if not event.contains(engine, "before_cursor_execute", _before_cursor_execute):
        raise ValueError("this engine was not made by standin.create_engine or standin.instrument")
    entry = (target, [], include_pragma)
    _recorders.append(entry)
    try:
        yield entry[1]
    finally:
        _recorders.remove(entry)


# ---------------------------------------------------------------- connections

def setup_connection(dbapi_connection, path, *, readonly: bool = True) -> None:
    """Makes a raw sqlite3 connection speak the stand-in's Oracle dialect:
    attaches `path` as QZDATA, adds ALL_TABLES (a temporary view), TO_DATE and
    case-sensitive LIKE, and with `readonly` refuses writes. Open the
    connection with `CONNECT_ARGS` so dates come back as datetime."""
    path = str(Path(path).resolve())
    attached = {row[1] for row in dbapi_connection.execute("PRAGMA database_list")}
    if SCHEMA not in attached:
        dbapi_connection.execute(f"ATTACH DATABASE ? AS {SCHEMA}", (path,))
    dbapi_connection.create_function("TO_DATE", 2, _to_date, deterministic=True)
    dbapi_connection.execute("PRAGMA case_sensitive_like = ON")
    dbapi_connection.execute(
        f"CREATE TEMP VIEW IF NOT EXISTS ALL_TABLES AS SELECT OWNER, TABLE_NAME FROM {SCHEMA}.ALL_TABLES")
    if readonly:
        dbapi_connection.execute("PRAGMA query_only = ON")


def _existing(path) -> Path:
    path = Path(path).resolve()
    if not path.is_file():
        raise FileNotFoundError(f"no stand-in database at {path} (build one with standin.build_database)")
    return path


def instrument(engine, path, *, readonly: bool = True):
    """Stand-in: equips an SQLAlchemy engine on SQLite (made by us or by a fake
    dialect) for the stand-in file at `path`: every new connection gets
    `setup_connection`, every statement the bind check and the recorders.
    Call it before the engine's first connection. Returns the engine."""
    path = _existing(path)
    if event.contains(engine, "before_cursor_execute", _before_cursor_execute):
        raise ValueError("this engine is already instrumented for a stand-in database")
    event.listen(engine, "connect", lambda dbapi_conn, record: setup_connection(dbapi_conn, path, readonly=readonly))
    event.listen(engine, "before_cursor_execute", _before_cursor_execute, retval=True)
    return engine


def create_engine(path, *, readonly: bool = True, **engine_options) -> sqlalchemy.engine.Engine:
    """Stand-in for the network's Oracle engine: an SQLAlchemy engine on the
    stand-in file `path` (see the module text for what it emulates). The file
    must exist; with `readonly` (the default) nothing can be written through
    it. Statements that SQLAlchemy compiles (``text()``, Core) get ``:name``
    binds, as with Oracle's driver. Further keyword arguments go to
    `sqlalchemy.create_engine`."""
    path = _existing(path)
    # The file is opened once per connection, as QZDATA; the main database is
    # an empty in-memory one (a second handle on the file would lock writes).
    engine_options.setdefault("paramstyle", "named")
    engine_options.setdefault("poolclass", sqlalchemy.pool.QueuePool)
    engine = sqlalchemy.create_engine("sqlite://", connect_args=dict(CONNECT_ARGS), **engine_options)
    return instrument(engine, path, readonly=readonly)


def connect(path, *, namespace: str | None = None, alias: str | None = None,
            readonly: bool = True) -> sqlalchemy.engine.Connection:
    """Stand-in for `conn_to_Oracle`: an open SQLAlchemy connection on the
    stand-in file, ready for ``pandas.read_sql(text, con=conn, params={...})``.
    When given, `namespace` and `alias` go into ``conn.info`` as
    "quorvel_cache_namespace" and "quorvel_db_alias", as the connection
    manager sets them. The caller closes the connection, which closes the
    SQLite connection as well (no pool)."""
    engine = create_engine(path, readonly=readonly, poolclass=sqlalchemy.pool.NullPool)
    conn = engine.connect()
    if namespace is not None:
        conn.info["quorvel_cache_namespace"] = namespace
    if alias is not None:
        conn.info["quorvel_db_alias"] = alias
    return conn
