#!/usr/bin/env bash
# Installs what running needs, builds, and starts the server headless with its
# data folder in ./data and its settings in ./voxal.conf (Ctrl-C stops it).
# The port: $VOXAL_PORT when set, else "port" in ./voxal.conf, else 8080.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$top/scripts/install-deps.sh"
cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOXAL_TESTS=OFF >/dev/null
ninja -C "$top/build" voxal voxalserv
mkdir -p ./data
port_arguments=()
if [ -n "${VOXAL_PORT:-}" ]; then
  port_arguments=(--port "$VOXAL_PORT")
elif ! grep -Eqi '^\s*port\s*=\s*[0-9]+' ./voxal.conf 2>/dev/null; then
  port_arguments=(--port 8080)
fi
# Lets malloc back its heap with huge pages: large books open noticeably faster.
export GLIBC_TUNABLES="${GLIBC_TUNABLES:+$GLIBC_TUNABLES:}glibc.malloc.hugetlb=1"
exec "$top/build/voxal" --headless --config ./voxal.conf "${port_arguments[@]}" --data ./data
