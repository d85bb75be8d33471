#!/usr/bin/env bash
# The whole test suite against a build of every module with AddressSanitizer
# and UndefinedBehaviorSanitizer (g++), in build/asan (not the wheel build):
#   tools/test-asan.sh [pytest arguments, default: every test file]
# The interpreter is not instrumented: the ASan runtime is preloaded, with
# libstdc++ (so that the runtime finds the C++ exception functions it wraps),
# and Python allocates with malloc so that ASan sees every object. Leak
# detection is off: the interpreter keeps its own memory until exit. A report
# from either sanitizer fails the run.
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
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer" \
    -DCMAKE_MODULE_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DPython_EXECUTABLE="$py" -Dpybind11_DIR="$("$py" -m pybind11 --cmakedir)" >/dev/null
fi
cmake --build "$dir" >/dev/null
stage=$PWD/$dir/stage

export LD_PRELOAD="$("$cxx" -print-file-name=libasan.so) $("$cxx" -print-file-name=libstdc++.so.6)"
export PYTHONMALLOC=malloc
export ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=0:exitcode=86
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=87
export PYTHONPATH="$stage${PYTHONPATH:+:$PYTHONPATH}"
home=$(mktemp -d)  # imports below write the package's log folder here
trap 'rm -rf "$home"' EXIT

# The staged modules (not the installed ones) load, and the libraries the
# tests and charts use import under the sanitizers.
HOME="$home" MPLBACKEND=Agg "$py" - "$stage" <<'EOF'
import sys
import matplotlib.pyplot, numpy, pandas, pyarrow.parquet, sqlalchemy  # noqa: F401
import quorvel
assert quorvel.__path__[0] == sys.argv[1] + "/quorvel", quorvel.__path__
EOF
exec "$py" -m pytest -q -p no:cacheprovider "$@"
