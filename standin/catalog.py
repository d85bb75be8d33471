"""What the stand-in precursor database holds: methods, stations, measuring
points, items and the series with data, plus the rules that name its tables.

Stand-in: the ids, names, coordinates and units are made up (in the style of
the network's dictionary tables), not taken from the real network. Tests refer
to them through these constants instead of hard-coding them.

The contents and their order are fixed: tests of other modules rely on them.

Ids are text throughout. An item id starts with its method id (three
characters), whose first character is the discipline digit: "2" 形变,
"3" 电磁, "4" 流体. No method id contains a sample-rate id ("02", "01",
"60", "90"), so the substring look-ups of ALL_TABLES find exactly the tables
meant.
"""
from __future__ import annotations

from typing import NamedTuple


class Method(NamedTuple):
    methodid: str
    methodname: str
    discipline: str


class Station(NamedTuple):
    stationid: str
    stationname: str
    longitude: float
    latitude: float


class Point(NamedTuple):
    stationid: str
    pointid: str
    pointname: str


class Item(NamedTuple):
    itemid: str
    itemname: str
    unit: str


class Series(NamedTuple):
    """One observed series: station, measuring point and item."""
    stationid: str
    pointid: str
    itemid: str

    @property
    def methodid(self) -> str:
        return self.itemid[:3]


DISCIPLINES = {"形变": "2", "电磁": "3", "流体": "4"}

# Database types (table-name codes) and sample rates (id -> seconds).
BASE_TYPES = ("DYS", "DYU", "CP")
RATES = {"02": 1, "01": 60, "60": 3600, "90": 86400}
PRODUCT_KINDS = ("AVG", "INS")

METHODS = (
    Method("211", "水管倾斜", "形变"),
    Method("231", "钻孔体应变", "形变"),
    Method("311", "地电阻率", "电磁"),
    Method("321", "地磁", "电磁"),
    Method("411", "水位", "流体"),
    Method("413", "水温", "流体"),
    Method("417", "气象三要素", "流体"),   # auxiliary observations; "417" is left out of method look-ups
)

STATIONS = (
    Station("11001", "北京白家疃", 116.174, 40.038),
    Station("37008", "泰安", 117.124, 36.188),
    Station("51003", "姑咱", 102.172, 30.118),
    Station("62010", "天水", 105.917, 34.573),
    Station("65031", "乌什", 79.233, 41.208),
)

POINTS = (
    Point("11001", "1", "山洞"),
    Point("11001", "2", "地磁房"),
    Point("37008", "1", "观测井"),
    Point("37008", "2", "钻孔"),
    Point("51003", "1", "1号井"),
    Point("62010", "1", "测区"),
    Point("62010", "2", "洞室"),
    Point("65031", "0", "综合观测点"),
)

ITEMS = (
    Item("2111", "水管倾斜-北南分量", "ms"),
    Item("2112", "水管倾斜-东西分量", "ms"),
    Item("2311", "钻孔体应变", "10^-10"),
    Item("3111", "地电阻率-北南", "Ω·m"),
    Item("3112", "地电阻率-东西", "Ω·m"),
    Item("3211", "地磁总强度F", "nT"),
    Item("3212", "地磁垂直分量Z", "nT"),
    Item("4112", "静水位", "m"),
    Item("4131", "水温", "℃"),
    Item("4171", "气温", "℃"),
    Item("4172", "气压", "hPa"),
    Item("4173", "降雨量", "mm"),
)

# The series that have data, in this order within every data table.
SERIES = (
    Series("11001", "1", "2111"),
    Series("11001", "1", "2112"),
    Series("62010", "2", "2111"),
    Series("37008", "2", "2311"),
    Series("62010", "1", "3111"),
    Series("62010", "1", "3112"),
    Series("11001", "2", "3211"),
    Series("11001", "2", "3212"),
    Series("65031", "0", "3211"),
    Series("51003", "1", "4112"),
    Series("37008", "1", "4112"),
    Series("51003", "1", "4131"),
    Series("51003", "1", "4171"),
    Series("51003", "1", "4172"),
    Series("51003", "1", "4173"),
)

# Station items: every series' pair once, plus one item a station lists
# without having data for it.
STATIONITEMS = tuple(dict.fromkeys((s.stationid, s.itemid) for s in SERIES)) + (("65031", "4112"),)

# Log tables: event types and their texts.
EVENT_TYPES = {"313": "仪器标定", "302": "停电", "311": "人为干扰"}

# The five dictionary tables: name -> columns in order.
DICT_TABLES = {
    "QZ_DICT_METHODS": ("METHODID", "METHODNAME"),
    "QZ_DICT_STATIONS": ("STATIONID", "STATIONNAME", "LONGITUDE", "LATITUDE"),
    "QZ_DICT_STATIONPOINTS": ("STATIONID", "POINTID", "POINTNAME"),
    "QZ_DICT_ITEMS": ("ITEMID", "ITEMNAME", "UNIT"),
    "QZ_DICT_STATIONITEMS": ("STATIONID", "ITEMID"),
}

DATA_COLUMNS = ("STARTDATE", "STATIONID", "POINTID", "ITEMID", "SAMPLERATE", "OBSVALUE")
PRODUCT_COLUMNS = ("STARTDATE", "STATIONID", "POINTID", "ITEMID", "OBSVALUE")
LOG_COLUMNS = ("STARTDATE", "ENDDATE", "STATIONID", "POINTID", "ITEMID", "EVTID", "LOGCONTENT", "OPERATOR")

# Owner of the real tables, and of the lower-case backup names that ALL_TABLES
# lists for another schema (never matched: LIKE is case-sensitive).
OWNER = "QZDATA"
OTHER_OWNER = "QZBAK"


def method(methodid: str) -> Method:
    return next(m for m in METHODS if m.methodid == methodid)


def station(stationid: str) -> Station:
    return next(s for s in STATIONS if s.stationid == stationid)


def item(itemid: str) -> Item:
    return next(i for i in ITEMS if i.itemid == itemid)


def series_of(methodid: str, series=SERIES) -> tuple[Series, ...]:
    """The series of one method, in the given order."""
    return tuple(s for s in series if s.itemid[:3] == methodid)


def data_table_name(base: str, rate: str, methodid: str, kind: str | None = None) -> str:
    """Name of a data table: "QZ_<method>_<base>_<rate>", and for product
    tables "QZ_<method>_CP_<AVG|INS>_<rate>"."""
    if base == "CP":
        if kind not in PRODUCT_KINDS:
            raise ValueError(f"product tables need kind 'AVG' or 'INS', got {kind!r}")
        return f"QZ_{methodid}_CP_{kind}_{rate}"
    if kind is not None:
        raise ValueError(f"only product tables have a kind, got {kind!r} for {base}")
    return f"QZ_{methodid}_{base}_{rate}"


def log_table_name(methodid: str) -> str:
    """Name of a log table: "QZ_<method>_DLG"."""
    return f"QZ_{methodid}_DLG"


def dev_table_name(table_name: str) -> str:
    """The "_DEV_" twin that ALL_TABLES lists for a table (never created):
    "QZ_411_DYS_01" -> "QZ_411_DEV_DYS_01"."""
    head, methodid, rest = table_name.split("_", 2)
    return f"{head}_{methodid}_DEV_{rest}"


def other_owner_table_name(table_name: str) -> str:
    """The name ALL_TABLES lists under `OTHER_OWNER` for a table (never
    created): "QZ_411_DYS_01" -> "qz_411_dys_01_bak"."""
    return table_name.lower() + "_bak"
