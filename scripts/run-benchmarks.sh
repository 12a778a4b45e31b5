#!/usr/bin/env bash
# Builds nothing: runs every benchmark binary of the default build and prints its figures.
set -euo pipefail
cd "$(dirname "$0")/.."
status=0
for b in $(find build/default -type f -perm -u+x -name '*_bench' | sort); do
  echo "== $b"
  case "$b" in
    */dispatcher_bench | */ship_bench | */timeline_drift_bench)
      "$b" || status=1 ;;  # plain programs: they measure on the real clock
    *) "$b" --benchmark_min_time=0.2 || status=1 ;;
  esac
done
exit $status
