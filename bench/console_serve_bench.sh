#!/usr/bin/env bash
# Requests per second for GET /favicon.ico (Connection: close, 50 connections,
# wrk) from voxal showing its console window under Xvfb against voxal
# --headless, in the same run, both with logging on so every request adds
# lines to the event list. The two take turns, the first of each pair
# alternating; each round gives a ratio of the pair, and the median ratio
# counts, as a shared machine's load drifts between rounds (the best rate of
# each is printed too). On a loaded machine the rates swing with the other
# work, so the CPU time each server spends per request (for the window, its
# own and the X server's) is compared as well: that ratio, headless over
# window, is what the throughput ratio would be on an otherwise idle machine.
# Usage: bench/console_serve_bench.sh [build/voxal]
# Environment: BENCH_SECONDS (default 10), ROUNDS (default 7).
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
voxal="$(realpath "${1:-$top/build/voxal}")"
duration="${BENCH_SECONDS:-10}"
rounds="${ROUNDS:-7}"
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
xvfb_run_pid=$!
"$voxal" --headless --config "$work/headless/voxal.conf" /port "$headless_port" /data "$work/headless/data" \
  >/dev/null 2>&1 &
headless_pid=$!
wait_for_port "$window_port"
wait_for_port "$headless_port"
window_pid="$(cat "$work/window.pid")"
xserver_pid="$(pgrep -P "$xvfb_run_pid" -x Xvfb || true)"

cpu_ticks() {  # pids: user and system clock ticks of them all
  local total=0 pid
  for pid in "$@"; do
    [ -r "/proc/$pid/stat" ] || continue
    total=$((total + $(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$pid/stat")))
  done
  echo "$total"
}

measure() {  # port pids: prints "requests/s CPU-microseconds-per-request"
  local port="$1" before after
  shift
  before="$(cpu_ticks "$@")"
  wrk -t1 -c50 -d"${duration}s" -H "Connection: close" "http://127.0.0.1:$port/favicon.ico" >"$work/wrk.out"
  after="$(cpu_ticks "$@")"
  python3 - "$work/wrk.out" "$before" "$after" "$(getconf CLK_TCK)" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
requests = int(re.search(r"(\d+) requests in", text).group(1))
rate = float(re.search(r"Requests/sec:\s*([\d.]+)", text).group(1))
cpu_us = (int(sys.argv[3]) - int(sys.argv[2])) * 1e6 / int(sys.argv[4])
print("%.2f %.2f" % (rate, cpu_us / max(requests, 1)))
PY
}
best_window=0
best_headless=0
ratios=""
cpu_ratios=""
for round in $(seq 1 "$rounds"); do
  if [ $((round % 2)) -eq 1 ]; then
    read -r w wc < <(measure "$window_port" "$window_pid" $xserver_pid)
    read -r h hc < <(measure "$headless_port" "$headless_pid")
  else
    read -r h hc < <(measure "$headless_port" "$headless_pid")
    read -r w wc < <(measure "$window_port" "$window_pid" $xserver_pid)
  fi
  ratio="$(python3 -c "print('%.3f' % ($w / $h))")"
  cpu_ratio="$(python3 -c "print('%.3f' % ($hc / $wc))")"
  echo "round $round: window $w req/s ${wc} us CPU/request, headless $h req/s ${hc} us CPU/request," \
    "ratio $ratio, CPU ratio $cpu_ratio (load $(cut -d' ' -f1-3 /proc/loadavg))"
  ratios="$ratios $ratio"
  cpu_ratios="$cpu_ratios $cpu_ratio"
  best_window="$(python3 -c "print(max($best_window, $w))")"
  best_headless="$(python3 -c "print(max($best_headless, $h))")"
done
[ -n "$xserver_pid" ] || echo "(the X server was not found: the window's CPU time leaves it out)"
echo "GET /favicon.ico with the console window shown, best round: $best_window req/s"
echo "GET /favicon.ico headless, best round:                       $best_headless req/s"
python3 -c "print('ratio of the best rounds: %.2f' % ($best_window / $best_headless))"
median() {  # label values...
  python3 -c "import statistics, sys; print('%s over %d rounds: %.2f' % (sys.argv[1], len(sys.argv) - 2, statistics.median(map(float, sys.argv[2:]))))" "$@"
}
median "median ratio window/headless (target at least 0.9)" $ratios
median "median CPU-per-request ratio headless/window (target at least 0.9)" $cpu_ratios
