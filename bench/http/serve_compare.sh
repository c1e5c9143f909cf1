#!/usr/bin/env bash
# Two builds of the whole server side by side with nginx, in one run:
#   - discovery (nginx serves the same bytes from a file)
#   - /healthz (nginx: a fixed JSON answer)
#   - the 2 KiB-ish static CSS of the repository (static/css/main.css)
#   - /authorize, the full flow (client lookup, one row written, 302)
# nginx runs twice, with its access log off and on (to a file); each of our
# builds runs with its access log on (level info, to a file) and off
# (LOG_LEVEL=warn), so that every pair compares like with like.
# Per server: CPU microseconds per request (user + system from /proc/PID/stat
# over its load runs only), and resident memory and threads after all runs.
# Each target is measured REPS times with the servers alternating (the order
# reversed every other repetition); medians are reported.
# Needs wrk, nginx, curl and python3.
# Usage: bench/http/serve_compare.sh BEFORE_BIN AFTER_BIN [DURATION] [REPS] [CONNS]
#   (defaults: 5s, 3, 64). EXTRA_ENV="MALLOC_ARENA_MAX=2" is exported to
#   the AFTER build only (to try settings). SERVER_CPUS and CLIENT_CPUS (lists
#   as taskset takes them, e.g. 4-11 and 0-3) pin the servers and wrk apart,
#   so that the load generator never takes a server's CPU; unset, nothing is
#   pinned.
set -euo pipefail

before_bin=$(realpath "$1")
after_bin=$(realpath "$2")
duration=${3:-5s}
reps=${4:-3}
conns=${5:-64}
root=$(cd "$(dirname "$0")/../.." && pwd)
for b in "$before_bin" "$after_bin"; do [[ -x "$b" ]] || { echo "missing $b" >&2; exit 1; }; done
for t in wrk curl python3; do command -v $t >/dev/null || { echo "$t not installed" >&2; exit 1; }; done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
on_servers=()
on_client=()
if [[ -n "${SERVER_CPUS:-}" ]]; then on_servers=(taskset -c "$SERVER_CPUS"); fi
if [[ -n "${CLIENT_CPUS:-}" ]]; then on_client=(taskset -c "$CLIENT_CPUS"); fi
[[ -x "$nginx_bin" ]] || { echo "nginx not installed" >&2; exit 1; }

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
ng_off_port=$(free_port)
ng_on_port=$(free_port)
mkdir -p "$work/up/.well-known" "$work/copy/.well-known" "$work/copy/static/css" "$work/nginx"
cp "$root/static/css/main.css" "$work/copy/static/css/main.css"
cat > "$work/up/.well-known/openid-configuration" <<JSON
{"issuer":"http://127.0.0.1:$up_port","authorization_endpoint":"http://127.0.0.1:$up_port/auth","token_endpoint":"http://127.0.0.1:$up_port/token","jwks_uri":"http://127.0.0.1:$up_port/keys"}
JSON
nginx_conf() {  # name port access_log
  cat > "$work/nginx/$1.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx/$1.pid;
error_log $work/nginx/$1.error.log;
events { worker_connections 4096; }
http {
  access_log $3;
  include /etc/nginx/mime.types;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$2;
    root $work/copy;
    location = /.well-known/openid-configuration { default_type application/json; }
    location = /healthz { default_type application/json; return 200 '{"status":"ok"}\n'; }
  }
}
CONF
}
# The upstream provider the backend points at.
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

# One server per build, each with its own database, both logging to a file.
start_ours() {  # name bin log_level -> sets started_pid, started_port
  local name=$1 bin=$2 level=$3 dir="$work/$1"
  mkdir -p "$dir"
  cp -r "$root/migrations" "$dir/"
  started_port=$(free_port)
  (
    cd "$dir"
    export STORAGE_TYPE=sqlite STORAGE_PATH="$dir/bench.db" SERVER_HOST=127.0.0.1 SERVER_PORT=$started_port \
      HEARTHBRAIDGATE_STATICDIR="$root/" LOG_LEVEL=$level \
      HEARTHBRAIDGATE_CRYPTO_KEY=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
    "$bin" db migrate >/dev/null 2>&1
    "$bin" backend add --name up --issuer "http://127.0.0.1:$up_port" --client-id cid --client-secret cs >/dev/null
    "$bin" app add --name bench --redirect-uri https://app.example/cb --client-id benchclient --client-secret s \
      >/dev/null
    if [[ $name == after* && -n "${EXTRA_ENV:-}" ]]; then export ${EXTRA_ENV?}; fi
    exec "${on_servers[@]}" "$bin" serve >"$dir/serve.log" 2>&1
  ) &
  started_pid=$!
  pids+=($started_pid)
  wait_for curl -sf "http://127.0.0.1:$started_port/healthz" || { tail "$dir/serve.log" >&2; exit 1; }
}

