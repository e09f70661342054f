#!/usr/bin/env bash
# HTTPS requests per second with one request per connection (a full TLS
# handshake each time): wrk against voxal and against nginx (one worker
# process) with the same certificate, TLS versions and TLS 1.2 cipher list,
# for a small text file and a 20 KiB HTML file. Prints both figures and the
# ratio voxal/nginx; the goal is a ratio of at least 1.0.
#
# Usage: bench/https_bench.sh [path/to/voxal]    (default: build/voxal; build
#        with -DCMAKE_BUILD_TYPE=Release for figures worth comparing)
# Environment: DURATION (seconds per run, default 10), CONNECTIONS (default 16),
#              KEY (ec or rsa, default ec), ROUNDS (default 2; the best run counts).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
voxal="$(realpath "${1:-$here/../build/voxal}")"
duration="${DURATION:-10}"
connections="${CONNECTIONS:-16}"
key_kind="${KEY:-ec}"
rounds="${ROUNDS:-2}"
for tool in wrk nginx openssl; do
  command -v "$tool" >/dev/null || { echo "https_bench: $tool is not installed (scripts/install-deps.sh)" >&2; exit 2; }
done
[ -x "$voxal" ] || { echo "https_bench: no voxal binary at $voxal" >&2; exit 2; }

work="$(mktemp -d "${TMPDIR:-/tmp}/voxal-https-bench-XXXXXX")"
chmod 755 "$work"  # nginx workers run as an unprivileged user
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

port_is_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
pick_port() {
  local port
  for _ in $(seq 1 50); do
    port=$((20000 + RANDOM % 20000))
    if port_is_free "$port"; then echo "$port"; return 0; fi
  done
  return 1
}
wait_for_port() {
  for _ in $(seq 1 100); do
    port_is_free "$1" || return 0
    sleep 0.05
  done
  echo "https_bench: nothing listens on port $1" >&2
  return 1
}

# Server and load generator each get a core of their own when there are two.
server_cpu=() client_cpu=()
if command -v taskset >/dev/null && [ "$(nproc)" -ge 2 ]; then
  server_cpu=(taskset -c 1)
  client_cpu=(taskset -c 0)
fi

case "$key_kind" in
  ec) key_option=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1) ;;
  rsa) key_option=(-newkey rsa:2048) ;;
  *) echo "https_bench: KEY must be ec or rsa" >&2; exit 2 ;;
esac
openssl req -x509 "${key_option[@]}" -nodes -keyout "$work/server.key" -out "$work/server.crt" -days 30 \
  -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost" 2>/dev/null
mkdir -p "$work/data" "$work/nginx"
printf 'hello\n' >"$work/data/small.txt"
{ printf '<html><body>'; head -c $((20480 - 26)) /dev/zero | tr '\0' 'x'; printf '</body></html>'; } >"$work/data/page.html"

ciphers='ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM:DHE+CHACHA20'

voxal_http="$(pick_port)"
voxal_https="$(pick_port)"
nginx_https="$(pick_port)"
cat >"$work/voxal.conf" <<EOF
[Preferences]
https = 1
https port = $voxal_https
https cert file = $work/server.crt
https key file = $work/server.key
EOF
"${server_cpu[@]}" "$voxal" --headless --config "$work/voxal.conf" /port "$voxal_http" /data "$work/data" \
  >"$work/voxal.log" 2>&1 &
pids+=($!)

cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  types { text/plain txt; text/html html; }
  keepalive_timeout 0;
  server {
    listen 127.0.0.1:$nginx_https ssl;
    ssl_certificate $work/server.crt;
    ssl_certificate_key $work/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_ciphers $ciphers;
    ssl_prefer_server_ciphers on;
    root $work/data;
  }
}
EOF
"${server_cpu[@]}" nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" 2>"$work/nginx/start.log" &
pids+=($!)

wait_for_port "$voxal_https"
wait_for_port "$nginx_https"

# Requests per second of one wrk run; "Connection: close" makes every request a new connection.
measure() {
  local url="$1" output rate
  output="$("${client_cpu[@]}" wrk -t1 -c"$connections" -d"${duration}s" -H "Connection: close" "$url" 2>&1)"
  rate="$(awk '/^Requests\/sec:/ {print $2}' <<<"$output")"
  if grep -Eq 'Non-2xx|Socket errors' <<<"$output"; then
    echo "  ($url: $(grep -E 'Non-2xx|Socket errors' <<<"$output" | tr -s ' ' | paste -sd ';'))" >&2
  fi
  echo "${rate:-0}"
}

best() { printf '%s\n' "$@" | sort -g | tail -1; }

# Both servers must answer the same bytes before they are timed.
for file in small.txt page.html; do
  for port in "$voxal_https" "$nginx_https"; do
    body="$(curl -sk "https://127.0.0.1:$port/$file" 2>/dev/null || true)"
    if [ "$body" != "$(cat "$work/data/$file")" ]; then
      echo "https_bench: port $port did not serve $file correctly" >&2
      exit 1
    fi
  done
done

echo "HTTPS, one request per connection, $key_kind certificate, wrk -t1 -c$connections, ${duration}s x $rounds rounds (best)"
printf '%-22s %14s %14s %8s\n' "file" "voxal req/s" "nginx req/s" "ratio"
for file in small.txt page.html; do
  voxal_runs=() nginx_runs=()
  for _ in $(seq 1 "$rounds"); do
    voxal_runs+=("$(measure "https://127.0.0.1:$voxal_https/$file")")
    nginx_runs+=("$(measure "https://127.0.0.1:$nginx_https/$file")")
  done
  v="$(best "${voxal_runs[@]}")"
  n="$(best "${nginx_runs[@]}")"
  ratio="$(awk -v v="$v" -v n="$n" 'BEGIN { if (n > 0) printf "%.2f", v / n; else print "n/a" }')"
  label="$file ($(stat -c %s "$work/data/$file") B)"
  printf '%-22s %14s %14s %8s\n' "$label" "$v" "$n" "$ratio"
done
