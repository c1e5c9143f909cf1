#!/usr/bin/env bash
# Load test of lib/http against nginx on the same machine, side by side:
#   - a downstream handler answering a fixed 302 vs nginx "return 302"
#   - a 2 KiB static CSS file through StripPrefix + FileServer vs nginx
# Needs wrk and nginx (Debian: wrk, nginx-light) and the bench build:
#   cmake --preset bench && cmake --build --preset bench --target http_bench_server
# Usage: bench/http/run.sh [BUILD_DIR] [DURATION]   (defaults: build/bench, 10s)
set -euo pipefail

build_dir=${1:-build/bench}
duration=${2:-10s}
server_bin="$build_dir/bench/http/http_bench_server"
[[ -x "$server_bin" ]] || { echo "missing $server_bin" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk not installed" >&2; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[[ -x "$nginx_bin" ]] || { echo "nginx not installed" >&2; exit 1; }

work=$(mktemp -d)
server_pid=""
nginx_pid=""
cleanup() {
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null || true
  [[ -n "$nginx_pid" ]] && kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/static" "$work/nginx"
# 2 KiB of plausible CSS.
{
  for i in $(seq 1 40); do printf '.c%02d { margin: 0 auto; color: #333; }\n' "$i"; done
} | head -c 2048 > "$work/static/style.css"

source "$(dirname "${BASH_SOURCE[0]}")/nginx.sh"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# lib/http
coproc SERVER { exec "$server_bin" 127.0.0.1:0 "$work/static"; }
server_pid=$SERVER_PID
read -r addr <&"${SERVER[0]}"

# nginx, one worker per core, logging off.
nginx_port=$(free_port)
start_nginx "$work" "$nginx_port"

run() {  # name url -> "rps p99"
  local out rps p99
  out=$(wrk -t4 -c64 -d"$duration" --latency "$2")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  printf '%-22s %12s req/s  p99 %s\n' "$1" "$rps" "$p99" >&2
  echo "$rps"
}

echo "wrk -t4 -c64 -d$duration, $(nproc) cores" >&2
r_ours=$(run "lib/http 302" "http://$addr/redirect")
r_nginx=$(run "nginx 302" "http://127.0.0.1:$nginx_port/redirect")
f_ours=$(run "lib/http css" "http://$addr/static/style.css")
f_nginx=$(run "nginx css" "http://127.0.0.1:$nginx_port/static/style.css")
python3 - "$r_ours" "$r_nginx" "$f_ours" "$f_nginx" <<'PY' >&2
import sys
r, rn, f, fn = map(float, sys.argv[1:])
print(f"ratio redirect {r / rn:.2f} (goal >= 0.8), static file {f / fn:.2f} (goal >= 0.6)")
PY
