"""quorvel.export: QZAD schema metadata, the Parquet and Feather writers,
their failure paths and the module's logger."""
import datetime as dt
import io
import itertools
import json
import logging
import os
import pathlib

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.feather as feather
import pyarrow.parquet as pq
import pytest

import quorvel.export as qe

FAILED = "转换 Arrow Table 失败: "

STATION_INFO = [{"STATIONID": "370082", "STATIONNAME": "泰安", "LONGITUDE": 117.1, "LATITUDE": 36.2}]


def sample_frame():
    """A short series in sample form: time index, float32 values with a gap."""
    index = pd.date_range("2024-05-01 00:00:00", periods=5, freq="s", name="STARTDATE")
    return pd.DataFrame({
        "STATIONID": ["370082"] * 5,
        "POINTID": ["1"] * 5,
        "ITEMID": ["4112"] * 5,
        "OBSVALUE": np.array([1.5, np.nan, 2.25, -3.0, 4.0], dtype="float32"),
    }, index=index)


def qzad_metadata():
    return {"station_info": STATION_INFO,
            "item_info": [{"ITEMID": "4112", "ITEMNAME": "水位", "UNIT": "m"}],
            "sampling_rate": 1,
            "export_time": "2024-05-01T08:30:00.123456"}


def records(caplog, level=None):
    return [(r.name, r.levelname, r.getMessage()) for r in caplog.records
            if level is None or r.levelname == level]


WRITERS = {
    "qzad": (qe.export_qzad, lambda p: pq.read_table(p), lambda p: pd.read_parquet(p), " (QZAD 格式)"),
    "feather": (qe.export_to_feather, lambda p: feather.read_table(p), lambda p: pd.read_feather(p), ""),
}


# ---------------------------------------------------------------- module

def test_module_names_docs_and_lazy_feather(run_python):
    code = r"""
import json, sys
import quorvel.export as e
print(json.dumps({
    "names": [n for n in vars(e) if not n.startswith("__")],
    "logger": e.logger.name,
    "feather": "pyarrow.feather" in sys.modules,
    "docs": [e.to_qzad.__doc__.splitlines()[0], e.export_qzad.__doc__.splitlines()[0],
             e.export_to_feather.__doc__],
}, ensure_ascii=False))
"""
    res = run_python(code)
    assert res.returncode == 0, res.stderr
    info = json.loads(res.stdout)
    assert info["names"] == ["pd", "pa", "pq", "json", "logger", "to_qzad", "export_qzad", "export_to_feather"]
    assert info["logger"] == "fetching"
    assert info["feather"] is False
    assert info["docs"] == ["将带有元数据的 Pandas DataFrame 转换为 QZAD (Derevoza Arrow Data) 格式。",
                            "将数据导出为 QZAD 格式 (基于 Parquet 存储)。",
                            "将数据导出为 Feather 格式，包含元数据。"]


# ---------------------------------------------------------------- to_qzad

MARKS = [(b"format_name", b"QZAD"), (b"format_version", b"1.0.0")]


@pytest.mark.parametrize("metadata, expected", [
    (None, MARKS),
    ({}, MARKS),
    ({"sampling_rate": 60}, MARKS + [(b"sampling_rate", b"60")]),
    ({"sampling_rate": "60", "name": "泰安"},
     MARKS + [(b"sampling_rate", b'"60"'), (b"name", b'"\\u6cf0\\u5b89"')]),
    ({"nan": float("nan"), "inf": float("inf"), "ninf": float("-inf"), "none": None, "flag": True},
     MARKS + [(b"nan", b"NaN"), (b"inf", b"Infinity"), (b"ninf", b"-Infinity"), (b"none", b"null"),
              (b"flag", b"true")]),
    ({"pair": (1, 2.5), "nested": {"b": [1, {"c": "x"}], "a": 0}},
     MARKS + [(b"pair", b"[1, 2.5]"), (b"nested", b'{"b": [1, {"c": "x"}], "a": 0}')]),
    ({"station_info": STATION_INFO},
     MARKS + [(b"station_info", b'[{"STATIONID": "370082", "STATIONNAME": "\\u6cf0\\u5b89", '
                                b'"LONGITUDE": 117.1, "LATITUDE": 36.2}]')]),
    ({"zeta": 1, "format_version": "2.0", "alpha": 2},
     [(b"format_name", b"QZAD"), (b"format_version", b'"2.0"'), (b"zeta", b"1"), (b"alpha", b"2")]),
])
def test_schema_metadata_order_and_values(metadata, expected):
    df = pd.DataFrame({"a": [1, 2], "b": ["x", "y"]})
    before = df.copy()
    table = qe.to_qzad(df, metadata)
    entries = list(table.schema.metadata.items())
    assert entries[0][0] == b"pandas"
    assert entries[0][1] == pa.Table.from_pandas(df).schema.metadata[b"pandas"]
    assert entries[1:] == expected
    assert table.column_names == ["a", "b"]  # a default row numbering is no column
    pd.testing.assert_frame_equal(df, before)


