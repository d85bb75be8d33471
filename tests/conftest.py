"""Shared test set-up: a private HOME, a headless chart backend, a private
working directory for every test, and a helper for fresh-interpreter runs."""
import os
import subprocess
import sys
import tempfile

import pytest

# Before anything imports quorvel: never touch the real home folder.
_HOME = tempfile.mkdtemp(prefix="quorvel-test-home-")
os.environ["HOME"] = _HOME
os.environ["MPLBACKEND"] = "Agg"
os.environ["NO_PROXY"] = "127.0.0.1,localhost"
os.environ["no_proxy"] = "127.0.0.1,localhost"

from dbfixtures import *  # noqa: E402,F401,F403  (stand-in database fixtures)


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
