#!/usr/bin/env bash
# The service wrapper's costs against the server run directly, in the same
# run: requests per second for GET /favicon.ico (50 connections, 10 s, one
# request per connection) on a server under voxalserv and on one started
# directly, taking turns, the best round of each; then build/bench/service_bench
# for the idle wrapper's CPU time and memory and the stop time with a changed
# 10,000-contact book. The servers run on one core and wrk on the other.
# Usage: bench/service_bench.sh [build folder]
# Environment: BENCH_SECONDS (default 10), ROUNDS (default 3), BENCH_IDLE_SECONDS (default 60).
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(realpath "${1:-$top/build}")"
duration="${BENCH_SECONDS:-10}"
rounds="${ROUNDS:-3}"
for tool in wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "service_bench: needs $tool (scripts/install-deps.sh)" >&2; exit 2; }
done
for program in voxal voxalserv bench/service_bench; do
  [ -x "$build/$program" ] || { echo "service_bench: build $build/$program first" >&2; exit 2; }
done
work="$(mktemp -d)"
direct_pid=""
wrapper_pid=""
trap '[ -n "$direct_pid" ] && kill "$direct_pid" 2>/dev/null; [ -n "$wrapper_pid" ] && kill "$wrapper_pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/direct" "$work/wrapped"
head -c 1024 /dev/urandom > "$work/direct/favicon.ico"
cp "$work/direct/favicon.ico" "$work/wrapped/favicon.ico"

# The server takes ports up to 49151 only, below the kernel's ephemeral range.
free_port() {
  python3 -c '
import random, socket
while True:
    port = random.randint(20000, 49000)
    s = socket.socket()
    try:
        s.bind(("0.0.0.0", port))
        print(port)
        break
    except OSError:
        pass
    finally:
        s.close()'
}
direct_port="$(free_port)"
wrapped_port="$(free_port)"

server_cpu=()
client_cpu=()
if command -v taskset >/dev/null && [ "$(nproc)" -ge 2 ]; then
  server_cpu=(taskset -c 1)
  client_cpu=(taskset -c 0)
fi

"${server_cpu[@]}" "$build/voxal" --headless --config "$work/direct.conf" --port "$direct_port" \
  --data "$work/direct" > "$work/direct.out" 2>&1 &
direct_pid=$!
(cd "$work" && exec env -u NOTIFY_SOCKET "${server_cpu[@]}" "$build/voxalserv" --config "$work/wrapped.conf" \
  --port "$wrapped_port" --data "$work/wrapped" > "$work/wrapped.out" 2>&1) &
wrapper_pid=$!
for port in "$direct_port" "$wrapped_port"; do
  for _ in $(seq 1 500); do
    curl -s -o /dev/null "http://127.0.0.1:$port/favicon.ico" && break
    sleep 0.01
  done
  cmp -s <(curl -s "http://127.0.0.1:$port/favicon.ico") "$work/direct/favicon.ico" ||
    { echo "service_bench: the server on port $port does not serve the icon" >&2; exit 1; }
done

rate() {
  "${client_cpu[@]}" wrk -t1 -c50 -d"${duration}s" -H "Connection: close" "http://127.0.0.1:$1/favicon.ico" |
    awk '/Requests\/sec/ {print $2}'
}
best() { printf '%s\n' "$@" | sort -g | tail -1; }
direct_rates=()
wrapped_rates=()
# Which one goes first alternates, so a slow drift of the machine's load
# favours neither.
for round in $(seq 1 "$rounds"); do
  if [ $((round % 2)) -eq 1 ]; then
    direct_rates+=("$(rate "$direct_port")")
    wrapped_rates+=("$(rate "$wrapped_port")")
  else
    wrapped_rates+=("$(rate "$wrapped_port")")
    direct_rates+=("$(rate "$direct_port")")
  fi
done
d="$(best "${direct_rates[@]}")"
w="$(best "${wrapped_rates[@]}")"
echo "GET /favicon.ico, one request per connection, wrk -t1 -c50, ${duration}s x $rounds rounds (best);" \
  "rounds: direct ${direct_rates[*]}; under voxalserv ${wrapped_rates[*]}"
printf 'direct %10s req/s   under voxalserv %10s req/s   ratio %s (target >= 0.98)\n' "$d" "$w" \
  "$(awk -v a="$w" -v b="$d" 'BEGIN { printf "%.3f", a / b }')"
kill "$direct_pid" "$wrapper_pid"
wait "$direct_pid" "$wrapper_pid" 2>/dev/null || true
direct_pid=""
wrapper_pid=""

"$build/bench/service_bench" "$build"
