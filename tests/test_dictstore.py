"""quorvel.dictstore without a database: module shape, the argument rule,
namespaces, cache paths, and writing and reading cache files."""
import logging
import os
import pathlib
import types

import pandas as pd
import pytest

import quorvel.dictstore as ds
from quorvel.dictstore import Dictstore

KEYS = ["methods", "stations", "points", "items", "stationitems"]


class Text(str):
    pass


@pytest.fixture
def home(tmp_path, monkeypatch):
    """A fresh home folder for the default cache root."""
    h = tmp_path / "home"
    h.mkdir()
    monkeypatch.setenv("HOME", str(h))
    return h


def stations_frame():
    return pd.DataFrame({"stationid": ["11001", "11002"], "stationname": ["甲", "乙"],
                         "longitude": [116.1, 117.2], "latitude": [39.9, 40.1]})


# ---------------------------------------------------------------- module shape

def test_module_names_and_plain_class():
    names = [n for n in vars(ds) if not n.startswith("__")]
    assert names == ["os", "re", "logging", "Iterable", "Optional", "pd", "logger", "Dictstore"]
    assert ds.logger is logging.getLogger("dictstore")
    assert ds.logger.level == logging.NOTSET and ds.logger.handlers == []
    assert Dictstore.__bases__ == (object,)
    assert Dictstore.__doc__ == "时间序列元数据的本地缓存仓库。"
    assert isinstance(vars(Dictstore)["normalize_columns"], staticmethod)
    for op in ["default_cache_dir", "safe_namespace", "infer_namespace", "resolve_cache_dir", "cache_path",
               "ensure_cache_dir", "save_table", "load_table", "fetch_and_cache_table", "refresh_cache",
               "get_table", "get_timeseries_info"]:
        assert isinstance(vars(Dictstore)[op], classmethod), op


def test_table_specs():
    specs = Dictstore.TABLE_SPECS
    assert list(specs) == KEYS
    assert all(specs[k]["filename"] == k + ".parquet" for k in KEYS)
    assert specs["stations"]["sql"] == \
        "SELECT STATIONID, STATIONNAME, LONGITUDE, LATITUDE FROM QZDATA.QZ_DICT_STATIONS"
    assert specs["points"]["sql"] == "SELECT STATIONID, POINTID, POINTNAME FROM QZDATA.QZ_DICT_STATIONPOINTS"


def test_import_touches_nothing(run_python, tmp_path):
    home = tmp_path / "h"
    r = run_python("import logging, quorvel.dictstore as d; print(logging.getLogger().handlers)", home=home)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "[]"
    assert os.listdir(home) == []


# ---------------------------------------------------------------- argument rule

ARG_CASES = [
    (lambda v: Dictstore.cache_path(v), "table_name"),
    (lambda v: Dictstore.get_table(v), "table_name"),
    (lambda v: Dictstore.save_table(v, pd.DataFrame()), "table_name"),
    (lambda v: Dictstore.fetch_and_cache_table(None, v), "table_name"),
    (lambda v: Dictstore.resolve_cache_dir(v), "cache_dir"),
    (lambda v: Dictstore.ensure_cache_dir(cache_dir=v), "cache_dir"),
    (lambda v: Dictstore.load_table("items", v), "cache_dir"),
    (lambda v: Dictstore.refresh_cache(None, v), "cache_dir"),
    (lambda v: Dictstore.get_timeseries_info(cache_dir=v), "cache_dir"),
    (lambda v: Dictstore.safe_namespace(v), "namespace"),
    (lambda v: Dictstore.resolve_cache_dir(None, v), "namespace"),
    (lambda v: Dictstore.get_table("items", namespace=v), "namespace"),
    (lambda v: Dictstore.refresh_cache(None, namespace=v), "namespace"),
]


@pytest.mark.parametrize("call,param", ARG_CASES)
@pytest.mark.parametrize("value,tname", [(pathlib.Path("x"), "PosixPath"), (b"x", "bytes"), (3, "int")])
def test_argument_rule_refuses_other_types(call, param, value, tname, tmp_path):
    with pytest.raises(TypeError) as ei:
        call(value)
    assert str(ei.value) == f"Argument '{param}' has incorrect type (expected str, got {tname})"
    assert not getattr(ei.value, "__notes__", None)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("call,param", ARG_CASES)
def test_argument_rule_refuses_str_subclass_with_note(call, param):
    with pytest.raises(TypeError) as ei:
        call(Text("items"))
    assert str(ei.value) == f"Argument '{param}' has incorrect type (expected str, got Text)"
    assert len(ei.value.__notes__) == 1 and "ubclasses of built-in types" in ei.value.__notes__[0]


