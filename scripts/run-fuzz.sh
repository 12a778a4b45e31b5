#!/usr/bin/env bash
# Builds the fuzz preset (clang 14, libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every fuzz target for FUZZ_SECONDS seconds
# (default 60) on a scratch copy of its seed corpus under build/fuzz/runs/<target>/, so
# the committed seeds change only when an input is added to them on purpose. Prints one
# line per target: executions, executions per second, corpus size, crashes; an input
# that crashed (or leaked, or hung) is left in build/fuzz/runs/<target>/artifacts/.
# FUZZ_TARGETS, a regular expression, picks targets by name. Exits 1 when any crashed.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
only=${FUZZ_TARGETS:-.}
jobs=${JOBS:-2}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs" --target halcyra_fuzz_targets

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=0
printf '%-32s %14s %10s %8s %8s\n' target executions exec/s corpus crashes
while read -r name exe seeds; do
  [[ "$name" =~ $only ]] || continue
  run=build/fuzz/runs/$name
  rm -rf "$run"
  mkdir -p "$run/corpus" "$run/artifacts"
  cp "$seeds"/* "$run/corpus/"
  # -timeout: a single input taking this long counts as a hang; -rss_limit_mb bounds memory.
  "$exe" "$run/corpus" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 \
    -rss_limit_mb=2048 -artifact_prefix="$run/artifacts/" >"$run/fuzz.log" 2>&1 || true
  stat() { sed -n "s/^stat::$1: *//p" "$run/fuzz.log" | tail -1; }
  execs=$(stat number_of_executed_units)
  rate=$(stat average_exec_per_sec)
  corpus=$(find "$run/corpus" -type f | wc -l)
  crashes=$(find "$run/artifacts" -type f | wc -l)
  printf '%-32s %14s %10s %8s %8s\n' "$name" "${execs:-?}" "${rate:-?}" "$corpus" "$crashes"
  if [[ "$crashes" != 0 || -z "$execs" ]]; then
    failed=1
    echo "  see $run/fuzz.log and $run/artifacts/" >&2
  fi
done < build/fuzz/fuzz_targets.txt
exit "$failed"
