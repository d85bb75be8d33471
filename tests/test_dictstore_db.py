"""quorvel.dictstore against the stand-in database: when the cache reads the
database and when it does not, refreshes, and failing databases."""
import errno
import logging
import os

import pandas as pd
import pytest

from quorvel.dictstore import Dictstore

KEYS = ["methods", "stations", "points", "items", "stationitems"]
TABLES = {"methods": "QZ_DICT_METHODS", "stations": "QZ_DICT_STATIONS", "points": "QZ_DICT_STATIONPOINTS",
          "items": "QZ_DICT_ITEMS", "stationitems": "QZ_DICT_STATIONITEMS"}


NS = "standin-host"  # the namespace of db_conn


@pytest.fixture
def conn(db_conn):
    return db_conn


@pytest.fixture
def sent(db_statements):
    """Statements sent through db_conn (an SQLAlchemy event records them)."""
    return db_statements


def dict_reads(sent):
    """Keys of the dictionary tables read so far, in order."""
    sql_to_key = {spec["sql"]: key for key, spec in Dictstore.TABLE_SPECS.items()}
    return [sql_to_key[s.statement] for s in sent if s.statement in sql_to_key]


def drop(conn, sent, key):
    """A failing database: the dictionary table is gone."""
    conn.exec_driver_sql(f"DROP TABLE QZDATA.{TABLES[key]}")
    sent.clear()


def dictstore_warnings(caplog):
    return [r for r in caplog.records if r.name == "dictstore"]


# ---------------------------------------------------------------- get_table

def test_get_table_reads_database_only_when_file_missing(conn, sent, tmp_path):
    root = str(tmp_path / "cache")
    first = Dictstore.get_table("stations", conn=conn, cache_dir=root)
    assert dict_reads(sent) == ["stations"]
    path = os.path.join(root, NS, "stations.parquet")
    assert os.listdir(os.path.dirname(path)) == ["stations.parquet"]
    assert list(first.columns) == ["STATIONID", "STATIONNAME", "LONGITUDE", "LATITUDE"]
    assert len(first) > 0
    stamp = os.stat(path).st_mtime_ns, os.stat(path).st_ino

    sent.clear()
    again = Dictstore.get_table("stations", conn=conn, cache_dir=root)
    assert sent == []
    assert (os.stat(path).st_mtime_ns, os.stat(path).st_ino) == stamp
    pd.testing.assert_frame_equal(again, first)


def test_get_table_refresh_reads_and_rewrites(conn, sent, tmp_path):
    root = str(tmp_path)
    Dictstore.get_table("items", conn=conn, cache_dir=root)
    conn.exec_driver_sql("UPDATE QZDATA.QZ_DICT_ITEMS SET ITEMNAME = 'renamed'")
    sent.clear()

    fresh = Dictstore.get_table("items", conn=conn, cache_dir=root, refresh=True)
    assert dict_reads(sent) == ["items"]
    assert list(fresh.columns) == ["ITEMID", "ITEMNAME", "UNIT"]
    assert set(fresh["ITEMNAME"]) == {"renamed"}
    assert set(Dictstore.load_table("items", root, NS)["ITEMNAME"]) == {"renamed"}


def test_get_table_without_connection_never_reads(conn, sent, tmp_path):
    root = str(tmp_path)
    Dictstore.refresh_cache(conn, root, namespace="   ")  # blanks: the root itself
    sent.clear()
    out = Dictstore.get_table("methods", cache_dir=root, refresh=True)
    assert sent == [] and list(out.columns) == ["METHODID", "METHODNAME"]


