#!/usr/bin/env bash
# Fuzzes the day-record splitter for a bounded time against the pandas recipe:
#   tools/fuzz_split/run.sh [seconds, default 60] [more libFuzzer flags]
# Needs clang (apt-get install clang) and, once, PyPI for atheris, which goes to
# build/fuzz-split/deps (not into .venv). quorvel.cleaning is built with clang
# into build/fuzz-split/cmake with coverage for the fuzzer and ASan + UBSan.
# A failing input is left as build/fuzz-split/crash-*; replay it by passing its path.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-60}; shift || true
py=$PWD/.venv/bin/python
deps=$PWD/build/fuzz-split/deps
if [ ! -d "$deps/atheris" ]; then
  "$py" -m pip install --quiet --target "$deps" atheris==3.1.0
fi
build=build/fuzz-split/cmake
if [ ! -f "$build/build.ninja" ]; then
  # Sanitizer checks whose runtime parts atheris' preloaded runtime lacks are left out.
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF \
    -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=vptr,function -fno-sanitize-recover=undefined" \
    -DPython_EXECUTABLE="$py" -Dpybind11_DIR="$("$py" -m pybind11 --cmakedir)" >/dev/null
fi
cmake --build "$build" --target qv_stage_py cleaning journalsetup >/dev/null
runtime=$(PYTHONPATH="$deps" "$py" -c "import atheris; print(atheris.path())")/asan_with_fuzzer.so
home=$(mktemp -d)  # the package's log folder goes here, not into the real home
trap 'rm -rf "$home"' EXIT
mkdir -p build/fuzz-split/corpus
HOME="$home" ASAN_OPTIONS=detect_leaks=0 LD_PRELOAD="$runtime" PYTHONPATH="$PWD/$build/stage:$PWD:$deps" \
  "$py" tools/fuzz_split/fuzz_split.py -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 \
  -len_control=50 -dict=tools/fuzz_split/split.dict -artifact_prefix=build/fuzz-split/ "$@" build/fuzz-split/corpus
