"""Metadata look-ups: method, station and item names to id tables through the
stand-in database, the silent fall-back to the dictionary cache, the
dictionary tables for charts with the missing-cache error, and the two
module short cuts."""
import logging
import os
import re
import sqlite3

import pandas as pd
import pytest
import sqlalchemy

import quorvel.fetching as fetching
import standin
from standin import catalog

M = fetching.MetadataFetcher
NS = "standin-host"

def prefixes(digit=""):
    """Distinct method ids of the station items, first seen first, without "417"."""
    ids = dict.fromkeys(i[:3] for _, i in catalog.STATIONITEMS if i.startswith(digit))
    return [m for m in ids if m != "417"]


@pytest.fixture(scope="module")
def edited_db(tmp_path_factory):
    """A small stand-in database whose dictionary holds a repeated method id
    and an item name with a single quote."""
    path = standin.build_database(tmp_path_factory.mktemp("edited") / "qz.db", days=1,
                                  tables=[standin.DataTable("DYS", "90", "411")], log_methods=())
    db = sqlite3.connect(path)
    db.execute("INSERT INTO QZ_DICT_METHODS VALUES ('411', '水位（备份）')")
    db.execute("INSERT INTO QZ_DICT_ITEMS VALUES ('4119', 'O''Neil水位', 'm')")
    db.commit()
    db.close()
    return path


@pytest.fixture
def edited_conn(edited_db):
    conn = standin.connect(edited_db, namespace=NS)
    yield conn
    conn.close()


@pytest.fixture
def cache(tmp_path, edited_conn):
    """Cache root with the edited database's tables in the namespace folder."""
    root = str(tmp_path / "cache")
    fetching.Dictstore.refresh_cache(conn=edited_conn, cache_dir=root)
    return root


@pytest.fixture
def dead_conn():
    """A connection with the namespace on a database without the QZDATA
    tables: every database step fails."""
    conn = sqlalchemy.create_engine("sqlite://").connect()
    conn.info.update(quorvel_cache_namespace=NS, quorvel_db_alias="standin")
    yield conn
    conn.close()


def stations_named(fragment):
    return [s.stationid for s in catalog.STATIONS if fragment in s.stationname]


def items_named(fragment):
    return [i.itemid for i in catalog.ITEMS if fragment in i.itemname]


def values(table, column):
    assert list(table.columns) == [column]
    return table[column].tolist()


# ---------------------------------------------------------------- methods

@pytest.mark.parametrize("name, digit", [("全部", ""), ("形变", "2"), ("电磁", "3"), ("流体", "4")])
def test_method_ids_by_discipline(db_conn, db_statements, dead_conn, cache, name, digit):
    from_db = M.get_method_ids(db_conn, name)
    from_cache = M.get_method_ids(dead_conn, name, cache)
    for table in (from_db, from_cache):
        assert values(table, "methodid") == prefixes(digit)
        assert all(type(v) is str for v in table["methodid"])
    [statement] = db_statements
    assert "QZDATA.QZ_DICT_STATIONITEMS" in statement.statement and not statement.params
    assert ("WHERE SUBSTR(ITEMID, 1, 1) = '" + digit + "'" in statement.statement) == bool(digit)


def test_method_ids_default_is_all(db_conn):
    assert M.get_method_ids(db_conn).equals(M.get_method_ids(db_conn, "全部"))


@pytest.mark.parametrize("operation, doc", [
    (M.get_method_ids, "获取方法ID列表，数据库不可用时回退到本地缓存。"),
    (M.get_station_ids, "获取站点ID列表，数据库不可用时回退到本地缓存。"),
    (M.get_item_ids, "获取监测项ID列表，数据库不可用时回退到本地缓存。"),
    (M.get_timeseries_info, "获取时间序列元数据信息"),
    (M._normalize_dataframe_columns, "将DataFrame的列名标准化为大写"),
])
def test_docstrings(operation, doc):
    assert operation.__doc__ == doc


@pytest.mark.parametrize("name, by_db, by_cache", [
    ("水位", ["411", "411"], ["411"]),     # the database answer is not finished
    ("气象", ["417"], []),
    ("没有", [], []),
])
def test_method_ids_by_name(edited_conn, dead_conn, cache, name, by_db, by_cache):
    assert values(M.get_method_ids(edited_conn, method_name=name), "methodid") == by_db
    assert values(M.get_method_ids(dead_conn, name, cache_dir=cache), "methodid") == by_cache


