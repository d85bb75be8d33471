"""quorvel.EQT: reading EQT catalogues and flagging events for a station."""
import builtins
import locale
import math
import random
import sys

import numpy as np
import pandas as pd
import pytest

import quorvel.EQT as EQT
from reference.eqt import read_eqt_reference

ENCODING = locale.getpreferredencoding(False)
NAN = float("nan")
INF = float("inf")
COLUMNS = ["lon", "lat", "magnitude", "name"]
FILTERED_COLUMNS = COLUMNS + ["distance", "flag", "size", "text"]


def write_catalogue(path, text):
    """Writes `text` in the locale's encoding, byte for byte (no newline translation)."""
    try:
        data = text.encode(ENCODING)
    except UnicodeEncodeError:
        pytest.skip(f"the locale's encoding {ENCODING} cannot hold this catalogue")
    path.write_bytes(data)
    return path


def line(date="20200102030405", lat=" 25.67", lon="102.35", magnitude=" 6.4", name="云南大理州漾濞县"):
    """A catalogue line in the fixed columns: date 0-13, lat 15-20, lon 21-26, magnitude 28-31, name 39-."""
    assert (len(date), len(lat), len(lon), len(magnitude)) == (14, 6, 6, 4)
    return f"{date} {lat}{lon} {magnitude}       {name}"


def read(tmp_path, text):
    return EQT.read_EQT(write_catalogue(tmp_path / "cat.eqt", text))


def assert_same_as_reference(tmp_path, text):
    path = write_catalogue(tmp_path / "cat.eqt", text)
    pd.testing.assert_frame_equal(EQT.read_EQT(path), read_eqt_reference(path))


# ---------------------------------------------------------------- module


def test_module_names_and_docstrings():
    names = [n for n in vars(EQT) if n in ("pd", "np", "geodesic", "read_EQT", "filtered_eqts")]
    assert names == ["pd", "np", "geodesic", "read_EQT", "filtered_eqts"]
    assert EQT.pd is pd and EQT.np is np
    from geopy.distance import geodesic
    assert EQT.geodesic is geodesic
    assert EQT.read_EQT.__doc__.splitlines()[0] == "Parse earthquake text file and return as a pandas DataFrame."
    assert EQT.filtered_eqts.__doc__.splitlines()[0] == "筛选地震数据，支持多条件筛选"


def test_import_loads_no_other_package_module(run_python):
    proc = run_python("import sys, quorvel.EQT\n"
                      "print(sorted(m for m in sys.modules if m.startswith('quorvel')))")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "['quorvel', 'quorvel.EQT']"


# ---------------------------------------------------------------- read_EQT: layout


def test_well_formed_line(tmp_path):
    df = read(tmp_path, line(name=" 云南 大理州 ") + "\n")
    assert list(df.columns) == COLUMNS
    assert isinstance(df.index, pd.DatetimeIndex) and df.index.name == "ind"
    assert df.index.dtype == "datetime64[ns]" and df.index.tz is None
    assert [str(t) for t in df.dtypes[:3]] == ["float64"] * 3
    assert df.index[0] == pd.Timestamp("2020-01-02 03:04:05")
    assert df.iloc[0].tolist() == [102.35, 25.67, 6.4, "云南 大理州"]


@pytest.mark.parametrize("newline", ["\r\n", "\r"])
def test_line_endings(tmp_path, newline):
    lines = [line(), "", line(date="20210304050607", name="B"), line(name="C")]
    expected = read(tmp_path, "\n".join(lines))
    got = read(tmp_path, newline.join(lines) + newline)
    pd.testing.assert_frame_equal(got, expected)
    assert len(got) == 3


@pytest.mark.parametrize("separator", ["\x0b", "\x0c", "\x1c", "\x1d", "\x1e", "\x85", "\u2028", "\u2029"])
def test_other_separators_do_not_end_a_line(tmp_path, separator):
    # Inside a name the character stays; on a line of its own it is white space.
    df = read(tmp_path, line(name=f"甲{separator}乙") + f"\n{separator}\n" + line(name="丙") + "\n")
    assert df["name"].tolist() == [f"甲{separator}乙", "丙"]


