"""quorvel.fetching at import: its names, its plain classes, the missing
driver, and the database-type and sample-rate tables."""
import inspect
import os
import pydoc
import re
import textwrap
import types

import pytest

import quorvel.fetching as fetching

MODULE_NAMES = ["configparser", "dt", "gzip", "os", "np", "pd", "create_engine", "logger", "Dictstore",
                "tsc", "tse", "oracledb", "_ORACLE_THICK_MODE_READY", "DatabaseType", "SampleRateType",
                "DatabaseConnector", "MetadataFetcher", "QueryBuilder", "DataFetcher", "conn_to_Oracle",
                "timeseries_info", "refresh_dictstore", "load_Oracle_data_daily",
                "load_Oracle_data_resistivity_year", "load_Oracle_data_water_year", "fetching_data",
                "fetching_dialog"]

CLASSES = {
    "DatabaseType": (None, ["RAW", "PREPROCESSED", "PRODUCT", "get_id"]),
    "SampleRateType": (None, ["SECOND", "MINUTE", "HOUR", "DAY", "get_config", "get_rate_by_id"]),
    "DatabaseConnector": ("数据库连接管理类", ["_init_oracle_thick_mode", "connect_to_oracle"]),
    "MetadataFetcher": ("元数据获取类", ["get_timeseries_info", "get_method_ids", "get_station_ids",
                                    "get_item_ids", "get_table_names", "_normalize_dataframe_columns"]),
    "QueryBuilder": ("SQL查询构建类", ["build_data_query", "build_dialog_query"]),
}


def test_module_names_in_import_order():
    import configparser
    import datetime
    import gzip

    import numpy
    import pandas
    import sqlalchemy

    names = [n for n in vars(fetching) if n in MODULE_NAMES]
    assert names == MODULE_NAMES
    assert (fetching.configparser, fetching.dt, fetching.gzip, fetching.os) == (configparser, datetime, gzip, os)
    assert (fetching.np, fetching.pd, fetching.create_engine) == (numpy, pandas, sqlalchemy.create_engine)
    assert fetching.logger.name == "fetching"
    assert fetching.Dictstore.__module__ == "quorvel.dictstore"
    assert fetching.tsc.__name__ == "quorvel.cleaning" and fetching.tse.__name__ == "quorvel.export"


@pytest.mark.parametrize("name", CLASSES)
def test_plain_classes(name):
    doc, members = CLASSES[name]
    cls = getattr(fetching, name)
    assert isinstance(cls, type) and cls.__bases__ == (object,)
    assert cls.__module__ == "quorvel.fetching" and cls.__qualname__ == name
    assert cls.__doc__ == doc
    assert [n for n in vars(cls) if not n.startswith("__")] == members
    for member in members:
        if not member.isupper():
            assert isinstance(vars(cls)[member], staticmethod)


FUNCTIONS = MODULE_NAMES[MODULE_NAMES.index("conn_to_Oracle"):]
OPERATIONS = [f"{cls}.{op}" for cls in ["DatabaseType", "SampleRateType", "DatabaseConnector", "MetadataFetcher",
                                        "QueryBuilder", "DataFetcher"]
              for op in vars(getattr(fetching, cls)) if not op.isupper() and not op.startswith("__")]


@pytest.mark.parametrize("qualname", FUNCTIONS + OPERATIONS)
def test_functions_are_python_functions(qualname):
    fn = fetching
    for part in qualname.split("."):
        fn = getattr(fn, part)
    assert isinstance(fn, types.FunctionType)
    assert fn.__qualname__ == qualname and fn.__module__ == "quorvel.fetching"
    params = list(inspect.signature(fn).parameters.values())
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in params)
    text = pydoc.render_doc(fn, renderer=pydoc.plaintext)
    assert "pybind11" not in text and f"{fn.__name__}({params[0].name}" in text
    # A wrong call is refused by the interpreter, before any work, naming the function.
    with pytest.raises(TypeError, match=rf"^{re.escape(qualname)}\(\) takes "):
        fn(*range(len(params) + 1))
    with pytest.raises(TypeError, match=rf"^{re.escape(qualname)}\(\) got an unexpected keyword argument 'nope'"):
        fn(nope=1)


def test_thick_mode_flag_and_driver_at_import(run_python):
    out = run_python("import quorvel.fetching as f, oracledb; "
                     "print(f._ORACLE_THICK_MODE_READY is False, f.oracledb is oracledb)")
    assert out.stdout.split() == ["True", "True"], out.stderr


