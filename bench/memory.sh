#!/usr/bin/env bash
# Peak memory (maximum resident set) and CPU time of flic's commands that
# hold decoded images: append of 2 and of 8 large images, build of large
# images, of 1080p frames and of 320 x 200 frames with --jobs 1 and with
# the default threads, and ffmpeg's palettegen + paletteuse on the same
# 1080p frames, as two commands and as one. One run of each (RUNS to
# change; the peak is the largest, the times the median).
#
#   bash bench/memory.sh [BUILD]        (make bench-memory)
#
# The images are truecolour PNG files that ffmpeg's testsrc2 draws, written
# once into BUILD/bench/memory (MEMORY_DIR to change): LARGE (16) images of SIDE x SIDE pixels
# (9000), FRAMES (40) frames of 1920 x 1080 and as many of 320 x 200.
set -uo pipefail
build=${1:-build}
runs=${RUNS:-1}
side=${SIDE:-9000}
large=${LARGE:-16}
frames=${FRAMES:-40}
flic="$build/bin/flic"
dir=${MEMORY_DIR:-$build/bench/memory}
[ -x "$flic" ] || { echo "memory.sh: build first ($flic)" >&2; exit 2; }
command -v ffmpeg >/dev/null 2>&1 || { echo "memory.sh: needs ffmpeg to draw the images, skipped"; exit 0; }
mkdir -p "$dir"

draw() { # draw PATTERN SIZE COUNT: PNG files DIR/PATTERN, written once
  local first
  first=$(printf "$dir/$1" 1)
  last=$(printf "$dir/$1" "$3")
  [ -s "$last" ] && [ -s "$first" ] && return
  ffmpeg -v error -f lavfi -i "testsrc2=size=$2:rate=1" -frames:v "$3" -pix_fmt rgb24 -y "$dir/$1" ||
    { echo "memory.sh: ffmpeg cannot draw $1" >&2; exit 1; }
}
draw "large-%02d.png" "${side}x${side}" "$large"
draw "hd-%03d.png" 1920x1080 "$frames"
draw "base-%d.png" 320x200 1
draw "small-%03d.png" 320x200 "$frames"
large_list() { ls "$dir"/large-*.png | head -"$1" | tr '\n' ' '; }
hd_list=$(ls "$dir"/hd-*.png | head -"$frames" | tr '\n' ' ')
small_list=$(ls "$dir"/small-*.png | head -"$frames" | tr '\n' ' ')
base="$dir/base.flc"
"$flic" build "$base" "$dir/base-1.png" -f >/dev/null || { echo "memory.sh: cannot build $base" >&2; exit 1; }

median() { sort -n | awk '{a[NR]=$1} END {if (NR) print a[int((NR+1)/2)]; else print ""}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "?"}'; }
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }

# measure ID LABEL SETUP COMMAND: RUNS runs; $dir/ID.{rss,wall,cpu}.
declare -A label
order=()
measure() {
  local id=$1 r
  label[$id]=$2
  order+=("$id")
  : >"$dir/$id.runs"
  for ((r = 0; r < runs; r++)); do
    eval "$3" >/dev/null 2>&1
    if ! eval "/usr/bin/time -f '%M %e %U %S' -o '$dir/$id.time' $4" >/dev/null 2>"$dir/$id.err"; then
      printf '  %-46s FAILED: %s\n' "$2" "$(head -c 200 "$dir/$id.err" | tr '\n' ' ')"
      unset 'label[$id]'
      return
    fi
    tail -1 "$dir/$id.time" >>"$dir/$id.runs"
  done
  awk '{print $1}' "$dir/$id.runs" | sort -n | tail -1 >"$dir/$id.rss"
  awk '{print $2}' "$dir/$id.runs" | median >"$dir/$id.wall"
  awk '{print $3 + $4}' "$dir/$id.runs" | median >"$dir/$id.cpu"
  printf '  %-46s %9s MiB %8s s wall %8s s CPU\n' "$2" "$(mib "$(cat "$dir/$id.rss")")" \
    "$(cat "$dir/$id.wall")" "$(cat "$dir/$id.cpu")"
}
have() { [ -n "${label[$1]:-}" ]; }
rss() { cat "$dir/$1.rss"; }
cpu() { cat "$dir/$1.cpu"; }
wall() { cat "$dir/$1.wall"; }