def test_blank_lines_are_skipped_and_order_kept(tmp_path):
    text = "\n".join(["", line(name="A"), "   ", " \t ", "\u3000\xa0", line(name="A"), "", line(name="B"), ""])
    df = read(tmp_path, text)
    assert df["name"].tolist() == ["A", "A", "B"]
    assert df.index[0] == df.index[1]  # the same time twice gives two rows


@pytest.mark.parametrize("text", ["", "\n\n", "  \t\n \n", "\ufeff", "\ufeff\n  \n"])
def test_empty_catalogue(tmp_path, text):
    df = read(tmp_path, text)
    assert list(df.columns) == COLUMNS and len(df) == 0
    assert isinstance(df.index, pd.DatetimeIndex) and df.index.name == "ind"


@pytest.mark.parametrize("text, lat, lon, magnitude, name", [
    ("20200102030405  25.6", 25.6, NAN, NAN, NAN),            # 20 characters
    ("20200102030405  25.67102.", 25.67, 102.0, NAN, NAN),     # ends after character 24
    (line(name="")[:39], 25.67, 102.35, 6.4, NAN),            # exactly 39 characters
    (line(name="     "), 25.67, 102.35, 6.4, NAN),             # name of blanks
    (line(name="  A  B "), 25.67, 102.35, 6.4, "A  B"),       # inner blanks kept
    ("20200102030405", NAN, NAN, NAN, NAN),
])
def test_short_lines_and_names(tmp_path, text, lat, lon, magnitude, name):
    df = read(tmp_path, text + "\n")
    assert len(df) == 1
    row = df.iloc[0]
    np.testing.assert_equal([row["lat"], row["lon"], row["magnitude"]], [lat, lon, magnitude])
    assert row["name"] == name or (isinstance(name, float) and isinstance(row["name"], float)
                                   and math.isnan(row["name"]))


@pytest.mark.parametrize("field, value", [
    ("  25.6", 25.6), ("25.6  ", 25.6), ("-25.6 ", -25.6), ("+1e1  ", 10.0), ("1.e1  ", 10.0), (" .5   ", 0.5),
    ("  1_5 ", 15.0), ("１２.５  ", 12.5), ("   inf", INF), ("-Inf  ", -INF), ("NaN   ", NAN), ("1e999 ", INF),
    ("1e-999", 0.0), ("      ", NAN), ("abc   ", NAN), ("6.4x  ", NAN), (" 1__5 ", NAN), ("1 2   ", NAN),
    ("_15   ", NAN), ("1e    ", NAN), (".     ", NAN), ("+-1   ", NAN), ("\u30001.5\u3000 ", 1.5),
])
def test_number_fields(tmp_path, field, value):
    df = read(tmp_path, line(lat=field) + "\n")
    row = df.iloc[0]
    np.testing.assert_equal(row["lat"], value)
    # the other fields of the line are still read
    assert (row["lon"], row["magnitude"], row["name"]) == (102.35, 6.4, "云南大理州漾濞县")
    assert df.index[0] == pd.Timestamp("2020-01-02 03:04:05")


@pytest.mark.parametrize("date, expected", [
    ("20200229235959", "2020-02-29 23:59:59"),
    ("19700101000000", "1970-01-01"),
    ("  2020010203  ", None),
    ("2020-01-020304", None),
    ("abcdefghijklmn", None),
    ("              ", None),
    ("20200230000000", None),
    ("20210229000000", None),
    ("20201301000000", None),
    ("20200101240000", None),
    ("22620412000000", None),   # beyond the range of nanosecond times
    ("16000101000000", None),
])
def test_dates(tmp_path, date, expected):
    df = read(tmp_path, line(date=date) + "\n")
    assert len(df) == 1
    if expected is None:
        assert df.index.isna().all()
    else:
        assert df.index[0] == pd.Timestamp(expected)
    assert df.iloc[0]["lat"] == 25.67


def test_positions_are_characters_not_bytes(tmp_path):
    # Multi-byte characters before a field must not shift it.
    text = "２０２００１０２０３０４０５年 25.67102.35 ６.４ 地震地震地震震🌋" + "\n"
    assert_same_as_reference(tmp_path, text)
    df = read(tmp_path, text)
    assert df.iloc[0][["lon", "lat", "magnitude"]].tolist() == [102.35, 25.67, 6.4]
    assert df.iloc[0]["name"] == "🌋"