def test_method_name_is_bound(db_conn, db_statements):
    M.get_method_ids(db_conn, "水'; DROP TABLE X --")
    [statement] = db_statements
    assert "DROP" not in statement.statement
    assert statement.params == {"methodname": "水'; DROP TABLE X --"}


def test_method_fallback_needs_both_tables(dead_conn, cache):
    os.remove(os.path.join(cache, NS, "methods.parquet"))
    with pytest.raises(FileNotFoundError, match=re.escape(os.path.join(cache, NS, "methods.parquet"))):
        M.get_method_ids(dead_conn, "流体", cache)


# ---------------------------------------------------------------- stations and items

@pytest.mark.parametrize("name", ["泰", "北京", "城", "没有"])
def test_station_ids(db_conn, dead_conn, cache, name):
    expected = stations_named(name)
    assert values(M.get_station_ids(db_conn, name), "stationid") == expected
    assert values(M.get_station_ids(dead_conn, station_name=name, cache_dir=cache), "stationid") == expected


@pytest.mark.parametrize("name, expected", [
    ("地磁", items_named("地磁")),
    (["静水位", "水温", "不存在"], [i.itemid for i in catalog.ITEMS if i.itemname in ("静水位", "水温")]),
    (["O'Neil水位"], ["4119"]),
    ("没有", []),
])
def test_item_ids(edited_conn, dead_conn, cache, name, expected):
    assert values(M.get_item_ids(edited_conn, name), "itemid") == expected
    assert values(M.get_item_ids(dead_conn, item_name=name, cache_dir=cache), "itemid") == expected


def test_item_list_is_bound_name_by_name(db_conn, db_statements):
    names = ["静水位", "x' OR '1'='1"]
    assert values(M.get_item_ids(db_conn, names), "itemid") == ["4112"]
    [statement] = db_statements
    assert "静水位" not in statement.statement and "OR '1'" not in statement.statement
    assert list(statement.params.values()) == names


def test_long_item_list_is_answered_by_the_database(db_conn, db_statements):
    names = [f"名{i}" for i in range(2500)] + ["水温"]
    assert values(M.get_item_ids(db_conn, names), "itemid") == items_named("水温")
    assert len(db_statements) == 1 and len(db_statements[0].params) == 2501


@pytest.mark.parametrize("name", [[], ["静水位", 4112]])
def test_unusable_item_lists_fall_back(db_conn, db_statements, cache, name):
    # the database step refuses them; the cache answers by exact membership
    result = M.get_item_ids(db_conn, name, cache_dir=cache)
    assert values(result, "itemid") == (["4112"] if name else [])
    assert db_statements == []


def test_empty_item_list_without_cache(dead_conn, tmp_path):
    with pytest.raises(FileNotFoundError):
        M.get_item_ids(dead_conn, [], cache_dir=str(tmp_path / "empty"))


def test_item_name_of_another_type(dead_conn, cache):
    with pytest.raises(TypeError, match="item_name") as info:
        M.get_item_ids(dead_conn, ("静水位",), cache_dir=cache)
    assert info.value.__context__ is not None      # the failed database step


@pytest.mark.parametrize("lookup, column", [(M.get_station_ids, "stationid"), (M.get_item_ids, "itemid")])
def test_all_touches_nothing(lookup, column):
    assert lookup(object()) is None
    assert lookup(object(), "全部", cache_dir=123) is None


def test_wildcards_in_each_step(db_conn, dead_conn, cache):
    expected = stations_named("北京白家")
    assert expected
    assert values(M.get_station_ids(db_conn, "北京_家"), "stationid") == expected          # LIKE wildcard
    assert values(M.get_station_ids(dead_conn, "北京.家", cache), "stationid") == expected  # regex
    with pytest.raises(re.error):
        M.get_station_ids(dead_conn, "北京(", cache)


def test_fallback_keeps_the_dictionary_row_labels(dead_conn, cache):
    labels = [n for n, i in enumerate(catalog.ITEMS) if "地磁" in i.itemname]
    assert len(labels) > 1 and labels[0] > 0
    assert M.get_item_ids(dead_conn, "地磁", cache).index.tolist() == labels


# ---------------------------------------------------------------- where the fall-back reads

def test_without_connection_the_cache_root_is_read(tmp_path, standin_db, monkeypatch):
    root = str(tmp_path / "root")
    plain = standin.connect(standin_db)          # no namespace: tables land in the root itself
    fetching.Dictstore.refresh_cache(conn=plain, cache_dir=root)
    plain.close()
    assert values(M.get_method_ids(None, "流体", root), "methodid") == prefixes("4")
    assert values(M.get_station_ids(None, "泰安", root), "stationid") == stations_named("泰安")

    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    default_root = os.path.join(str(tmp_path / "home"), ".quorv", "dictstore")
    with pytest.raises(FileNotFoundError, match=re.escape(os.path.join(default_root, "items.parquet"))):
        M.get_item_ids(None, "水温")


