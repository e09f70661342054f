#!/usr/bin/env bash
# The control panel of an installation with 200 books (about 80 KiB, books
# not open) against nginx (one worker) serving the same bytes as a static
# file: requests per second and the server's CPU time per request, one
# request per connection (Connection: close), wrk -t1 -c50, the servers on
# one core and wrk on the other, taking turns (the order alternates by
# round); the best round counts, and the median of the rounds' ratios. The
# first request after start (a cold listing) is timed on its own.
# Usage: bench/control_panel_bench.sh [build]
# Environment: BENCH_SECONDS (default 10), ROUNDS (default 3), BOOKS (default 200).
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(realpath "${1:-$top/build}")"
voxal="$build/voxal"
page_bench="$build/bench/page_bench"
duration="${BENCH_SECONDS:-10}"
rounds="${ROUNDS:-3}"
books="${BOOKS:-200}"
for tool in wrk nginx python3 curl; do
  command -v "$tool" >/dev/null || { echo "control_panel_bench: needs $tool (scripts/install-deps.sh)" >&2; exit 2; }
done
work="$(mktemp -d)"
chmod 755 "$work"
voxal_pid=""
nginx_pid=""
trap 'kill $voxal_pid $nginx_pid 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/data" "$work/www"
"$page_bench" --make-books "$work/data" "$books" > /dev/null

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
for _ in $(seq 1 50); do
  curl -s -o /dev/null "http://127.0.0.1:$voxal_port/favicon.ico" && break
  sleep 0.1
done
cold="$(curl -s -o "$work/www/panel.html" -w '%{time_total}' "http://127.0.0.1:$voxal_port/")"
rows="$(grep -c '<th scope="row">' "$work/www/panel.html" || true)"
[ "$rows" -eq "$books" ] || { echo "control_panel_bench: the panel lists $rows books, not $books" >&2; exit 1; }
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
    location = / { default_type text/html; try_files /panel.html =404; }
  }
}
NGINX
"${server_cpu[@]}" nginx -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!
sleep 1
cmp -s <(curl -s "http://127.0.0.1:$nginx_port/") "$work/www/panel.html" ||
  { echo "control_panel_bench: nginx does not serve the page" >&2; exit 1; }

rate() { awk '/Requests\/sec/ {print $2}'; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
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

worker="$(pgrep -P "$nginx_pid" | head -1)"
voxal_rate=(); nginx_rate=(); voxal_cpu=(); nginx_cpu=()
round_ratios=()
for round in $(seq 1 "$rounds"); do
  # The order alternates, so neither server always runs first on a busy machine.
  for turn in 1 2; do
    if [ $(((round + turn) % 2)) -eq 0 ]; then
      read -r r c <<<"$(run_wrk "http://127.0.0.1:$voxal_port/" "$voxal_pid")"
      voxal_rate+=("$r"); voxal_cpu+=("$c")
    else
      read -r r c <<<"$(run_wrk "http://127.0.0.1:$nginx_port/" "$worker")"
      nginx_rate+=("$r"); nginx_cpu+=("$c")
    fi
  done
  round_ratios+=("$(awk -v a="${voxal_cpu[-1]}" -v b="${nginx_cpu[-1]}" 'BEGIN { printf "%.2f", b / a }')")
done
v="$(best "${voxal_rate[@]}")"; n="$(best "${nginx_rate[@]}")"
vc="$(lowest "${voxal_cpu[@]}")"; nc="$(lowest "${nginx_cpu[@]}")"
echo "control panel of $books books, $(wc -c < "$work/www/panel.html") bytes; one request per connection, wrk -t1 -c50, ${duration}s x $rounds rounds (best)"
printf 'first request (cold listing) %.1f ms\n' "$(awk -v t="$cold" 'BEGIN { print t * 1000 }')"
printf 'GET /   voxal %10s req/s   nginx %10s req/s   ratio %s\n' "$v" "$n" \
  "$(awk -v a="$v" -v b="$n" 'BEGIN { printf "%.2f", a / b }')"
printf 'server CPU per request: voxal %s us, nginx %s us; requests per CPU-second, voxal/nginx %s (target >= 0.8)\n' \
  "$vc" "$nc" "$(awk -v a="$vc" -v b="$nc" 'BEGIN { printf "%.2f", b / a }')"
median="$(printf '%s\n' "${round_ratios[@]}" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')"
printf 'requests per CPU-second by round, voxal/nginx: %s; median %s (target >= 0.8); load average %s\n' \
  "${round_ratios[*]}" "$median" "$(cut -d' ' -f1-3 /proc/loadavg)"
