"""Table discovery through ALL_TABLES and the statement builders, checked by
their exact text and bind values and by running them on the stand-in."""
import datetime as dt
import logging

import pandas as pd
import pytest

import quorvel.fetching as fetching
import standin
from standin import DataTable, catalog

M, Q = fetching.MetadataFetcher, fetching.QueryBuilder

LOOKUP = ("\n"
          "                SELECT TABLE_NAME \n"
          "                FROM ALL_TABLES \n"
          "                WHERE TABLE_NAME LIKE '%' || :base_type_id || '%' \n"
          "                AND TABLE_NAME LIKE '%' || :sample_rate_id || '%' \n"
          "                AND TABLE_NAME LIKE '%' || :methodid || '%'\n"
          "                AND OWNER = :owner\n"
          "            ")
PRODUCT = " AND (TABLE_NAME LIKE '%' || :kw1 || '%' OR TABLE_NAME LIKE '%' || :kw2 || '%')"
NO_TABLES = "没有找到匹配的表名!"


def ids(column, *values):
    return pd.DataFrame({column: list(values)})


def names(*tables):
    return ids("table_name", *tables)


def add_table_names(conn, *table_names):
    for name in table_names:
        conn.exec_driver_sql("INSERT INTO QZDATA.ALL_TABLES VALUES ('QZDATA', :name)", {"name": name})
    conn.commit()


def run(conn, query, **extra):
    statement, params = query
    return pd.read_sql(statement, con=conn, params={**params, **extra})


@pytest.fixture
def errors(caplog):
    caplog.set_level(logging.DEBUG, logger="fetching")
    return lambda level=logging.ERROR: [r.getMessage() for r in caplog.records
                                        if r.name == "fetching" and r.levelno == level]


# ---------------------------------------------------------------- get_table_names

def test_lookup_statement_per_method_code(db_conn, db_statements):
    result = M.get_table_names(db_conn, ids("methodid", "411", "311"), "DYU", sample_rate_id="01")
    assert [(s.statement, s.params) for s in db_statements] == [
        (LOOKUP, {"base_type_id": "DYU", "sample_rate_id": "01", "methodid": "411", "owner": "QZDATA"}),
        (LOOKUP, {"base_type_id": "DYU", "sample_rate_id": "01", "methodid": "311", "owner": "QZDATA"}),
    ]
    assert list(result.columns) == ["table_name"]
    assert result["table_name"].tolist() == ["QZ_411_DYU_01", "QZ_311_DYU_01"]
    assert M.get_table_names.__doc__ == "获取表名列表"


@pytest.mark.parametrize("base, product", [("CP", True), ("DYS", False), ("DYU", False), ("cp", False)])
def test_product_tables_need_avg_or_ins(db_conn, db_statements, base, product):
    result = M.get_table_names(db_conn, ids("methodid", "411"), base, "60")
    [statement] = db_statements
    assert statement.statement == LOOKUP + (PRODUCT if product else "")
    expected = {"base_type_id": base, "sample_rate_id": "60", "methodid": "411", "owner": "QZDATA"}
    assert statement.params == (dict(expected, kw1="AVG", kw2="INS") if product else expected)
    if base == "CP":
        assert result["table_name"].tolist() == ["QZ_411_CP_AVG_60", "QZ_411_CP_INS_60"]


def test_product_narrowing_drops_other_names(db_conn):
    add_table_names(db_conn, "QZ_411_CP_60_SUM")
    result = M.get_table_names(db_conn, ids("methodid", "411"), "CP", "60")
    assert "QZ_411_CP_60_SUM" not in result["table_name"].tolist()


def test_no_method_codes_runs_nothing(db_conn, db_statements):
    assert M.get_table_names(db_conn, ids("methodid"), "DYS", "60") is None
    assert db_statements == []


def test_dev_tables_repeats_and_labels(db_conn):
    # the stand-in lists a _DEV_ twin of every table; "qz_..._dev_..." in lower case stays;
    # a method code given twice finds its tables once
    add_table_names(db_conn, "QZ_999_DYS_60_dev_x", "QZ_998_DEV_DYS_60")
    result = M.get_table_names(db_conn, ids("methodid", "411", "999", "411", "998"), "DYS", "60")
    assert result["table_name"].tolist() == ["QZ_411_DYS_60", "QZ_999_DYS_60_dev_x"]
    assert result.index.tolist() == [0, 2]           # labels of the combined result, not renumbered