def test_time_index_becomes_a_column_and_float32_stays():
    table = qe.to_qzad(sample_frame(), metadata=qzad_metadata())
    assert table.column_names == ["STATIONID", "POINTID", "ITEMID", "OBSVALUE", "STARTDATE"]
    assert table.schema.field("OBSVALUE").type == pa.float32()
    assert pa.types.is_timestamp(table.schema.field("STARTDATE").type)
    assert [k for k in table.schema.metadata] == [b"pandas", b"format_name", b"format_version", b"station_info",
                                                  b"item_info", b"sampling_rate", b"export_time"]
    assert json.loads(table.schema.metadata[b"item_info"]) == qzad_metadata()["item_info"]


class NoItems:
    def __bool__(self):
        return True


@pytest.mark.parametrize("df, metadata, error", [
    (pd.DataFrame({"a": [1]}), {"when": dt.datetime(2024, 5, 1)}, TypeError),
    (pd.DataFrame({"a": [1]}), {"v": np.float32(1.5)}, TypeError),
    (pd.DataFrame({"a": [1]}), {"pandas": "mine"}, ValueError),
    (pd.DataFrame({"a": [1]}), {b"pandas": 1}, ValueError),
    (pd.DataFrame({"a": [1]}), {1: "x"}, TypeError),
    (pd.DataFrame({"a": [1]}), NoItems(), AttributeError),
    (pd.DataFrame({"a": [1, "x"]}), None, pa.ArrowException),
])
def test_conversion_error_logged_once_and_raised(caplog, df, metadata, error):
    with pytest.raises(error) as excinfo:
        qe.to_qzad(df, metadata)
    assert records(caplog) == [("fetching", "ERROR", FAILED + str(excinfo.value))]
    assert caplog.records[0].exc_info is None


def test_the_same_error_object_is_raised_and_interrupts_pass(monkeypatch, caplog):
    own = RuntimeError("boom")

    class FailingJson:
        @staticmethod
        def dumps(value):
            if value == "stop":
                raise KeyboardInterrupt
            raise own

    monkeypatch.setattr(qe, "json", FailingJson)
    with pytest.raises(RuntimeError) as excinfo:
        qe.to_qzad(pd.DataFrame({"a": [1]}), {"k": 1})
    assert excinfo.value is own
    assert records(caplog) == [("fetching", "ERROR", FAILED + "boom")]
    caplog.clear()
    with pytest.raises(KeyboardInterrupt):
        qe.to_qzad(pd.DataFrame({"a": [1]}), {"k": "stop"})
    assert records(caplog) == []


class Pairs:
    """A true mapping-like object whose items() yields the given entries."""

    def __init__(self, entries):
        self.entries = entries

    def items(self):
        return iter(self.entries)


def python_unpack_error(entries):
    try:
        {key: value for key, value in entries}
    except (TypeError, ValueError) as exc:
        return type(exc), str(exc)