def test_argument_rule_order_and_null_table_name():
    with pytest.raises(TypeError, match="'table_name'.*got NoneType"):
        Dictstore.cache_path(None)
    # parameters are checked in their order, before the key is looked up
    with pytest.raises(TypeError, match="'cache_dir'"):
        Dictstore.get_table("bogus", cache_dir=1, namespace=2)
    with pytest.raises(TypeError, match="'table_name'"):
        Dictstore.load_table(1, cache_dir=2)


# ---------------------------------------------------------------- namespaces

@pytest.mark.parametrize("raw,clean", [
    (None, None), ("", None), ("   ", None), ("\u3000\t\n", None),
    (" prod db ", "prod_db"), ("10.2.3.4", "10.2.3.4"), ("db:1521/orcl", "db_1521_orcl"),
    ("a / b", "a_b"), ("+++", "_"), ("台站1", "_1"), ("Host-A_b.c", "Host-A_b.c"),
    # these two would name the cache root itself or its parent
    (".", "_"), ("..", "_"), (" .. ", "_"), ("...", "..."), ("../x", ".._x"),
])
def test_safe_namespace(raw, clean):
    assert Dictstore.safe_namespace(raw) == clean
    assert Dictstore.safe_namespace(namespace=raw) == clean


def ns_obj(info=None, **attrs):
    obj = types.SimpleNamespace(**attrs)
    if info is not None:
        obj.info = info
    return obj


class Mapping:
    def get(self, key, default=None):
        return "mapped"


@pytest.mark.parametrize("conn,expected", [
    (None, None),
    (ns_obj({"quorvel_cache_namespace": "10.2.3.4", "quorvel_db_alias": "prod"}), "10.2.3.4"),
    (ns_obj({"quorvel_cache_namespace": "", "quorvel_db_alias": "prod"}), "prod"),
    (ns_obj({"quorvel_cache_namespace": "   ", "quorvel_db_alias": "prod"}), None),
    (ns_obj({"quorvel_db_alias": "p q"}, _quorvel_cache_namespace="attr"), "p_q"),
    (ns_obj({}, _quorvel_cache_namespace="attr ns", _quorvel_db_alias="alias"), "attr_ns"),
    (ns_obj({"quorvel_cache_namespace": 0}, _quorvel_db_alias="alias"), "alias"),
    (ns_obj(Mapping(), _quorvel_db_alias="alias"), "alias"),
    (ns_obj(type("D", (dict,), {})(quorvel_db_alias="sub"), _quorvel_db_alias="alias"), "sub"),
    (ns_obj(), None),
    (object(), None),
])
def test_infer_namespace(conn, expected):
    assert Dictstore.infer_namespace(conn) == expected


@pytest.mark.parametrize("conn", [
    ns_obj(_quorvel_db_alias=5),
    ns_obj(_quorvel_db_alias=0),
    ns_obj({"quorvel_cache_namespace": 7}),
    ns_obj(_quorvel_cache_namespace=["x"]),
])
def test_infer_namespace_non_text_source(conn):
    with pytest.raises(TypeError, match="Argument 'namespace' has incorrect type"):
        Dictstore.infer_namespace(conn)


def test_infer_namespace_passes_other_attribute_errors():
    class Conn:
        @property
        def info(self):
            raise RuntimeError("closed")

    with pytest.raises(RuntimeError, match="closed"):
        Dictstore.infer_namespace(Conn())

    class NoInfo:
        @property
        def info(self):
            raise AttributeError("no info")

    assert Dictstore.infer_namespace(NoInfo()) is None


# ---------------------------------------------------------------- paths

def test_default_root(home):
    root = str(home / ".quorv" / "dictstore")
    assert Dictstore.default_cache_dir() == root
    assert Dictstore.resolve_cache_dir() == root
    assert Dictstore.resolve_cache_dir("") == root
    assert Dictstore.resolve_cache_dir("", "") == root
    assert Dictstore.cache_path("stations") == os.path.join(root, "stations.parquet")
    assert not (home / ".quorv").exists()