declare -A port pid
for variant in before:info before:warn after:info after:warn; do
  build=${variant%%:*}
  level=${variant##*:}
  bin=$before_bin
  [[ $build == after ]] && bin=$after_bin
  name="$build-$([[ $level == info ]] && echo log || echo nolog)"
  start_ours "$name" "$bin" "$level"
  port[$name]=$started_port
  pid[$name]=$started_pid
done
nginx_conf nginx-nolog "$ng_off_port" off
nginx_conf nginx-log "$ng_on_port" "$work/nginx/access.log"
for n in nginx-nolog nginx-log; do
  "${on_servers[@]}" "$nginx_bin" -c "$work/nginx/$n.conf" -p "$work/nginx" &
  pids+=($!)
  pid[$n]=$!
done
port[nginx-nolog]=$ng_off_port
port[nginx-log]=$ng_on_port
wait_for curl -sf "http://127.0.0.1:$ng_off_port/healthz"
wait_for curl -sf "http://127.0.0.1:$ng_on_port/healthz"
# nginx serves our discovery document byte for byte.
curl -sf "http://127.0.0.1:${port[after-log]}/.well-known/openid-configuration" \
  > "$work/copy/.well-known/openid-configuration"

authorize="/authorize?client_id=benchclient&redirect_uri=https%3A%2F%2Fapp.example%2Fcb&response_type=code&scope=openid&state=s&connector_id=up"
declare -A path=([discovery]=/.well-known/openid-configuration [healthz]=/healthz [css]=/static/css/main.css
  [authorize]=$authorize)

# CPU ticks of a server's processes (nginx: master and workers).
ticks() {
  local p=$1 total=0 c
  for c in $p $(pgrep -P "$p" || true); do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$c/stat")))
  done
  echo $total
}
declare -A cpu reqs
results="$work/results"
: > "$results"
run() {  # server target
  local s=$1 t=$2 out t0 t1 total
  t0=$(ticks "${pid[$s]}")
  out=$("${on_client[@]}" wrk -t4 -c"$conns" -d"$duration" --latency "http://127.0.0.1:${port[$s]}${path[$t]}")
  t1=$(ticks "${pid[$s]}")
  total=$(awk '/requests in/ {print $1}' <<<"$out")
  cpu[$s:$t]=$(( ${cpu[$s:$t]:-0} + t1 - t0 ))
  reqs[$s:$t]=$(( ${reqs[$s:$t]:-0} + total ))
  local rps p99 bad
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  bad=$(awk '/Non-2xx or 3xx/ {n=$5} END {print n+0}' <<<"$out")
  printf '%-12s %-10s %10s req/s  p99 %8s  non-2xx/3xx %s\n' "$s" "$t" "$rps" "$p99" "$bad" >&2
  echo "$s $t $rps $p99 $bad" >> "$results"
}

echo "wrk -t4 -c$conns -d$duration x $reps, $(nproc) cores, servers on ${SERVER_CPUS:-any}, wrk on ${CLIENT_CPUS:-any}, load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
servers=(before-log after-log before-nolog after-nolog nginx-nolog nginx-log)
for r in $(seq "$reps"); do
  order=("${servers[@]}")
  if (( r % 2 == 0 )); then order=(nginx-log nginx-nolog after-nolog before-nolog after-log before-log); fi
  for t in discovery healthz css authorize; do
    for s in "${order[@]}"; do
      # nginx has no /authorize.
      [[ $t == authorize && $s == nginx* ]] && continue
      run "$s" "$t"
    done
  done
done

for s in before-log after-log before-nolog after-nolog; do
  echo "$s: rows written $(sqlite3 -cmd '.timeout 10000' "$work/$s/bench.db" 'SELECT count(*) FROM auth_request_2' \
    2>/dev/null || echo '?'), 'database is locked' lines $(grep -c 'database is locked' "$work/$s/serve.log" || true)" >&2
done
mem() {  # pid: resident memory (whole process tree) and threads
  local p=$1 rss=0 thr=0 c
  for c in $p $(pgrep -P "$p" || true); do
    rss=$((rss + $(awk '/VmRSS/ {print $2}' "/proc/$c/status")))
    thr=$((thr + $(awk '/Threads/ {print $2}' "/proc/$c/status")))
  done
  echo "$rss $thr"
}
{
  for s in "${servers[@]}"; do
    echo "mem $s $(mem "${pid[$s]}")"
    for t in discovery healthz css authorize; do
      [[ -n "${reqs[$s:$t]:-}" ]] && echo "cpu $s $t ${cpu[$s:$t]} ${reqs[$s:$t]}"
    done
  done
} >> "$results"
python3 - "$results" "$(getconf CLK_TCK)" <<'PY' >&2
import statistics, sys
path, hz = sys.argv[1], float(sys.argv[2])
rows = [l.split() for l in open(path)]
servers = ["before-log", "after-log", "before-nolog", "after-nolog", "nginx-log", "nginx-nolog"]
def rps(s, t):
    v = [float(r[2]) for r in rows if r[0] == s and r[1] == t]
    return statistics.median(v) if v else None
cpu = {(r[1], r[2]): (float(r[3]), int(r[4])) for r in rows if r[0] == "cpu"}
mem = {r[1]: (int(r[2]), int(r[3])) for r in rows if r[0] == "mem"}
print("median req/s (CPU us/request)")
print(f"{'target':10} " + " ".join(f"{s:>20}" for s in servers))
for t in ("discovery", "healthz", "css", "authorize"):
    cells = []
    for s in servers:
        v = rps(s, t)
        if v is None:
            cells.append(f"{'-':>20}")
            continue
        c, n = cpu.get((s, t), (0, 1))
        cells.append(f"{v:>11.0f} ({c / hz * 1e6 / max(n, 1):5.1f} us)")
    print(f"{t:10} " + " ".join(cells))
print("after runs: " + ", ".join(f"{s} RSS {mem[s][0] / 1024:.1f} MiB, {mem[s][1]} threads" for s in servers))
PY
