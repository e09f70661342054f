#!/usr/bin/env bash
# Requests per second for GET /favicon.ico (a 1 KiB icon) and for a request
# answered 404, one request per connection (Connection: close), 50
# connections for 10 s with wrk; the same icon from nginx (one worker) in the
# same run; the server's resident memory idle and under load. The servers run
# on one core and wrk on the other; voxal and nginx take turns, and the best
# round of each counts. With one request per connection wrk itself usually
# saturates its core first, so the server's own CPU time per request is
# printed as well (from /proc, over the same rounds). Then voxal alone: 1,000
# concurrent connections (wrk -c1000), and the plain load again beside 2,000
# idle connections that sent a few bytes each, both against the plain run;
# and the resident memory each idle connection costs.
# Usage: bench/http_bench.sh [build/voxal]
# Environment: BENCH_SECONDS (default 10), ROUNDS (default 3).
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
voxal="$(realpath "${1:-$top/build/voxal}")"
duration="${BENCH_SECONDS:-10}"
rounds="${ROUNDS:-3}"
for tool in wrk nginx python3; do
  command -v "$tool" >/dev/null || { echo "http_bench: needs $tool (scripts/install-deps.sh)" >&2; exit 2; }
done
# wrk -c1000 and the idle connections need descriptors.
ulimit -n "$(ulimit -Hn)"
work="$(mktemp -d)"
chmod 755 "$work"
voxal_pid=""
nginx_pid=""
idle_pid=""
trap 'kill $voxal_pid $nginx_pid $idle_pid 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/data" "$work/www"
head -c 1024 /dev/urandom > "$work/data/favicon.ico"
cp "$work/data/favicon.ico" "$work/www/favicon.ico"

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
voxal_port="$(free_port)"
nginx_port="$(free_port)"

server_cpu=()
client_cpu=()
if command -v taskset >/dev/null && [ "$(nproc)" -ge 2 ]; then
  server_cpu=(taskset -c 1)
  client_cpu=(taskset -c 0)
fi

"${server_cpu[@]}" "$voxal" --headless --config "$work/voxal.conf" --port "$voxal_port" --data "$work/data" \
  > "$work/voxal.out" 2>&1 &
voxal_pid=$!
cat > "$work/nginx.conf" <<NGINX
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_timeout 0;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    location = /favicon.ico { default_type image/x-icon; }
  }
}
NGINX
"${server_cpu[@]}" nginx -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!
sleep 1
cmp -s <(curl -s "http://127.0.0.1:$voxal_port/favicon.ico") "$work/www/favicon.ico" ||
  { echo "http_bench: voxal does not serve the icon" >&2; exit 1; }
cmp -s <(curl -s "http://127.0.0.1:$nginx_port/favicon.ico") "$work/www/favicon.ico" ||
  { echo "http_bench: nginx does not serve the icon" >&2; exit 1; }

rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
rate() { awk '/Requests\/sec/ {print $2}'; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
nginx_worker() { pgrep -P "$nginx_pid" | head -1; }
# Runs wrk against a URL while measuring the serving process; prints
# "requests/s microseconds-of-server-CPU-per-request".
run_wrk() {
  local url="$1" pid="$2" connections="${3:-50}" before after output requests
  before="$(cpu_ticks "$pid")"
  output="$("${client_cpu[@]}" wrk -t1 -c"$connections" -d"${duration}s" -H "Connection: close" "$url")"
  after="$(cpu_ticks "$pid")"
  requests="$(awk '/requests in/ {print $1}' <<<"$output")"
  awk -v r="$(rate <<<"$output")" -v t="$((after - before))" -v n="$requests" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%s %.1f\n", r, t / hz * 1e6 / n }'
}
best() { printf '%s\n' "$@" | sort -g | tail -1; }
lowest() { printf '%s\n' "$@" | sort -g | head -1; }

idle_kib="$(rss $voxal_pid)"
load_kib=0
voxal_icon=()
nginx_icon=()
voxal_cpu=()
nginx_cpu=()
worker="$(nginx_worker)"
for _ in $(seq 1 "$rounds"); do
  run_wrk "http://127.0.0.1:$voxal_port/favicon.ico" "$voxal_pid" > "$work/rate" &
  wrk_pid=$!
  sleep $((duration / 2))
  now_kib="$(rss $voxal_pid)"
  [ "$now_kib" -gt "$load_kib" ] && load_kib="$now_kib"
  wait $wrk_pid
  read -r r c < "$work/rate"
  voxal_icon+=("$r")
  voxal_cpu+=("$c")
  read -r r c <<<"$(run_wrk "http://127.0.0.1:$nginx_port/favicon.ico" "$worker")"
  nginx_icon+=("$r")
  nginx_cpu+=("$c")
done
read -r voxal_404 voxal_404_cpu <<<"$(run_wrk "http://127.0.0.1:$voxal_port/missing" "$voxal_pid")"
read -r nginx_404 nginx_404_cpu <<<"$(run_wrk "http://127.0.0.1:$nginx_port/missing" "$worker")"
read -r voxal_plain _ <<<"$(run_wrk "http://127.0.0.1:$voxal_port/favicon.ico" "$voxal_pid")"
read -r voxal_many _ <<<"$(run_wrk "http://127.0.0.1:$voxal_port/favicon.ico" "$voxal_pid" 1000)"

# 2,000 idle connections, each having sent the start of a request line.
before_idle_kib="$(rss $voxal_pid)"
python3 - "$voxal_port" "$work/idle-ready" <<'PYTHON' &
import socket, sys, time
port, ready = int(sys.argv[1]), sys.argv[2]
held = []
for _ in range(2000):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /favicon.ico HTTP/1.1\r\n")
    held.append(s)
open(ready, "w").close()
time.sleep(600)
PYTHON
idle_pid=$!
for _ in $(seq 1 300); do [ -e "$work/idle-ready" ] && break; sleep 0.1; done
[ -e "$work/idle-ready" ] || { echo "http_bench: the idle connections were not opened" >&2; exit 1; }
sleep 1
with_idle_kib="$(rss $voxal_pid)"
read -r voxal_beside_idle _ <<<"$(run_wrk "http://127.0.0.1:$voxal_port/favicon.ico" "$voxal_pid")"
kill "$idle_pid" 2>/dev/null || true
wait "$idle_pid" 2>/dev/null || true
idle_pid=""

v="$(best "${voxal_icon[@]}")"
n="$(best "${nginx_icon[@]}")"
vc="$(lowest "${voxal_cpu[@]}")"
nc="$(lowest "${nginx_cpu[@]}")"
echo "one request per connection, wrk -t1 -c50, ${duration}s x $rounds rounds (best); rounds: voxal ${voxal_icon[*]}; nginx ${nginx_icon[*]}"
printf 'GET /favicon.ico   voxal %10s req/s   nginx %10s req/s   ratio voxal/nginx %s (target >= 1.0)\n' \
  "$v" "$n" "$(awk -v a="$v" -v b="$n" 'BEGIN { printf "%.2f", a / b }')"
printf 'server CPU per request: voxal %s us, nginx %s us; requests per CPU-second, voxal/nginx %s\n' \
  "$vc" "$nc" "$(awk -v a="$vc" -v b="$nc" 'BEGIN { printf "%.2f", b / a }')"
printf 'GET /missing (404) voxal %10s req/s   nginx %10s req/s\n' "$voxal_404" "$nginx_404"
printf '404 server CPU per request: voxal %s us, nginx %s us; requests per CPU-second, voxal/nginx %s (target >= 1.0)\n' \
  "$voxal_404_cpu" "$nginx_404_cpu" "$(awk -v a="$voxal_404_cpu" -v b="$nginx_404_cpu" 'BEGIN { printf "%.2f", b / a }')"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
printf 'GET /favicon.ico voxal, plain (-c50) %s req/s; -c1000 %s req/s, ratio %s (target >= 0.9)\n' \
  "$voxal_plain" "$voxal_many" "$(ratio "$voxal_many" "$voxal_plain")"
printf 'GET /favicon.ico voxal beside 2,000 idle connections %s req/s, ratio to plain %s (target >= 0.9)\n' \
  "$voxal_beside_idle" "$(ratio "$voxal_beside_idle" "$voxal_plain")"
printf 'resident memory per idle connection: %s bytes (%d KiB for 2,000; target <= 8192 bytes)\n' \
  "$(awk -v a="$with_idle_kib" -v b="$before_idle_kib" 'BEGIN { printf "%.0f", (a - b) * 1024 / 2000 }')" \
  "$((with_idle_kib - before_idle_kib))"
printf 'voxal resident memory: idle %d KiB, under load %d KiB (target below 16384 KiB)\n' "$idle_kib" "$load_kib"
