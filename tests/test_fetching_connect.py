"""Connection manager: default.conf in the working directory and ~/.quorv,
the once-per-process thick-mode initialisation, the URL, the connection and
its info entries, and every failure with its log record.

The Oracle driver is replaced by a fake whose init_oracle_client records its
arguments, and the "oracle+oracledb" dialect by the stand-in dialect, which
records the URL's parts and opens the stand-in database."""
import configparser
import logging
import os

import pandas as pd
import pytest
import sqlalchemy

import quorvel.fetching as fetching
from standin.oracle_dialect import engines, serving

MISSING_CONF = "数据库配置文件缺失或不完整，请检查default.conf"
PREFIX = "数据库连接错误: "

PROD = {"HOST": "10.2.3.4", "PORT": "1521", "USERNAME": "qz", "PASSWORD": "secret", "TNSNAME": "orcl"}


class FakeOracleDriver:
    """Stands in for python-oracledb: records init_oracle_client's keyword
    arguments and fails while `failure` is set."""

    def __init__(self):
        self.calls = []
        self.failure = None

    def init_oracle_client(self, **kwargs):
        self.calls.append(kwargs)
        if self.failure is not None:
            raise self.failure


@pytest.fixture
def driver(monkeypatch):
    fake = FakeOracleDriver()
    monkeypatch.setattr(fetching, "oracledb", fake)
    monkeypatch.setattr(fetching, "_ORACLE_THICK_MODE_READY", False)
    return fake


@pytest.fixture
def home(tmp_path, monkeypatch):
    folder = tmp_path / "home"
    (folder / ".quorv").mkdir(parents=True)
    monkeypatch.setenv("HOME", str(folder))
    return folder


@pytest.fixture
def urls(standin_db):
    with serving(standin_db) as made:
        yield made


@pytest.fixture
def errors(caplog):
    caplog.set_level(logging.DEBUG, logger="fetching")

    def messages(level=logging.ERROR):
        return [r.getMessage() for r in caplog.records if r.name == "fetching" and r.levelno == level]
    return messages


def conf_text(sections):
    lines = []
    for name, keys in sections.items():
        lines.append(f"[{name}]")
        lines += [f"{k} = {v}" for k, v in keys.items()]
    return "\n".join(lines) + "\n"


def write_conf(where, sections):
    """Writes default.conf in the working directory ("cwd") or the home copy ("home")."""
    path = "default.conf" if where == "cwd" else os.path.join(os.environ["HOME"], ".quorv", "default.conf")
    with open(path, "w", encoding="utf-8") as f:
        f.write(sections if isinstance(sections, str) else conf_text(sections))


def url_parts(url):
    return {"USERNAME": url.username, "PASSWORD": url.password, "HOST": url.host, "PORT": str(url.port),
            "TNSNAME": url.database}


def test_home_copy_alone_connects(home, driver, urls, errors):
    write_conf("home", {"prod": PROD})
    conn = fetching.conn_to_Oracle("prod")
    try:
        assert url_parts(urls[0]) == PROD
        assert conn.engine.echo is False
        assert urls[0].drivername == "oracle+oracledb" and not urls[0].query
        assert type(conn.info) is dict
        assert fetching.DatabaseConnector.connect_to_oracle.__doc__ == "连接到Oracle数据库"
        assert conn.info == {"quorvel_cache_namespace": "10.2.3.4", "quorvel_db_alias": "prod"}
        assert pd.read_sql("SELECT METHODID FROM QZDATA.QZ_DICT_METHODS", con=conn).shape[0] > 0
        assert fetching._ORACLE_THICK_MODE_READY is True
        assert driver.calls == [{}]
        assert errors(logging.DEBUG) == ["python-oracledb Thick mode initialized.", "10.2.3.4 已连接..."]
        assert errors() == []
    finally:
        conn.close()


def test_home_copy_wins_and_sections_merge(home, driver, urls):
    write_conf("cwd", {"prod": {"HOST": "cwd-host", "PORT": "1600"}})
    write_conf("home", {"prod": {k: v for k, v in PROD.items() if k != "PORT"}})
    conn = fetching.DatabaseConnector.connect_to_oracle(db="prod")
    assert conn.info["quorvel_cache_namespace"] == "10.2.3.4"
    conn.close()
    assert url_parts(urls[0]) == dict(PROD, PORT="1600")


