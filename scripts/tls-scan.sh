#!/usr/bin/env bash
# Scans the HTTPS listener with sslscan and checks what it offers: TLS 1.2 and
# 1.3 only, and for TLS 1.2 only ECDHE/DHE suites with AES-GCM or ChaCha20.
# Runs once with an RSA and once with an EC certificate (made here, thrown
# away afterwards), so that the DHE and both ECDHE families are all seen.
#
# Usage: scripts/tls-scan.sh [path/to/voxal]   (default: build/voxal)
# Exit status 0 when every check passes; the scan reports are printed.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
voxal="${1:-$here/../build/voxal}"
[ -x "$voxal" ] || { echo "tls-scan: no voxal binary at $voxal" >&2; exit 2; }
command -v sslscan >/dev/null || { echo "tls-scan: sslscan is not installed" >&2; exit 2; }
command -v openssl >/dev/null || { echo "tls-scan: openssl is not installed" >&2; exit 2; }

work="$(mktemp -d "${TMPDIR:-/tmp}/voxal-tls-scan-XXXXXX")"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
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

# The TLS 1.2 suites the listener may offer, as OpenSSL names them.
allowed="$(openssl ciphers -v 'ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM:DHE+CHACHA20' | awk '$2 == "TLSv1.2" {print $1}')"

failures=0
fail() { echo "FAIL ($1): $2"; failures=$((failures + 1)); }

scan_with() {
  local kind="$1" key_option
  case "$kind" in
    rsa) key_option=(-newkey rsa:2048) ;;
    ec) key_option=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1) ;;
  esac
  local dir="$work/$kind"
  mkdir -p "$dir/data"
  openssl req -x509 "${key_option[@]}" -nodes -keyout "$dir/server.key" -out "$dir/server.crt" -days 30 \
    -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost" 2>/dev/null
  local http_port https_port
  http_port="$(pick_port)"
  https_port="$(pick_port)"
  while [ "$https_port" = "$http_port" ]; do https_port="$(pick_port)"; done
  cat >"$dir/voxal.conf" <<EOF
[Preferences]
https = 1
https port = $https_port
https cert file = $dir/server.crt
https key file = $dir/server.key
EOF
  "$voxal" --headless --config "$dir/voxal.conf" /port "$http_port" /data "$dir/data" >"$dir/server.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 1 100); do
    grep -q "HTTPS started on port $https_port" "$dir/server.log" && break
    sleep 0.05
  done
  if ! grep -q "HTTPS started on port $https_port" "$dir/server.log"; then
    fail "$kind" "the HTTPS listener did not start"
    cat "$dir/server.log"
    return
  fi

  sslscan --no-colour --no-heartbleed "127.0.0.1:$https_port" >"$dir/scan.txt" 2>&1 || true
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""

  echo "=== sslscan, $kind certificate ==="
  sed -n '/SSL\/TLS Protocols:/,/TLS Fallback/p;/Supported Server Cipher/,/^$/p' "$dir/scan.txt" | grep -v '^$'

  for protocol in SSLv2 SSLv3 TLSv1.0 TLSv1.1; do
    grep -Eq "^$protocol +disabled" "$dir/scan.txt" || fail "$kind" "$protocol is not reported disabled"
  done
  for protocol in TLSv1.2 TLSv1.3; do
    grep -Eq "^$protocol +enabled" "$dir/scan.txt" || fail "$kind" "$protocol is not reported enabled"
  done
  local offered
  offered="$(awk '($1 == "Preferred" || $1 == "Accepted") && $2 == "TLSv1.2" {print $5}' "$dir/scan.txt")"
  [ -n "$offered" ] || fail "$kind" "no TLS 1.2 cipher suite was accepted"
  for suite in $offered; do
    grep -qx "$suite" <<<"$allowed" || fail "$kind" "TLS 1.2 suite $suite is not on the list"
  done
  if awk '($1 == "Preferred" || $1 == "Accepted") {print $2}' "$dir/scan.txt" | grep -Evq '^TLSv1\.[23]$'; then
    fail "$kind" "a suite of another protocol version was accepted"
  fi
  if grep -q "Session renegotiation" "$dir/scan.txt" && ! grep -q "renegotiation not supported" "$dir/scan.txt"; then
    fail "$kind" "renegotiation is offered"
  fi
}

scan_with rsa
scan_with ec

if [ "$failures" -eq 0 ]; then
  echo "tls-scan: OK (TLS 1.2 and 1.3 only; TLS 1.2 suites all on the list)"
else
  echo "tls-scan: $failures check(s) failed"
  exit 1
fi
