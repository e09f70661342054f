#!/usr/bin/env bash
# Installs what is missing, builds, and starts the server headless on
# http://localhost:8080 with its data folder in ./data (Ctrl-C stops it).
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$top/scripts/install-deps.sh"
cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOXAL_TESTS=OFF >/dev/null
ninja -C "$top/build" voxal voxalserv
mkdir -p ./data
# Lets malloc back its heap with huge pages: large books open noticeably faster.
export GLIBC_TUNABLES="${GLIBC_TUNABLES:+$GLIBC_TUNABLES:}glibc.malloc.hugetlb=1"
exec "$top/build/voxal" --headless --config ./voxal.conf --port 8080 --data ./data
