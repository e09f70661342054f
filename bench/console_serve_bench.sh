#!/usr/bin/env bash
# Requests per second for GET /favicon.ico (Connection: close, 50 connections,
# wrk) from voxal showing its console window under Xvfb against voxal
# --headless, in the same run, both with logging on so every request adds
# lines to the event list. The two take turns; the best round of each counts.
# Usage: bench/console_serve_bench.sh [build/voxal]
# Environment: BENCH_SECONDS (default 10), ROUNDS (default 3).
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
voxal="$(realpath "${1:-$top/build/voxal}")"
duration="${BENCH_SECONDS:-10}"
rounds="${ROUNDS:-3}"
for tool in wrk xvfb-run python3; do
  command -v "$tool" >/dev/null || { echo "console_serve_bench: needs $tool (scripts/install-deps.sh --with-tests)" >&2; exit 2; }
done
work="$(mktemp -d)"
window_pid=""
headless_pid=""
stop_servers() {
  # Only our own children, each by the pid we started.
  for pid in $window_pid $headless_pid; do
    [ -n "$pid" ] && [ "$pid" -gt 0 ] && kill -TERM "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
}
trap 'stop_servers; rm -rf "$work"' EXIT

free_port() {
  python3 -c '
import random, socket
while True:
    port = random.randint(20000, 49000)
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
        print(port)
        break
    except OSError:
        pass
    finally:
        s.close()'
}
prepare() {  # folder
  mkdir -p "$1/data"
  head -c 1024 /dev/urandom > "$1/data/favicon.ico"
  printf '[Preferences]\nlogging = 1\n' > "$1/voxal.conf"
}
wait_for_port() {
  for _ in $(seq 1 100); do
    if python3 -c "import socket,sys; s=socket.create_connection(('127.0.0.1',$1),0.2)" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "console_serve_bench: nothing listens on port $1" >&2
  exit 1
}
prepare "$work/window"
prepare "$work/headless"
window_port="$(free_port)"
headless_port="$(free_port)"

# xvfb-run does not pass its end on to the program: the program writes its
# own pid, and that is the one stopped at the end.
env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM xvfb-run -a sh -c 'echo $$ > "$0"; exec "$@"' "$work/window.pid" \
  "$voxal" --config "$work/window/voxal.conf" /port "$window_port" /data "$work/window/data" \
  >"$work/window.log" 2>&1 &
"$voxal" --headless --config "$work/headless/voxal.conf" /port "$headless_port" /data "$work/headless/data" \
  >/dev/null 2>&1 &
headless_pid=$!
wait_for_port "$window_port"
wait_for_port "$headless_port"
window_pid="$(cat "$work/window.pid")"

rate() {  # port
  wrk -t1 -c50 -d"${duration}s" -H "Connection: close" "http://127.0.0.1:$1/favicon.ico" |
    awk '/Requests\/sec/ { print $2 }'
}
best_window=0
best_headless=0
for round in $(seq 1 "$rounds"); do
  if [ $((round % 2)) -eq 1 ]; then
    w="$(rate "$window_port")"; h="$(rate "$headless_port")"
  else
    h="$(rate "$headless_port")"; w="$(rate "$window_port")"
  fi
  echo "round $round: window $w req/s, headless $h req/s"
  best_window="$(python3 -c "print(max($best_window, $w))")"
  best_headless="$(python3 -c "print(max($best_headless, $h))")"
done
echo "GET /favicon.ico with the console window shown: $best_window req/s"
echo "GET /favicon.ico headless:                       $best_headless req/s"
python3 -c "print('ratio window/headless (target at least 0.9): %.2f' % ($best_window / $best_headless))"