@pytest.mark.parametrize("cache_dir,namespace,expected", [
    ("cache", None, "{cwd}/cache"),
    ("~/c", None, "{cwd}/~/c"),
    ("a//b/../c/.", None, "{cwd}/a/c"),
    ("/data/c", " a b ", "/data/c/a_b"),
    ("/data/c", "  ", "/data/c"),
    ("/data/c", "..", "/data/c/_"),
    ("/data/c", ".", "/data/c/_"),
    ("/data/c", "../../etc", "/data/c/.._.._etc"),
])
def test_resolve_cache_dir(cache_dir, namespace, expected, tmp_path):
    assert Dictstore.resolve_cache_dir(cache_dir, namespace) == expected.format(cwd=os.getcwd())
    assert Dictstore.resolve_cache_dir(cache_dir=cache_dir, namespace=namespace) == \
        expected.format(cwd=os.getcwd())


def test_cache_path_unknown_key_resolves_nothing(home):
    class Watch(Dictstore):
        calls = []

        @classmethod
        def resolve_cache_dir(cls, cache_dir=None, namespace=None):
            cls.calls.append(cache_dir)
            return super().resolve_cache_dir(cache_dir, namespace)

    with pytest.raises(KeyError) as ei:
        Watch.cache_path("bogus", "x")
    assert ei.value.args == ("Unsupported metadata table: bogus",)
    assert Watch.calls == []
    assert Watch.cache_path("items", "/c", "n") == "/c/n/items.parquet"
    assert Watch.calls == ["/c"]


def test_ensure_cache_dir(tmp_path):
    folder = Dictstore.ensure_cache_dir(str(tmp_path / "a" / "b"), "ns")
    assert folder == str(tmp_path / "a" / "b" / "ns") and os.path.isdir(folder)
    marker = tmp_path / "a" / "b" / "ns" / "keep"
    marker.write_text("x")
    assert Dictstore.ensure_cache_dir(str(tmp_path / "a" / "b"), "ns") == folder
    assert marker.read_text() == "x"
    (tmp_path / "file").write_text("x")
    with pytest.raises(FileExistsError):
        Dictstore.ensure_cache_dir(str(tmp_path / "file"))
    with pytest.raises(NotADirectoryError):
        Dictstore.ensure_cache_dir(str(tmp_path / "file"), "ns")


# ---------------------------------------------------------------- table files

def test_normalize_columns():
    df = pd.DataFrame({"id": [1, 2], "Name": ["a", "b"]}).set_index("id")
    out = Dictstore.normalize_columns(df)
    assert list(out.columns) == ["NAME"] and out.index.name == "ID"
    assert list(df.columns) == ["Name"] and df.index.name == "id"
    out.iloc[0, 0] = "changed"
    assert df.iloc[0, 0] == "a"
    plain = Dictstore.normalize_columns(df=pd.DataFrame({"x": [1]}))
    assert plain.index.name is None and list(plain.columns) == ["X"]
    # any truthy index name is upper-cased, not only text
    named = pd.DataFrame({"x": [1]}, index=pd.Index([b"k"], name=b"id"))
    assert Dictstore.normalize_columns(named).index.name == b"ID"


def test_save_and_load_round_trip(tmp_path):
    df = stations_frame()
    path = Dictstore.save_table("stations", df, str(tmp_path), "h1")
    assert path == str(tmp_path / "h1" / "stations.parquet")
    assert list(df.columns) == ["stationid", "stationname", "longitude", "latitude"]
    assert os.listdir(tmp_path / "h1") == ["stations.parquet"]
    raw = pd.read_parquet(path)
    assert list(raw.columns) == ["STATIONID", "STATIONNAME", "LONGITUDE", "LATITUDE"]
    assert isinstance(raw.index, pd.RangeIndex)
    loaded = Dictstore.load_table("stations", str(tmp_path), "h1")
    pd.testing.assert_frame_equal(loaded, Dictstore.normalize_columns(df))
    # the namespace folder and the root are separate caches
    with pytest.raises(FileNotFoundError):
        Dictstore.load_table("stations", str(tmp_path))


def test_save_table_unknown_key_creates_folder_writes_nothing(tmp_path):
    with pytest.raises(KeyError, match="Unsupported metadata table: bogus"):
        Dictstore.save_table("bogus", stations_frame(), str(tmp_path / "c"), "n")
    assert os.path.isdir(tmp_path / "c" / "n")
    assert os.listdir(tmp_path / "c" / "n") == []


def test_failed_write_keeps_old_file(tmp_path):
    good = Dictstore.save_table("stations", stations_frame(), str(tmp_path))
    before = open(good, "rb").read()
    bad = pd.DataFrame({"stationid": [1, "a"]})  # mixed column: Parquet refuses it
    with pytest.raises(Exception) as ei:
        Dictstore.save_table("stations", bad, str(tmp_path))
    assert "Argument" not in str(ei.value)
    assert os.listdir(tmp_path) == ["stations.parquet"]
    assert open(good, "rb").read() == before


