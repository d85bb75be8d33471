"""Logging set-up: every check runs in a fresh interpreter, because the
configuration happens once per process, at the first import."""
import json
import os
import re

import pytest

LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d - (\w+) - (\w+) - (.*)$")


def _log_path(home):
    return home / ".local" / "share" / "quorvel" / "logs" / "app.log"


def test_configuration_after_first_and_repeated_imports(run_python, tmp_path):
    home = tmp_path / "home"
    code = r"""
import importlib, json, logging, sys
import quorvel.journalsetup as j
import quorvel.journalsetup
importlib.import_module("quorvel.journalsetup")
root = logging.getLogger()
names = [n for n in vars(j) if not n.startswith("__")]
print(json.dumps({
    "names": names,
    "handlers": [type(h).__name__ for h in root.handlers],
    "file": root.handlers[0].baseFilename,
    "mode": root.handlers[0].mode,
    "stream_is_stderr": root.handlers[1].stream is sys.stderr,
    "fmt": [h.formatter._fmt for h in root.handlers],
    "datefmt": [h.formatter.datefmt for h in root.handlers],
    "root_level": root.level,
    "levels": [j.plotting_logger.level, j.fetching_logger.level, j.cleaning_logger.level],
    "logger_names": [j.plotting_logger.name, j.fetching_logger.name, j.cleaning_logger.name],
    "own_handlers": [len(l.handlers) for l in (j.plotting_logger, j.fetching_logger, j.cleaning_logger)],
    "propagate": [l.propagate for l in (j.plotting_logger, j.fetching_logger, j.cleaning_logger)],
    "log_dir": str(j.log_dir), "log_file": str(j.log_file),
    "types": [type(j.log_dir).__name__, type(j.log_file).__name__],
    "has_all": hasattr(j, "__all__"),
}))
"""
    res = run_python(code, home=home)
    assert res.returncode == 0, res.stderr
    info = json.loads(res.stdout)
    assert info["names"] == ["logging", "Path", "os", "log_dir", "log_file",
                             "plotting_logger", "fetching_logger", "cleaning_logger"]
    assert info["handlers"] == ["FileHandler", "StreamHandler"]
    assert info["file"] == str(_log_path(home))
    assert info["mode"] == "a"
    assert info["stream_is_stderr"] is True
    assert info["fmt"] == ["%(asctime)s - %(name)s - %(levelname)s - %(message)s"] * 2
    assert info["datefmt"] == ["%Y-%m-%d %H:%M:%S"] * 2
    assert info["root_level"] == 20
    assert info["levels"] == [20, 20, 20]
    assert info["logger_names"] == ["plotting", "fetching", "cleaning"]
    assert info["own_handlers"] == [0, 0, 0]
    assert info["propagate"] == [True, True, True]
    assert info["log_dir"] == str(_log_path(home).parent)
    assert info["log_file"] == str(_log_path(home))
    assert info["types"] == ["PosixPath", "PosixPath"]
    assert info["has_all"] is False


def test_records_on_file_and_stderr_append_and_drop_debug(run_python, tmp_path):
    home = tmp_path / "home"
    log = _log_path(home)
    log.parent.mkdir(parents=True)
    log.write_text("earlier line\n")
    code = """
import quorvel.journalsetup as j
j.fetching_logger.debug("not written")
j.cleaning_logger.info("清洗完成")
j.plotting_logger.warning("careful")
"""
    res = run_python(code, home=home, env={"PYTHONIOENCODING": "utf-8"})
    assert res.returncode == 0, res.stderr
    file_lines = log.read_text().splitlines()
    assert file_lines[0] == "earlier line"
    for lines in (file_lines[1:], res.stderr.splitlines()):
        parsed = [LINE.match(line).groups() for line in lines]
        assert parsed == [("cleaning", "INFO", "清洗完成"), ("plotting", "WARNING", "careful")]


def test_existing_root_handler_is_kept(run_python, tmp_path):
    home = tmp_path / "home"
    code = r"""
import logging, sys
handler = logging.StreamHandler(sys.stdout)
handler.setFormatter(logging.Formatter("OWN %(name)s %(levelname)s %(message)s"))
root = logging.getLogger()
root.addHandler(handler)
root.setLevel(logging.ERROR)
import quorvel.journalsetup as j
assert root.handlers == [handler], root.handlers
assert root.level == logging.ERROR
j.fetching_logger.info("info record")
j.fetching_logger.debug("debug record")
print("levels", j.plotting_logger.level, j.fetching_logger.level, j.cleaning_logger.level)
"""
    res = run_python(code, home=home)
    assert res.returncode == 0, res.stderr
    assert res.stdout.splitlines() == ["OWN fetching INFO info record", "levels 20 20 20"]
    log = _log_path(home)
    assert log.is_file() and log.read_text() == ""
    assert res.stderr == ""


