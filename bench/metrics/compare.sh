#!/usr/bin/env bash
# The request-counting middleware's cost: one build of the server run twice
# side by side, with the metrics listener (METRICS_LISTEN) and without, on
# copies of one migrated database, both with the access log off (LOG_LEVEL=warn)
# so that only the metrics differ. Each target is loaded REPS times with wrk
# at CONNS connections, the two servers alternating (the order reversed
# every other repetition); medians of req/s and p99 are reported, with CPU
# microseconds per request (user + system from /proc/PID/stat over the load
# runs only). At the end the metrics server is scraped once, and the scrape's
# request count for discovery is checked against what wrk reported.
# Needs wrk, curl and python3.
# Usage: bench/metrics/compare.sh BIN [DURATION] [REPS] [CONNS]
#   (defaults: 5s, 5, 64)
set -euo pipefail

bin=$(realpath "$1")
duration=${2:-5s}
reps=${3:-5}
conns=${4:-64}
root=$(cd "$(dirname "$0")/../.." && pwd)
[[ -x "$bin" ]] || { echo "missing $bin" >&2; exit 1; }
for t in wrk curl python3; do command -v $t >/dev/null || { echo "$t not installed" >&2; exit 1; }; done

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_for() { for _ in $(seq 400); do "$@" >/dev/null 2>&1 && return 0; sleep 0.05; done; return 1; }

cp -r "$root/migrations" "$work/migrations"
export STORAGE_PATH="$work/hbg.db" HEARTHBRAIDGATE_STATICDIR="$root/" SERVER_HOST=127.0.0.1 \
  HEARTHBRAIDGATE_CRYPTO_KEY=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f LOG_LEVEL=warn
(cd "$work" && "$bin" db migrate >/dev/null)
# A database each, so that the two never wait on each other's file lock.
cp "$work/hbg.db" "$work/off.db"
cp "$work/hbg.db" "$work/on.db"

off_port=$(free_port)
on_port=$(free_port)
metrics_port=$(free_port)
(cd "$work" && exec env SERVER_PORT="$off_port" STORAGE_PATH="$work/off.db" "$bin" serve >"$work/off.log" 2>&1) &
off_pid=$!
pids+=("$off_pid")
(cd "$work" && exec env SERVER_PORT="$on_port" STORAGE_PATH="$work/on.db" METRICS_LISTEN="127.0.0.1:$metrics_port" "$bin" serve \
  >"$work/on.log" 2>&1) &
on_pid=$!
pids+=("$on_pid")
discovery=/.well-known/openid-configuration
wait_for curl -fs "http://127.0.0.1:$off_port/healthz" || { cat "$work/off.log" >&2; exit 1; }
wait_for curl -fs "http://127.0.0.1:$on_port/healthz" || { cat "$work/on.log" >&2; exit 1; }
wait_for curl -fs "http://127.0.0.1:$metrics_port/metrics" || { cat "$work/on.log" >&2; exit 1; }

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }  # user + system, clock ticks
hz=$(getconf CLK_TCK)
declare -A cpu_ticks=([off]=0 [on]=0)
declare -A reqs=([off]=0 [on]=0)
declare -A port=([off]=$off_port [on]=$on_port)
declare -A pid=([off]=$off_pid [on]=$on_pid)
on_discovery=0

results="$work/results"
: >"$results"
run() {  # server target path
  local out rps p99 t0 t1 total
  t0=$(ticks "${pid[$1]}")
  out=$(wrk -t4 -c"$conns" -d"$duration" --latency "http://127.0.0.1:${port[$1]}$3")
  t1=$(ticks "${pid[$1]}")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  total=$(awk '/requests in/ {print $1}' <<<"$out")
  cpu_ticks[$1]=$((${cpu_ticks[$1]} + t1 - t0))
  reqs[$1]=$((${reqs[$1]} + total))
  [[ $1 == on && $2 == discovery ]] && on_discovery=$((on_discovery + total))
  printf '%-4s %-10s %12s req/s  p99 %s\n' "$1" "$2" "$rps" "$p99" >&2
  echo "$1 $2 $rps $p99" >>"$results"
}

echo "wrk -t4 -c$conns -d$duration x $reps, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
for r in $(seq "$reps"); do
  order=(off on)
  ((r % 2 == 0)) && order=(on off)
  for s in "${order[@]}"; do run "$s" discovery "$discovery"; done
  for s in "${order[@]}"; do run "$s" healthz /healthz; done
done

python3 - "$results" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
def ms(t):
    return float(t[:-2]) if t.endswith('ms') else float(t[:-2]) / 1000 if t.endswith('us') else float(t[:-1]) * 1000
for target in ('discovery', 'healthz'):
    med = {}
    for s in ('off', 'on'):
        rps = [float(r[2]) for r in rows if r[0] == s and r[1] == target]
        p99 = [ms(r[3]) for r in rows if r[0] == s and r[1] == target]
        med[s] = statistics.median(rps)
        print(f'{target:10} metrics {s:3}: median {med[s]:10.0f} req/s  p99 {statistics.median(p99):6.2f} ms  '
              f'(runs: {" ".join(f"{x:.0f}" for x in rps)})')
    print(f'{target:10} on/off: {med["on"] / med["off"] * 100:.1f} %')
PY
for s in off on; do
  printf 'metrics %-3s: %.1f us CPU per request\n' "$s" \
    "$(python3 -c "print(${cpu_ticks[$s]} / $hz * 1e6 / max(1, ${reqs[$s]}))")"
done

# The counters saw every request wrk finished (and the few curl sent).
scraped=$(curl -fs "http://127.0.0.1:$metrics_port/metrics" |
  awk -F' ' '/^hearthbraidgate_http_requests_total\{route="\/.well-known\/openid-configuration",status_class="2xx"\}/ {print $2}')
echo "discovery requests counted: $scraped (wrk completed $on_discovery)"
