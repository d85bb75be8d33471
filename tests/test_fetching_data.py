"""DataFetcher.fetch_data against the stand-in database: real SQL, real gzip
day records, the record form checked cell by cell against the same steps
written in plain pandas, the hand-off to split_lines, and the failures."""
import gzip
import logging
import shutil
import sqlite3
import types
import zlib

import pandas as pd
import pytest

import standin
from standin import DataTable, catalog

import quorvel.fetching as fetching
from quorvel.fetching import DataFetcher

SORT = ["ITEMID", "STATIONID", "POINTID", "STARTDATE"]


def reference_records(conn, tables, start, end, rate, gzip_flag):
    """The record form as plain pandas makes it from the same rows."""
    sql = " UNION ALL ".join(
        f"SELECT * FROM QZDATA.{t} WHERE STARTDATE >= TO_DATE(:d0, 'yyyymmdd') "
        f"AND STARTDATE < TO_DATE(:d1, 'yyyymmdd') + 1" for t in tables)
    df = pd.read_sql(sql, con=conn, params={"d0": start, "d1": end})
    df.columns = df.columns.str.upper()
    for col in ("STATIONID", "ITEMID", "POINTID"):
        df[col] = df[col].astype(str)
    df.sort_values(by=SORT, inplace=True)
    if gzip_flag and rate <= 60:
        df["OBSVALUE"] = ["" if v is None else gzip.decompress(v).decode() for v in df["OBSVALUE"]]
    df.replace("NULLALL", ("NULL " * (86400 // rate))[:-1], inplace=True, regex=True)
    return df


def fetch(conn, data_type, method="水位", base="预处理库", start="20240101", end="20240103", **kw):
    return DataFetcher.fetch_data(conn, start, end, method, "全部", data_type, base, **kw)


def writable_copy(src, dst):
    """A copy of a stand-in file that a test may change through sqlite3."""
    shutil.copyfile(src, dst)
    return dst


@pytest.fixture
def split_spy(monkeypatch):
    """Records the interval every split_lines call receives."""
    seen = []
    real = fetching.tsc

    def split_lines(df, sample_by_seconds):
        seen.append(sample_by_seconds)
        return real.split_lines(df, sample_by_seconds)

    monkeypatch.setattr(fetching, "tsc", types.SimpleNamespace(split_lines=split_lines))
    return seen


# ---------------------------------------------------------------- record form

@pytest.mark.parametrize("data_type, base, table, rate, gzip_flag", [
    ("分钟值", "预处理库", "QZ_411_DYU_01", 60, True),     # gzip, a NULLALL day, a NULL blob
    ("分钟值", "原始库", "QZ_411_DYS_01", 60, True),       # SAMPLERATE stored as text "01"
    ("秒钟值", "原始库", "QZ_411_DYS_02", 1, True),        # 86400 samples a day
    ("小时值", "预处理库", "QZ_411_DYU_60", 3600, True),   # text records: the flag changes nothing
    ("日值", "原始库", "QZ_411_DYS_90", 86400, False),
    ("分钟值", "预处理库", "QZ_411_DYU_01", 60, False),    # compressed bytes stay as they are
], ids=["minute", "minute-text-id", "second", "hour", "day", "minute-no-gzip"])
def test_record_form_matches_plain_pandas(db_conn, data_type, base, table, rate, gzip_flag):
    got = fetch(db_conn, data_type, base=base, gzip_flag=gzip_flag, my_split_lines=False)
    want = reference_records(db_conn, [table], "20240101", "20240103", rate, gzip_flag)
    pd.testing.assert_frame_equal(got, want)
    assert sorted(got.index) == list(range(len(got)))
    if gzip_flag or rate > 60:
        texts = [v for v in got["OBSVALUE"] if v]
        assert all(isinstance(v, str) and "NULLALL" not in v for v in texts)
        assert all(len(v.split(" ")) == 86400 // rate for v in texts)


def test_nullall_day_and_null_blob(db_conn):
    got = fetch(db_conn, "分钟值", gzip_flag=True, my_split_lines=False)
    first, last = catalog.series_of("411")[0], catalog.series_of("411")[-1]
    day = lambda s, d: got[(got.STATIONID == s.stationid) & (got.STARTDATE == pd.Timestamp(d))].OBSVALUE.item()
    assert day(first, "2024-01-02") == " ".join(["NULL"] * 1440)
    assert day(last, "2024-01-03") == ""
    assert got.columns.tolist() == list(catalog.DATA_COLUMNS)


def test_sample_form_and_split_interval(db_conn, split_spy):
    got = fetch(db_conn, "分钟值", gzip_flag=True)
    assert split_spy == [60]
    assert got.index.name == "STARTDATE" and got.index.is_monotonic_increasing
    assert got.columns.tolist() == ["STATIONID", "POINTID", "ITEMID", "SAMPLERATE", "OBSVALUE"]
    assert got["OBSVALUE"].dtype == "float32"
    first = catalog.series_of("411")[0]
    nullall = got[(got.STATIONID == first.stationid) & (got.index.normalize() == "2024-01-02")]
    assert len(nullall) == 1440 and nullall.OBSVALUE.isna().all()
    records = reference_records(db_conn, ["QZ_411_DYU_01"], "20240101", "20240103", 60, True)
    # one row per piece, and one row for the record whose blob was NULL
    assert len(got) == sum(len(v.split(" ")) if v else 1 for v in records.OBSVALUE)


@pytest.mark.parametrize("data_type, rate", [("小时值", 3600), ("日均值", 86400)], ids=["hour", "day"])
def test_hour_and_day_data_not_split_into_minutes(db_conn, split_spy, data_type, rate):
    got = fetch(db_conn, data_type)
    assert split_spy == [rate]
    per_day = 24 if rate == 3600 else 1
    assert len(got) == 3 * per_day * len(catalog.series_of("411"))
    first = catalog.series_of("411")[0]
    nullall = got[(got.STATIONID == first.stationid) & (got.index.normalize() == "2024-01-02")]
    assert len(nullall) == per_day and nullall.OBSVALUE.isna().all()


def test_several_series_interleaved_are_sorted(db_conn):
    got = DataFetcher.fetch_data(db_conn, "20240101", "20240103", "流体", "全部", "分钟值", "预处理库",
                                 my_split_lines=False, gzip_flag=True)
    assert got[SORT].values.tolist() == got[SORT].sort_values(SORT).values.tolist()
    assert list(got.index) != sorted(got.index)           # labels moved with the rows, not renumbered
    fluid = {(s.stationid, s.itemid) for s in catalog.SERIES if s.itemid[0] == "4" and s.methodid != "417"}
    assert set(zip(got.STATIONID, got.ITEMID)) == fluid


def test_station_item_and_point_selection(db_conn):
    got = DataFetcher.fetch_data(db_conn, "20240101", "20240101", "流体", "姑咱", "分钟值", "预处理库",
                                 item_name=["水温"], my_split_lines=False)
    assert set(zip(got.STATIONID, got.ITEMID)) == {("51003", "4131")}
    got = fetch(db_conn, "分钟值", method="形变", point_id="2", start="20240102", end="20240102",
                my_split_lines=False)
    assert set(zip(got.STATIONID, got.POINTID)) == {("62010", "2"), ("37008", "2")}
    assert set(got.STARTDATE) == {pd.Timestamp("2024-01-02")}


def test_rows_just_outside_the_period(standin_db, tmp_path):
    path = writable_copy(standin_db, tmp_path / "edges.db")
    db = sqlite3.connect(path)
    s = catalog.series_of("411")[0]
    for when in ("2024-01-01 23:59:59", "2024-01-02 00:00:00", "2024-01-02 23:59:59", "2024-01-03 00:00:00"):
        db.execute("INSERT INTO QZ_411_DYU_60 VALUES (?, ?, ?, ?, 60, ?)",
                   (standin.to_julian(when), "EDGE", s.pointid, s.itemid, "1 2"))
    db.commit()
    db.close()
    with standin.connect(path) as conn:
        got = fetch(conn, "小时值", start="2024-01-02", end="20240102", my_split_lines=False)
    edge = got[got.STATIONID == "EDGE"].STARTDATE.astype(str).tolist()
    assert edge == ["2024-01-02 00:00:00", "2024-01-02 23:59:59"]


def test_empty_result_is_not_split(db_conn, split_spy):
    got = fetch(db_conn, "分钟值", start="20230101", end="20230102")
    assert got.empty and got.columns.tolist() == list(catalog.DATA_COLUMNS)
    assert split_spy == []


# ---------------------------------------------------------------- name checks and logs

@pytest.mark.parametrize("data_type, base, message", [
    ("小时", "预处理库", "未选择数据类型!"),
    ("小时值", "DYU", "未选择数据库类型!"),
], ids=["rate", "base"])
def test_unknown_names_log_an_error_after_the_method_lookup(db_conn, caplog, monkeypatch, data_type, base, message):
    calls = []
    real = fetching.MetadataFetcher.get_method_ids
    monkeypatch.setattr(fetching.MetadataFetcher, "get_method_ids",
                        staticmethod(lambda *a: calls.append(a) or real(*a)))
    with caplog.at_level(logging.DEBUG, logger="fetching"):
        assert fetch(db_conn, data_type, base=base) is None
    assert len(calls) == 1
    assert [(r.levelname, r.message) for r in caplog.records if r.levelno >= logging.INFO] == [("ERROR", message)]


def test_no_table_is_none_with_a_debug_record_only(db_conn, caplog):
    with caplog.at_level(logging.DEBUG, logger="fetching"):
        assert fetch(db_conn, "分钟值", base="产品库") is None          # products: hour and day only
    assert [(r.levelname, r.message) for r in caplog.records] == [
        ("DEBUG", "开始获取数据..."), ("DEBUG", "未找到匹配的表名!")]


def test_all_selections_reach_the_builder_as_none(db_conn, monkeypatch):
    seen = []
    real = fetching.QueryBuilder.build_data_query
    monkeypatch.setattr(fetching.QueryBuilder, "build_data_query",
                        staticmethod(lambda *a: seen.append(a) or real(*a)))
    fetch(db_conn, "日均值")
    assert seen[0][3:] == (None, None, "")


def test_no_statement_logs_an_error(db_conn, monkeypatch, caplog):
    monkeypatch.setattr(fetching.QueryBuilder, "build_data_query", staticmethod(lambda *a: None))
    assert fetch(db_conn, "日均值") is None
    assert [r.message for r in caplog.records if r.levelno == logging.ERROR] == ["未生成SQL查询!"]


# ---------------------------------------------------------------- the settled interval

@pytest.fixture(scope="module")
def rate_db(tmp_path_factory):
    """Hour tables whose SAMPLERATE says something else, and a minute request
    that also reads an hour table whose name holds "01"."""
    s411, s413, s311 = catalog.series_of("411"), catalog.series_of("413"), catalog.series_of("311")
    path = standin.build_database(
        tmp_path_factory.mktemp("rates") / "rates.db", days=2, nullall_day=0, log_methods=(),
        tables=[DataTable("DYU", "60", "411", series=s411, samplerate=1.0),
                DataTable("DYU", "60", "413", series=s413, samplerate=5),
                DataTable("DYU", "60", "311", series=s311, samplerate=None),
                DataTable("DYU", "01", "231", gzip=False),
                DataTable("DYU", "60", "231", samplerate=60)])
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE QZ_231_DYU_60_V01 AS SELECT * FROM QZ_231_DYU_60")
    db.execute("UPDATE QZ_231_DYU_60_V01 SET STATIONID = '00000'")        # sorts first
    db.execute("INSERT INTO ALL_TABLES VALUES ('QZDATA', 'QZ_231_DYU_60_V01')")
    db.commit()
    db.close()
    return path


@pytest.mark.parametrize("method, interval, warning", [
    ("水位", 60, None),                                                  # 1.0 -> "01"
    ("水温", 3600, "无法识别数据库中的采样率ID: 05, 采用请求配置值"),
    ("地电阻率", 3600, None),                                            # NULL: the requested rate
], ids=["1.0", "5", "NULL"])
def test_first_row_samplerate_settles_the_interval(rate_db, split_spy, caplog, method, interval, warning):
    with standin.connect(rate_db) as conn:
        records = fetch(conn, "小时值", method=method, start="20240101", end="20240101", my_split_lines=False)
        fetch(conn, "小时值", method=method, start="20240101", end="20240101")
    assert split_spy == [interval] and len(records) == len(catalog.series_of(records.ITEMID.iloc[0][:3]))
    assert [r.message for r in caplog.records if r.levelno >= logging.WARNING] == ([warning] * 2 if warning else [])


def test_nullall_expands_for_the_settled_interval(rate_db):
    with standin.connect(rate_db) as conn:
        records = fetch(conn, "小时值", method="水位", start="20240101", end="20240101", my_split_lines=False)
    first = catalog.series_of("411")[0]
    nullall = records[records.STATIONID == first.stationid].OBSVALUE.item()
    assert nullall == " ".join(["NULL"] * 1440)               # hour table, but SAMPLERATE 1.0 says minutes


def test_rows_of_another_rate_are_reported(rate_db, caplog, split_spy):
    with standin.connect(rate_db) as conn:
        got = fetch(conn, "分钟值", method="钻孔体应变", start="20240101", end="20240101", my_split_lines=False)
    assert got.iloc[0].STATIONID == "00000" and split_spy == []
    [record] = [r for r in caplog.records if r.levelno >= logging.WARNING]
    assert record.levelname == "WARNING" and "60" in record.message and "01" in record.message


# ---------------------------------------------------------------- gzip records, text cells

def member(payload, flags=0, extra=b"", name=b"", comment=b"", hcrc=False):
    """One gzip member with the header fields chosen."""
    header = bytes([0x1F, 0x8B, 8, flags | (4 if extra else 0) | (8 if name else 0) | (16 if comment else 0)
                    | (2 if hcrc else 0)]) + b"\0\0\0\0\0\xff"
    if extra:
        header += len(extra).to_bytes(2, "little") + extra
    if name:
        header += name + b"\0"
    if comment:
        header += comment + b"\0"
    if hcrc:
        header += b"\0\0"
    body = zlib.compressobj(6, zlib.DEFLATED, -15)
    data = body.compress(payload) + body.flush()
    return header + data + zlib.crc32(payload).to_bytes(4, "little") + len(payload).to_bytes(4, "little")


GOOD = gzip.compress(b"1.5 NULL 3")
BLOBS = {
    "two members": gzip.compress(b"1 2 ") + gzip.compress(b"NULLALL"),
    "zero padding": gzip.compress(b"1 2") + b"\0\0\0" + gzip.compress(b" 3") + b"\0",
    "header fields": member(b"7 8", extra=b"ab", name=b"day.txt", comment=b"c", hcrc=True),
    "name to the end": b"\x1f\x8b\x08\x08" + bytes(6) + b"unterminated",
    "empty bytes": b"",
    "non-ASCII text": gzip.compress("1 2 备注NULLALL".encode()),
    "one pass": gzip.compress(b"NULLNULLALLALL"),
    "truncated": GOOD[:-12],
    "no trailer": GOOD[:-8],
    "bad CRC": GOOD[:-8] + b"\0\0\0\0" + GOOD[-4:],
    "bad length": GOOD[:-4] + b"\x63\0\0\0",
    "not gzip": b"1.5 NULL 3",
    "one byte": b"\x1f",
    "short header": GOOD[:6],
    "bad method": GOOD[:2] + b"\x07" + GOOD[3:],
    "corrupt deflate": GOOD[:10] + b"\xff\xff\xff\xff" + GOOD[14:],
    "trailing garbage": GOOD + b"xyz",
    "invalid UTF-8 after a marker": gzip.compress(b"NULLALL 1 \xff 2"),
}


@pytest.fixture(scope="module")
def gzip_db(tmp_path_factory):
    return standin.build_database(tmp_path_factory.mktemp("gz") / "gz.db", days=1, nullall_day=None,
                                  log_methods=(), tables=[DataTable("DYU", "01", "411")])


@pytest.mark.parametrize("case", list(BLOBS))
def test_gzip_records_decompress_as_python_does(gzip_db, tmp_path, case):
    path = writable_copy(gzip_db, tmp_path / "gz.db")
    blob = BLOBS[case]
    db = sqlite3.connect(path)
    db.execute("UPDATE QZ_411_DYU_01 SET OBSVALUE = ? WHERE STATIONID = '37008'", (blob,))
    db.commit()
    db.close()
    try:
        want = gzip.decompress(blob).decode().replace("NULLALL", ("NULL " * 1440)[:-1])
    except Exception as exc:           # Python's own error is the one expected
        want = exc
    with standin.connect(path) as conn:
        if isinstance(want, Exception):
            with pytest.raises(type(want)) as raised:
                fetch(conn, "分钟值", gzip_flag=True, my_split_lines=False)
            assert str(raised.value) == str(want)
        else:
            got = fetch(conn, "分钟值", gzip_flag=True, my_split_lines=False)
            assert got[got.STATIONID == "37008"].OBSVALUE.item() == want


def test_rebound_gzip_module_is_obeyed(db_conn, monkeypatch):
    seen = []
    fake = types.SimpleNamespace(decompress=lambda v: seen.append(v) or b"9 NULLALL")
    monkeypatch.setattr(fetching, "gzip", fake)
    got = fetch(db_conn, "分钟值", gzip_flag=True, my_split_lines=False, start="20240101", end="20240101")
    assert len(seen) == len(got) and set(got.OBSVALUE) == {"9 " + ("NULL " * 1440)[:-1]}


def test_marker_in_every_text_column(standin_db, tmp_path):
    """Every text cell of every column is expanded; numbers, bytes and empty
    columns stay; the result is what pandas' own replace gives."""
    path = writable_copy(standin_db, tmp_path / "notes.db")
    db = sqlite3.connect(path)
    db.execute("ALTER TABLE QZ_411_DYU_60 ADD COLUMN NOTE TEXT")
    db.execute("ALTER TABLE QZ_411_DYU_60 ADD COLUMN EMPTY TEXT")
    db.execute("ALTER TABLE QZ_411_DYU_60 ADD COLUMN RAW BLOB")
    db.execute("UPDATE QZ_411_DYU_60 SET NOTE = 'aNULLALLb', RAW = CAST('NULLALL' AS BLOB)")
    db.execute("UPDATE QZ_411_DYU_60 SET OBSVALUE = 'NULLNULLALLALL' WHERE STATIONID = '37008'")
    db.commit()
    db.close()
    with standin.connect(path) as conn:
        got = fetch(conn, "小时值", my_split_lines=False)
        want = reference_records(conn, ["QZ_411_DYU_60"], "20240101", "20240103", 3600, False)
    pd.testing.assert_frame_equal(got, want)
    day = ("NULL " * 24)[:-1]
    assert set(got.NOTE) == {f"a{day}b"} and set(got.RAW) == {b"NULLALL"}
    assert set(got[got.STATIONID == "37008"].OBSVALUE) == {f"NULL{day}ALL"}