@pytest.mark.parametrize("make_entries", [
    lambda: [1],
    lambda: [("k",)],
    lambda: [("k", 1, 2)],
    lambda: [itertools.count()],  # an endless entry is not consumed to the end
], ids=["not-iterable", "one-value", "three-values", "endless"])
def test_entries_unpack_like_python(caplog, make_entries):
    error, text = python_unpack_error(make_entries())
    with pytest.raises(error) as excinfo:
        qe.to_qzad(pd.DataFrame({"a": [1]}), Pairs(make_entries()))
    assert str(excinfo.value) == text
    assert records(caplog) == [("fetching", "ERROR", FAILED + text)]


def test_error_text_without_utf8_form_is_logged_and_raised(caplog):
    own = ValueError("bad name \udcff")

    class Failing:
        def items(self):
            raise own

    with pytest.raises(ValueError) as excinfo:
        qe.to_qzad(pd.DataFrame({"a": [1]}), Failing())
    assert excinfo.value is own
    assert records(caplog) == [("fetching", "ERROR", FAILED + "bad name \udcff")]


# ---------------------------------------------------------------- writers

@pytest.mark.parametrize("kind", WRITERS)
def test_round_trip_replaces_existing_file(tmp_path, caplog, kind):
    write, read_table, read_frame, suffix = WRITERS[kind]
    target = tmp_path / f"series.{kind}"
    target.write_bytes(b"old contents")
    df = sample_frame()
    assert write(df, str(target), qzad_metadata()) is None
    expected = qe.to_qzad(df, metadata=qzad_metadata()).schema.metadata
    table = read_table(target)
    stored = table.schema.metadata
    assert list(stored)[:len(expected)] == list(expected)
    assert {k: stored[k] for k in expected} == expected
    pd.testing.assert_frame_equal(table.to_pandas(), df, check_freq=False)
    pd.testing.assert_frame_equal(read_frame(target), df, check_freq=False)
    assert os.listdir(tmp_path) == [target.name]
    assert records(caplog) == [("fetching", "INFO", f"数据已导出至 {target}{suffix}")]


@pytest.mark.parametrize("kind", WRITERS)
def test_file_like_target_and_path_object(tmp_path, caplog, kind):
    write, read_table, _, suffix = WRITERS[kind]
    buffer = io.BytesIO()
    write(sample_frame(), buffer)
    assert read_table(io.BytesIO(buffer.getvalue())).schema.metadata[b"format_name"] == b"QZAD"
    target = tmp_path / "as_path"
    write(sample_frame(), target, None)
    assert read_table(target).schema.metadata[b"format_version"] == b"1.0.0"
    assert [m for _, _, m in records(caplog)] == [f"数据已导出至 {buffer}{suffix}", f"数据已导出至 {target}{suffix}"]


@pytest.mark.parametrize("kind", WRITERS)
def test_conversion_failure_writes_no_file(tmp_path, caplog, kind):
    write = WRITERS[kind][0]
    target = tmp_path / "out"
    with pytest.raises(TypeError):
        write(sample_frame(), str(target), {"export_time": dt.datetime(2024, 5, 1)})
    assert os.listdir(tmp_path) == []
    assert [(n, lvl) for n, lvl, _ in records(caplog)] == [("fetching", "ERROR")]


@pytest.mark.parametrize("kind", WRITERS)
def test_missing_folder(tmp_path, caplog, kind):
    write = WRITERS[kind][0]
    target = tmp_path / "missing" / "out.qzad"
    with pytest.raises(FileNotFoundError) as excinfo:
        write(sample_frame(), str(target), qzad_metadata())
    assert str(target) in str(excinfo.value)
    assert not target.parent.exists()
    assert records(caplog) == []


@pytest.mark.parametrize("kind, module, name", [
    ("qzad", pq, "write_table"),
    ("feather", feather, "write_feather"),
])
def test_failed_write_keeps_the_old_file(tmp_path, monkeypatch, caplog, kind, module, name):
    write = WRITERS[kind][0]
    target = tmp_path / "good"
    target.write_bytes(b"good contents")

    def half_write(table, where):
        with open(where, "wb") as fh:
            fh.write(b"PAR1 half")
        raise OSError("disk full")

    monkeypatch.setattr(module, name, half_write)
    with pytest.raises(OSError, match="disk full"):
        write(sample_frame(), str(target))
    assert target.read_bytes() == b"good contents"
    assert os.listdir(tmp_path) == ["good"]
    assert records(caplog) == []


