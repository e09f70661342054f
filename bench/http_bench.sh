#!/usr/bin/env bash
# Requests per second for GET /favicon.ico (a 1 KiB icon) and for a request
# answered 404, one request per connection, 50 connections for 10 s with wrk;
# the same icon from nginx (one worker) in the same run; the server's resident
# memory idle and under load. Usage: bench/http_bench.sh [build/voxal]
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
voxal="${1:-$top/build/voxal}"
duration="${BENCH_SECONDS:-10}"
for tool in wrk nginx; do
  command -v "$tool" >/dev/null || { echo "needs $tool (apt-get install wrk nginx-light)"; exit 1; }
done
work="$(mktemp -d)"
trap 'kill $voxal_pid $nginx_pid 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/data" "$work/www"
head -c 1024 /dev/urandom > "$work/data/favicon.ico"
cp "$work/data/favicon.ico" "$work/www/favicon.ico"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
voxal_port="$(free_port)"
nginx_port="$(free_port)"

"$voxal" --headless --config "$work/voxal.conf" --port "$voxal_port" --data "$work/data" > "$work/voxal.out" 2>&1 &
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
nginx -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!
sleep 1

rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
rate() { awk '/Requests\/sec/ {print $2}'; }
run_wrk() { wrk -t1 -c50 -d"${duration}s" -H "Connection: close" "$1"; }

idle_kib="$(rss $voxal_pid)"
run_wrk "http://127.0.0.1:$voxal_port/favicon.ico" > "$work/voxal-icon.txt" &
wrk_pid=$!
sleep $((duration / 2))
load_kib="$(rss $voxal_pid)"
wait $wrk_pid
voxal_icon="$(rate < "$work/voxal-icon.txt")"
voxal_404="$(run_wrk "http://127.0.0.1:$voxal_port/missing" | rate)"
nginx_icon="$(run_wrk "http://127.0.0.1:$nginx_port/favicon.ico" | rate)"

printf 'GET /favicon.ico   voxal %10s req/s   nginx %10s req/s   ratio voxal/nginx %s\n' \
  "$voxal_icon" "$nginx_icon" "$(awk -v a="$voxal_icon" -v b="$nginx_icon" 'BEGIN { printf "%.2f", a / b }')"
printf 'GET /missing (404) voxal %10s req/s\n' "$voxal_404"
printf 'voxal resident memory: idle %d KiB, under load %d KiB (target below 16384 KiB)\n' "$idle_kib" "$load_kib"