def test_byte_order_mark_is_dropped(tmp_path):
    text = line(name="A") + "\n" + line(name="B") + "\n"
    pd.testing.assert_frame_equal(read(tmp_path, "\ufeff" + text), read(tmp_path, text))


def test_catalogue_without_any_name(tmp_path):
    df = read(tmp_path, line(name="") + "\n" + line(name="   ") + "\n")
    assert df["name"].dtype == "float64" and df["name"].isna().all()


# ---------------------------------------------------------------- read_EQT: against the plain rules

_SPACES = [chr(c) for c in range(sys.maxunicode + 1) if chr(c).isspace() and chr(c) not in "\r\n"]
_NUMBER_PIECES = list("0123456789") * 4 + list(".+-eE_") * 2 + [
    "inf", "nan", "Infinity", "iNF", " ", "x", "１", "٣", "۷", "\u3000", "\xa0", "\x00", "\ufeff"]


def _number_text(rng, width):
    text = "".join(rng.choice(_NUMBER_PIECES) for _ in range(rng.randint(0, width)))
    return (rng.choice(_SPACES) * rng.randint(0, 1) + text)[:width].ljust(width, rng.choice([" ", "\t", "\u2003"]))


def test_number_rule_matches_float_on_generated_fields(tmp_path):
    rng = random.Random(7)
    fields = [_number_text(rng, 6) for _ in range(20000)]
    fields += [f"{rng.uniform(-999, 999):.{rng.randint(0, 3)}f}"[:6].rjust(6) for _ in range(5000)]
    fields += [f"{rng.uniform(0, 9):.{rng.randint(0, 3)}e}"[:6].rjust(6) for _ in range(2000)]

    def reference(text):
        try:
            return float(text.strip())
        except ValueError:
            return NAN

    df = read(tmp_path, "".join(line(lat=f) + "\n" for f in fields))
    np.testing.assert_array_equal(df["lat"].to_numpy(), np.array([reference(f) for f in fields]))
    assert (df["lon"] == 102.35).all()


def test_date_rule_matches_pandas_on_generated_dates(tmp_path):
    rng = random.Random(11)

    def part(low, high, width):
        return f"{rng.randint(low, high):0{width}d}"

    dates = [part(1670, 2270, 4) + part(0, 13, 2) + part(0, 32, 2) + part(0, 24, 2) + part(0, 60, 2)
             + part(0, 61, 2) for _ in range(20000)]
    dates += ["16770921001243", "16770921001244", "22620411234716", "22620411234717", "00000101000000",
              "99991231235959", " 2020010100000", "2020010100000 ", "２０２００１０１０００００１"]
    df = read(tmp_path, "".join(line(date=d) + "\n" for d in dates))
    expected = pd.to_datetime(pd.Series([d.strip() for d in dates]), format="%Y%m%d%H%M%S", errors="coerce")
    np.testing.assert_array_equal(df.index.to_numpy(), expected.to_numpy())


def test_generated_lines_match_plain_rules(tmp_path):
    rng = random.Random(3)
    pool = (list("0123456789") * 6 + list(" .+-eE_xX") * 2 + _SPACES + ["\r", "\r\n", "\n", "\t", "\ufeff"]
            + list("１２٣中国云南🌋") + ["inf", "nan"])
    lines = []
    for _ in range(4000):
        if rng.random() < 0.5:
            lines.append(line(date=f"{rng.randint(1900, 2100)}{rng.randint(1, 12):02d}{rng.randint(1, 31):02d}"
                                   f"{rng.randint(0, 23):02d}{rng.randint(0, 59):02d}{rng.randint(0, 59):02d}",
                              lat=_number_text(rng, 6), lon=_number_text(rng, 6), magnitude=_number_text(rng, 4),
                              name="".join(rng.choice(pool) for _ in range(rng.randint(0, 5)))))
        else:
            lines.append("".join(rng.choice(pool) for _ in range(rng.randint(0, 50))))
    assert_same_as_reference(tmp_path, "\n".join(lines))


# ---------------------------------------------------------------- read_EQT: errors and files