def test_failing_database_without_file(conn, sent, tmp_path, caplog):
    drop(conn, sent, "stations")
    caplog.set_level(logging.WARNING, logger="dictstore")
    with pytest.raises(FileNotFoundError) as ei:
        Dictstore.get_table("stations", conn=conn, cache_dir=str(tmp_path))
    assert str(ei.value) == str(tmp_path / NS / "stations.parquet")
    (rec,) = dictstore_warnings(caplog)
    assert rec.levelno == logging.WARNING
    assert rec.msg == "dictstore refresh failed for %s: %s"
    assert rec.args[0] == "stations" and isinstance(rec.args[1], Exception)
    assert rec.getMessage() == f"dictstore refresh failed for stations: {rec.args[1]}"
    assert "QZ_DICT_STATIONS" in str(rec.args[1])
    assert dict_reads(sent) == ["stations"]
    assert not os.path.exists(tmp_path / NS / "stations.parquet")


def test_failing_refresh_serves_older_file(conn, sent, tmp_path, caplog):
    root = str(tmp_path)
    old = Dictstore.get_table("stations", conn=conn, cache_dir=root)
    drop(conn, sent, "stations")
    caplog.set_level(logging.WARNING, logger="dictstore")
    served = Dictstore.get_table("stations", conn=conn, cache_dir=root, refresh=True)
    pd.testing.assert_frame_equal(served, old)
    assert len(dictstore_warnings(caplog)) == 1
    assert os.listdir(tmp_path / NS) == ["stations.parquet"]


@pytest.mark.parametrize("refresh", [False, True])
def test_unknown_key_with_connection(conn, sent, tmp_path, caplog, refresh):
    caplog.set_level(logging.WARNING, logger="dictstore")
    with pytest.raises(KeyError) as ei:
        Dictstore.get_table("bogus", conn=conn, cache_dir=str(tmp_path), refresh=refresh)
    assert ei.value.args == ("Unsupported metadata table: bogus",)
    (rec,) = dictstore_warnings(caplog)
    assert rec.args[0] == "bogus" and isinstance(rec.args[1], KeyError)
    assert sent == []


def test_namespace_error_is_not_guarded(conn, sent, tmp_path, caplog):
    conn.info["quorvel_cache_namespace"] = 42
    with pytest.raises(TypeError, match="Argument 'namespace'"):
        Dictstore.get_table("items", conn=conn, cache_dir=str(tmp_path))
    assert dictstore_warnings(caplog) == [] and sent == []


def test_interrupt_passes_without_warning(conn, sent, tmp_path, caplog):
    class Interrupted(Dictstore):
        @classmethod
        def fetch_and_cache_table(cls, *args):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        Interrupted.get_table("items", conn=conn, cache_dir=str(tmp_path))
    assert dictstore_warnings(caplog) == []


# ---------------------------------------------------------------- fetch and refresh

def test_fetch_and_cache_table(conn, sent, tmp_path):
    out = Dictstore.fetch_and_cache_table(conn, "points", str(tmp_path))
    assert list(out.columns) == ["STATIONID", "POINTID", "POINTNAME"]
    assert os.path.exists(tmp_path / NS / "points.parquet")
    Dictstore.fetch_and_cache_table(conn, "points", str(tmp_path), "other ns")
    assert os.path.exists(tmp_path / "other_ns" / "points.parquet")
    sent.clear()
    with pytest.raises(KeyError) as ei:
        Dictstore.fetch_and_cache_table(conn, "bogus", str(tmp_path))
    assert ei.value.args == ("bogus",)
    assert sent == []


@pytest.mark.parametrize("tables,expected", [
    (None, KEYS),
    ([], KEYS),
    ("", KEYS),
    ("items", ["items"]),
    (["items", "stations", "items"], ["items", "stations", "items"]),
    (iter(["points"]), ["points"]),
])
def test_refresh_cache_tables(conn, sent, tmp_path, tables, expected):
    result = Dictstore.refresh_cache(conn=conn, cache_dir=str(tmp_path), tables=tables)
    assert dict_reads(sent) == expected
    assert list(result) == list(dict.fromkeys(expected))
    assert sorted(os.listdir(tmp_path / NS)) == sorted(k + ".parquet" for k in set(expected))
    for key, table in result.items():
        assert all(c == c.upper() for c in table.columns)


