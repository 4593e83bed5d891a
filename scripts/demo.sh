#!/usr/bin/env bash
# The demo: writes a sample animation with the tests' fixture builder and
# runs the command-line host on it.
set -euo pipefail
build=${1:-build}
out="$build/demo"
flic="$build/bin/flic"
rm -rf "$out"
mkdir -p "$out"
"$build/bin/flic-mkfixture" "$out/sample.flc"
echo "== flic info $out/sample.flc"
"$flic" info "$out/sample.flc"
echo
echo "== flic check $out/sample.flc"
"$flic" check "$out/sample.flc"
echo
echo "== flic export $out/sample.flc $out/pages"
"$flic" export "$out/sample.flc" "$out/pages"
echo
echo "The pages are 8-bit indexed PNG files in $out/pages/."
