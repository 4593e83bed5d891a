#!/usr/bin/env bash
# Colour reduction to one palette: time and peak memory beyond the pictures
# for 10, 40 and 80 truecolour pictures of 640 x 480 (COUNTS to change).
set -euo pipefail
build=${1:-build}
bench="$build/bin/flic-prepare-bench"
[ -x "$bench" ] || { echo "prepare_bench.sh: no $bench in this build, skipped"; exit 0; }
for n in ${COUNTS:-10 40 80}; do
  "$bench" "$n"
done
