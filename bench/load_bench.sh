#!/usr/bin/env bash
# Loads every page of a 640 x 480, 1000-page DELTA_FLC animation with the
# filter (`flic check`, which replays each frame once and hands every row to
# the host) and decodes it with ffmpeg to pal8, alternately, and prints the
# median times, their ratio, and `cat FILE > /dev/null` as the floor.
set -euo pipefail
build=${1:-build}
runs=${RUNS:-7}
file="$build/bench/anim-640x480x1000.flc"
mkdir -p "$build/bench"
[ -f "$file" ] || "$build/bin/flic-make-bench-animation" "$file" 1000

now() { date +%s.%N; }
time_of() { local t0 t1; t0=$(now); "$@" >/dev/null 2>&1; t1=$(now); echo "$t1 - $t0" | bc -l; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

have_ffmpeg=1
command -v ffmpeg >/dev/null 2>&1 || have_ffmpeg=0

: >"$build/bench/flic.times"; : >"$build/bench/ffmpeg.times"; : >"$build/bench/cat.times"
"$build/bin/flic" check "$file" >/dev/null # warm the page cache
for ((i = 0; i < runs; i++)); do
  time_of "$build/bin/flic" check "$file" >>"$build/bench/flic.times"
  if [ $have_ffmpeg = 1 ]; then
    time_of ffmpeg -v error -i "$file" -f rawvideo -pix_fmt pal8 -y /dev/null >>"$build/bench/ffmpeg.times"
  fi
  time_of sh -c "cat '$file' > /dev/null" >>"$build/bench/cat.times"
done

flic_t=$(median <"$build/bench/flic.times")
cat_t=$(median <"$build/bench/cat.times")
size=$(stat -c %s "$file")
peak=$( { /usr/bin/time -f %M "$build/bin/flic" check "$file" >/dev/null; } 2>&1 || echo "?")
printf 'file            %s (%d bytes)\n' "$file" "$size"
printf 'flic check      %.3f s (median of %d), peak RSS %s KiB\n' "$flic_t" "$runs" "$peak"
if [ $have_ffmpeg = 1 ]; then
  ffmpeg_t=$(median <"$build/bench/ffmpeg.times")
  printf 'ffmpeg pal8     %.3f s\n' "$ffmpeg_t"
  printf 'ratio           %.3f (flic / ffmpeg; target <= 0.5)\n' "$(echo "$flic_t / $ffmpeg_t" | bc -l)"
else
  echo "ffmpeg          not installed; no ratio"
fi
printf 'cat (floor)     %.3f s\n' "$cat_t"
