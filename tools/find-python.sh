#!/usr/bin/env bash
# Prints the path of a CPython 3.12 interpreter: pyenv's first, then PATH.
set -euo pipefail
roots="${PYENV_ROOT:-} $HOME/.pyenv"
command -v pyenv >/dev/null 2>&1 && roots="$(pyenv root) $roots"
for root in $roots; do
  for p in "$root"/versions/3.12*/bin/python3.12; do
    [ -x "$p" ] && { echo "$p"; exit 0; }
  done
done
for p in python3.12 /usr/bin/python3.12 /usr/local/bin/python3.12; do
  if command -v "$p" >/dev/null 2>&1; then
    exe=$(command -v "$p")
    if "$exe" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' 2>/dev/null; then
      echo "$exe"; exit 0
    fi
  fi
done
echo "quorvel needs CPython 3.12: none found (pyenv or python3.12 on PATH)" >&2
exit 1
