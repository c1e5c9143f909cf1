#!/usr/bin/env bash
# What a large form costs at /authorize, two builds side by side: a POST whose
# form-encoded body is SIZE bytes (the flow's parameters and one filler
# parameter, which the provider ignores) through the full flow (client
# lookup, one row written, 302). Reports per build the median req/s and the
# CPU microseconds per request (user + system, /proc/PID/stat, over the load
# runs only), servers alternating, order reversed every other repetition.
# Needs wrk, curl and python3.
# Usage: bench/http/big_post.sh BEFORE_BIN AFTER_BIN [SIZE] [DURATION] [REPS] [CONNS]
#   (defaults: 1048576, 5s, 3, 8)
set -euo pipefail

before_bin=$(realpath "$1")
after_bin=$(realpath "$2")
size=${3:-1048576}
duration=${4:-5s}
reps=${5:-3}
conns=${6:-8}
root=$(cd "$(dirname "$0")/../.." && pwd)
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d)
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_for() { for _ in $(seq 200); do "$@" >/dev/null 2>&1 && return 0; sleep 0.05; done; return 1; }

up_port=$(free_port)
mkdir -p "$work/up/.well-known" "$work/nginx"
cat > "$work/up/.well-known/openid-configuration" <<JSON
{"issuer":"http://127.0.0.1:$up_port","authorization_endpoint":"http://127.0.0.1:$up_port/auth","token_endpoint":"http://127.0.0.1:$up_port/token","jwks_uri":"http://127.0.0.1:$up_port/keys"}
JSON
cat > "$work/nginx/up.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx/up.pid;
error_log $work/nginx/up.error.log;
events { worker_connections 1024; }
http { access_log off; default_type application/json; server { listen 127.0.0.1:$up_port; root $work/up; } }
CONF
"$nginx_bin" -c "$work/nginx/up.conf" -p "$work/nginx" &
pids+=($!)
wait_for curl -sf "http://127.0.0.1:$up_port/.well-known/openid-configuration"

declare -A port pid
for name in before after; do
  bin=$before_bin
  [[ $name == after ]] && bin=$after_bin
  dir="$work/$name"
  mkdir -p "$dir"
  cp -r "$root/migrations" "$dir/"
  port[$name]=$(free_port)
  (
    cd "$dir"
    export STORAGE_TYPE=sqlite STORAGE_PATH="$dir/bench.db" SERVER_HOST=127.0.0.1 SERVER_PORT=${port[$name]} \
      HEARTHBRAIDGATE_STATICDIR="$root/" LOG_LEVEL=warn \
      HEARTHBRAIDGATE_CRYPTO_KEY=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
    "$bin" db migrate >/dev/null 2>&1
    "$bin" backend add --name up --issuer "http://127.0.0.1:$up_port" --client-id cid --client-secret cs >/dev/null
    "$bin" app add --name bench --redirect-uri https://app.example/cb --client-id benchclient --client-secret s \
      >/dev/null
    exec "$bin" serve >"$dir/serve.log" 2>&1
  ) &
  pid[$name]=$!
  pids+=(${pid[$name]})
  wait_for curl -sf "http://127.0.0.1:${port[$name]}/healthz" || { tail "$dir/serve.log" >&2; exit 1; }
done

# The body: the flow's parameters, then filler up to SIZE bytes.
python3 - "$size" > "$work/body" <<'PY'
import sys
size = int(sys.argv[1])
head = ("client_id=benchclient&redirect_uri=https%3A%2F%2Fapp.example%2Fcb&response_type=code"
        "&scope=openid&state=s&connector_id=up&filler=")
sys.stdout.write(head + "x" * max(0, size - len(head)))
PY
cat > "$work/post.lua" <<LUA
local f = io.open("$work/body", "rb")
wrk.body = f:read("*a")
f:close()
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
LUA
code=$(curl -s -o /dev/null -w '%{http_code}' --data-binary @"$work/body" \
  -H 'Content-Type: application/x-www-form-urlencoded' "http://127.0.0.1:${port[after]}/authorize")
echo "one POST of $(stat -c %s "$work/body") bytes to /authorize answers $code" >&2

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
declare -A cpu reqs
results="$work/results"
: > "$results"
echo "wrk -t2 -c$conns -d$duration x $reps, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
for r in $(seq "$reps"); do
  order=(before after)
  (( r % 2 == 0 )) && order=(after before)
  for s in "${order[@]}"; do
    t0=$(ticks "${pid[$s]}")
    out=$(wrk -t2 -c"$conns" -d"$duration" -s "$work/post.lua" "http://127.0.0.1:${port[$s]}/authorize")
    t1=$(ticks "${pid[$s]}")
    n=$(awk '/requests in/ {print $1}' <<<"$out")
    cpu[$s]=$(( ${cpu[$s]:-0} + t1 - t0 ))
    reqs[$s]=$(( ${reqs[$s]:-0} + n ))
    rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
    printf '%-7s %10s req/s  non-2xx/3xx %s\n' "$s" "$rps" "$(awk '/Non-2xx or 3xx/ {n=$5} END {print n+0}' <<<"$out")" >&2
    echo "$s $rps" >> "$results"
  done
done
python3 - "$results" "$(getconf CLK_TCK)" "${cpu[before]}" "${reqs[before]}" "${cpu[after]}" "${reqs[after]}" <<'PY' >&2
import statistics, sys
path, hz, cb, nb, ca, na = sys.argv[1:]
rows = [l.split() for l in open(path)]
for name, c, n in (("before", cb, nb), ("after", ca, na)):
    med = statistics.median(float(r[1]) for r in rows if r[0] == name)
    print(f"{name}: median {med:.0f} req/s, CPU {float(c) / float(hz) * 1e6 / max(int(n), 1):.0f} us/request")
PY
