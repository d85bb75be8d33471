"""Shared test set-up: a private HOME, a headless chart backend, a private
working directory for every test, and a helper for fresh-interpreter runs."""
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

# Before anything imports quorvel: never touch the real home folder.
_HOME = tempfile.mkdtemp(prefix="quorvel-test-home-")
os.environ["HOME"] = _HOME
os.environ["MPLBACKEND"] = "Agg"
# One Matplotlib configuration and font list for the session, shared with every
# subprocess: the font list (with the large CJK fonts) is built once, not per process.
os.environ["MPLCONFIGDIR"] = tempfile.mkdtemp(prefix="quorvel-test-mpl-")
os.environ["NO_PROXY"] = "127.0.0.1,localhost"
os.environ["no_proxy"] = "127.0.0.1,localhost"

from dbfixtures import *  # noqa: E402,F401,F403  (stand-in database fixtures)


def _prepare_font_list():
    """Builds the session's font list, adding the chart fonts' stand-ins from the
    folders the set-up recorded (a user font folder is not seen under this HOME)."""
    from matplotlib import font_manager

    record = Path(__file__).resolve().parent.parent / "build" / "standin-fonts.txt"
    folders = record.read_text(encoding="utf-8").splitlines() if record.exists() else []
    fm = font_manager.fontManager
    known = {f.fname for f in fm.ttflist}
    fresh = [str(p) for folder in folders if folder for p in sorted(Path(folder).glob("*"))
             if p.suffix in (".otf", ".ttf") and str(p) not in known]
    for path in fresh:
        fm.addfont(path)
    if fresh:
        import matplotlib
        cache = Path(matplotlib.get_cachedir(), f"fontlist-v{font_manager.FontManager.__version__}.json")
        font_manager.json_dump(fm, cache)


_prepare_font_list()


@pytest.fixture(autouse=True)
def _private_workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)


@pytest.fixture
def run_python(tmp_path):
    """Runs `code` in a fresh interpreter with HOME set to a new temporary
    folder (or `home`), returning the CompletedProcess (text mode)."""

    def run(code, home=None, env=None, cwd=None, timeout=120):
        full_env = dict(os.environ)
        full_env["HOME"] = str(home if home is not None else tmp_path / "home")
        os.makedirs(full_env["HOME"], exist_ok=True)
        if env:
            full_env.update(env)
        return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                              env=full_env, cwd=str(cwd or tmp_path), timeout=timeout)

    return run