def test_path_forms_and_arguments(tmp_path):
    path = write_catalogue(tmp_path / "cat.eqt", line() + "\n")
    pd.testing.assert_frame_equal(EQT.read_EQT(eqt_dir=str(path)), EQT.read_EQT(path))
    with pytest.raises(TypeError):
        EQT.read_EQT()
    with pytest.raises(TypeError):
        EQT.read_EQT(path, path)


@pytest.mark.parametrize("location", ["descriptor", 3.5, None])
def test_location_that_is_no_path_is_refused_before_opening(tmp_path, location):
    path = write_catalogue(tmp_path / "cat.eqt", line() + "\n")
    with open(path, "rb") as own:
        if location == "descriptor":
            location = own.fileno()
        with pytest.raises(TypeError, match="expected str, bytes or os.PathLike object, not"):
            EQT.read_EQT(location)
        assert own.read(14) == b"20200102030405"  # still open, nothing read from it


def test_open_errors_pass_unchanged(tmp_path):
    with pytest.raises(FileNotFoundError, match="missing.eqt"):
        EQT.read_EQT(tmp_path / "missing.eqt")
    with pytest.raises(IsADirectoryError):
        EQT.read_EQT(tmp_path)


def test_undecodable_file_raises_and_is_closed(tmp_path, monkeypatch):
    if ENCODING.lower().replace("-", "") != "utf8":
        pytest.skip("needs a UTF-8 locale")
    path = tmp_path / "bad.eqt"
    path.write_bytes(line().encode() + b"\n\xff\xfe broken\n")
    opened = []
    real_open = builtins.open

    def recording_open(*args, **kwargs):
        f = real_open(*args, **kwargs)
        opened.append(f)
        return f

    monkeypatch.setattr(builtins, "open", recording_open)
    with pytest.raises(UnicodeDecodeError):
        EQT.read_EQT(path)
    assert len(opened) == 1 and opened[0].closed
    EQT.read_EQT(write_catalogue(tmp_path / "good.eqt", line() + "\n"))
    assert opened[1].closed


# ---------------------------------------------------------------- filtered_eqts

class _Distance:
    def __init__(self, km):
        self.kilometers = km


@pytest.fixture
def stub_geodesic(monkeypatch):
    """geodesic stand-in: the distance in km is the epicentre's longitude; calls are recorded."""
    calls = []

    def geodesic(epicentre, station):
        calls.append((epicentre, station))
        if not all(math.isfinite(v) for v in (*epicentre, *station)):
            raise ValueError("Point coordinates must be finite")
        return _Distance(epicentre[1])

    monkeypatch.setattr(EQT, "geodesic", geodesic)
    return calls


def events(*rows):
    """Catalogue rows (distance km, magnitude[, name[, time]]) in the read form; lon carries the distance."""
    times, data = [], {"lon": [], "lat": [], "magnitude": [], "name": []}
    for i, row in enumerate(rows):
        distance, magnitude, name, time = tuple(row) + (f"N{i}", None)[len(row) - 2:]
        times.append(pd.Timestamp(time) if time is not None else pd.Timestamp("2020-01-01") + pd.Timedelta(hours=i))
        data["lon"].append(float(distance))
        data["lat"].append(0.0)
        data["magnitude"].append(float(magnitude))
        data["name"].append(name)
    return pd.DataFrame(data, index=pd.DatetimeIndex(times, name="ind"))


class Rules(list):
    pass


@pytest.mark.parametrize("filters, rows", [
    (None, [(250, 3.0, 1), (300, 3.0, 0), (250, 2.9, 0), (299.9, 9.0, 1)]),
    ([(200, 3.0), (300, 4.0), (500, 5.0)],
     [(150, 3.0, 1), (250, 4.0, 1), (450, 5.2, 1), (250, 3.5, 0), (600, 7.0, 0), (200, 9.0, 1)]),
    ((300, 3.0), [(250, 3.0, 1), (300, 3.0, 0), (10, 2.0, 0)]),
    ([(300, 3.0)], [(250, 3.0, 1), (300, 3.0, 0), (10, 2.0, 0)]),
    (Rules([(300, 3.0)]), [(250, 3.0, 1), (300, 3.0, 0)]),
    ([], [(1, 9.0, 0), (1000, 1.0, 0)]),
    ([(INF, 0)], [(1e6, 0.0, 1)]),
])
def test_rules_flag_events(stub_geodesic, filters, rows):
    df = events(*[(d, m) for d, m, _ in rows])
    result = EQT.filtered_eqts(df, (0.0, 0.0), filters)
    assert result["flag"].tolist() == [flag for _, _, flag in rows]
    assert result["flag"].dtype == "int64"
    assert result["distance"].tolist() == [float(d) for d, _, _ in rows]


