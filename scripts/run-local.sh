#!/usr/bin/env bash
# Runs Halcyra on the local universe: starts kosmara-sim on a free loopback port and
# points Halcyra at it, both on one accelerated timeline (RUN_RATE game seconds per
# real second, 10 by default), so ships scout and then trade within a few minutes.
# Until the sim is built, Halcyra runs against a loopback address where nothing
# answers. Ctrl-C stops both.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/default
run=.run
mkdir -p "$run"
chmod 700 "$run"

sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT

api_base_url="http://127.0.0.1:9/v2"
rate=${RUN_RATE:-10}
timeline=""
if [ -x "$build/sim/kosmara-sim" ]; then
  # The sim forgets its agents when it stops, so every run is a new universe. Each
  # run gets a reset date of its own, so Halcyra's start-up check wipes the last
  # run's universe while keeping what it learned.
  runs=$(cat "$run/universe-count" 2>/dev/null || echo 0)
  runs=$((runs + 1))
  echo "$runs" >"$run/universe-count"
  reset_date=$(date -u -d "2000-01-01 + $runs days" +%Y-%m-%d)
  timeline="virtual=$(date -u +%Y-%m-%dT%H:%M:%SZ),real=$(date -u +%Y-%m-%dT%H:%M:%S.%3NZ),rate=$rate"
  "$build/sim/kosmara-sim" --listen 127.0.0.1:0 --reset-date "$reset_date" --timeline "$timeline" \
    --account-token sim-account-token >"$run/sim.out" 2>"$run/sim.log" &
  sim_pid=$!
  for _ in $(seq 1 100); do
    line=$(head -n 1 "$run/sim.out" 2>/dev/null || true)
    case "$line" in "kosmara-sim listening on "*) break ;; esac
    sleep 0.1
  done
  case "$line" in
    "kosmara-sim listening on "*) api_base_url=${line#kosmara-sim listening on } ;;
    *) echo "run-local: kosmara-sim did not start; see $run/sim.log" >&2; exit 1 ;;
  esac
  echo "run-local: kosmara-sim at $api_base_url (universe of $reset_date, game time at ${rate}x)" >&2
else
  echo "run-local: kosmara-sim is not built yet; running against $api_base_url" >&2
fi

cat >"$run/config.yaml" <<YAML
api_base_url: $api_base_url
db_path: $run/halcyra.db
dashboard_addr: 127.0.0.1:3000
YAML
echo "run-local: dashboard at http://127.0.0.1:3000/" >&2

export KOSMARA_ACCOUNT_TOKEN=sim-account-token
if [ -n "$timeline" ]; then export HALCYRA_TIMELINE="$timeline"; fi
"$build/halcyra" -config "$run/config.yaml" &
halcyra_pid=$!
# Ctrl-C reaches the whole process group; pass a TERM on to Halcyra as well.
trap 'kill -TERM $halcyra_pid 2>/dev/null || true' TERM
set +e
wait $halcyra_pid
status=$?
# A wait cut short by a trapped signal returns early; wait for Halcyra itself.
while kill -0 $halcyra_pid 2>/dev/null; do wait $halcyra_pid; status=$?; done
exit $status