def test_import_writes_nothing_but_the_log_folder(run_python, tmp_path):
    home = tmp_path / "home"
    work = tmp_path / "work"
    work.mkdir()
    res = run_python("import quorvel.journalsetup", home=home, cwd=work)
    assert res.returncode == 0, res.stderr
    made = sorted(str(p.relative_to(home)) for p in home.rglob("*"))
    assert made == [".local", ".local/share", ".local/share/quorvel",
                    ".local/share/quorvel/logs", ".local/share/quorvel/logs/app.log"]
    assert list(work.iterdir()) == []


def _block(home, what):
    share = home / ".local" / "share"
    if what == "file-in-path":
        share.mkdir(parents=True)
        (share / "quorvel").write_text("")
    elif what == "logs-is-file":
        (share / "quorvel").mkdir(parents=True)
        (share / "quorvel" / "logs").write_text("")
    elif what == "app-log-is-folder":
        (share / "quorvel" / "logs" / "app.log").mkdir(parents=True)
    elif what == "no-permission":
        share.mkdir(parents=True)
        share.chmod(0o500)


@pytest.mark.parametrize("what, error", [
    ("file-in-path", "NotADirectoryError"),
    ("logs-is-file", "FileExistsError"),
    ("app-log-is-folder", "IsADirectoryError"),
    ("no-permission", "PermissionError"),
])
def test_import_fails_with_the_operating_system_error(run_python, tmp_path, what, error):
    home = tmp_path / "home"
    if what == "no-permission" and os.geteuid() == 0:
        home = "/sys"  # root passes folder permissions; sysfs still refuses a new folder
    else:
        _block(home, what)
    code = """
import logging
try:
    import quorvel.journalsetup
except BaseException as exc:
    print(type(exc).__name__, isinstance(exc, ImportError), exc.__cause__ is None)
    import sys
    print("in sys.modules:", "quorvel.journalsetup" in sys.modules)
    print("root handlers:", len(logging.getLogger().handlers))
"""
    try:
        res = run_python(code, home=home)
    finally:
        if what == "no-permission" and home != "/sys":
            (home / ".local" / "share").chmod(0o700)
    assert res.returncode == 0, res.stderr
    assert res.stdout.splitlines() == [f"{error} False True", "in sys.modules: False", "root handlers: 0"]


# The Windows branch is chosen at run time by os.name; on this system it is
# exercised by presenting os.name == "nt" during the import.
WINDOWS = """
import os, pathlib, sys
class HostPath(pathlib.PosixPath):
    # A Path whose construction does not depend on os.name.
    def __new__(cls, *args, **kwargs):
        return object.__new__(cls)
pathlib.Path = HostPath
real_name = os.name
os.name = "nt"
{setup}
try:
    import quorvel.journalsetup as j
finally:
    os.name = real_name
print(j.log_dir)
print(j.log_file.exists())
"""


@pytest.mark.parametrize("env_value, expected", [
    ("ABS", "{appdata}/quorvel/logs"),
    (None, "{home}/AppData/Local/quorvel/logs"),
    ("", "quorvel/logs"),
])
def test_windows_log_folder(run_python, tmp_path, env_value, expected):
    home = tmp_path / "home"
    work = tmp_path / "work"
    work.mkdir()
    appdata = tmp_path / "appdata"
    env = {}
    setup = "os.environ.pop('LOCALAPPDATA', None)"
    if env_value is not None:
        value = str(appdata) if env_value == "ABS" else env_value
        setup = f"os.environ['LOCALAPPDATA'] = {value!r}"
    res = run_python(WINDOWS.format(setup=setup), home=home, cwd=work, env=env)
    assert res.returncode == 0, res.stderr
    expected = expected.format(appdata=appdata, home=home)
    assert res.stdout.splitlines() == [expected, "True"]
    if env_value == "":
        assert (work / "quorvel" / "logs" / "app.log").is_file()


def test_windows_branch_asks_for_the_home_folder_even_with_localappdata(run_python, tmp_path):
    setup = (f"os.environ['LOCALAPPDATA'] = {str(tmp_path / 'appdata')!r}\n"
             "def no_home(cls):\n    raise RuntimeError('Could not determine home directory.')\n"
             "HostPath.home = classmethod(no_home)")
    res = run_python(WINDOWS.format(setup=setup), home=tmp_path / "home")
    assert res.returncode != 0
    assert res.stderr.strip().splitlines()[-1] == "RuntimeError: Could not determine home directory."
    assert not (tmp_path / "appdata").exists()
