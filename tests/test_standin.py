"""The stand-in precursor database: every statement the package sends runs on
it with its columns in order, date conditions select exactly the right days,
and binds are checked as Oracle checks them."""
import datetime as dt
import gzip
import os
import sqlite3

import pandas as pd
import pytest
import sqlalchemy

import standin
from standin import DataTable, catalog

DAY_CONDITIONS = "STARTDATE >= TO_DATE(:sdate,'yyyymmdd') AND STARTDATE < TO_DATE(:edate,'yyyymmdd') + 1"


def table_lookup(cp=False):
    text = ("\n                SELECT TABLE_NAME \n                FROM ALL_TABLES \n"
            "                WHERE TABLE_NAME LIKE '%' || :base_type_id || '%' \n"
            "                AND TABLE_NAME LIKE '%' || :sample_rate_id || '%' \n"
            "                AND TABLE_NAME LIKE '%' || :methodid || '%'\n            ")
    if cp:
        text += " AND (TABLE_NAME LIKE '%' || :kw1 || '%' OR TABLE_NAME LIKE '%' || :kw2 || '%')"
    return text


LOG_LOOKUP = ("\n                SELECT TABLE_NAME \n                FROM ALL_TABLES \n"
              "                WHERE TABLE_NAME LIKE '%' || :base_type_id || '%'\n"
              "                AND TABLE_NAME LIKE '%' || :method_id || '%'\n            ")


# ---------------------------------------------------------------- fixed statements

DICTIONARY = [
    ("SELECT METHODID, METHODNAME FROM QZDATA.QZ_DICT_METHODS", ["METHODID", "METHODNAME"]),
    ("SELECT STATIONID, STATIONNAME, LONGITUDE, LATITUDE FROM QZDATA.QZ_DICT_STATIONS",
     ["STATIONID", "STATIONNAME", "LONGITUDE", "LATITUDE"]),
    ("SELECT STATIONID, POINTID, POINTNAME FROM QZDATA.QZ_DICT_STATIONPOINTS", ["STATIONID", "POINTID", "POINTNAME"]),
    ("SELECT ITEMID, ITEMNAME, UNIT FROM QZDATA.QZ_DICT_ITEMS", ["ITEMID", "ITEMNAME", "UNIT"]),
    ("SELECT STATIONID, ITEMID FROM QZDATA.QZ_DICT_STATIONITEMS", ["STATIONID", "ITEMID"]),
]


@pytest.mark.parametrize("sql, columns", DICTIONARY)
def test_dictionary_statements_return_their_columns_in_order_with_text_ids(db_conn, sql, columns):
    frame = pd.read_sql(sql, con=db_conn)
    assert list(frame.columns) == columns
    assert len(frame) > 0
    for col in ("METHODID", "STATIONID", "POINTID", "ITEMID"):
        if col in frame:
            assert all(isinstance(v, str) for v in frame[col])
    if "LONGITUDE" in frame:
        assert frame["LONGITUDE"].dtype == float and frame["LATITUDE"].between(-90, 90).all()


def test_dictionary_contents_follow_the_catalog(db_conn):
    items = pd.read_sql(DICTIONARY[3][0], db_conn)
    assert list(items.itertuples(index=False, name=None)) == [tuple(i) for i in catalog.ITEMS]
    methods = set(pd.read_sql(DICTIONARY[0][0], db_conn)["METHODID"])
    for itemid in items["ITEMID"]:
        assert itemid[:3] in methods
        assert catalog.DISCIPLINES[catalog.method(itemid[:3]).discipline] == itemid[0]


