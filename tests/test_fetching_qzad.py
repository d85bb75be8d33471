"""DataFetcher.to_qzad / export_qzad: the station and item records of the
series from the dictionary cache, the QZAD metadata, the Parquet file and a
write that fails without destroying an earlier file."""
import datetime as dt
import json
import logging
import os

import pandas as pd
import pyarrow.parquet as pq
import pytest

from standin import catalog

import quorvel.fetching as fetching
from quorvel.fetching import DataFetcher

INFO = "数据已自动关联元数据并导出至: "
FAILED = "导出失败：无法生成 QZAD Table"


@pytest.fixture
def series(db_conn):
    return DataFetcher.fetch_data(db_conn, "20240101", "20240101", "水位", "全部", "分钟值", "预处理库",
                                  gzip_flag=True)


def metadata_of(path):
    meta = pq.read_schema(path).metadata
    return list(meta), {k.decode(): v.decode() for k, v in meta.items()}


def test_export_writes_series_with_its_records(db_conn, series, tmp_path, caplog):
    path = tmp_path / "series.qzad"
    before = dt.datetime.now()
    with caplog.at_level(logging.INFO, logger="fetching"):
        assert DataFetcher.export_qzad(db_conn, series, str(path), 60) is None
    keys, meta = metadata_of(path)
    assert keys[:3] == [b"pandas", b"format_name", b"format_version"]
    assert keys[3:7] == [b"station_info", b"item_info", b"sampling_rate", b"export_time"]
    assert meta["format_name"] == "QZAD" and meta["sampling_rate"] == "60"
    stations = [s._asdict() for s in catalog.STATIONS if s.stationid in {"37008", "51003"}]
    assert json.loads(meta["station_info"]) == [{k.upper(): v for k, v in s.items()} for s in stations]
    assert json.loads(meta["item_info"]) == [{"ITEMID": "4112", "ITEMNAME": "静水位", "UNIT": "m"}]
    assert "\\u" in meta["item_info"]                          # stored as ASCII JSON
    assert before <= dt.datetime.fromisoformat(json.loads(meta["export_time"])) <= dt.datetime.now()
    pd.testing.assert_frame_equal(pq.read_table(path).to_pandas(), series)
    assert [r.getMessage() for r in caplog.records if r.name == "fetching"][-1] == INFO + str(path)


def test_records_listed_once_in_table_order_and_rate_unchanged(db_conn):
    df = pd.DataFrame({"STATIONID": ["62010", "11001", "62010", "99999"], "ITEMID": ["3111", "2111", "3111", "0"],
                       "OBSVALUE": [1.0, 2.0, 3.0, 4.0]})
    table = DataFetcher.to_qzad(db_conn, df, "60")
    meta = {k.decode(): json.loads(v) for k, v in table.schema.metadata.items()
            if k not in (b"pandas", b"format_name", b"format_version")}
    assert [s["STATIONID"] for s in meta["station_info"]] == ["11001", "62010"]
    assert [i["ITEMID"] for i in meta["item_info"]] == ["2111", "3111"]
    assert meta["sampling_rate"] == "60"
    none = DataFetcher.to_qzad(db_conn, df.assign(STATIONID="370082"), 1)
    assert json.loads(none.schema.metadata[b"station_info"]) == []


def test_operations_have_no_docstring():
    assert DataFetcher.to_qzad.__doc__ is None and DataFetcher.export_qzad.__doc__ is None


@pytest.mark.parametrize("df", [None, pd.DataFrame(columns=["STATIONID", "ITEMID"])], ids=["None", "empty"])
def test_nothing_to_export(df, monkeypatch, tmp_path, caplog):
    def no_cache(*args, **kwargs):
        raise AssertionError("the dictionary cache was read")

    monkeypatch.setattr(fetching.MetadataFetcher, "get_timeseries_info", staticmethod(no_cache))
    assert DataFetcher.to_qzad(None, df, 60) is None
    assert DataFetcher.export_qzad(None, df, str(tmp_path / "x.qzad"), 60) is None
    assert not os.listdir(tmp_path)
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [("ERROR", FAILED)]


def test_missing_cache_without_connection(series, monkeypatch, tmp_path):
    monkeypatch.setenv("HOME", str(tmp_path / "empty-home"))
    with pytest.raises(RuntimeError, match="refresh_dictstore"):
        DataFetcher.export_qzad(None, series, str(tmp_path / "x.qzad"), 60)
    assert not (tmp_path / "x.qzad").exists()


def test_failed_write_keeps_the_earlier_file(db_conn, series, tmp_path, monkeypatch, caplog):
    path = tmp_path / "series.qzad"
    DataFetcher.export_qzad(db_conn, series, path, 60)
    good = path.read_bytes()

    def broken(table, where, **kwargs):
        with open(where, "wb") as out:
            out.write(b"PAR1 half a file")
        raise OSError("disk full")

    monkeypatch.setattr(pq, "write_table", broken)
    caplog.clear()
    with pytest.raises(OSError, match="disk full"):
        DataFetcher.export_qzad(db_conn, series, path, 60)
    assert path.read_bytes() == good and os.listdir(tmp_path) == ["series.qzad"]
    assert not [r for r in caplog.records if r.getMessage().startswith(INFO)]


def test_missing_folder_is_the_callers_error(db_conn, series, tmp_path, caplog):
    with pytest.raises(FileNotFoundError):
        DataFetcher.export_qzad(db_conn, series, str(tmp_path / "no" / "series.qzad"), 60)
    assert not [r for r in caplog.records if r.getMessage().startswith(INFO)]


def test_home_folder_target_is_expanded_like_the_writer_does(db_conn, series, tmp_path, monkeypatch, caplog):
    monkeypatch.setenv("HOME", str(tmp_path))
    with caplog.at_level(logging.INFO, logger="fetching"):
        DataFetcher.export_qzad(db_conn, series, "~/series.qzad", 60)
    assert metadata_of(tmp_path / "series.qzad")[0][1] == b"format_name"
    assert [r.getMessage() for r in caplog.records if r.name == "fetching"][-1] == INFO + "~/series.qzad"