def test_default_rule_parameters(stub_geodesic):
    df = events((50, 4.9), (50, 5.0), (100, 9.0))
    result = EQT.filtered_eqts(df, default_magnitude=5.0, default_distance=100)
    assert result["flag"].tolist() == [0, 1, 0]
    assert stub_geodesic[0][1] == (40.47, 115.94)


@pytest.mark.parametrize("filters, error", [
    ([300, 3.0], TypeError),
    ([(300, 3.0, 1)], ValueError),
    ([(300,)], ValueError),
    ([(300, 3.0), "abc"], ValueError),
])
def test_bad_rules(stub_geodesic, filters, error):
    with pytest.raises(error):
        EQT.filtered_eqts(events((10, 5.0)), (0.0, 0.0), filters)


def test_time_cut_and_index_name(stub_geodesic):
    df = events((10, 5.0, "a", "1970-01-01 00:00:00"), (10, 5.0, "b", "1970-01-01 00:00:01"),
                (10, 5.0, "n", pd.NaT), (10, 5.0, "c", "1969-12-31"), (10, 5.0, "e", "2002-01-01"))
    result = EQT.filtered_eqts(df, (0.0, 0.0))
    assert result["name"].tolist() == ["b", "e"]
    assert result.index.name == "date" and df.index.name == "date"
    assert list(result.columns) == FILTERED_COLUMNS


def test_result_is_independent_of_the_given_table(stub_geodesic):
    df = events((10, 5.0), (20, 6.0))
    before = df.copy()
    result = EQT.filtered_eqts(df, (0.0, 0.0))
    result.loc[result.index[0], "lat"] = 99.0
    pd.testing.assert_frame_equal(df, before.rename_axis("date"))
    df.loc[df.index[1], "magnitude"] = 1.0
    assert result["magnitude"].tolist() == [5.0, 6.0]


@pytest.mark.parametrize("magnitude, size", [(2.0, 5.0), (3.0, 5.0), (4.0, 5.0), (4.5, 7.5), (6.0, 15.0),
                                             (NAN, NAN)])
def test_marker_size(stub_geodesic, magnitude, size):
    result = EQT.filtered_eqts(events((10, magnitude)), (0.0, 0.0))
    np.testing.assert_equal(result["size"].iloc[0], size)
    assert result["size"].dtype == "float64"


@pytest.mark.parametrize("distance, magnitude, name, text", [
    (123.44, 4.5, "N", "NMl4.5\n123.4km"),
    (123.45, 4.5, "N", "NMl4.5\n123.4km"),   # halves round to even
    (0.25, 3.0, "甲", "甲Ml3.0\n0.2km"),
    (87, 5, "N", "NMl5.0\n87.0km"),
    (10, NAN, "N", "NMlnan\n10.0km"),
    (10, 5.0, NAN, NAN),
])
def test_marker_label(stub_geodesic, distance, magnitude, name, text):
    df = events((distance, magnitude, name), (1, 1.0, "other"))
    label = EQT.filtered_eqts(df, (0.0, 0.0))["text"].iloc[0]
    assert label == text or (isinstance(text, float) and pd.isna(label))


def test_distance_failures_give_infinity(stub_geodesic):
    df = events((10, 5.0, "x"), (NAN, 5.0, "y"))
    result = EQT.filtered_eqts(df, (0.0, 0.0), [(INF, 0.0)])
    assert result["distance"].tolist() == [10.0, INF]
    assert result["flag"].tolist() == [1, 0]
    assert result["text"].iloc[1] == "yMl5.0\ninfkm"
    result = EQT.filtered_eqts(df, (NAN, 0.0), [(INF, 0.0)])
    assert result["distance"].tolist() == [INF, INF] and result["flag"].tolist() == [0, 0]