@pytest.mark.parametrize("sql, params, expected", [
    ("SELECT SUBSTR(ITEMID, 1, 3) AS methodid FROM QZDATA.QZ_DICT_STATIONITEMS WHERE SUBSTR(ITEMID, 1, 1) = '4'",
     None, {"411", "413", "417"}),
    ("SELECT SUBSTR(ITEMID, 1, 3) AS methodid FROM QZDATA.QZ_DICT_STATIONITEMS", None,
     {m.methodid for m in catalog.METHODS}),
    ("SELECT METHODID AS methodid FROM QZDATA.QZ_DICT_METHODS WHERE METHODNAME LIKE '%' || :methodname || '%'",
     {"methodname": "地电"}, {"311"}),
    ("SELECT STATIONID FROM QZDATA.QZ_DICT_STATIONS WHERE STATIONNAME LIKE '%' || :stationname || '%'",
     {"stationname": "天水"}, {"62010"}),
    ("SELECT ITEMID FROM QZDATA.QZ_DICT_ITEMS WHERE ITEMNAME LIKE '%' || :itemname || '%'",
     {"itemname": "地电阻率"}, {"3111", "3112"}),
    ("SELECT ITEMID FROM QZDATA.QZ_DICT_ITEMS WHERE ITEMNAME IN (:item_0, :item_1)",
     {"item_0": "水温", "item_1": "气压"}, {"4131", "4172"}),
])
def test_lookup_statements(db_conn, sql, params, expected):
    frame = pd.read_sql(sql, con=db_conn, params=params)
    assert frame.shape[1] == 1 and set(frame.iloc[:, 0]) == expected


def test_like_is_case_sensitive(db_conn):
    sql = "SELECT TABLE_NAME FROM ALL_TABLES WHERE TABLE_NAME LIKE '%' || :code || '%'"
    upper = set(pd.read_sql(sql, db_conn, params={"code": "DYS"})["TABLE_NAME"])
    lower = set(pd.read_sql(sql, db_conn, params={"code": "dys"})["TABLE_NAME"])
    assert upper and lower and not upper & lower
    assert all("DYS" in n for n in upper) and all("dys" in n for n in lower)


@pytest.mark.parametrize("base, rate, method, expected", [
    ("DYS", "01", "411", ["QZ_411_DYS_01", "QZ_411_DEV_DYS_01"]),
    ("DYU", "60", "311", ["QZ_311_DYU_60", "QZ_311_DEV_DYU_60"]),
    ("DYS", "02", "411", ["QZ_411_DYS_02", "QZ_411_DEV_DYS_02"]),
    ("DYS", "02", "311", []),
])
def test_table_lookup_finds_exactly_the_tables_meant(db_conn, base, rate, method, expected):
    frame = pd.read_sql(table_lookup(), con=db_conn,
                        params={"base_type_id": base, "sample_rate_id": rate, "methodid": method})
    assert list(frame.columns) == ["TABLE_NAME"]
    assert sorted(frame["TABLE_NAME"]) == sorted(expected)


@pytest.mark.parametrize("method, expected", [("411", ["QZ_411_DLG", "QZ_411_DEV_DLG"]),
                                              ("311", ["QZ_311_DLG", "QZ_311_DEV_DLG"]), ("211", [])])
def test_log_table_lookup(db_conn, method, expected):
    frame = pd.read_sql(LOG_LOOKUP, con=db_conn, params={"base_type_id": "DLG", "method_id": method})
    assert list(frame.columns) == ["TABLE_NAME"] and sorted(frame["TABLE_NAME"]) == sorted(expected)


def test_product_lookup_with_key_words(db_conn):
    frame = pd.read_sql(table_lookup(cp=True), con=db_conn, params={
        "base_type_id": "CP", "sample_rate_id": "60", "methodid": "211", "kw1": "AVG", "kw2": "INS"})
    real = sorted(n for n in frame["TABLE_NAME"] if "_DEV_" not in n)
    assert real == ["QZ_211_CP_AVG_60", "QZ_211_CP_INS_60"]


def test_phantoms_exist_only_as_names(db_conn):
    names = pd.read_sql("SELECT OWNER, TABLE_NAME FROM ALL_TABLES", db_conn)
    dev = names[names["TABLE_NAME"].str.contains("_DEV_")]
    other = names[names["OWNER"] == catalog.OTHER_OWNER]
    assert len(dev) > 0 and len(other) > 0
    for name in list(dev["TABLE_NAME"]) + list(other["TABLE_NAME"]):
        with pytest.raises(sqlalchemy.exc.OperationalError, match="no such table"):
            pd.read_sql(f"SELECT * FROM QZDATA.{name}", db_conn)
    for name in names.loc[names["OWNER"] == "QZDATA", "TABLE_NAME"]:
        if "_DEV_" not in name:
            pd.read_sql(f"SELECT * FROM QZDATA.{name} WHERE 1 = 0", db_conn)


