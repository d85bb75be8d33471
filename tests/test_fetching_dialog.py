"""DataFetcher.fetch_dialog against the stand-in database: log tables of two
methods, "_DEV_" names listed but absent, names that are no identifiers,
selections, the period's edges and the empty and None results."""
import logging
import shutil
import sqlite3
import types

import pandas as pd
import pytest

import standin
from standin import catalog

import quorvel.fetching as fetching
from quorvel.fetching import DataFetcher

LOG_COLUMNS = [c.lower() for c in catalog.LOG_COLUMNS]


def reference(conn, tables, start, end, evtid="313"):
    sql = " UNION ALL ".join(
        f"SELECT * FROM QZDATA.{t} WHERE STARTDATE >= TO_DATE(:d0, 'yyyymmdd') "
        f"AND STARTDATE < TO_DATE(:d1, 'yyyymmdd') + 1 AND EVTID = :e" for t in tables)
    df = pd.read_sql(sql, con=conn, params={"d0": start, "d1": end, "e": evtid})
    df.columns = df.columns.str.lower()
    return df


def copy_with(standin_db, tmp_path, *statements):
    """A copy of the session database changed by the given SQL statements."""
    path = tmp_path / "dialog.db"
    shutil.copyfile(standin_db, path)
    db = sqlite3.connect(path)
    for sql in statements:
        db.execute(sql)
    db.commit()
    db.close()
    return path


def warnings_of(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.levelno >= logging.WARNING]


def test_log_tables_of_two_methods(db_conn, db_statements):
    got = DataFetcher.fetch_dialog(db_conn, "2024-01-01 13:00", "20240103")
    sent = list(db_statements)
    pd.testing.assert_frame_equal(got, reference(db_conn, ["QZ_311_DLG", "QZ_411_DLG"], "20240101", "20240103"))
    assert got.columns.tolist() == LOG_COLUMNS and set(got.evtid) == {"313"}
    # the events at 00:00:00 of the first day and 23:59:59 of the last are inside the period
    times = set(got.startdate.astype(str))
    assert {"2024-01-01 00:00:00", "2024-01-03 23:59:59"} <= times
    statement, params = sent[-1]
    assert statement.index("QZ_311_DLG") < statement.index("QZ_411_DLG") and statement.count("UNION ALL") == 1
    assert params["evt_id"] == "313" and "_DEV_" not in statement
    lookups = [s for s in sent if "ALL_TABLES" in s.statement]
    assert all(s.params["base_type_id"] == "DLG" for s in lookups)


def test_selections_and_event_type(db_conn):
    got = DataFetcher.fetch_dialog(db_conn, "20240101", "20240103", "流体", "姑咱", ["静水位"], "311")
    want = reference(db_conn, ["QZ_411_DLG"], "20240101", "20240103", "311")
    want = want[(want.stationid == "51003") & (want.itemid == "4112")].reset_index(drop=True)
    assert len(want) > 0
    pd.testing.assert_frame_equal(got, want)
    other = DataFetcher.fetch_dialog(db_conn, "20240101", "20240103", "流体", "郯城", "全部", "311")
    assert other.empty                                         # no such station: no rows


def test_period_without_records_is_an_empty_table(db_conn):
    got = DataFetcher.fetch_dialog(db_conn, "20230101", "20230102", "电磁")
    assert got is not None and got.empty and got.columns.tolist() == LOG_COLUMNS


def test_no_method_code_runs_no_lookup(db_conn, db_statements, caplog):
    assert DataFetcher.fetch_dialog(db_conn, "20240101", "20240103", "没有这种方法") is None
    assert not [s for s in db_statements if "ALL_TABLES" in s.statement]
    assert warnings_of(caplog) == [("WARNING", "未找到匹配的表名!")]


def test_only_dev_tables_listed(standin_db, tmp_path, caplog):
    path = copy_with(standin_db, tmp_path, "DELETE FROM ALL_TABLES WHERE TABLE_NAME LIKE '%DLG' "
                                           "AND TABLE_NAME NOT LIKE '%\\_DEV\\_%' ESCAPE '\\'")
    with standin.connect(path) as conn:
        assert DataFetcher.fetch_dialog(conn, "20240101", "20240103") is None
    assert warnings_of(caplog) == [("WARNING", "未找到匹配的表名!")]


@pytest.mark.parametrize("hostile", ["QZ_411_DLG WHERE 1=1 --", "QZ_411_DLG;DROP TABLE X", "qz_411_DLG",
                                     "QZ_411_DLG\nUNION SELECT 1"])
def test_names_that_are_no_identifiers_are_skipped(standin_db, tmp_path, caplog, hostile):
    path = copy_with(standin_db, tmp_path)
    db = sqlite3.connect(path)
    db.execute("INSERT INTO ALL_TABLES VALUES ('QZDATA', ?)", (hostile,))
    db.commit()
    db.close()
    with standin.connect(path) as conn, standin.record_statements(conn) as statements:
        got = DataFetcher.fetch_dialog(conn, "20240101", "20240103", "水位")
        pd.testing.assert_frame_equal(got, reference(conn, ["QZ_411_DLG"], "20240101", "20240103"))
    assert hostile not in statements[-1].statement
    [(level, message)] = warnings_of(caplog)
    assert level == "WARNING" and repr(hostile) in message


def test_only_hostile_names_give_none(standin_db, tmp_path, caplog):
    path = copy_with(standin_db, tmp_path, "DELETE FROM ALL_TABLES WHERE TABLE_NAME LIKE '%DLG'",
                     "INSERT INTO ALL_TABLES VALUES ('QZDATA', 'QZ_411_DLG x')")
    with standin.connect(path) as conn:
        assert DataFetcher.fetch_dialog(conn, "20240101", "20240103") is None
    assert warnings_of(caplog)[-1] == ("WARNING", "未找到匹配的表名!")


@pytest.mark.parametrize("odd", ["QZ_411_DLG\udcff", "QZ_411_DLGÉ"], ids=["surrogate", "non-ASCII"])
def test_names_that_are_no_ascii_text_are_skipped(db_conn, monkeypatch, caplog, odd):
    """A name that SQLite cannot hold, added to what the look-up returns."""
    class PandasWithOddName(types.ModuleType):
        def __getattr__(self, name):
            return getattr(pd, name)

        def read_sql(self, sql, **kwargs):
            frame = pd.read_sql(sql, **kwargs)
            if "ALL_TABLES" in sql and kwargs["params"]["method_id"] == "411":
                frame = pd.concat([frame, pd.DataFrame({"TABLE_NAME": [odd]})], ignore_index=True)
            return frame

    monkeypatch.setattr(fetching, "pd", PandasWithOddName("pandas"))
    got = DataFetcher.fetch_dialog(db_conn, "20240101", "20240103", "水位")
    pd.testing.assert_frame_equal(got, reference(db_conn, ["QZ_411_DLG"], "20240101", "20240103"))
    assert warnings_of(caplog) == [("WARNING", f"跳过不合法的表名: {odd!r}")]
