#!/usr/bin/env bash
# Load figures of the completed login (login.complete on), on loopback:
#   - /callback: cookie check, code exchange at the backend, ID-token
#     verification, the writes, our code, 302; with a split of where the
#     time goes (login_bench times every hop on one clock)
#   - the token endpoint's authorization_code grant at 16 and 64 connections
#   - userinfo beside discovery (wrk, 64 connections), in the same run
# login_bench plays the backend, the browser and the client application.
# Needs curl and python3 (free ports), and wrk for the userinfo round
# (skipped without it); TOKEN_CONNS=64 runs every token round on 64
# connections (default: 16 and 64 alternating); PERF=1 also records a profile of
# the server during the login rounds (perf report printed at the end);
# DB_DIR=/dev/shm puts the database on tmpfs, which takes the disk's sync
# out of every commit (to see how much of a figure is the commit);
# STRACE=1 counts the server's fsync/fdatasync calls per request of each
# phase (strace slows the server: take figures from a run without it).
# Usage: bench/login/run.sh [SERVER] [DRIVER] [LOGINS_PER_ROUND] [ROUNDS] [WRK_DURATION]
set -euo pipefail

bin=$(realpath "${1:-build/release/hearthbraidgate}")
driver=$(realpath "${2:-build/bench/bench/login/login_bench}")
logins=${3:-3000}
rounds=${4:-4}
duration=${5:-8s}
root=$(cd "$(dirname "$0")/../.." && pwd)
[[ -x "$bin" ]] || { echo "missing $bin" >&2; exit 1; }
[[ -x "$driver" ]] || { echo "missing $driver" >&2; exit 1; }