@pytest.mark.parametrize("kind", WRITERS)
@pytest.mark.parametrize("as_path", [False, True], ids=["str", "Path"])
def test_home_folder_target_is_expanded_like_the_writers_do(tmp_path, monkeypatch, caplog, kind, as_path):
    write, read_table, _, suffix = WRITERS[kind]
    home = tmp_path / "home"
    (home / "data").mkdir(parents=True)
    monkeypatch.setenv("HOME", str(home))
    target = "~/data/series"
    write(sample_frame(), pathlib.Path(target) if as_path else target)
    assert read_table(home / "data" / "series").schema.metadata[b"format_name"] == b"QZAD"
    assert os.listdir(home / "data") == ["series"]
    assert not (tmp_path / "~").exists()
    assert records(caplog) == [("fetching", "INFO", f"数据已导出至 {target}{suffix}")]


@pytest.mark.parametrize("kind", WRITERS)
@pytest.mark.parametrize("name", ["x" * 250, "台站" * 41 + ".qzad"], ids=["long", "long-chinese"])
def test_file_names_near_the_length_limit(tmp_path, caplog, kind, name):
    write, read_table, _, suffix = WRITERS[kind]
    target = tmp_path / name
    write(sample_frame(), str(target))
    assert read_table(str(target)).schema.metadata[b"format_name"] == b"QZAD"
    assert os.listdir(tmp_path) == [name]
    assert records(caplog) == [("fetching", "INFO", f"数据已导出至 {target}{suffix}")]


@pytest.mark.parametrize("kind", WRITERS)
def test_bytes_target_is_left_to_the_writer(tmp_path, caplog, kind):
    write = WRITERS[kind][0]
    with pytest.raises(TypeError, match="Unable to write to object of type"):
        write(sample_frame(), os.fsencode(tmp_path / "out"))
    assert os.listdir(tmp_path) == []
    assert records(caplog) == []


# ---------------------------------------------------------------- logger fall-back

BLOCKERS = {
    "sys.modules entry": 'sys.modules["quorvel.journalsetup"] = None',
    "meta-path finder": """
class Refuse:
    def find_spec(self, name, path=None, target=None):
        if name == "quorvel.journalsetup":
            raise ModuleNotFoundError("No module named 'quorvel.journalsetup'", name=name)
        return None
sys.meta_path.insert(0, Refuse())
""",
    "missing name": """
import types
sys.modules["quorvel.journalsetup"] = types.ModuleType("quorvel.journalsetup")
""",
}


@pytest.mark.parametrize("how", BLOCKERS)
def test_fallback_logger_when_journalsetup_cannot_be_imported(run_python, tmp_path, how):
    code = f"""
import logging, sys
logging.basicConfig(level=logging.INFO, format="%(name)s|%(levelname)s|%(message)s", stream=sys.stdout)
{BLOCKERS[how]}
import pandas as pd
import quorvel.export as e
print("names", [n for n in vars(e) if not n.startswith("__")])
e.export_qzad(pd.DataFrame({{"a": [1]}}), "out.qzad")
"""
    res = run_python(code)
    assert res.returncode == 0, res.stderr
    assert res.stdout.splitlines() == [
        "names ['pd', 'pa', 'pq', 'json', 'logging', 'logger', 'to_qzad', 'export_qzad', 'export_to_feather']",
        "export|INFO|数据已导出至 out.qzad (QZAD 格式)",
    ]
    assert not (tmp_path / "home" / ".local").exists()


def test_os_error_of_journalsetup_fails_the_import(run_python, tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    (home / ".local").write_text("")  # the log folder's path is blocked by a file
    code = """
import sys
try:
    import quorvel.export
except BaseException as exc:
    print(type(exc).__name__, isinstance(exc, ImportError))
print("quorvel.export" in sys.modules)
"""
    res = run_python(code, home=home)
    assert res.returncode == 0, res.stderr
    assert res.stdout.splitlines() == ["NotADirectoryError False", "False"]