# ---------------------------------------------------------------- data statements

def data_query(tables, where=""):
    return " UNION ALL ".join(f"SELECT * FROM QZDATA.{t} WHERE {DAY_CONDITIONS}{where}" for t in tables)


@pytest.mark.parametrize("sdate, edate, days", [
    ("20240101", "20240101", ["2024-01-01"]),
    ("20240102", "20240103", ["2024-01-02", "2024-01-03"]),
    ("20231231", "20240101", ["2024-01-01"]),
    ("20240104", "20240110", []),
])
def test_day_conditions_select_exactly_the_days(db_conn, sdate, edate, days):
    frame = pd.read_sql(data_query(["QZ_411_DYS_60"]), db_conn, params={"sdate": sdate, "edate": edate})
    assert list(frame.columns) == list(catalog.DATA_COLUMNS)
    assert sorted(pd.to_datetime(frame["STARTDATE"]).dt.strftime("%Y-%m-%d").unique()) == days
    assert len(frame) == len(days) * len(catalog.series_of("411"))


@pytest.mark.parametrize("table, samples", [("QZ_411_DYS_02", 86400), ("QZ_411_DYS_01", 1440),
                                            ("QZ_311_DYU_01", 1440), ("QZ_411_DYS_60", 24),
                                            ("QZ_211_CP_INS_60", 24), ("QZ_211_CP_AVG_90", 1)])
def test_records_hold_a_day_of_values(db_conn, table, samples):
    frame = pd.read_sql(f"SELECT * FROM QZDATA.{table}", db_conn)
    records = [gzip.decompress(v).decode() if isinstance(v, bytes) else v for v in frame["OBSVALUE"]]
    assert all(isinstance(v, bytes) for v in frame["OBSVALUE"]) == (samples >= 1440)
    assert (frame["STARTDATE"] == frame["STARTDATE"].dt.normalize()).all()
    tokens = [r.split(" ") for r in records if r != "NULLALL"]
    assert tokens and all(len(t) == samples for t in tokens)
    values = pd.to_numeric(pd.Series([v for t in tokens for v in t]).replace("NULL", None), errors="raise")
    assert values.notna().any()
    if samples > 1:
        assert values.isna().any() and records.count("NULLALL") == 1


def test_build_info_describes_the_build(standin_db, db_conn):
    info = standin.build_info(standin_db)["params"]
    built = {t["name"] for t in info["tables"]} | {catalog.log_table_name(m) for m in info["log_methods"]}
    listed = pd.read_sql("SELECT TABLE_NAME FROM ALL_TABLES WHERE OWNER = 'QZDATA'", db_conn)["TABLE_NAME"]
    assert {n for n in listed if "_DEV_" not in n} == built | set(catalog.DICT_TABLES)
    second = next(t for t in info["tables"] if t["name"] == "QZ_411_DYS_02")
    assert second["days"] == 2 and second["gzip"] and second["series"] == [list(catalog.SERIES[9])]
    assert info["null_obsvalue"] == ["QZ_411_DYU_01", 2] and info["nullall_day"] == 1


def test_bound_dates_compare_as_dates(db_conn, db_statements):
    params = {"d": dt.date(2024, 1, 2), "e": pd.Timestamp("2024-01-03 12:00")}
    frame = pd.read_sql("SELECT STARTDATE FROM QZDATA.QZ_411_DYS_90 WHERE STARTDATE >= :d AND STARTDATE < :e",
                        db_conn, params=params)
    assert sorted(set(frame["STARTDATE"])) == [dt.datetime(2024, 1, 2), dt.datetime(2024, 1, 3)]
    assert db_statements[-1].params == params                    # recorded as the caller bound them