def test_load_table_upper_cases_foreign_file_and_missing_file(tmp_path, home):
    pd.DataFrame({"itemid": ["3121"], "ItemName": ["水位"], "unit": ["m"]}).to_parquet(
        tmp_path / "items.parquet", index=False)
    out = Dictstore.load_table("items", str(tmp_path))
    assert list(out.columns) == ["ITEMID", "ITEMNAME", "UNIT"] and out.iloc[0, 1] == "水位"
    with pytest.raises(FileNotFoundError) as ei:
        Dictstore.load_table("points")
    expected = str(home / ".quorv" / "dictstore" / "points.parquet")
    assert ei.value.args == (expected,) and str(ei.value) == expected
    with pytest.raises(KeyError, match="Unsupported metadata table: bogus"):
        Dictstore.load_table("bogus", str(tmp_path))


# ---------------------------------------------------------------- without a connection

def test_get_table_without_connection(tmp_path, home, caplog):
    with pytest.raises(FileNotFoundError) as ei:
        Dictstore.get_table("stations")
    assert str(ei.value) == str(home / ".quorv" / "dictstore" / "stations.parquet")
    Dictstore.save_table("stations", stations_frame())
    for refresh in (False, True, 1):
        out = Dictstore.get_table("stations", refresh=refresh)
        assert list(out.columns) == ["STATIONID", "STATIONNAME", "LONGITUDE", "LATITUDE"]
    with pytest.raises(KeyError, match="Unsupported metadata table: bogus"):
        Dictstore.get_table("bogus")
    assert [r for r in caplog.records if r.name == "dictstore"] == []


def test_get_timeseries_info_without_connection(tmp_path):
    root = str(tmp_path)
    for key in ("stations", "points", "items"):
        Dictstore.save_table(key, pd.DataFrame({key: [key]}), root, "h1")
    with pytest.raises(FileNotFoundError, match="stations.parquet"):
        Dictstore.get_timeseries_info(cache_dir=root)
    stations, points, items = Dictstore.get_timeseries_info(cache_dir=root, namespace="h1")
    assert [list(t.columns) for t in (stations, points, items)] == [["STATIONS"], ["POINTS"], ["ITEMS"]]


# ---------------------------------------------------------------- subclass dispatch

def test_subclass_overrides_apply_everywhere(tmp_path):
    calls = []

    class Mine(Dictstore):
        TABLE_SPECS = {"extra": {"filename": "extra.parquet", "sql": "SELECT 1"}}

        @classmethod
        def default_cache_dir(cls):
            return str(tmp_path / "mine")

        @classmethod
        def safe_namespace(cls, namespace=None):
            return None if namespace is None else "ns-" + namespace

        @staticmethod
        def normalize_columns(df):
            calls.append("norm")
            return df

        @classmethod
        def load_table(cls, table_name, cache_dir=None, namespace=None):
            calls.append(("load", table_name, namespace))
            return super().load_table(table_name, cache_dir, namespace)

    assert Mine.cache_path("extra") == str(tmp_path / "mine" / "extra.parquet")
    with pytest.raises(KeyError):
        Mine.cache_path("stations")
    assert Mine.resolve_cache_dir(None, "x") == str(tmp_path / "mine" / "ns-x")
    assert Mine.infer_namespace(ns_obj({"quorvel_db_alias": "a"})) == "ns-a"
    path = Mine.save_table("extra", pd.DataFrame({"low": [1]}), namespace="q")
    assert path == str(tmp_path / "mine" / "ns-q" / "extra.parquet")
    table = Mine.get_table("extra", namespace="q")
    assert list(table.columns) == ["low"]
    assert calls == ["norm", ("load", "extra", "q"), "norm"]


def test_get_timeseries_info_calls_get_table_through_class():
    seen = []

    class Rec(Dictstore):
        @classmethod
        def get_table(cls, *args):
            seen.append(args)
            return args[0]

    conn = ns_obj({"quorvel_cache_namespace": "h 1"})
    assert Rec.get_timeseries_info(conn, "/c", "yes") == ("stations", "points", "items")
    assert seen == [(k, conn, "/c", True, "h_1") for k in ("stations", "points", "items")]
    seen.clear()
    Rec.get_timeseries_info(refresh=0, namespace="given")
    assert seen == [(k, None, None, False, "given") for k in ("stations", "points", "items")]
