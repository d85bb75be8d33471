#!/usr/bin/env bash
# Debian packages the project needs on a fresh machine (installed only when missing).
set -euo pipefail
need=()
for pkg in "$@"; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
[ ${#need[@]} -eq 0 ] && exit 0
# Without the rights (or the network) to install them, say which are missing
# and go on: what needs them then fails or falls back with its own message.
if [ "$(id -u)" != 0 ]; then
  echo "missing Debian packages (install them as root): ${need[*]}" >&2; exit 0
fi
apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${need[@]}" \
  || echo "could not install the Debian packages: ${need[*]}" >&2