def test_log_statement_includes_the_whole_last_day(db_conn):
    sql = " UNION ALL ".join(
        f"SELECT * FROM QZDATA.{t} WHERE {DAY_CONDITIONS} AND EVTID IN (:evt_id)"
        f" AND (STATIONID = :station_0) AND (ITEMID = :item_0 OR ITEMID = :item_1)"
        for t in ("QZ_411_DLG", "QZ_311_DLG"))
    params = {"sdate": "20240103", "edate": "20240103", "station_0": "51003", "item_0": "4112", "item_1": "4131"}
    for evt in ("313", 313):
        frame = pd.read_sql(sql, db_conn, params={**params, "evt_id": evt})
        assert list(frame.columns) == list(catalog.LOG_COLUMNS)
        assert (frame["EVTID"] == "313").all() and (frame["STATIONID"] == "51003").all()
        assert dt.datetime(2024, 1, 3, 23, 59, 59) in set(frame["STARTDATE"])
    frame = pd.read_sql(sql, db_conn, params={**params, "sdate": "20240101", "edate": "20240101", "evt_id": "313"})
    assert dt.datetime(2024, 1, 1) in set(frame["STARTDATE"])
    assert (frame["STARTDATE"] < dt.datetime(2024, 1, 2)).all()
    frame = pd.read_sql(sql, db_conn, params={**params, "sdate": "20240104", "edate": "20240104", "evt_id": "313"})
    assert frame.empty and list(frame.columns) == list(catalog.LOG_COLUMNS)


def test_union_of_tables_with_point_condition_keeps_dates_and_order(db_conn):
    sql = data_query(["QZ_411_DYS_01", "QZ_413_DYS_01"], " AND (POINTID = :point_0)")
    frame = pd.read_sql(sql, db_conn, params={"sdate": "20240101", "edate": "20240102", "point_0": "1"})
    assert list(frame.columns) == list(catalog.DATA_COLUMNS)
    assert frame["STARTDATE"].dtype.kind == "M"
    assert set(frame["ITEMID"]) == {"4112", "4131"} and set(frame["POINTID"]) == {"1"}
    records = [gzip.decompress(v).decode() for v in frame["OBSVALUE"]]
    nullall = [r for r in records if r == "NULLALL"]
    full = [r.split(" ") for r in records if r != "NULLALL"]
    assert len(nullall) == 2 and all(len(r) == 1440 for r in full)     # one per table, on day 1
    assert any("NULL" in r for r in full)


def test_null_obsvalue_and_samplerate_forms(db_conn):
    frame = pd.read_sql("SELECT * FROM QZDATA.QZ_411_DYU_01", db_conn)
    null = frame[frame["OBSVALUE"].isna()]
    assert list(null[["STATIONID", "POINTID", "ITEMID"]].itertuples(index=False, name=None)) == [("37008", "1", "4112")]
    assert list(null["STARTDATE"]) == [dt.datetime(2024, 1, 3)]
    assert set(frame["SAMPLERATE"]) == {1}
    assert set(pd.read_sql("SELECT * FROM QZDATA.QZ_411_DYS_90", db_conn)["SAMPLERATE"]) == {"90"}
    assert "SAMPLERATE" not in pd.read_sql("SELECT * FROM QZDATA.QZ_411_CP_AVG_90", db_conn)


# ---------------------------------------------------------------- bind check

