"""Fixtures around the stand-in precursor database (see standin/README.md)."""
import shutil

import pytest

import standin
from standin import DataTable, catalog

# The one series with second data in the session database.
SECOND_SERIES = catalog.Series("51003", "1", "4112")

# The session database: small, every kind of table, built once.
STANDIN_DB_OPTIONS = dict(
    start="2024-01-01",
    days=3,
    tables=standin.default_tables() + [DataTable("DYS", "02", "411", days=2, series=[SECOND_SERIES])],
    log_methods=("311", "411"),
    nullall_day=1,
    null_obsvalue=("QZ_411_DYU_01", 2),
)


@pytest.fixture(scope="session")
def standin_db(tmp_path_factory):
    """Path of the session's stand-in database (STANDIN_DB_OPTIONS)."""
    return standin.build_database(tmp_path_factory.mktemp("standin") / "qzdata.db", **STANDIN_DB_OPTIONS)


@pytest.fixture
def db_conn(standin_db, tmp_path_factory):
    """A connection as conn_to_Oracle would give it, on a private copy of the
    session database: a test may change or drop tables (to show what happens
    when the database changes or fails) without touching other tests."""
    copy = tmp_path_factory.mktemp("standin-copy") / standin_db.name
    shutil.copyfile(standin_db, copy)
    conn = standin.connect(copy, namespace="standin-host", alias="standin", readonly=False)
    yield conn
    conn.close()


@pytest.fixture
def db_statements(db_conn):
    """The statements db_conn sends during the test, as standin.Statement tuples."""
    with standin.record_statements(db_conn) as statements:
        yield statements