def test_lower_case_keys_default_section_and_unchanged_host(home, driver, urls):
    write_conf("cwd", "[DEFAULT]\nport = 1521\n[prod]\nhost = DB-Host.1\nusername = qz\npassword = secret\n"
                      "tnsname = orcl\n")
    conn = fetching.conn_to_Oracle("prod")
    assert conn.info["quorvel_cache_namespace"] == "DB-Host.1"
    conn.close()
    assert urls[0].port == 1521 and urls[0].username == "qz" and urls[0].host == "DB-Host.1"


@pytest.mark.parametrize("password, written", [
    ("a%b", "a%%b"),
    ("p@ss/w:rd%?#x", "p@ss/w:rd%%?#x"),
    ("%41 ä", "%%41 ä"),
])
def test_password_reaches_the_driver_unchanged(home, driver, urls, password, written):
    write_conf("cwd", {"prod": dict(PROD, USERNAME="qz@ops", PASSWORD=written)})
    conn = fetching.conn_to_Oracle("prod")
    conn.close()
    assert url_parts(urls[0]) == dict(PROD, USERNAME="qz@ops", PASSWORD=password)


def test_compiled_statements_bind_by_name(home, driver, urls):
    # SQLAlchemy's own statements (text(), Core) reach the driver with :name binds, as with Oracle
    write_conf("cwd", {"prod": PROD})
    conn = fetching.conn_to_Oracle("prod")
    try:
        query = sqlalchemy.text("SELECT METHODNAME FROM QZDATA.QZ_DICT_METHODS WHERE METHODID = :methodid")
        assert pd.read_sql(query, con=conn, params={"methodid": "411"})["METHODNAME"].tolist() == ["水位"]
    finally:
        conn.close()


def test_every_call_makes_a_new_engine_and_connection(home, driver, urls):
    write_conf("cwd", {"prod": PROD})
    first, second = fetching.conn_to_Oracle("prod"), fetching.conn_to_Oracle("prod")
    try:
        assert first is not second and first.engine is not second.engine
        assert engines() == [first.engine, second.engine]
        assert not first.closed and not second.closed
        assert driver.calls == [{}]          # initialised once
    finally:
        first.close()
        second.close()


@pytest.mark.parametrize("files", [
    {},
    {"cwd": "[DEFAULT]\nHOST = h\n"},
    {"cwd": {"test": PROD}, "home": {"other": PROD}},
])
def test_missing_configuration(home, driver, urls, errors, files):
    for where, sections in files.items():
        write_conf(where, sections)
    assert fetching.conn_to_Oracle("prod") is None
    assert errors() == [MISSING_CONF]
    assert driver.calls == [] and urls == []


@pytest.mark.parametrize("missing", ["HOST", "PORT", "USERNAME", "PASSWORD", "TNSNAME"])
def test_missing_required_key(home, driver, urls, errors, missing):
    write_conf("cwd", {"prod": {k: v for k, v in PROD.items() if k != missing}})
    assert fetching.conn_to_Oracle("prod") is None
    assert errors() == [f"{PREFIX}No option '{missing.lower()}' in section: 'prod'"]
    assert driver.calls == [] and fetching._ORACLE_THICK_MODE_READY is False


@pytest.mark.parametrize("raw", ["se%cret", "se%(nothing)scret"])
def test_bad_interpolation_is_logged_without_the_value(home, driver, urls, errors, raw):
    write_conf("cwd", {"prod": dict(PROD, PASSWORD=raw)})
    assert fetching.conn_to_Oracle("prod") is None
    [message] = errors()
    assert message.startswith(PREFIX + "Interpolation")
    assert "'prod'" in message and "'password'" in message
    assert "cret" not in message


@pytest.mark.parametrize("text, error", [
    ("HOST = h\n[prod]\n", configparser.MissingSectionHeaderError),
    ("[prod]\nHOST = a\nHOST = b\n", configparser.DuplicateOptionError),
    ("[prod]\n[prod]\n", configparser.DuplicateSectionError),
])
def test_unparsable_file_raises_the_reader_error(home, driver, urls, errors, text, error):
    write_conf("home", text)
    with pytest.raises(error):
        fetching.conn_to_Oracle("prod")
    assert errors() == [] and driver.calls == []