def test_only_dev_matches_give_an_empty_table(db_conn):
    add_table_names(db_conn, "QZ_998_DEV_DYS_60")
    result = M.get_table_names(db_conn, ids("methodid", "998"), "DYS", "60")
    assert result is not None and result.empty and list(result.columns) == ["table_name"]


def test_lookup_errors_reach_the_caller(db_conn):
    db_conn.exec_driver_sql("DROP TABLE QZDATA.ALL_TABLES")
    with pytest.raises(Exception, match="ALL_TABLES"):
        M.get_table_names(db_conn, ids("methodid", "411"), "DYS", "60")
    with pytest.raises(KeyError):
        M.get_table_names(db_conn, ids("method", "411"), "DYS", "60")


# Every statement reads QZDATA.<name>: a same-named table of another schema (a
# backup) or a name only another schema has must change nothing.
OWNER_CASES = {
    "data": (lambda conn: fetching.DataFetcher.fetch_data(conn, "20240101", "20240102", "水位", "全部", "分钟值",
                                                          "预处理库", gzip_flag=True),
             ["QZ_411_DYU_01", "QZ_411_DYU_01_OLD"]),
    "dialog": (lambda conn: fetching.DataFetcher.fetch_dialog(conn, "20240101", "20240102", "水位"),
               ["QZ_411_DLG", "QZ_411_DLG_OLD"]),
}


def owners_db(folder, extra=()):
    return standin.build_database(folder / "owners.db", days=2, tables=[DataTable("DYU", "01", "411")],
                                  log_methods=("411",), extra_table_names=extra)


@pytest.fixture(scope="module")
def owners_want(tmp_path_factory):
    with standin.connect(owners_db(tmp_path_factory.mktemp("owners"))) as conn:
        return {kind: fetch(conn) for kind, (fetch, _) in OWNER_CASES.items()}


@pytest.mark.parametrize("kind, other", [(k, n) for k, (_, names) in OWNER_CASES.items() for n in names])
def test_tables_of_other_owners_are_not_read(tmp_path, owners_want, kind, other):
    fetch, _ = OWNER_CASES[kind]
    with standin.connect(owners_db(tmp_path, [(catalog.OTHER_OWNER, other)])) as conn:
        got = fetch(conn)
    assert len(got) > 0
    pd.testing.assert_frame_equal(got, owners_want[kind])


# ---------------------------------------------------------------- build_data_query

PERIOD = ("SELECT * FROM QZDATA.{} WHERE STARTDATE >= TO_DATE(:start_day, 'yyyymmdd') "
          "AND STARTDATE < TO_DATE(:end_day, 'yyyymmdd') + 1")


def test_data_query_without_conditions(db_conn):
    query = Q.build_data_query(names("QZ_411_DYS_60"), "2024-01-02", "20240102")
    assert query == (PERIOD.format("QZ_411_DYS_60"), {"start_day": "20240102", "end_day": "20240102"})
    rows = run(db_conn, query)
    assert set(rows["STARTDATE"]) == {dt.datetime(2024, 1, 2)}
    assert len(rows) == len(catalog.series_of("411"))
    assert Q.build_data_query.__doc__ == "构建数据查询SQL"


def test_data_query_with_every_condition(db_conn):
    stations = [s.stationid for s in catalog.SERIES if s.itemid == "4112" and s.pointid == "1"]
    assert len(stations) == 2
    query = Q.build_data_query(names("QZ_411_DYS_60", "QZ_411_DYU_60", "QZ_413_DYS_60"),
                               dt.datetime(2024, 1, 1, 13, 0), pd.Timestamp("2024-01-02 08:00"),
                               ids("stationid", *stations), ids("itemid", "4112"), point_id="1")
    statement, params = query
    conditions = (" AND (STATIONID = :station_id_1 OR STATIONID = :station_id_2)"
                  " AND (ITEMID = :item_id_1) AND (POINTID = :point_id)")
    assert statement == " UNION ALL ".join(
        PERIOD.format(t) + conditions for t in ("QZ_411_DYS_60", "QZ_411_DYU_60", "QZ_413_DYS_60"))
    assert params == {"start_day": "20240101", "end_day": "20240102", "station_id_1": stations[0],
                      "station_id_2": stations[1], "item_id_1": "4112", "point_id": "1"}
    rows = run(db_conn, query)
    assert len(rows) == 2 * 2 * 2        # two tables with item 4112 at point 1 of both stations, two days
    assert set(rows["POINTID"]) == {"1"} and set(rows["ITEMID"]) == {"4112"}
    assert set(rows["STATIONID"]) == set(stations)