@pytest.mark.parametrize("sql, params, code", [
    ("SELECT * FROM ALL_TABLES WHERE TABLE_NAME = :name", {"name": "x", "extra": 1}, "ORA-01036"),
    ("SELECT * FROM ALL_TABLES", {"name": "x"}, "ORA-01036"),
    ("SELECT * FROM ALL_TABLES WHERE TABLE_NAME = :date", {"date": "x"}, "ORA-01745"),
    ("SELECT * FROM ALL_TABLES WHERE TABLE_NAME = :Start", {"Start": "x"}, "ORA-01745"),
    ("SELECT * FROM ALL_TABLES WHERE TABLE_NAME = :uid", {"uid": "x"}, "ORA-01745"),
    ("SELECT * FROM ALL_TABLES WHERE TABLE_NAME = :a OR OWNER = :b", {"a": "x"}, "ORA-01008"),
    ("SELECT * FROM ALL_TABLES WHERE TABLE_NAME = ?", ("x",), "ORA-00911"),
    (f"SELECT * FROM QZDATA.QZ_411_DYS_90 WHERE STARTDATE >= TO_DATE(:s, 'yyyy-mm-dd')", {"s": "2024-01-01"},
     "ORA-01821"),
    (f"SELECT * FROM QZDATA.QZ_411_DYS_90 WHERE STARTDATE >= TO_DATE(:s, 'yyyymmdd')", {"s": "2024-01-01"},
     "ORA-01861"),
])
def test_bind_check_refuses_what_oracle_refuses(db_conn, db_statements, sql, params, code):
    with pytest.raises(sqlalchemy.exc.DatabaseError, match=code) as info:
        pd.read_sql(sql, db_conn, params=params)
    assert isinstance(info.value.orig, standin.OracleStyleError)
    assert isinstance(info.value.orig, sqlite3.DatabaseError)
    assert [s.statement for s in db_statements] == [sql]
    pd.read_sql("SELECT 1 AS one", db_conn)          # the connection is still usable


def test_bind_check_skips_quoted_text_and_comments(db_conn):
    sql = ("SELECT ':date' AS \":user\", OWNER -- :level\n FROM ALL_TABLES /* :size */ "
           "WHERE TABLE_NAME = :name OR OWNER = :name")
    frame = pd.read_sql(sql, db_conn, params={"name": "QZ_411_DYS_90"})
    assert list(frame[":user"]) == [":date"]


def test_compiled_statements_bind_by_name(db_conn, db_statements):
    assert db_conn.execute(sqlalchemy.text("SELECT :x AS v"), {"x": 1}).scalar() == 1
    assert db_statements[-1] == ("SELECT :x AS v", {"x": 1})
    with pytest.raises(sqlalchemy.exc.DatabaseError, match="ORA-01745"):
        db_conn.execute(sqlalchemy.text("SELECT :size AS v"), {"size": 1})


def test_instrument_equips_a_foreign_engine_once(standin_db):
    engine = sqlalchemy.create_engine("sqlite://", connect_args=dict(standin.CONNECT_ARGS), paramstyle="named")
    standin.instrument(engine, standin_db)
    with pytest.raises(ValueError):
        standin.instrument(engine, standin_db)
    with engine.connect() as conn, standin.record_statements(engine) as statements:
        frame = pd.read_sql(data_query(["QZ_411_DYS_90"]), conn, params={"sdate": "20240102", "edate": "20240102"})
        assert set(frame["STARTDATE"]) == {dt.datetime(2024, 1, 2)}
        with pytest.raises(sqlalchemy.exc.DatabaseError, match="ORA-01036"):
            conn.exec_driver_sql("SELECT 1 AS one", {"x": 1})
    assert len(statements) == 2
    engine.dispose()


def test_statement_recorder(db_conn, standin_db):
    other = standin.connect(standin_db)
    try:
        with standin.record_statements(db_conn) as mine, standin.record_statements(db_conn.engine) as engine_wide:
            pd.read_sql(DICTIONARY[0][0], db_conn)
            pd.read_sql("SELECT ITEMID FROM QZDATA.QZ_DICT_ITEMS WHERE ITEMNAME LIKE '%' || :itemname || '%'",
                        db_conn, params={"itemname": "水"})
            pd.read_sql(DICTIONARY[1][0], other)
        assert mine == engine_wide == [(DICTIONARY[0][0], {}), (mine[1].statement, {"itemname": "水"})]
        pd.read_sql(DICTIONARY[1][0], db_conn)
        assert len(mine) == 2
    finally:
        other.close()
    with pytest.raises(TypeError):
        with standin.record_statements(object()):
            pass


# ---------------------------------------------------------------- building

