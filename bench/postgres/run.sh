#!/usr/bin/env bash
# /authorize on PostgreSQL, one and two instances on one database, beside
# SQLite in the same run, and the same database work done by a plain libpq
# loop (libpq_loop): wrk at CONNECTIONS connections (two instances: half on
# each, at once). A throw-away PostgreSQL 15 cluster in a temporary directory
# (as the postgres user when run as root), default durability (fsync and
# synchronous_commit on), listening on a Unix socket only. nginx plays the
# upstream provider (its discovery document).
# Needs wrk, nginx, python3 and postgresql-15; build with `make bench` first.
# Usage: bench/postgres/run.sh [BINARY] [LIBPQ_LOOP] [DURATION] [CONNECTIONS]
set -euo pipefail

bin=$(realpath "${1:-build/bench/hearthbraidgate}")
loop=$(realpath "${2:-build/bench/bench/postgres/libpq_loop}")
duration=${3:-10s}
conns=${4:-64}
root=$(cd "$(dirname "$0")/../.." && pwd)
pgbin=${HBG_PG_BINDIR:-/usr/lib/postgresql/15/bin}
[[ -x "$bin" ]] || { echo "missing $bin" >&2; exit 1; }
[[ -x "$loop" ]] || { echo "missing $loop" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk not installed" >&2; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d)
chmod 755 "$work"
pids=()
as_pg() { if [[ $EUID == 0 ]]; then runuser -u postgres -- "$@"; else "$@"; fi; }
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  [[ -d "$work/pg" ]] && as_pg "$pgbin/pg_ctl" -D "$work/pg" -m immediate stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_for() { for _ in $(seq 300); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done; return 1; }

# The upstream provider.
up_port=$(free_port)
mkdir -p "$work/nginx/up/.well-known"
cat > "$work/nginx/up/.well-known/openid-configuration" <<JSON
{"issuer":"http://127.0.0.1:$up_port","authorization_endpoint":"http://127.0.0.1:$up_port/auth","token_endpoint":"http://127.0.0.1:$up_port/token","jwks_uri":"http://127.0.0.1:$up_port/keys"}
JSON
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  default_type application/json;
  server { listen 127.0.0.1:$up_port; root $work/nginx/up; }
}
CONF
"$nginx_bin" -c "$work/nginx/nginx.conf" &
pids+=($!)

# The PostgreSQL cluster: trust on its socket only (the directory is private to this run).
mkdir -p "$work/pg" "$work/pgsock"
[[ $EUID == 0 ]] && chown postgres "$work/pg" "$work/pgsock"
as_pg "$pgbin/initdb" -D "$work/pg" -U bench --auth=trust >/dev/null
as_pg "$pgbin/pg_ctl" -D "$work/pg" -l "$work/pg/log" -w \
  -o "-k $work/pgsock -c listen_addresses='' -c max_connections=300" start >/dev/null
as_pg "$pgbin/createdb" -h "$work/pgsock" -U bench hbg

authorize="/authorize?client_id=benchclient&redirect_uri=https%3A%2F%2Fapp.example%2Fcb&response_type=code&scope=openid&state=s&connector_id=up"
common=(SERVER_HOST=127.0.0.1 HEARTHBRAIDGATE_STATICDIR="$root/"
  HEARTHBRAIDGATE_CRYPTO_KEY=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n'))
sqlite_env=(STORAGE_TYPE=sqlite STORAGE_PATH="$work/bench.db")
pg_env=(STORAGE_TYPE=postgres STORAGE_HOST="$work/pgsock" STORAGE_PORT=5432 STORAGE_DATABASE=hbg STORAGE_USER=bench)
cd "$work"
cp -r "$root/migrations" .
provision() {  # env...
  env "${common[@]}" "$@" "$bin" db migrate
  env "${common[@]}" "$@" "$bin" backend add --name up --issuer "http://127.0.0.1:$up_port" --client-id cid \
    --client-secret cs >/dev/null
  env "${common[@]}" "$@" "$bin" app add --name bench --redirect-uri https://app.example/cb --client-id benchclient \
    --client-secret s >/dev/null
}
start() {  # port env...
  local port=$1
  shift
  env "${common[@]}" SERVER_PORT="$port" "$@" "$bin" serve >"$work/serve-$port.log" 2>&1 &
  pids+=($!)
  wait_for curl -sf "http://127.0.0.1:$port/healthz" || { tail "$work/serve-$port.log" >&2; exit 1; }
}
# wrk's figures: req/s, p50, p99, non-2xx/3xx.
figures() {
  awk '/Requests\/sec/ {r=$2} $1=="50%" {p50=$2} $1=="99%" {p99=$2} /Non-2xx or 3xx/ {n=$5}
       END {printf "%s %s %s %d\n", r, p50, p99, n+0}' "$1"
}
report() { printf '%-34s %10s req/s   p50 %8s   p99 %8s   non-2xx/3xx %s\n' "$1" $2; }
one() {  # label port
  wrk -t4 -c"$conns" -d"$duration" --latency "http://127.0.0.1:$2$authorize" >"$work/wrk.out"
  report "$1" "$(figures "$work/wrk.out")"
}

provision "${sqlite_env[@]}" 2>/dev/null || true
provision "${pg_env[@]}" 2>/dev/null || true
sq_port=$(free_port)
pg_a=$(free_port)
pg_b=$(free_port)
start "$sq_port" "${sqlite_env[@]}"
start "$pg_a" "${pg_env[@]}"
start "$pg_b" "${pg_env[@]}"
curl -sf -o /dev/null -w '%{http_code}\n' "http://127.0.0.1:$pg_a$authorize" | grep -q 302 ||
  { echo "/authorize does not answer 302 on PostgreSQL" >&2; tail "$work/serve-$pg_a.log" >&2; exit 1; }

echo "$(nproc) cores, load before: $(cut -d' ' -f1-3 /proc/loadavg); wrk -t4 -c$conns -d$duration"
for pass in 1 2; do
  one "sqlite, one instance (pass $pass)" "$sq_port"
  one "postgres, one instance (pass $pass)" "$pg_a"
  half=$((conns / 2))
  wrk -t2 -c"$half" -d"$duration" --latency "http://127.0.0.1:$pg_a$authorize" >"$work/wrk-a.out" &
  wa=$!
  wrk -t2 -c"$half" -d"$duration" --latency "http://127.0.0.1:$pg_b$authorize" >"$work/wrk-b.out"
  wait "$wa"
  read -r ra _ pa na <<<"$(figures "$work/wrk-a.out")"
  read -r rb _ pb nb <<<"$(figures "$work/wrk-b.out")"
  printf '%-34s %10.2f req/s   p99 %8s / %s (each instance)   non-2xx/3xx %d\n' \
    "postgres, two instances (pass $pass)" "$(echo "$ra + $rb" | bc)" "$pa" "$pb" $((na + nb))
  secs=${duration%s}
  printf '%-34s %s\n' "libpq loop, $conns threads (pass $pass)" \
    "$("$loop" "host=$work/pgsock dbname=hbg user=bench" "$conns" "$secs" benchclient up)"
done
echo "rows in auth_request_2: postgres $(as_pg "$pgbin/psql" -h "$work/pgsock" -U bench -d hbg -Atc \
  'SELECT count(*) FROM auth_request_2' 2>/dev/null || echo '?')"
echo "error lines in the server logs: $(cat "$work"/serve-*.log | grep -ac ERROR || true)"
