#!/usr/bin/env bash
# The whole test suite against a build of every module with AddressSanitizer
# and UndefinedBehaviorSanitizer (g++), in build/asan (not the wheel build):
#   tools/test-asan.sh [pytest arguments, default: every test file]
# It runs in up to four processes at once; each prints its last line, or all
# of its output when it fails.
# The interpreter is not instrumented: the ASan runtime is preloaded, with
# libstdc++ (so that the runtime finds the C++ exception functions it wraps),
# and Python allocates with malloc so that ASan sees every object. Leak
# detection is off: the interpreter keeps its own memory until exit.
# Sanitizer reports go to files (pytest would swallow them with the output of
# the test, and a subprocess's with its stderr); any report, from the test
# processes or the interpreters they start, fails the run and is printed.
# pandas 2.2's string hash table reads freed memory for strings holding lone
# surrogates (astype("category"), unique, factorize, ...): tests keep such
# strings away from pandas' hashing rather than silence the reports.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build/asan
py=$PWD/.venv/bin/python
export PATH="$PWD/.venv/bin:$PATH"  # the pinned cmake and ninja
cxx=${CXX:-g++}
if [ ! -f "$dir/build.ninja" ]; then
  echo "building every module with the sanitizers in $dir (a first build takes several minutes)"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer" \
    -DCMAKE_MODULE_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DPython_EXECUTABLE="$py" -Dpybind11_DIR="$("$py" -m pybind11 --cmakedir)" >/dev/null
fi
cmake --build "$dir" >/dev/null
stage=$PWD/$dir/stage
logs=$PWD/$dir/logs
rm -rf "$logs" "$dir/tmp" && mkdir -p "$logs" "$dir/tmp"

export LD_PRELOAD="$("$cxx" -print-file-name=libasan.so) $("$cxx" -print-file-name=libstdc++.so.6)"
export PYTHONMALLOC=malloc
export ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:exitcode=86:log_path=$logs/report
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=87:log_path=$logs/report
export PYTHONPATH="$stage${PYTHONPATH:+:$PYTHONPATH}"
home=$(mktemp -d)  # imports below write the package's log folder here
trap 'rm -rf "$home"' EXIT

# Prints the sanitizer reports and tells whether there were none.
no_reports() {
  local report clean=0
  for report in "$logs"/report.*; do
    [ -e "$report" ] || continue
    echo "sanitizer report $report:"; cat "$report"; clean=1
  done
  return $clean
}

# The staged modules (not the installed ones) load, and the libraries the
# tests and charts use import under the sanitizers.
if ! HOME="$home" MPLBACKEND=Agg "$py" - "$stage" <<'EOF'
import sys
import matplotlib.pyplot, numpy, pandas, pyarrow.parquet, sqlalchemy  # noqa: F401
import quorvel
assert quorvel.__path__[0] == sys.argv[1] + "/quorvel", quorvel.__path__
EOF
then
  no_reports || true
  exit 1
fi

# The suite in several processes at once (every n-th test each, see
# tools/pytest_shard.py), each with its own temporary folder.
jobs=$(nproc); [ "$jobs" -gt 4 ] && jobs=4
pids=()
for ((i = 0; i < jobs; i++)); do
  QV_SHARD="$i/$jobs" PYTHONPATH="$PYTHONPATH:$PWD/tools" \
    "$py" -m pytest -q -p no:cacheprovider -p pytest_shard --basetemp="$dir/tmp/$i" "$@" >"$logs/$i.log" 2>&1 &
  pids+=($!)
done
status=0
for ((i = 0; i < jobs; i++)); do
  rc=0; wait "${pids[i]}" || rc=$?
  # A later shard may be left without tests when only a few are asked for.
  if [ "$rc" -eq 0 ] || { [ "$rc" -eq 5 ] && [ "$i" -gt 0 ]; }; then
    echo "shard $i/$jobs: $(tail -n 1 "$logs/$i.log")"
  else
    echo "shard $i/$jobs failed (exit status $rc):"; cat "$logs/$i.log"; status=1
  fi
done
no_reports || status=1
exit $status
