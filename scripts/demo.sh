#!/usr/bin/env bash
# The demo: draws a few dozen truecolour frames (a ball bouncing over a
# checkered floor at sunset), builds an FLC animation of them with the
# command-line host, describes and checks it, and exports its pages as PNG
# files and the whole as an animated GIF.
set -euo pipefail
build=${1:-build}
out="$build/demo"
flic="$build/bin/flic"
rm -rf "$out"
mkdir -p "$out/frames"

echo "== drawing 48 frames of 320 x 200 pixels into $out/frames"
"$build/bin/flic-drawframes" "$out/frames" 48 320 200
echo
echo "== flic build $out/ball.flc $out/frames/frame-*.png --delay 60"
"$flic" build "$out/ball.flc" "$out"/frames/frame-*.png --delay 60
echo
echo "== flic info $out/ball.flc"
"$flic" info "$out/ball.flc"
echo
echo "== flic check $out/ball.flc"
"$flic" check "$out/ball.flc"
echo
echo "== flic export $out/ball.flc $out/pages"
"$flic" export "$out/ball.flc" "$out/pages"
echo
echo "== flic stamp $out/ball.flc $out/stamp.png"
"$flic" stamp "$out/ball.flc" "$out/stamp.png"
echo
echo "== flic gif $out/ball.flc $out/ball.gif"
"$flic" gif "$out/ball.flc" "$out/ball.gif"
echo
echo "The animation:      $out/ball.flc"
echo "Its pages as PNG:   $out/pages/ (8-bit indexed, the file's palette and indices)"
echo "Its postage stamp:  $out/stamp.png"
echo "As a looping GIF:   $out/ball.gif (open it in a web browser)"