printf 'flic peak memory (max RSS) and CPU time, %d run(s) each, %d cores\n' "$runs" "$(nproc)"

echo
printf 'append of %d x %d truecolour images to a 320 x 200 animation\n' "$side" "$side"
measure a2 "flic append FILE 2 images" "cp '$base' '$dir/append.flc'" \
  "'$flic' append '$dir/append.flc' $(large_list 2)"
measure a8 "flic append FILE 8 images" "cp '$base' '$dir/append.flc'" \
  "'$flic' append '$dir/append.flc' $(large_list 8)"
have a2 && have a8 && echo "  ratio peak 8/2 images $(ratio "$(rss a8)" "$(rss a2)") (target <= 1.3)"

echo
printf 'build of %d truecolour images of %d x %d\n' "$large" "$side" "$side"
measure bl1 "flic build FILE $large images --jobs 1" "rm -f '$dir/large.flc'" \
  "'$flic' build '$dir/large.flc' $(large_list "$large") --jobs 1"
measure bln "flic build FILE $large images" "rm -f '$dir/large.flc'" \
  "'$flic' build '$dir/large.flc' $(large_list "$large")"
have bl1 && have bln &&
  echo "  ratio peak default/--jobs 1 $(ratio "$(rss bln)" "$(rss bl1)") (target <= 3)," \
    "CPU/wall of --jobs 1 $(ratio "$(cpu bl1)" "$(wall bl1)") (one core: 1)"
rm -f "$dir/large.flc"

echo
printf 'build of %d truecolour frames of 1920 x 1080\n' "$frames"
measure bh1 "flic build FILE $frames frames --jobs 1" "rm -f '$dir/hd.flc'" \
  "'$flic' build '$dir/hd.flc' $hd_list --jobs 1"
measure bhn "flic build FILE $frames frames" "rm -f '$dir/hd.flc'" \
  "'$flic' build '$dir/hd.flc' $hd_list"
# ffmpeg's reduction of the same frames to one palette: palettegen, then
# paletteuse, as two commands; its peak is the larger of the two.
measure fpg "ffmpeg palettegen" "rm -f '$dir/palette.png'" \
  "ffmpeg -v error -i '$dir/hd-%03d.png' -frames:v $frames -vf palettegen -y '$dir/palette.png'"
measure fpu "ffmpeg paletteuse" "rm -f '$dir/hd.gif'" \
  "ffmpeg -v error -i '$dir/hd-%03d.png' -i '$dir/palette.png' -frames:v $frames -lavfi paletteuse -y '$dir/hd.gif'"
# The same as one command: the frames that paletteuse waits for while
# palettegen sees them all are held.
measure fone "ffmpeg palettegen + paletteuse, one command" "rm -f '$dir/hd.gif'" \
  "ffmpeg -v error -i '$dir/hd-%03d.png' -frames:v $frames -filter_complex '[0:v]split[a][b];[a]palettegen[p];[b][p]paletteuse' -y '$dir/hd.gif'"
if have bh1 && have bhn; then
  line="  ratio peak default/--jobs 1 $(ratio "$(rss bhn)" "$(rss bh1)") (target <= 3)"
  if have fpg && have fpu; then
    ff=$(rss fpg)
    [ "$(rss fpu)" -gt "$ff" ] && ff=$(rss fpu)
    line+=", default/ffmpeg as two commands $(ratio "$(rss bhn)" "$ff")"
  fi
  have fone && line+=", as one $(ratio "$(rss bhn)" "$(rss fone)") (target <= 0.5)"
  echo "$line, CPU/wall of --jobs 1 $(ratio "$(cpu bh1)" "$(wall bh1)") (one core: 1)"
fi

echo
printf 'build of %d truecolour frames of 320 x 200\n' "$frames"
measure bs1 "flic build FILE $frames frames --jobs 1" "rm -f '$dir/small.flc'" \
  "'$flic' build '$dir/small.flc' $small_list --jobs 1"
measure bsn "flic build FILE $frames frames" "rm -f '$dir/small.flc'" \
  "'$flic' build '$dir/small.flc' $small_list"
rm -f "$dir/hd.flc" "$dir/small.flc" "$dir/hd.gif" "$dir/palette.png" "$dir/append.flc"
