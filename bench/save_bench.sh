#!/usr/bin/env bash
# Saving through fltSave from images in memory: a 320 x 200 animation of
# 400 pages (pages per second, bytes per page), and one page appended to a
# 1000-page file, to one of 1000 pages of small changes and to a 10-page
# file, the times side by side.
set -euo pipefail
build=${1:-build}
mkdir -p "$build/bench"
"$build/bin/flic-save-bench" "$build/bench" "${RUNS:-15}"