def test_namespace_folder_of_the_default_root(tmp_path, dead_conn, edited_conn, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    fetching.Dictstore.refresh_cache(conn=edited_conn, tables=["stations"])
    assert values(M.get_station_ids(dead_conn, "泰安"), "stationid") == stations_named("泰安")


def test_fallback_error_carries_the_database_failure(dead_conn, tmp_path, caplog):
    with pytest.raises(FileNotFoundError) as info:
        M.get_station_ids(dead_conn, "泰安", str(tmp_path / "none"))
    assert info.value.__context__ is not None
    assert not [r for r in caplog.records if r.name == "fetching"]   # the fall-back is silent


# ---------------------------------------------------------------- dictionary tables

def test_timeseries_info_serves_the_triple(db_conn, tmp_path):
    stations, points, items = fetching.timeseries_info(db_conn, cache_dir=str(tmp_path / "c"))
    assert list(stations.columns) == ["STATIONID", "STATIONNAME", "LONGITUDE", "LATITUDE"]
    assert list(points.columns) == ["STATIONID", "POINTID", "POINTNAME"]
    assert items["ITEMID"].tolist() == [i.itemid for i in catalog.ITEMS]


@pytest.mark.parametrize("with_conn", [False, True])
def test_missing_cache_runtime_error(tmp_path, dead_conn, with_conn):
    root = str(tmp_path / "c")
    conn = dead_conn if with_conn else None
    with pytest.raises(RuntimeError) as info:
        M.get_timeseries_info(conn, root)
    folder = os.path.join(root, NS) if with_conn else root
    assert str(info.value) == "未找到本地元数据缓存，请先联网执行 refresh_dictstore()。缓存目录: " + folder
    assert isinstance(info.value.__cause__, FileNotFoundError)


def test_other_dictionary_errors_pass_unchanged(tmp_path):
    with pytest.raises(TypeError, match="cache_dir"):
        fetching.timeseries_info(None, cache_dir=tmp_path)


class RecordingStore:
    calls = []

    @classmethod
    def get_timeseries_info(cls, **kwargs):
        cls.calls.append(("get_timeseries_info", kwargs))
        return "triple"

    @classmethod
    def refresh_cache(cls, **kwargs):
        cls.calls.append(("refresh_cache", kwargs))
        return {"stations": "table"}


def test_short_cuts_forward_by_keyword(monkeypatch):
    monkeypatch.setattr(fetching, "Dictstore", RecordingStore)
    RecordingStore.calls = []
    assert fetching.timeseries_info("c", "d", 1) == "triple"
    assert M.get_timeseries_info() == "triple"
    assert fetching.refresh_dictstore("c", tables=["items"]) == {"stations": "table"}
    assert RecordingStore.calls == [
        ("get_timeseries_info", {"conn": "c", "cache_dir": "d", "refresh": 1}),
        ("get_timeseries_info", {"conn": None, "cache_dir": None, "refresh": False}),
        ("refresh_cache", {"conn": "c", "cache_dir": None, "tables": ["items"]}),
    ]
    assert fetching.timeseries_info.__doc__ == "获取时间序列信息"
    assert fetching.refresh_dictstore.__doc__ == "刷新本地元数据缓存。"


def test_refresh_dictstore_writes_the_cache(db_conn, tmp_path):
    result = fetching.refresh_dictstore(db_conn, cache_dir=str(tmp_path), tables=["items", "methods"])
    assert list(result) == ["items", "methods"]
    assert sorted(os.listdir(tmp_path / NS)) == ["items.parquet", "methods.parquet"]


def test_normalize_dataframe_columns():
    named = pd.DataFrame({"a": [1]}, index=pd.Index([0], name="startdate"))
    unnamed = pd.DataFrame({"b": [1], "C": [2]})
    assert M._normalize_dataframe_columns(dataframes=iter([named, unnamed])) is None
    assert list(named.columns) == ["A"] and named.index.name == "STARTDATE"
    assert list(unnamed.columns) == ["B", "C"] and unnamed.index.name is None


def test_lookups_log_nothing(db_conn, dead_conn, cache, caplog):
    caplog.set_level(logging.DEBUG)
    M.get_method_ids(db_conn, "水位")
    M.get_item_ids(dead_conn, "水温", cache)
    assert not [r for r in caplog.records if r.name == "fetching"]
