#!/usr/bin/env bash
# Two builds of lib/http side by side with nginx, in one run: the fixed 302
# and the 2 KiB CSS file of run.sh, each target measured REPS times with the
# servers alternating (before, after, nginx, before, ...), medians reported.
# Also per server: CPU microseconds per request (user + system, from
# /proc/PID/stat, over the load runs only), CPU used while idle for IDLE
# seconds after the load, and resident memory and threads after all runs.
# Usage: bench/http/compare.sh BEFORE_BIN AFTER_BIN [DURATION] [REPS] [IDLE]
#   (defaults: 5s, 3, 3)
set -euo pipefail

before_bin=$1
after_bin=$2
duration=${3:-5s}
reps=${4:-3}
idle=${5:-3}
for b in "$before_bin" "$after_bin"; do [[ -x "$b" ]] || { echo "missing $b" >&2; exit 1; }; done
command -v wrk >/dev/null || { echo "wrk not installed" >&2; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[[ -x "$nginx_bin" ]] || { echo "nginx not installed" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/static" "$work/nginx"
{
  for i in $(seq 1 40); do printf '.c%02d { margin: 0 auto; color: #333; }\n' "$i"; done
} | head -c 2048 > "$work/static/style.css"

source "$(dirname "${BASH_SOURCE[0]}")/nginx.sh"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

coproc BEFORE { exec "$before_bin" 127.0.0.1:0 "$work/static"; }
# A second coprocess while the first runs: bash warns, and both work.
before_pid=$BEFORE_PID
pids+=("$before_pid")
read -r before_addr <&"${BEFORE[0]}"
coproc AFTER { exec "$after_bin" 127.0.0.1:0 "$work/static"; } 2>/dev/null
after_pid=$AFTER_PID
pids+=("$after_pid")
read -r after_addr <&"${AFTER[0]}"

nginx_port=$(free_port)
start_nginx "$work" "$nginx_port"
pids+=("$nginx_pid")

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }  # user + system, clock ticks
hz=$(getconf CLK_TCK)
declare -A cpu_ticks=([before]=0 [after]=0)
declare -A reqs=([before]=0 [after]=0)

results="$work/results"
: > "$results"
run() {  # server target url
  local out rps p99 t0 t1 total pid=""
  [[ $1 == before ]] && pid=$before_pid
  [[ $1 == after ]] && pid=$after_pid
  [[ -n "$pid" ]] && t0=$(ticks "$pid")
  out=$(wrk -t4 -c64 -d"$duration" --latency "$3")
  [[ -n "$pid" ]] && t1=$(ticks "$pid")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  total=$(awk '/requests in/ {print $1}' <<<"$out")
  if [[ -n "$pid" ]]; then
    cpu_ticks[$1]=$(( ${cpu_ticks[$1]} + t1 - t0 ))
    reqs[$1]=$(( ${reqs[$1]} + total ))
  fi
  printf '%-7s %-9s %12s req/s  p99 %s\n' "$1" "$2" "$rps" "$p99" >&2
  echo "$1 $2 $rps $p99" >> "$results"
}

echo "wrk -t4 -c64 -d$duration x $reps, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
# The order alternates between repetitions, so that neither build always
# meets the machine first.
for r in $(seq "$reps"); do
  if (( r % 2 )); then order=(before after); else order=(after before); fi
  for target in 302 css; do
    path=/redirect
    [[ $target == css ]] && path=/static/style.css
    for s in "${order[@]}"; do
      addr=$before_addr
      [[ $s == after ]] && addr=$after_addr
      run "$s" "$target" "http://$addr$path"
    done
    run nginx "$target" "http://127.0.0.1:$nginx_port$path"
  done
done

# Idle: whatever the servers burn with nothing to do.
i0b=$(ticks "$before_pid"); i0a=$(ticks "$after_pid")
sleep "$idle"
i1b=$(ticks "$before_pid"); i1a=$(ticks "$after_pid")

mem() { awk '/VmRSS|Threads/ {printf "%s %s ", $1, $2}' "/proc/$1/status"; }
python3 - "$results" "$hz" "${cpu_ticks[before]}" "${reqs[before]}" "${cpu_ticks[after]}" "${reqs[after]}" \
  "$((i1b - i0b))" "$((i1a - i0a))" "$idle" "$(mem "$before_pid")" "$(mem "$after_pid")" <<'PY' >&2
import statistics, sys
path, hz, cb, rb, ca, ra, ib, ia, idle, mb, ma = sys.argv[1:]
hz = float(hz)
rows = [l.split() for l in open(path)]
print(f"{'target':8} {'before':>10} {'after':>10} {'nginx':>10}  after/before  after/nginx  (medians)")
for target in ("302", "css"):
    med = {s: statistics.median(float(r[2]) for r in rows if r[0] == s and r[1] == target)
           for s in ("before", "after", "nginx")}
    print(f"{target:8} {med['before']:10.0f} {med['after']:10.0f} {med['nginx']:10.0f}"
          f"  {med['after'] / med['before']:12.2f}  {med['after'] / med['nginx']:11.2f}")
for name, c, r, i, m in (("before", cb, rb, ib, mb), ("after", ca, ra, ia, ma)):
    us = float(c) / hz * 1e6 / max(int(r), 1)
    print(f"{name}: CPU {us:.1f} us/request under load; idle {float(i) / hz * 1000 / float(idle):.1f} ms CPU/s; {m}")
PY