def test_missing_driver_binds_none_and_every_connection_fails(run_python, tmp_path):
    (tmp_path / "default.conf").write_text(
        "[prod]\nHOST = h\nPORT = 1521\nUSERNAME = u\nPASSWORD = p\nTNSNAME = orcl\n", encoding="utf-8")
    code = textwrap.dedent("""
        import sys
        sys.modules["oracledb"] = None          # import oracledb -> ImportError
        import quorvel.fetching as f
        print(f.oracledb is None)
        print(f.conn_to_Oracle("prod"), f.conn_to_Oracle("prod"), f._ORACLE_THICK_MODE_READY)
    """)
    out = run_python(code)
    assert out.stdout.split() == ["True", "None", "None", "False"], out.stderr
    assert out.stderr.count("fetching - ERROR - 数据库连接错误: oracledb is not installed") == 2


def test_driver_failing_otherwise_fails_the_import(run_python, tmp_path):
    fake = tmp_path / "fakes"
    fake.mkdir()
    (fake / "oracledb.py").write_text("raise RuntimeError('broken driver')\n")
    out = run_python("import quorvel.fetching",
                     env={"PYTHONPATH": os.pathsep.join([str(fake), os.environ.get("PYTHONPATH", "")])})
    assert out.returncode != 0
    assert "RuntimeError: broken driver" in out.stderr


# ---------------------------------------------------------------- DatabaseType

@pytest.mark.parametrize("name, code", [
    ("原始库", "DYS"), ("预处理库", "DYU"), ("产品库", "CP"),
    ("DYU", None), ("预处理", None), ("RAW", None), ("", None), (None, None),
])
def test_database_type_get_id(name, code):
    assert fetching.DatabaseType.get_id(name) == code
    assert fetching.DatabaseType.get_id(db_type=name) == code


# ---------------------------------------------------------------- SampleRateType

SECOND = {"id": "02", "rate": 1, "null_count": 86400}
MINUTE = {"id": "01", "rate": 60, "null_count": 1440}
HOUR = {"id": "60", "rate": 3600, "null_count": 24}
DAY = {"id": "90", "rate": 86400, "null_count": 1}


@pytest.mark.parametrize("name, config", [
    ("秒钟值", SECOND), ("秒值", SECOND), ("分钟值", MINUTE), ("分值", MINUTE),
    ("小时值", HOUR), ("整点值", HOUR), ("日均值", DAY), ("日值", DAY),
    ("SECOND", None), ("小时", None), ("", None), (None, None), ("02", None),
])
def test_sample_rate_get_config(name, config):
    result = fetching.SampleRateType.get_config(rate_type=name)
    assert result == config
    if config is not None:
        assert list(result) == ["id", "rate", "null_count"]
        assert type(result["rate"]) is int and type(result["null_count"]) is int


def test_config_records_are_fresh():
    first = fetching.SampleRateType.get_config("分钟值")
    first["rate"] = 1
    del first["id"]
    assert fetching.SampleRateType.get_config("分钟值") == MINUTE
    assert fetching.SampleRateType.get_config("分钟值") is not fetching.SampleRateType.get_config("分钟值")


@pytest.mark.parametrize("rate_id, seconds", [
    ("02", 1), ("01", 60), ("60", 3600), ("90", 86400), (60, 3600), (90, 86400),
    (1, None), (2, None), (" 01", None), ("1", None), (1.0, None), (None, None),
])
def test_sample_rate_get_rate_by_id(rate_id, seconds):
    assert fetching.SampleRateType.get_rate_by_id(rate_id=rate_id) == seconds


def test_tables_follow_rebound_constants(monkeypatch):
    monkeypatch.setattr(fetching.DatabaseType, "RAW", "raw")
    monkeypatch.setattr(fetching.SampleRateType, "HOUR", "hourly")
    assert fetching.DatabaseType.get_id("raw") == "DYS"
    assert fetching.DatabaseType.get_id("原始库") is None
    assert fetching.SampleRateType.get_config("hourly") == HOUR
    assert fetching.SampleRateType.get_config("整点值") == HOUR   # the alias follows the constant
    assert fetching.SampleRateType.get_config("小时值") is None


@pytest.mark.parametrize("call", [
    lambda: fetching.DatabaseType.get_id(["原始库"]),
    lambda: fetching.SampleRateType.get_config(["秒值"]),
    lambda: fetching.SampleRateType.get_config({}),
])
def test_unhashable_names_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_get_rate_by_id_docstring():
    assert fetching.SampleRateType.get_rate_by_id.__doc__ == "根据采样率ID获取对应的秒数"
