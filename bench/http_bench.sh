#!/usr/bin/env bash
# Requests per second for GET /favicon.ico (a 1 KiB icon) and for a request
# answered 404, one request per connection (Connection: close), 50
# connections for 10 s with wrk; the same icon from nginx (one worker) in the
# same run; the server's resident memory idle and under load. The servers run
# on one core and wrk on the other; voxal and nginx take turns, and the best
# round of each counts.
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
work="$(mktemp -d)"
chmod 755 "$work"
voxal_pid=""
nginx_pid=""
trap 'kill $voxal_pid $nginx_pid 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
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
run_wrk() { "${client_cpu[@]}" wrk -t1 -c50 -d"${duration}s" -H "Connection: close" "$1" | rate; }
best() { printf '%s\n' "$@" | sort -g | tail -1; }

idle_kib="$(rss $voxal_pid)"
load_kib=0
voxal_icon=()
nginx_icon=()
for _ in $(seq 1 "$rounds"); do
  run_wrk "http://127.0.0.1:$voxal_port/favicon.ico" > "$work/rate" &
  wrk_pid=$!
  sleep $((duration / 2))
  now_kib="$(rss $voxal_pid)"
  [ "$now_kib" -gt "$load_kib" ] && load_kib="$now_kib"
  wait $wrk_pid
  voxal_icon+=("$(cat "$work/rate")")
  nginx_icon+=("$(run_wrk "http://127.0.0.1:$nginx_port/favicon.ico")")
done
voxal_404="$(run_wrk "http://127.0.0.1:$voxal_port/missing")"

v="$(best "${voxal_icon[@]}")"
n="$(best "${nginx_icon[@]}")"
echo "one request per connection, wrk -t1 -c50, ${duration}s x $rounds rounds (best); rounds: voxal ${voxal_icon[*]}; nginx ${nginx_icon[*]}"
printf 'GET /favicon.ico   voxal %10s req/s   nginx %10s req/s   ratio voxal/nginx %s (target >= 1.0)\n' \
  "$v" "$n" "$(awk -v a="$v" -v b="$n" 'BEGIN { printf "%.2f", a / b }')"
printf 'GET /missing (404) voxal %10s req/s\n' "$voxal_404"
printf 'voxal resident memory: idle %d KiB, under load %d KiB (target below 16384 KiB)\n' "$idle_kib" "$load_kib"
