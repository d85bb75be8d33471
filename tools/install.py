"""Builds the extension modules (incrementally, in build/wheel) and installs the
package into the interpreter that runs this script (the set-up's .venv), saying
what it does:

- before a first build (no build/wheel yet), that the build starts and about how
  long it takes;
- while it builds, one line per source file compiled and per module linked
  (pip's verbose output filtered to those build steps);
- at the end, one line: what was installed and how many files were compiled.

An up-to-date build prints that last line only. pip's whole output goes to
build/install.log; when the install fails, the part of it from the first error
on is printed as well.

    .venv/bin/python tools/install.py
"""
import os
import re
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD_DIR = os.path.join("build", "wheel")
LOG = os.path.join("build", "install.log")

STEP = re.compile(r"^\s*\[(\d+)/(\d+)\]\s+(.*)$")
COMPILE = re.compile(r"^Building CXX object \S*?((?:src|bench)/\S+)\.o$")
LINK = re.compile(r"^Linking CXX shared module (\S+)$")
# Lines of pip's own that a user should see even when all goes well.
NOTICE = re.compile(r"^(WARNING|DEPRECATION):")
# Where the report of a failed build begins: ninja's failed step, CMake's or the
# compiler's first error.
FAILURE = re.compile(r"FAILED: |CMake Error|error:|Error:")
FAILURE_LINES = 150


def step_text(line):
    """The short form of a ninja step line, or None for a step not worth a line."""
    m = STEP.match(line)
    if not m:
        return None
    done, total, what = m.groups()
    c = COMPILE.match(what)
    if c:
        return f"  [{done}/{total}] compiling {c.group(1)}"
    k = LINK.match(what)
    if k:
        name = os.path.basename(k.group(1)).split(".")[0]
        return f"  [{done}/{total}] linking {name}"
    return None


def failure_report(lines):
    """The lines of the log from the first error on (at most FAILURE_LINES), or its end."""
    for i, line in enumerate(lines):
        if FAILURE.search(line):
            return lines[i:i + FAILURE_LINES]
    return lines[-60:]


def main():
    os.chdir(ROOT)
    os.makedirs("build", exist_ok=True)
    if not os.path.exists(os.path.join(BUILD_DIR, "build.ninja")):
        print(f"building the C++ extension modules in {BUILD_DIR}: a first build takes about 3 to 4 minutes "
              "on 8 cores (later builds compile only what changed)", flush=True)
    cmd = [sys.executable, "-m", "pip", "--disable-pip-version-check", "install", "-v",
           "--no-build-isolation", "--no-deps", "."]
    start = time.monotonic()
    compiled = 0
    lines = []
    with open(LOG, "w", encoding="utf-8") as log:
        log.write("$ " + " ".join(cmd) + "\n")
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                encoding="utf-8", errors="replace", bufsize=1)
        try:
            for line in proc.stdout:
                log.write(line)
                line = line.rstrip("\n")
                lines.append(line)
                text = step_text(line)
                if text:
                    compiled += " compiling " in text
                    print(text, flush=True)
                elif NOTICE.match(line):
                    print(line, flush=True)
            code = proc.wait()
        except KeyboardInterrupt:
            proc.terminate()
            proc.wait()
            raise
    if code:
        print("\n".join(failure_report(lines)), file=sys.stderr)
        print(f"installing quorvel failed (pip exited with {code}); pip's whole output is in {LOG}",
              file=sys.stderr)
        return 1
    what = f"{compiled} file{'s' if compiled != 1 else ''} compiled" if compiled else "the build was up to date"
    where = os.path.relpath(sys.prefix)
    where = sys.prefix if where.startswith("..") else where
    print(f"installed quorvel into {where} ({what}, {time.monotonic() - start:.0f} s)", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
