"""What every extension module of the package shares: the module entry point."""
import pytest

MODULES = ["journalsetup", "dictstore", "cleaning", "export", "EQT", "kp", "fetching", "chartaids", "serieschart",
           "yearchart", "plotting"]

# A sub-interpreter that shares the main interpreter's GIL and checks what its
# extension modules declare (CPython's own test hook).
IN_SUB_INTERPRETER = """
import _testcapi
rc = _testcapi.run_in_subinterp_with_config(
    {code!r}, use_main_obmalloc=True, allow_fork=True, allow_exec=True, allow_threads=True,
    allow_daemon_threads=True, check_multi_interp_extensions=True, gil=1)
print(rc)
"""


@pytest.mark.parametrize("name", MODULES)
def test_modules_refuse_sub_interpreters(run_python, name):
    # The modules keep per-process state: a sub-interpreter gets an ImportError
    # instead of a second copy, and the main interpreter imports them as usual.
    result = run_python(IN_SUB_INTERPRETER.format(code=f"import quorvel.{name}") + f"import quorvel.{name}\n")
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["-1"]
    assert f"ImportError: module quorvel.{name} does not support loading in subinterpreters" in result.stderr
