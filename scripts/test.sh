#!/usr/bin/env bash
# Installs what is missing (the test and benchmark packages too), builds, and
# runs every test: the unit and integration tests (the TLS scan of the HTTPS
# listener among them), the same again under AddressSanitizer and UBSan
# without the scan, and each fuzzer for a short bounded time.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$top"
jobs="$(nproc)"
fuzz_seconds="${VOXAL_FUZZ_SECONDS:-30}"

bash scripts/install-deps.sh --with-tests

echo "== build and test"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== build and test under AddressSanitizer and UBSan"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVOXAL_SANITIZE=ON >/dev/null
ninja -C build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -E '^HttpsScan\.'

echo "== browser checks of the pages (html-validate, axe-core, page scripts)"
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends nodejs npm
fi
(cd tests/browser && npm ci --no-audit --no-fund && npm test)

echo "== fuzzers (${fuzz_seconds}s each)"
# The fuzzers' data folders live in a folder of this run, removed at the end.
fuzz_tmp="$(mktemp -d "${TMPDIR:-/tmp}/voxal-fuzz-run-XXXXXX")"
trap 'rm -rf "$fuzz_tmp"' EXIT
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOXAL_FUZZ=ON \
  -DVOXAL_TESTS=OFF >/dev/null
ninja -C build-fuzz -j "$jobs"
for fuzzer in build-fuzz/tests/fuzz/fuzz_*; do
  [ -x "$fuzzer" ] || continue
  name="$(basename "$fuzzer")"
  corpus="build-fuzz/corpus/$name"
  mkdir -p "$corpus"
  seeds="tests/fuzz/seeds/${name#fuzz_}"
  [ -d "$seeds" ] && cp -n "$seeds"/* "$corpus"/ 2>/dev/null || true
  echo "-- $name"
  TMPDIR="$fuzz_tmp" "$fuzzer" -max_total_time="$fuzz_seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 "$corpus" \
    >"build-fuzz/$name.log" 2>&1 || { tail -n 40 "build-fuzz/$name.log"; exit 1; }
  tail -n 1 "build-fuzz/$name.log"
done
echo "All tests passed."
