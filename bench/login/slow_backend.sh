#!/usr/bin/env bash
# One slow identity provider beside a healthy one: HUNG (200) logins come
# back from a backend whose token endpoint accepts and never answers; while
# they hang, /authorize at the other backend and /healthz are timed, and each
# hung /callback's time to its answer is recorded (10 s from its arrival, with
# error=temporarily_unavailable). login.backend_concurrency is CONCURRENCY
# (1000: every hung login asks the backend). slow_backend.py plays both
# backends and the browsers. Needs python3 and curl.
# Usage: bench/login/slow_backend.sh [SERVER] [HUNG] [PROBES] [CONCURRENCY]
set -euo pipefail

bin=$(realpath "${1:-build/release/hearthbraidgate}")
hung=${2:-200}
probes=${3:-20}
concurrency=${4:-1000}
root=$(cd "$(dirname "$0")/../.." && pwd)
[[ -x "$bin" ]] || { echo "missing $bin" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM  # so that the EXIT trap runs
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_for() { for _ in $(seq 300); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done; return 1; }

python3 "$root/bench/login/slow_backend.py" serve-backends "$work" &
pids+=($!)
wait_for test -s "$work/ports" || { echo "the fake backends did not start" >&2; exit 1; }
read -r slow_port fast_port <"$work/ports"

hb_port=$(free_port)
cd "$work"
cp -r "$root/migrations" .
export STORAGE_TYPE=sqlite STORAGE_PATH="$work/bench.db" SERVER_HOST=127.0.0.1 SERVER_PORT=$hb_port \
  HEARTHBRAIDGATE_ISSUER="http://127.0.0.1:$hb_port" HEARTHBRAIDGATE_STATICDIR="$root/" \
  HEARTHBRAIDGATE_LOGIN_COMPLETE=true HEARTHBRAIDGATE_LOGIN_BACKEND_CONCURRENCY=$concurrency \
  HEARTHBRAIDGATE_CRYPTO_KEY=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
"$bin" db migrate >/dev/null
"$bin" backend add --name slow --issuer "http://127.0.0.1:$slow_port" --client-id cid --client-secret cs >/dev/null
"$bin" backend add --name fast --issuer "http://127.0.0.1:$fast_port" --client-id cid --client-secret cs >/dev/null
"$bin" app add --name bench --redirect-uri https://app.example/cb --client-id benchclient --client-secret s >/dev/null
"$bin" serve >"$work/serve.log" 2>&1 &
pids+=($!)
wait_for curl -sf "http://127.0.0.1:$hb_port/healthz" || { tail "$work/serve.log" >&2; exit 1; }

echo "$hung hung logins, login.backend_concurrency $concurrency, $(nproc) cores, load before: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 "$root/bench/login/slow_backend.py" drive "$hb_port" "$hung" "$probes"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "warning lines in the server log, by message:"
{ grep -a 'WARN' "$work/serve.log" | cut -f4- | sed -E 's/[0-9a-f]{8}-[0-9a-f-]{27}/<id>/g' |
    sort | uniq -c | sort -rn | head -5; } || true