def test_distance_guard_catches_exception_only(monkeypatch):
    class Stop(BaseException):
        pass

    def failing(*_):
        raise RuntimeError("no distance")

    def stopping(*_):
        raise Stop()

    monkeypatch.setattr(EQT, "geodesic", failing)
    assert EQT.filtered_eqts(events((10, 5.0)), (0.0, 0.0))["distance"].tolist() == [INF]
    monkeypatch.setattr(EQT, "geodesic", stopping)
    with pytest.raises(Stop):
        EQT.filtered_eqts(events((10, 5.0)), (0.0, 0.0))


def test_geodesic_gets_epicentre_then_station(stub_geodesic):
    station = [12.5, 101.0]
    df = events((10, 5.0))
    df["lat"] = 7.0
    EQT.filtered_eqts(df, station)
    (epicentre, passed), = stub_geodesic
    assert epicentre == (7.0, 10.0) and passed is station


@pytest.mark.filterwarnings("ignore:Latitude normalization")
def test_real_geodesic_on_the_equator():
    # Along the equator the WGS-84 geodesic is the arc of the equatorial radius.
    km_per_degree = 6378.137 * math.pi / 180
    df = pd.DataFrame({"lon": [1.0, -2.0, 0.0, 3.0, 1.0], "lat": [0.0, 0.0, 0.0, 95.0, NAN],
                       "magnitude": [5.0, 5.0, 5.0, 5.0, 5.0], "name": ["a", "b", "c", "d", "e"]},
                      index=pd.DatetimeIndex(pd.date_range("2020-01-01", periods=5, freq="D"), name="ind"))
    result = EQT.filtered_eqts(df, (0.0, 0.0), [(150, 5.0)])
    np.testing.assert_allclose(result["distance"].iloc[:3], [km_per_degree, 2 * km_per_degree, 0.0],
                               rtol=1e-9, atol=1e-9)
    assert result["distance"].iloc[3:].tolist() == [INF, INF]
    assert result["flag"].tolist() == [1, 0, 1, 0, 0]
    assert result["text"].iloc[0] == "aMl5.0\n111.3km"


def test_read_then_filter(tmp_path):
    text = "\n".join([line(date="20200101000000", lat="  0.00", lon="  1.00", magnitude=" 3.5", name="东"),
                      line(date="20200102000000", lat="  0.00", lon="  4.00", magnitude=" 6.0", name="")]) + "\n"
    result = EQT.filtered_eqts(read(tmp_path, text), (0.0, 0.0))
    assert result["flag"].tolist() == [1, 0]
    assert result["text"].iloc[0] == "东Ml3.5\n111.3km" and pd.isna(result["text"].iloc[1])


def test_catalogue_without_names_keeps_its_overlay(tmp_path, stub_geodesic):
    df = read(tmp_path, line(lat="  0.00", lon="  1.00", name="") + "\n" + line(lat="  0.00", lon="  2.00", name="") + "\n")
    result = EQT.filtered_eqts(df, (0.0, 0.0))
    assert result["text"].isna().all()
    assert result["flag"].tolist() == [1, 1] and result["size"].tolist() == [17.0, 17.0]


def test_empty_table_gives_the_eight_columns(tmp_path, stub_geodesic):
    result = EQT.filtered_eqts(read(tmp_path, "\n"), (0.0, 0.0), [(300, 3.0)])
    assert list(result.columns) == FILTERED_COLUMNS and len(result) == 0
    assert result["distance"].dtype == "float64"
    assert not stub_geodesic


def test_table_errors(stub_geodesic):
    with pytest.raises(AttributeError):
        EQT.filtered_eqts(events((10, 5.0)).drop(columns="lat"), (0.0, 0.0))
    with pytest.raises(KeyError):
        EQT.filtered_eqts(events((10, 5.0)).drop(columns="magnitude"), (0.0, 0.0))
    with pytest.raises(TypeError):
        EQT.filtered_eqts()
    with pytest.raises(TypeError):
        EQT.filtered_eqts(events((10, 5.0)), (0.0, 0.0), None, 3.0, 300, "extra")
