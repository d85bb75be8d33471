"""Stand-in for the Oracle driver dialect of SQLAlchemy ("oracle+oracledb").

The connection manager builds an ``oracle+oracledb://user:password@host:port/tns``
URL and hands it to ``sqlalchemy.create_engine``. Neither Oracle nor its
client libraries are here, so inside `serving(path)` that scheme selects
`StandinOracleDialect` instead: an SQLite dialect that records the parts of
every URL it is given and opens the stand-in database file `path` (built by
`standin.build_database`) with the stand-in's Oracle behaviour
(`standin.instrument`). Everything else of the connection path runs for real.

    with serving(db_path, password="secret") as urls:
        conn = quorvel.fetching.conn_to_Oracle("prod")
    urls[0].password   # the password as SQLAlchemy parsed it from the URL

With `password` given, a connection whose URL carries another password is
refused like Oracle refuses a wrong logon (ORA-01017).
"""
from __future__ import annotations

import contextlib
import sqlite3

from sqlalchemy.dialects import registry
from sqlalchemy.dialects.sqlite.pysqlite import SQLiteDialect_pysqlite

from .db import CONNECT_ARGS, _existing, instrument

NAME = "oracle.oracledb"


class LogonDenied(sqlite3.OperationalError):
    """Stand-in: Oracle's refusal of a wrong user name or password."""


class _Serving:
    database = None        # path of the stand-in file, while serving
    password = None        # the password a connection must carry, or None for any
    urls: list = []        # sqlalchemy URL of every engine made while serving
    engines: list = []     # every engine made while serving


class StandinOracleDialect(SQLiteDialect_pysqlite):
    """Stand-in: answers "oracle+oracledb" URLs with the stand-in database."""

    supports_statement_cache = True
    # Oracle's driver binds by :name; pysqlite's qmark style would turn the
    # binds of compiled statements (text(), Core) into "?", which the bind
    # check refuses as Oracle would. The dialect takes the DBAPI module's
    # style over default_paramstyle, so the style is also passed explicitly.
    default_paramstyle = "named"

    def __init__(self, *args, **kwargs):
        kwargs.setdefault("paramstyle", self.default_paramstyle)
        super().__init__(*args, **kwargs)

    def create_connect_args(self, url):
        if _Serving.database is None:
            raise RuntimeError("no stand-in database is being served (use standin.oracle_dialect.serving)")
        _Serving.urls.append(url)
        self._standin_password = url.password
        return [str(_Serving.database)], dict(CONNECT_ARGS)

    def connect(self, *cargs, **cparams):
        if _Serving.password is not None and self._standin_password != _Serving.password:
            raise LogonDenied("ORA-01017: invalid username/password; logon denied")
        return super().connect(*cargs, **cparams)

    @classmethod
    def engine_created(cls, engine):
        _Serving.engines.append(engine)
        instrument(engine, _Serving.database)


@contextlib.contextmanager
def serving(path, *, password: str | None = None):
    """Stand-in: while the block runs, "oracle+oracledb" engines open the
    stand-in file `path`. Yields the list of the URLs they were made from
    (``sqlalchemy.engine.URL``: username, password, host, port, database);
    the engines are in `engines()`. The dialect that was registered before
    is restored afterwards."""
    database = _existing(path)
    previous = registry.impls.get(NAME)
    registry.register(NAME, __name__, "StandinOracleDialect")
    _Serving.database, _Serving.password = database, password
    _Serving.urls, _Serving.engines = [], []
    try:
        yield _Serving.urls
    finally:
        for engine in _Serving.engines:
            engine.dispose()
        _Serving.database, _Serving.password = None, None
        if previous is None:
            registry.impls.pop(NAME, None)
        else:
            registry.impls[NAME] = previous


def engines() -> list:
    """The engines made while the current `serving` block runs, in order."""
    return list(_Serving.engines)
