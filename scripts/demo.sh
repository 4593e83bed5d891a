#!/usr/bin/env bash
# The demo: writes a sample animation with the tests' fixture builder and
# runs the command-line host on it.
set -euo pipefail
build=${1:-build}
out="$build/demo"
mkdir -p "$out"
"$build/bin/flic-mkfixture" "$out/sample.flc"
echo "== flic info $out/sample.flc"
"$build/bin/flic" info "$out/sample.flc"