@pytest.mark.parametrize("point_id, condition", [("0", True), (0, False), (None, False), ("", False), (1, True)])
def test_point_condition(point_id, condition):
    statement, params = Q.build_data_query(names("T"), "20240101", "20240101", None, None, point_id)
    assert ("POINTID = :point_id" in statement) is condition
    if condition:
        assert params["point_id"] == str(point_id)


def test_ids_are_bound_as_text(db_conn):
    _, params = Q.build_data_query(names("T"), "20240101", "20240101", ids("stationid", 37008), None, 2)
    assert params["station_id_1"] == "37008" and params["point_id"] == "2"


@pytest.mark.parametrize("empty", ["stationid", "itemid"])
def test_empty_id_table_selects_nothing(db_conn, empty):
    query = Q.build_data_query(names("QZ_411_DYS_60"), "20240101", "20240103",
                               ids("stationid", *([] if empty == "stationid" else ["51003"])),
                               ids("itemid", *([] if empty == "itemid" else ["4112"])))
    assert " AND 1 = 0" in query[0] and "IN ()" not in query[0]
    assert run(db_conn, query).empty


def test_hostile_table_names_are_skipped(db_conn, errors):
    tables = names("QZ_411_DYS_60", "QZ_411_DYS_60 WHERE 1=1 --", "qz_411_dys_60", "QZ_411_DYS_60;DROP", None,
                   "QZ_\udc80")
    statement, _ = Q.build_data_query(tables, "20240101", "20240101")
    assert statement == PERIOD.format("QZ_411_DYS_60")
    assert len(errors(logging.WARNING)) == 5
    assert Q.build_data_query(names("A B"), "20240101", "20240101") is None
    assert errors() == [NO_TABLES]


def test_repeated_table_reads_twice(db_conn):
    query = Q.build_data_query(names("QZ_411_DYS_90", "QZ_411_DYS_90"), "20240101", "20240101")
    assert query[0].count(" UNION ALL ") == 1
    assert len(run(db_conn, query)) == 2 * len(catalog.series_of("411"))


@pytest.mark.parametrize("build", [
    lambda t: Q.build_data_query(t, "20240101", "20240101"),
    lambda t: Q.build_dialog_query(t, "20240101", "20240101", "313"),
])
def test_no_table_names(errors, build):
    assert build(names()) is None
    assert errors() == [NO_TABLES]


@pytest.mark.parametrize("build", [Q.build_data_query,
                                   lambda t, s, e: Q.build_dialog_query(t, s, e, "313")])
def test_unreadable_date_raises(errors, build):
    with pytest.raises((ValueError, pd.errors.ParserError)):
        build(names("QZ_411_DYS_90"), "2024-13-45", "20240101")
    assert errors() == []


# ---------------------------------------------------------------- build_dialog_query

def test_dialog_query(db_conn):
    station = catalog.series_of("411")[0].stationid     # its "313" events open and close the period
    query = Q.build_dialog_query(names("QZ_411_DLG", "QZ_311_DLG"), "2024-01-01", "2024-01-03", "999",
                                 station_ids=ids("stationid", station), item_ids=None)
    statement, params = query
    condition = " AND EVTID IN (:evt_id) AND (STATIONID = :station_id_1)"
    assert statement == " UNION ALL ".join(PERIOD.format(t) + condition for t in ("QZ_411_DLG", "QZ_311_DLG"))
    assert params == {"start_day": "20240101", "end_day": "20240103", "station_id_1": station}
    rows = run(db_conn, query, evt_id="313")
    assert set(rows["EVTID"]) == {"313"} and set(rows["STATIONID"]) == {station}
    assert {dt.datetime(2024, 1, 1), dt.datetime(2024, 1, 3, 23, 59, 59)} <= set(rows["STARTDATE"])
    assert Q.build_dialog_query.__doc__ == "构建日志查询SQL"


def test_dialog_query_item_condition_and_empty_ids(db_conn):
    statement, params = Q.build_dialog_query(names("QZ_411_DLG"), "20240101", "20240101", "313",
                                             None, ids("itemid", "4112", "4131"))
    assert statement.endswith(" AND EVTID IN (:evt_id) AND (ITEMID = :item_id_1 OR ITEMID = :item_id_2)")
    assert "evt_id" not in params
    empty = Q.build_dialog_query(names("QZ_411_DLG"), "20240101", "20240103", "313", ids("stationid"))
    assert run(db_conn, empty, evt_id="313").empty