work=$(mktemp -d)
db_dir=$(mktemp -d -p "${DB_DIR:-$work}")
pids=()
cleanup() {
  [[ -f "$work/serve.log" && -n "${KEEP_LOG:-}" ]] && tail -50 "$work/serve.log" >&2
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$db_dir" "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM  # so that the EXIT trap runs
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# Waits up to 30 s for a command to succeed.
wait_for() { for _ in $(seq 300); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done; return 1; }

hb_port=$(free_port)
cd "$work"
cp -r "$root/migrations" .
export STORAGE_TYPE=sqlite STORAGE_PATH="$db_dir/bench.db" SERVER_HOST=127.0.0.1 SERVER_PORT=$hb_port \
  HEARTHBRAIDGATE_ISSUER="http://127.0.0.1:$hb_port" HEARTHBRAIDGATE_STATICDIR="$root/" \
  HEARTHBRAIDGATE_LOGIN_COMPLETE=true \
  HEARTHBRAIDGATE_CRYPTO_KEY=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
"$bin" db migrate >/dev/null

"$driver" --work="$work" --logins="$logins" --rounds="$rounds" ${TOKEN_CONNS:+--token-conns="$TOKEN_CONNS"} \
  >"$work/driver.out" 2>"$work/driver.err" &
driver_pid=$!
pids+=($driver_pid)
wait_for test -s "$work/backend.port" || { cat "$work/driver.err" >&2; exit 1; }
backend="http://127.0.0.1:$(cat "$work/backend.port")"
"$bin" backend add --name up --issuer "$backend" --client-id cid --client-secret cs >/dev/null
"$bin" app add --name bench --redirect-uri https://app.example/cb --client-id benchclient --client-secret s >/dev/null
"$bin" serve >"$work/serve.log" 2>&1 &
hb_pid=$!
pids+=($hb_pid)
wait_for curl -sf "http://127.0.0.1:$hb_port/healthz" || { tail "$work/serve.log" >&2; exit 1; }
perf_pid=
if [[ -n "${PERF:-}" ]]; then
  perf record -F 499 -g -p "$hb_pid" -o "$work/perf.data" >/dev/null 2>&1 &
  perf_pid=$!
  pids+=($perf_pid)
fi

strace_pid=
if [[ -n "${STRACE:-}" ]]; then
  strace -f -qq -ttt -e trace=fsync,fdatasync -o "$work/strace.out" -p "$hb_pid" &
  strace_pid=$!
  pids+=($strace_pid)
  sleep 1  # attached before the first phase
fi

echo "database in $(df --output=fstype "$db_dir" | tail -1), $(nproc) cores, load before: $(cut -d' ' -f1-3 /proc/loadavg)"
# The server's CPU time (user + system clock ticks), to tell waiting from working.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$hb_pid/stat"; }
cpu_before=$(cpu_ticks)
rounds_start=$(date +%s.%N)
echo "$hb_pid" >"$work/serve.pid"  # read by the driver once serve.port is there
echo "$hb_port" >"$work/serve.port"
driver_rc=0
wait "$driver_pid" || driver_rc=$?
cat "$work/driver.out"
awk -v t="$(($(cpu_ticks) - cpu_before))" -v hz="$(getconf CLK_TCK)" -v from="$rounds_start" -v to="$(date +%s.%N)" \
  'BEGIN { printf "server CPU during the rounds: %.1f s in %.1f s of wall time (%.2f cores)\n", t / hz, to - from, t / hz / (to - from) }'
[[ $driver_rc == 0 ]] || { echo "login_bench exited with $driver_rc" >&2; cat "$work/driver.err" >&2; }
if [[ -n "$perf_pid" ]]; then
  kill -INT "$perf_pid"
  wait "$perf_pid" 2>/dev/null || true
  echo "--- perf: self time of the server by library during the login rounds"
  { perf report -i "$work/perf.data" --no-children --sort dso --stdio 2>/dev/null |
    grep -E '^ +[0-9.]+%' | head -8; } || true
  echo "--- perf: top self-time symbols of the server during the login rounds"
  { perf report -i "$work/perf.data" --no-children --sort dso,symbol --stdio 2>/dev/null |
    grep -E '^ +[0-9.]+%' | head -25 | cut -c1-160; } || true
fi
if [[ -n "$strace_pid" ]]; then
  kill -INT "$strace_pid"
  wait "$strace_pid" 2>/dev/null || true
  echo "--- disk syncs (fsync + fdatasync) of the server per request, by phase"
  awk 'FNR == NR { if ($1 == "phase") { n++; name[n] = $2; from[n] = $3; to[n] = $4; req[n] = $5 } next }
       { for (i = 1; i <= n; i++) if ($2 >= from[i] && $2 <= to[i]) { sync[name[i]]++; break } }
       END { for (i = 1; i <= n; i++) reqs[name[i]] += req[i];
             for (p in reqs) printf "%-10s %8d requests %9d syncs  %5.2f per request\n", p, reqs[p], sync[p], sync[p] / reqs[p] }' \
    "$work/driver.err" "$work/strace.out" | sort
fi
echo "error and warning lines in the server log, by message:"
{ grep -aE 'ERROR|WARN' "$work/serve.log" | cut -f4- | sed -E 's/[0-9a-f]{8}-[0-9a-f-]{27}/<id>/g' |
    sort | uniq -c | sort -rn | head -10; } || true
echo "rows: $(sqlite3 -cmd '.timeout 10000' "$db_dir/bench.db" \
  'SELECT (SELECT count(*) FROM login_request), (SELECT count(*) FROM login_user)') (login requests, users)"

[[ -s "$work/access_token" ]] || { echo "no access token: userinfo skipped" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk not installed: userinfo and discovery skipped"; exit 0; }
token=$(cat "$work/access_token")
run() {  # label url [header]
  local out
  out=$(wrk -t4 -c64 -d"$duration" --latency ${3:+-H "$3"} "$2")
  printf '%-36s %10s req/s   p50 %8s   p99 %8s   non-2xx/3xx %s\n' "$1" \
    "$(awk '/Requests\/sec/ {print $2}' <<<"$out")" \
    "$(awk '$1=="50%" {print $2}' <<<"$out")" \
    "$(awk '$1=="99%" {print $2}' <<<"$out")" \
    "$(awk '/Non-2xx or 3xx/ {n=$5} END {print n+0}' <<<"$out")"
}
echo "wrk -t4 -c64 -d$duration, load $(cut -d' ' -f1-3 /proc/loadavg)"
for pass in 1 2; do
  run "discovery (pass $pass)" "http://127.0.0.1:$hb_port/.well-known/openid-configuration"
  run "userinfo (pass $pass)" "http://127.0.0.1:$hb_port/userinfo" "Authorization: Bearer $token"
done
echo "'database is locked' lines in the server log: $(grep -c 'database is locked' "$work/serve.log" || true)"
echo "server resident memory after the runs: $(awk '/VmRSS/ {print $2, $3}' /proc/$hb_pid/status)"
