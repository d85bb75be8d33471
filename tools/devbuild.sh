#!/usr/bin/env bash
# Development build of the extension modules into <dir>/stage (default build/dev).
# Use it with: PYTHONPATH=<dir>/stage .venv/bin/python -m pytest tests/test_x.py
# Pass target names after the folder to build only those (e.g. cleaning).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/dev}; shift || true
py=.venv/bin/python
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DPython_EXECUTABLE="$PWD/$py" -Dpybind11_DIR="$($py -m pybind11 --cmakedir)" >/dev/null
fi
if [ $# -gt 0 ]; then
  cmake --build "$dir" --target qv_stage_py "$@"
else
  cmake --build "$dir"
fi
echo "$PWD/$dir/stage"