def test_connect_sets_the_connection_info_and_is_read_only(db_conn, standin_db):
    assert db_conn.info["quorvel_cache_namespace"] == "standin-host"
    assert db_conn.info["quorvel_db_alias"] == "standin"
    with standin.connect(standin_db) as plain:
        assert "quorvel_cache_namespace" not in plain.info
        with pytest.raises(sqlalchemy.exc.OperationalError, match="readonly|read-only|query_only"):
            plain.exec_driver_sql("DELETE FROM QZDATA.QZ_DICT_ITEMS")
    with pytest.raises(FileNotFoundError):
        standin.create_engine("missing.db")
    assert not os.path.exists("missing.db")                 # not created on the way


def test_db_conn_is_a_private_writable_copy(db_conn, standin_db):
    db_conn.exec_driver_sql("UPDATE QZDATA.QZ_DICT_ITEMS SET ITEMNAME = 'renamed'")
    assert set(pd.read_sql(DICTIONARY[3][0], db_conn)["ITEMNAME"]) == {"renamed"}
    db_conn.exec_driver_sql("DROP TABLE QZDATA.QZ_DICT_METHODS")
    db_conn.commit()
    with pytest.raises(sqlalchemy.exc.OperationalError, match="no such table"):
        pd.read_sql(DICTIONARY[0][0], db_conn)
    with standin.connect(standin_db) as shared:
        assert len(pd.read_sql(DICTIONARY[0][0], shared)) == len(catalog.METHODS)
        assert "renamed" not in set(pd.read_sql(DICTIONARY[3][0], shared)["ITEMNAME"])


def test_build_is_deterministic_and_options_shape_it(tmp_path):
    series = [catalog.SERIES[9]]
    opts = dict(start="2024-02-28", tables=[DataTable("DYS", "02", "411", days=2, series=series),
                                             DataTable("DYU", "01", "411", days=3, series=series, gzip=False,
                                                       samplerate="1.0")],
                log_methods=(), phantoms=False, nullall_day=None)
    a = standin.build_database(tmp_path / "a.db", **opts)
    b = standin.build_database(tmp_path / "b.db", **opts)
    assert a.read_bytes() == b.read_bytes()
    with standin.connect(a) as conn:
        names = set(pd.read_sql("SELECT TABLE_NAME FROM ALL_TABLES", conn)["TABLE_NAME"])
        assert names == set(catalog.DICT_TABLES) | {"QZ_411_DYS_02", "QZ_411_DYU_01"}
        second = pd.read_sql("SELECT * FROM QZDATA.QZ_411_DYS_02", conn)
        assert [len(gzip.decompress(v).split(b" ")) for v in second["OBSVALUE"]] == [86400, 86400]
        minute = pd.read_sql("SELECT * FROM QZDATA.QZ_411_DYU_01", conn)
        assert list(minute["STARTDATE"]) == [dt.datetime(2024, 2, 28), dt.datetime(2024, 2, 29),
                                             dt.datetime(2024, 3, 1)]
        assert set(minute["SAMPLERATE"]) == {"1.0"}
        assert all(isinstance(v, str) and len(v.split(" ")) == 1440 for v in minute["OBSVALUE"])
    # reuse keeps a file built with the same arguments, rebuilds otherwise
    stamp = a.stat().st_mtime_ns
    assert standin.build_database(a, reuse=True, **opts) == a and a.stat().st_mtime_ns == stamp
    standin.build_database(a, reuse=True, **{**opts, "seed": 1})
    assert a.read_bytes() != b.read_bytes()


@pytest.mark.parametrize("opts", [
    dict(tables=[DataTable("DYS", "03", "411")]),
    dict(tables=[DataTable("CP", "60", "411")]),
    dict(tables=[DataTable("DYS", "01", "411", series=[catalog.SERIES[0]])]),
    dict(tables=[DataTable("DYS", "01", "411"), DataTable("DYS", "01", "411")]),
    dict(null_obsvalue=("QZ_999_DYS_01", 0)),
])
def test_build_refuses_bad_options_and_keeps_the_old_file(tmp_path, opts):
    path = tmp_path / "qz.db"
    path.write_bytes(b"old")
    with pytest.raises(ValueError):
        standin.build_database(path, **opts)
    assert path.read_bytes() == b"old" and list(tmp_path.iterdir()) == [path]
