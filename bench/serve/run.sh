#!/usr/bin/env bash
# Load figures of the whole server, side by side with nginx on this machine:
#   - discovery: hearthbraidgate vs nginx serving the same JSON bytes from a file
#   - /healthz
#   - /authorize: the full flow (client lookup, one INSERT, two more lookups, 302)
# An nginx instance also plays the upstream provider (its discovery document).
# Needs wrk, nginx and python3 (free ports); build with `make build` first.
# Usage: bench/serve/run.sh [BINARY] [DURATION] [CONNECTIONS]
set -euo pipefail

bin=$(realpath "${1:-build/release/hearthbraidgate}")
duration=${2:-10s}
conns=${3:-64}
root=$(cd "$(dirname "$0")/../.." && pwd)
[[ -x "$bin" ]] || { echo "missing $bin" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk not installed" >&2; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d)
chmod 755 "$work"  # nginx workers read the documents
pids=()
cleanup() {
  [[ -f "$work/serve.log" && -n "${KEEP_LOG:-}" ]] && cat "$work/serve.log" >&2
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

up_port=$(free_port)
ng_port=$(free_port)
hb_port=$(free_port)
mkdir -p "$work/nginx/up/.well-known" "$work/nginx/copy/.well-known"
cat > "$work/nginx/up/.well-known/openid-configuration" <<JSON
{"issuer":"http://127.0.0.1:$up_port","authorization_endpoint":"http://127.0.0.1:$up_port/auth","token_endpoint":"http://127.0.0.1:$up_port/token","jwks_uri":"http://127.0.0.1:$up_port/keys"}
JSON
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  default_type application/json;
  server { listen 127.0.0.1:$up_port; root $work/nginx/up; }
  server { listen 127.0.0.1:$ng_port; root $work/nginx/copy; }
}
CONF
"$nginx_bin" -c "$work/nginx/nginx.conf" &
pids+=($!)

cd "$work"
cp -r "$root/migrations" .
export STORAGE_TYPE=sqlite STORAGE_PATH="$work/bench.db" SERVER_HOST=127.0.0.1 SERVER_PORT=$hb_port \
  HEARTHBRAIDGATE_STATICDIR="$root/" HEARTHBRAIDGATE_CRYPTO_KEY=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
sleep 0.3
"$bin" db migrate
"$bin" backend add --name up --issuer "http://127.0.0.1:$up_port" --client-id cid --client-secret cs >/dev/null
"$bin" app add --name bench --redirect-uri https://app.example/cb --client-id benchclient --client-secret s >/dev/null
"$bin" serve >"$work/serve.log" 2>&1 &
sleep 0.2
hb_pid=$!
pids+=($hb_pid)
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$hb_port/healthz" >/dev/null && break; sleep 0.05; done
curl -sf "http://127.0.0.1:$hb_port/.well-known/openid-configuration" > "$work/nginx/copy/.well-known/openid-configuration"

authorize="/authorize?client_id=benchclient&redirect_uri=https%3A%2F%2Fapp.example%2Fcb&response_type=code&scope=openid&state=s&connector_id=up"
run() {  # label url
  local out
  out=$(wrk -t4 -c"$conns" -d"$duration" --latency "$2")
  printf '%-32s %10s req/s   p50 %8s   p99 %8s   non-2xx/3xx %s\n' "$1" \
    "$(awk '/Requests\/sec/ {print $2}' <<<"$out")" \
    "$(awk '$1=="50%" {print $2}' <<<"$out")" \
    "$(awk '$1=="99%" {print $2}' <<<"$out")" \
    "$(awk '/Non-2xx or 3xx/ {n=$5} END {print n+0}' <<<"$out")"
}
echo "wrk -t4 -c$conns -d$duration, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
run "nginx discovery (same bytes)" "http://127.0.0.1:$ng_port/.well-known/openid-configuration"
run "hearthbraidgate discovery" "http://127.0.0.1:$hb_port/.well-known/openid-configuration"
run "hearthbraidgate /healthz" "http://127.0.0.1:$hb_port/healthz"
rows_before=$(sqlite3 -cmd '.timeout 10000' "$work/bench.db" 'SELECT count(*) FROM auth_request_2')
run "hearthbraidgate /authorize" "http://127.0.0.1:$hb_port$authorize"
rows_after=$(sqlite3 -cmd '.timeout 10000' "$work/bench.db" 'SELECT count(*) FROM auth_request_2')
echo "auth_request_2 rows written during /authorize run: $((rows_after - rows_before))"
echo "'database is locked' lines in the server log: $(grep -c 'database is locked' "$work/serve.log" || true)"
echo "server resident memory after the runs: $(awk '/VmRSS/ {print $2, $3}' /proc/$hb_pid/status)"