def test_refresh_cache_stops_at_first_failure(conn, sent, tmp_path):
    root = str(tmp_path)
    Dictstore.refresh_cache(conn, root)
    files = {k: tmp_path / NS / f"{k}.parquet" for k in KEYS}
    for f in files.values():
        os.utime(f, ns=(1, 1))
    drop(conn, sent, "points")
    with pytest.raises(Exception, match="QZ_DICT_STATIONPOINTS"):
        Dictstore.refresh_cache(conn, root)
    assert dict_reads(sent) == ["methods", "stations", "points"]
    replaced = {k for k, f in files.items() if os.stat(f).st_mtime_ns != 1}
    assert replaced == {"methods", "stations"}
    assert sorted(os.listdir(tmp_path / NS)) == sorted(f.name for f in files.values())


def test_refresh_cache_null_connection(tmp_path):
    with pytest.raises(Exception):
        Dictstore.refresh_cache(None, str(tmp_path))
    assert not os.path.exists(tmp_path / "methods.parquet")


def test_refresh_cache_non_text_key(conn, sent, tmp_path):
    with pytest.raises(TypeError, match="Argument 'table_name'.*got int"):
        Dictstore.refresh_cache(conn, str(tmp_path), tables=["methods", 3])
    assert dict_reads(sent) == ["methods"]


# ---------------------------------------------------------------- get_timeseries_info

def test_get_timeseries_info_namespaces(conn, sent, tmp_path):
    root = str(tmp_path)
    stations, points, items = Dictstore.get_timeseries_info(conn=conn, cache_dir=root)
    assert dict_reads(sent) == ["stations", "points", "items"]
    assert sorted(os.listdir(tmp_path / NS)) == ["items.parquet", "points.parquet", "stations.parquet"]
    assert list(points.columns) == ["STATIONID", "POINTID", "POINTNAME"]

    sent.clear()
    Dictstore.get_timeseries_info(conn=conn, cache_dir=root)
    assert sent == []
    Dictstore.get_timeseries_info(conn=conn, cache_dir=root, refresh="yes")
    assert dict_reads(sent) == ["stations", "points", "items"]

    # the cache written through the connection is not the root's
    with pytest.raises(FileNotFoundError, match="stations.parquet"):
        Dictstore.get_timeseries_info(cache_dir=root)
    offline = Dictstore.get_timeseries_info(cache_dir=root, namespace=NS)
    pd.testing.assert_frame_equal(offline[2], items)

    sent.clear()
    Dictstore.get_timeseries_info(conn=conn, cache_dir=root, namespace="  ")
    assert dict_reads(sent) == ["stations", "points", "items"]
    assert os.path.exists(tmp_path / "stations.parquet")


def test_default_root_used_by_connection(conn, sent, tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    Dictstore.get_table("methods", conn=conn)
    assert os.path.exists(tmp_path / "home" / ".quorv" / "dictstore" / NS / "methods.parquet")


TOO_LONG = "n" * 300


@pytest.mark.parametrize("op", [
    lambda conn, root: Dictstore.load_table("stations", root, TOO_LONG),
    lambda conn, root: Dictstore.get_table("stations", cache_dir=root, namespace=TOO_LONG),
    lambda conn, root: Dictstore.get_table("stations", conn=conn, cache_dir=root, namespace=TOO_LONG),
    lambda conn, root: Dictstore.get_timeseries_info(conn=conn, cache_dir=root, namespace=TOO_LONG),
    lambda conn, root: Dictstore.save_table("stations", pd.DataFrame({"a": [1]}), root, TOO_LONG),
])
def test_namespace_too_long_for_the_file_system(conn, tmp_path, op):
    with pytest.raises(OSError) as ei:
        op(conn, str(tmp_path))
    assert ei.value.errno == errno.ENAMETOOLONG and not isinstance(ei.value, FileNotFoundError)
    assert os.listdir(tmp_path) == []
