#!/usr/bin/env bash
# Requests per second for GET /favicon.ico (a 1 KiB icon) and for a request
# answered 404, one request per connection (Connection: close), 50
# connections for 10 s with wrk; the same icon from nginx (one worker) in the
# same run; the server's resident memory idle and under load. The servers run
# on one core and wrk on the other; voxal and nginx take turns, and the best
# round of each counts. With one request per connection wrk itself usually
# saturates its core first, so the server's own CPU time per request is
# printed as well (from /proc, over the same rounds).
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
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
nginx_worker() { pgrep -P "$nginx_pid" | head -1; }
# Runs wrk against a URL while measuring the serving process; prints
# "requests/s microseconds-of-server-CPU-per-request".
run_wrk() {
  local url="$1" pid="$2" before after output requests
  before="$(cpu_ticks "$pid")"
  output="$("${client_cpu[@]}" wrk -t1 -c50 -d"${duration}s" -H "Connection: close" "$url")"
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

v="$(best "${voxal_icon[@]}")"
n="$(best "${nginx_icon[@]}")"
vc="$(lowest "${voxal_cpu[@]}")"
nc="$(lowest "${nginx_cpu[@]}")"
echo "one request per connection, wrk -t1 -c50, ${duration}s x $rounds rounds (best); rounds: voxal ${voxal_icon[*]}; nginx ${nginx_icon[*]}"
printf 'GET /favicon.ico   voxal %10s req/s   nginx %10s req/s   ratio voxal/nginx %s (target >= 1.0)\n' \
  "$v" "$n" "$(awk -v a="$v" -v b="$n" 'BEGIN { printf "%.2f", a / b }')"
printf 'server CPU per request: voxal %s us, nginx %s us; requests per CPU-second, voxal/nginx %s\n' \
  "$vc" "$nc" "$(awk -v a="$vc" -v b="$nc" 'BEGIN { printf "%.2f", b / a }')"
printf 'GET /missing (404) voxal %10s req/s (%s us of CPU per request)\n' "$voxal_404" "$voxal_404_cpu"
printf 'voxal resident memory: idle %d KiB, under load %d KiB (target below 16384 KiB)\n' "$idle_kib" "$load_kib"