def test_thick_mode_once_per_process(home, driver, urls, errors):
    write_conf("cwd", {"a": dict(PROD, ORACLE_CLIENT_LIB_DIR="/wrong", ORACLE_CONFIG_DIR="  "),
                       "b": dict(PROD, ORACLE_CLIENT_LIB_DIR="  /opt/ic  ", ORACLE_CONFIG_DIR=" /opt/net "),
                       "c": dict(PROD, ORACLE_CLIENT_LIB_DIR="/elsewhere", ORACLE_CONFIG_DIR="/x")})
    driver.failure = RuntimeError("DPI-1047: Cannot locate a 64-bit Oracle Client library: /wrong")
    assert fetching.conn_to_Oracle("a") is None
    assert errors() == [PREFIX + "DPI-1047: Cannot locate a 64-bit Oracle Client library: /wrong"]
    assert fetching._ORACLE_THICK_MODE_READY is False and urls == []

    driver.failure = None
    for alias in ("b", "c"):
        conn = fetching.conn_to_Oracle(alias)
        assert conn is not None
        conn.close()
    assert driver.calls == [{"lib_dir": "/wrong"}, {"lib_dir": "/opt/ic", "config_dir": "/opt/net"}]
    assert fetching._ORACLE_THICK_MODE_READY is True


def test_init_when_already_ready_reads_nothing(driver, monkeypatch):
    monkeypatch.setattr(fetching, "_ORACLE_THICK_MODE_READY", True)
    monkeypatch.setattr(fetching, "oracledb", None)
    assert fetching.DatabaseConnector._init_oracle_thick_mode(config=None, db="none") is None
    assert fetching.DatabaseConnector._init_oracle_thick_mode.__doc__ == (
        "Initialize python-oracledb in Thick mode for legacy Oracle compatibility.")


def test_init_without_driver_raises_import_error(monkeypatch):
    monkeypatch.setattr(fetching, "_ORACLE_THICK_MODE_READY", False)
    monkeypatch.setattr(fetching, "oracledb", None)
    with pytest.raises(ImportError, match="^oracledb is not installed$"):
        fetching.DatabaseConnector._init_oracle_thick_mode(configparser.ConfigParser(), "prod")


def test_refused_logon_logs_without_password(home, driver, standin_db, errors):
    write_conf("cwd", {"prod": dict(PROD, PASSWORD="wrong-pw")})
    with serving(standin_db, password="secret"):
        assert fetching.conn_to_Oracle("prod") is None
    [message] = errors()
    assert message.startswith(PREFIX) and "ORA-01017" in message
    assert "wrong-pw" not in message


def test_error_text_never_shows_the_password(home, driver, urls, errors, monkeypatch):
    write_conf("cwd", {"prod": dict(PROD, PASSWORD="s3cr@t/pw")})

    def leaky_engine(url, echo):
        raise ValueError(f"cannot use {url}")
    monkeypatch.setattr(fetching, "create_engine", leaky_engine)
    assert fetching.conn_to_Oracle("prod") is None
    [message] = errors()
    assert message.startswith(PREFIX + "cannot use oracle+oracledb://qz:***@10.2.3.4:1521/orcl")
    assert "s3cr" not in message


def test_bad_port_is_a_logged_failure(home, driver, urls, errors):
    write_conf("cwd", {"prod": dict(PROD, PORT="15x21")})
    assert fetching.conn_to_Oracle("prod") is None
    [message] = errors()
    assert message.startswith(PREFIX)


def test_interrupt_passes_through(home, driver, urls):
    write_conf("cwd", {"prod": PROD})
    driver.failure = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        fetching.conn_to_Oracle("prod")
    assert fetching._ORACLE_THICK_MODE_READY is False


def test_conn_to_oracle_forwards_to_the_class(monkeypatch):
    seen = []
    monkeypatch.setattr(fetching.DatabaseConnector, "connect_to_oracle",
                        staticmethod(lambda db: seen.append(db) or "conn"))
    assert fetching.conn_to_Oracle(db="x") == "conn" and seen == ["x"]
    assert fetching.conn_to_Oracle.__doc__ == "连接到Oracle数据库"
