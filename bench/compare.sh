#!/usr/bin/env bash
# Times `flic` against its peers on the benchmark animations and prints one
# table: the median wall time of RUNS runs (5) of every command, the commands
# of a row group run in turn within each round, the peak memory of each
# (maximum resident set over the runs), and the ratios that the targets are
# stated in.
#
#   bash bench/compare.sh [BUILD]        (make compare)
#
# Rows whose command this flic lacks, or whose peer is not installed, are
# skipped with a note. The animations are written once into BUILD/bench by
# flic-make-bench-animation; PNG sources come from `flic export`.
# SECTIONS="check export gif build sizes append insert edits" (the default)
# picks the rows.
set -uo pipefail
build=${1:-build}
runs=${RUNS:-5}
here=$(cd "$(dirname "$0")" && pwd)
flic="$build/bin/flic"
gen="$build/bin/flic-make-bench-animation"
dir="$build/bench"
mkdir -p "$dir"
python=/usr/bin/python3
sections=" ${SECTIONS:-check export gif build sizes append insert edits} "
declare -A reference_seconds
want() { [[ "$sections" == *" $1 "* ]]; }
times="$dir/times"
mkdir -p "$times"

[ -x "$flic" ] && [ -x "$gen" ] || { echo "compare.sh: build first ($flic, $gen)" >&2; exit 2; }

have() { command -v "$1" >/dev/null 2>&1; }
have_ffmpeg=0; have ffmpeg && have_ffmpeg=1
have_pillow=0; "$python" -c 'import PIL' >/dev/null 2>&1 && have_pillow=1
# A command of flic exists when its help is there.
has_command() { "$flic" help "$1" >/dev/null 2>&1 || "$flic" "$1" --help >/dev/null 2>&1; }

# animation NAME KIND WIDTH HEIGHT PAGES: the file, written when missing;
# NAME.size holds the size the generator reported.
animation() {
  local f="$dir/$1"
  if [ ! -s "$f" ] || [ ! -s "$f.size" ]; then
    "$gen" "$f" "$2" "$3" "$4" "$5" >"$f.size" || { echo "cannot write $f" >&2; exit 1; }
  fi
  echo "$f"
}

# pngs FILE DIR: every page of FILE as DIR/page-NNNN.png, written once.
pngs() {
  if [ ! -f "$2/.done" ]; then
    rm -rf "$2"
    "$flic" export "$1" "$2" >/dev/null || { echo "cannot export $1" >&2; exit 1; }
    touch "$2/.done"
  fi
}

now() { date +%s%N; }
median() { sort -n | awk '{a[NR]=$1} END {if (NR) print a[int((NR+1)/2)]; else print ""}'; }
max() { sort -n | tail -1; }
secs() { awk -v ns="$1" 'BEGIN {printf "%.3f", ns / 1e9}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "?"}'; }

# A case: label, setup (not timed) and command, both shell text.
declare -A label setup cmd
group=()
add() { label[$1]=$2; setup[$1]=$3; cmd[$1]=$4; group+=("$1"); }

# Runs the cases of the group, alternating, and keeps their times (ns) and
# peak memory (KiB) in $dir/ID.times and $dir/ID.mem. A case that fails
# once is marked failed.
run_group() {
  local id r t0 t1
  for id in "${group[@]}"; do : >"$times/$id.times"; : >"$times/$id.mem"; rm -f "$times/$id.failed"; done
  for ((r = 0; r < runs; r++)); do
    for id in "${group[@]}"; do
      [ -f "$times/$id.failed" ] && continue
      eval "${setup[$id]}" >/dev/null 2>&1
      t0=$(now)
      if eval "/usr/bin/time -f %M -o '$times/$id.rss' ${cmd[$id]}" >/dev/null 2>"$times/$id.err"; then
        t1=$(now)
        echo $((t1 - t0)) >>"$times/$id.times"
        tail -1 "$times/$id.rss" >>"$times/$id.mem"
      else
        touch "$times/$id.failed"
      fi
    done
  done
}

T() { median <"$times/$1.times"; }
row() {
  local id=$1
  if [ -f "$times/$id.failed" ]; then
    printf '  %-44s %s\n' "${label[$id]}" "FAILED: $(head -c 200 "$times/$id.err" | tr '\n' ' ')"
  else
    printf '  %-44s %9s s %10s KiB\n' "${label[$id]}" "$(secs "$(T "$id")")" "$(max <"$times/$id.mem")"
  fi
}
ok() { [ -n "${label[$1]:-}" ] && [ -s "$times/$1.times" ] && [ ! -f "$times/$1.failed" ]; }
skip() { printf '  %-44s skipped: %s\n' "$1" "$2"; }
print_group() { local id; for id in "${group[@]}"; do row "$id"; done; group=(); }

printf 'flic against its peers: median of %d runs, commands alternated; peak = max RSS\n' "$runs"
printf '  %-44s %11s %14s\n' "" "wall" "peak"

# ---- flic check ----------------------------------------------------------
check_bench() {
  local name=$1 title=$2 file
  file=$(animation "$name" "$3" "$4" "$5" "$6")
  echo
  printf '%s (%s bytes): flic check\n' "$title" "$(stat -c %s "$file")"
  "$flic" check "$file" >/dev/null || { echo "  flic check fails on $file" >&2; }
  cat "$file" >/dev/null
  add c_flic "flic check" "" "'$flic' check '$file'"
  [ $have_ffmpeg = 1 ] && add c_ffmpeg "ffmpeg -f rawvideo -pix_fmt pal8" "" \
    "ffmpeg -v error -i '$file' -f rawvideo -pix_fmt pal8 -y /dev/null"
  [ $have_pillow = 1 ] && add c_pillow "Pillow: seek and load every frame" "" \
    "'$python' '$here/pillow_walk.py' '$file'"
  add c_cat "cat FILE > /dev/null (floor)" "" "cat '$file'"
  run_group
  print_group
  local line="  ratio"
  ok c_ffmpeg && line+=" flic/ffmpeg $(ratio "$(T c_flic)" "$(T c_ffmpeg)")${7:+ (target <= $7)}"
  ok c_pillow && line+=", flic/Pillow $(ratio "$(T c_flic)" "$(T c_pillow)")${8:+ (target <= $8)}"
  line+=", flic/cat $(ratio "$(T c_flic)" "$(T c_cat)")"
  echo "$line"
  [ $have_ffmpeg = 1 ] || skip "ffmpeg" "not installed"
  [ $have_pillow = 1 ] || skip "Pillow" "python3-pil not installed"
}

if want check; then
check_bench anim-640x480x1200.flc "640 x 480 x 1200 DELTA_FLC" delta-flc 640 480 1200 0.4 0.8
check_bench anim-320x200x4000.flc "320 x 200 x 4000 DELTA_FLC" delta-flc 320 200 4000 0.4 0.8
check_bench anim-1920x1080x60-byterun.flc "1920 x 1080 x 60 BYTE_RUN" byte-run 1920 1080 60
check_bench anim-320x200x2000.fli "320 x 200 x 2000 DELTA_FLI (FLI)" delta-fli 320 200 2000
fi

# ---- flic export ---------------------------------------------------------
if want export; then
export_pages=${EXPORT_PAGES:-300}
file=$(animation "anim-640x480x$export_pages.flc" delta-flc 640 480 "$export_pages")
echo
printf '640 x 480 x %d DELTA_FLC: every page to PNG files\n' "$export_pages"
add e_flic "flic export FILE OUTDIR" "rm -rf '$dir/out-flic'" "'$flic' export '$file' '$dir/out-flic'"
# Lower zlib levels: other bytes, the same pictures.
"$flic" export --help 2>/dev/null | grep -q -- --compression &&
  add e_flic1 "flic export --compression 1" "rm -rf '$dir/out-flic1'" \
    "'$flic' export '$file' '$dir/out-flic1' --compression 1"
[ $have_ffmpeg = 1 ] && add e_ffmpeg "ffmpeg -i FILE OUTDIR/%05d.png" \
  "rm -rf '$dir/out-ffmpeg'; mkdir -p '$dir/out-ffmpeg'" \
  "ffmpeg -v error -i '$file' '$dir/out-ffmpeg/%05d.png'"
run_group
print_group
ok e_ffmpeg && echo "  ratio flic/ffmpeg $(ratio "$(T e_flic)" "$(T e_ffmpeg)") (target <= 0.5)"
ok e_ffmpeg && ok e_flic1 &&
  echo "  ratio flic --compression 1/ffmpeg $(ratio "$(T e_flic1)" "$(T e_ffmpeg)");" \
    "bytes $(du -sb "$dir/out-flic" | cut -f1) (level 6), $(du -sb "$dir/out-flic1" | cut -f1) (level 1)," \
    "$(du -sb "$dir/out-ffmpeg" | cut -f1) (ffmpeg)"
[ $have_ffmpeg = 1 ] || skip "ffmpeg" "not installed"
rm -rf "$dir/out-flic" "$dir/out-flic1" "$dir/out-ffmpeg"
fi

# ---- flic gif -------------------------------------------------------------
# testsrc2 640 x 480 x 600 in ffmpeg's pal8, built into an FLC, written as a
# GIF by flic and by ffmpeg: time and bytes against ffmpeg's.
if want gif; then
echo
printf 'testsrc2 640 x 480 x 600 FLC to an animated GIF\n'
if [ $have_ffmpeg = 1 ] && has_command gif; then
  frames="$dir/testsrc2-640x480x600"
  if [ ! -f "$frames/.done" ]; then
    rm -rf "$frames" && mkdir -p "$frames" &&
      ffmpeg -v error -f lavfi -i "testsrc2=size=640x480:rate=25" -frames:v 600 \
        -pix_fmt pal8 "$frames/page-%04d.png" && touch "$frames/.done"
  fi
  file="$dir/testsrc2-640x480x600.flc"
  [ -s "$file" ] || "$flic" build --no-stamp "$file" "$frames"/page-*.png >/dev/null
  add g_flic "flic gif FILE OUT.gif" "rm -f '$dir/flic.gif'" "'$flic' gif '$file' '$dir/flic.gif'"
  add g_ffmpeg "ffmpeg -i FILE OUT.gif" "rm -f '$dir/ffmpeg.gif'" \
    "ffmpeg -v error -i '$file' -y '$dir/ffmpeg.gif'"
  run_group
  print_group
  ok g_flic && ok g_ffmpeg &&
    echo "  ratio flic/ffmpeg $(ratio "$(T g_flic)" "$(T g_ffmpeg)") (target <= 0.5);" \
      "bytes $(stat -c %s "$dir/flic.gif") / $(stat -c %s "$dir/ffmpeg.gif") =" \
      "$(ratio "$(stat -c %s "$dir/flic.gif")" "$(stat -c %s "$dir/ffmpeg.gif")") (target <= 1.0)"
  rm -f "$dir/flic.gif" "$dir/ffmpeg.gif"
else
  skip "ffmpeg" "not installed"
fi
fi

# ---- flic build ----------------------------------------------------------
ref=$(animation anim-320x200x400.flc delta-flc 320 200 400)
if want build; then
echo
printf '320 x 200 x 400 pages from PNG files: flic build\n'
if has_command build; then
  pngs "$ref" "$dir/src400"
  all=$(ls "$dir"/src400/page-*.png | tr '\n' ' ')
  half=$(ls "$dir"/src400/page-*.png | head -200 | tr '\n' ' ')
  add b_400 "flic build FILE 400 PNGs" "rm -f '$dir/built400.flc'" "'$flic' build '$dir/built400.flc' $all"
  add b_200 "flic build FILE 200 PNGs" "rm -f '$dir/built200.flc'" "'$flic' build '$dir/built200.flc' $half"
  run_group
  print_group
  if ok b_400 && ok b_200; then
    built=$(stat -c %s "$dir/built400.flc")
    reference=$(cat "$ref.size")
    printf '  %-44s %9s bytes\n' "built file, 400 pages" "$built"
    printf '  %-44s %9s bytes\n' "reference: BYTE_RUN page 1, DELTA_FLC after" "$reference"
    echo "  ratio bytes built/reference $(ratio "$built" "$reference") (target <= 1.1)," \
      "time 400/200 pages $(ratio "$(T b_400)" "$(T b_200)") (linear: 2)," \
      "peak 400/200 pages $(ratio "$(max <"$times/b_400.mem")" "$(max <"$times/b_200.mem")") (flat: 1)"
  fi
  # Pages per second at 250, 2000 and 4000 pages: the cost of a page must
  # not grow with the pages before it.
  big=$(animation anim-320x200x4000.flc delta-flc 320 200 4000)
  pngs "$big" "$dir/src4000"
  wide=$(animation anim-640x480x300.flc delta-flc 640 480 300)
  pngs "$wide" "$dir/src300"
  echo
  printf '320 x 200 indexed pages from PNG files: flic build, per page\n'
  for n in 250 2000 4000; do
    add "b_n$n" "flic build FILE $n PNGs" "rm -f '$dir/built-n$n.flc'" \
      "'$flic' build '$dir/built-n$n.flc' $(ls "$dir"/src4000/page-*.png | head -$n | tr '\n' ' ')"
  done
  add b_n2000j1 "flic build FILE 2000 PNGs --jobs 1" "rm -f '$dir/built-n2000j1.flc'" \
    "'$flic' build '$dir/built-n2000j1.flc' $(ls "$dir"/src4000/page-*.png | head -2000 | tr '\n' ' ') --jobs 1"
  add b_w300 "flic build FILE 300 PNGs of 640 x 480" "rm -f '$dir/built-w300.flc'" \
    "'$flic' build '$dir/built-w300.flc' $(ls "$dir"/src300/page-*.png | tr '\n' ' ')"
  run_group
  print_group
  perpage() { awk -v ns="$(T "$1")" -v n="$2" 'BEGIN {printf "%.3f", ns / 1e6 / n}'; }
  if ok b_n250 && ok b_n2000 && ok b_n4000; then
    echo "  ms a page: $(perpage b_n250 250) (250), $(perpage b_n2000 2000) (2000), $(perpage b_n4000 4000) (4000);" \
      "ratio 2000/250 $(ratio "$(perpage b_n2000 2000)" "$(perpage b_n250 250)") (target <= 1.3)," \
      "4000/250 $(ratio "$(perpage b_n4000 4000)" "$(perpage b_n250 250)") (target <= 1.3)"
    echo "  2000 pages $(secs "$(T b_n2000)") s (target <= 1.2)," \
      "peak 2000/250 pages $(ratio "$(max <"$times/b_n2000.mem")" "$(max <"$times/b_n250.mem")") (target <= 1.3)"
  fi
  ok b_w300 && echo "  300 pages of 640 x 480 $(secs "$(T b_w300)") s (target <= 0.8)"
  rm -f "$dir"/built-n*.flc "$dir/built-w300.flc"
  if [ $have_ffmpeg = 1 ]; then
    echo
    printf '640 x 480 truecolour frames (ffmpeg testsrc2) from PNG files: flic build\n'
    tc="$dir/truecolour480"
    [ -s "$tc/frame-0480.png" ] || { rm -rf "$tc"; mkdir -p "$tc" &&
      ffmpeg -v error -f lavfi -i testsrc2=size=640x480:rate=30 -frames:v 480 "$tc/frame-%04d.png"; }
    add t_480 "flic build FILE 480 PNGs" "rm -f '$dir/builttc480.flc'" \
      "'$flic' build '$dir/builttc480.flc' $(ls "$tc"/frame-*.png | tr '\n' ' ')"
    add t_120 "flic build FILE 120 PNGs" "rm -f '$dir/builttc120.flc'" \
      "'$flic' build '$dir/builttc120.flc' $(ls "$tc"/frame-*.png | head -120 | tr '\n' ' ')"
    add t_120j1 "flic build FILE 120 PNGs --jobs 1" "rm -f '$dir/builttc120j1.flc'" \
      "'$flic' build '$dir/builttc120j1.flc' $(ls "$tc"/frame-*.png | head -120 | tr '\n' ' ') --jobs 1"
    # The same reduction by ffmpeg: one palette for all frames, no dithering.
    add t_ffmpeg "ffmpeg palettegen + paletteuse, 120 frames" "rm -f '$dir/builttc120.gif'" \
      "ffmpeg -v error -i '$tc/frame-%04d.png' -frames:v 120 -vf 'split[a][b];[a]palettegen[p];[b][p]paletteuse=dither=none' -y '$dir/builttc120.gif'"
    run_group
    print_group
    ok t_480 && ok t_120 &&
      echo "  ratio peak 480/120 frames $(ratio "$(max <"$times/t_480.mem")" "$(max <"$times/t_120.mem")") (target <= 1.3)," \
        "time $(ratio "$(T t_480)" "$(T t_120)") (linear: 4)"
    # Mean PSNR of the 120 pages against their frames (ffmpeg's psnr filter).
    # Both streams cut to 120 frames and counted frame by frame (the FLC's
    # ring frame and the sources' other frames left out).
    psnr() {
      local each='trim=end_frame=120,settb=1/25,setpts=N,format=rgb24'
      ffmpeg -v info -i "$1" -i "$tc/frame-%04d.png" \
        -lavfi "[0:v]$each[a];[1:v]$each[b];[a][b]psnr=shortest=1" -f null - 2>&1 |
        sed -n 's/.*PSNR.* average:\([0-9.inf]*\).*/\1/p' | tail -1
    }
    ok t_120 && ok t_ffmpeg &&
      echo "  ratio flic/ffmpeg $(ratio "$(T t_120)" "$(T t_ffmpeg)") (target <= 0.5)," \
        "--jobs 1/ffmpeg $(ratio "$(T t_120j1)" "$(T t_ffmpeg)");" \
        "mean PSNR flic $(psnr "$dir/builttc120.flc") dB, ffmpeg $(psnr "$dir/builttc120.gif") dB (flic's not lower)"
    rm -f "$dir/builttc480.flc" "$dir/builttc120.flc" "$dir/builttc120j1.flc" "$dir/builttc120.gif"
  else
    skip "truecolour flic build" "ffmpeg not installed"
  fi
else
  skip "flic build" "this flic has no build command"
fi
fi

# ---- sizes of rebuilt and generated animations -----------------------------
# The bytes `flic build --no-stamp` writes for pages whose size elsewhere is
# known, and the build's time on the generated frames. The frames are made
# once into BUILD/bench and kept. REF_FLIC=PATH (a flic binary) or
# REF_COMMIT=COMMIT (built here from that commit into BUILD/bench/ref-COMMIT)
# times and sizes a reference build side by side with this one.
if want sizes; then
echo
printf 'Sizes: pages rebuilt with flic build --no-stamp\n'
if has_command build; then
  samples=${FLIC_SAMPLES_DIR:-$here/../../shared/samples}
  ref_flic=${REF_FLIC:-}
  if [ -z "$ref_flic" ] && [ -n "${REF_COMMIT:-}" ]; then
    # The reference binary, built once from the commit's tree.
    refdir="$dir/ref-$REF_COMMIT"
    if [ ! -x "$refdir/build/bin/flic" ]; then
      rm -rf "$refdir" && mkdir -p "$refdir/src" &&
        git -C "$here/.." archive "$REF_COMMIT" | tar -x -C "$refdir/src" &&
        cmake -S "$refdir/src" -B "$refdir/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null &&
        cmake --build "$refdir/build" -j"${JOBS:-8}" --target flic flicfilter >/dev/null ||
        echo "  cannot build the reference $REF_COMMIT (see $refdir)" >&2
    fi
    ref_flic="$refdir/build/bin/flic"
  fi
  if [ -n "$ref_flic" ] && [ ! -x "$ref_flic" ]; then
    skip "reference flic" "no $ref_flic"
    ref_flic=""
  fi
  [ -n "$ref_flic" ] && printf '  reference: %s\n' "$ref_flic"
  # rebuilt NAME PAGES_DIR: builds the pages with this flic (and the
  # reference) and prints each size.
  rebuilt_size() {
    rm -f "$dir/rebuilt-$1.flc"
    "$flic" build "$dir/rebuilt-$1.flc" "$2"/page-*.png --no-stamp >/dev/null 2>&1 &&
      stat -c %s "$dir/rebuilt-$1.flc"
    rm -f "$dir/rebuilt-$1.flc"
  }
  ref_size() {
    [ -n "$ref_flic" ] || return 0
    rm -f "$dir/refbuilt-$1.flc"
    "$ref_flic" build "$dir/refbuilt-$1.flc" "$2"/page-*.png --no-stamp >/dev/null 2>&1 &&
      stat -c %s "$dir/refbuilt-$1.flc"
    rm -f "$dir/refbuilt-$1.flc"
  }
  size_row() {
    printf '  %-44s %9s bytes, %s x %s (target <= %s; %s)\n' "$1" "${2:-FAILED}" \
      "$(ratio "${2:-0}" "$3")" "$4" "$5" "$6"
  }
  # a.fli and hopper.fli: each sample's pages, exported and rebuilt, against
  # the sample's own bytes. 8b50dd0 wrote 201,727 bytes for a.fli's 384
  # pages (1.97 x its 102,180; 198,687 before its unchanged pages became
  # padded deltas of no lines in 22ed303) and 18,032 for hopper.fli's one
  # (1.07 x its 16,909: a BYTE_RUN chunk of 17,084 bytes against its
  # 15,987, a palette chunk of 778 in both, and our ring frame).
  for s in a:201727 hopper:18032; do
    name=${s%%:*}
    sample="$samples/$name.fli"
    if [ ! -f "$sample" ]; then
      skip "$name.fli rebuilt" "no $sample"
      continue
    fi
    pngs "$sample" "$dir/pages-$name"
    bytes=$(rebuilt_size "$name" "$dir/pages-$name")
    size_row "$name.fli's pages rebuilt" "$bytes" "$(stat -c %s "$sample")" "$name.fli" 1.0 \
      "8b50dd0: ${s#*:}"
    refb=$(ref_size "$name" "$dir/pages-$name")
    [ -n "$refb" ] && printf '  %-44s %9s bytes\n' "  reference build" "$refb"
  done
  if [ $have_ffmpeg = 1 ]; then
    # testsrc2 frames in ffmpeg's pal8: its fixed 256-colour palette (the
    # same on every frame), so that the pages keep their indices.
    #   ffmpeg -f lavfi -i testsrc2=size=WxH:rate=25 -frames:v N -pix_fmt pal8 page-%04d.png
    # The common FLIC library's bytes for the same frames (DELTA_FLI inside
    # FLC, one key frame) are not measured here: they are 8b50dd0's bytes
    # over the ratios measured against that library on 8b50dd0 (0.94 at
    # 320 x 200 x 2000, 1.09 at 640 x 480 x 300): 13,062,160 / 0.94 and
    # 6,470,990 / 1.09. The ratios have two digits, so these hold to about
    # half a percent.
    for s in 320x200x2000:13895915:13062160:0.94:1.271 640x480x300:5936688:6470990:1.09:0.494; do
      IFS=: read -r geometry library ours then seconds <<<"$s"
      w=${geometry%%x*}; rest=${geometry#*x}; h=${rest%%x*}; n=${rest#*x}
      frames="$dir/testsrc2-$geometry"
      if [ ! -f "$frames/.done" ]; then
        rm -rf "$frames" && mkdir -p "$frames" &&
          ffmpeg -v error -f lavfi -i "testsrc2=size=${w}x$h:rate=25" -frames:v "$n" \
            -pix_fmt pal8 "$frames/page-%04d.png" && touch "$frames/.done"
      fi
      bytes=$(rebuilt_size "testsrc2-$geometry" "$frames")
      size_row "testsrc2 $w x $h x $n, pal8" "$bytes" "$library" "the library's $library" 0.9 \
        "8b50dd0: $ours, $then x"
      refb=$(ref_size "testsrc2-$geometry" "$frames")
      [ -n "$refb" ] && printf '  %-44s %9s bytes\n' "  reference build" "$refb"
      all=$(ls "$frames"/page-*.png | tr '\n' ' ')
      add "z_$n" "flic build --no-stamp, $w x $h x $n" "rm -f '$dir/sized-$n.flc'" \
        "'$flic' build '$dir/sized-$n.flc' $all --no-stamp"
      [ -n "$ref_flic" ] && add "zr_$n" "  reference build" "rm -f '$dir/refsized-$n.flc'" \
        "'$ref_flic' build '$dir/refsized-$n.flc' $all --no-stamp"
      reference_seconds[$n]=$seconds
    done
    echo
    printf 'flic build --no-stamp of the testsrc2 frames: time\n'
    run_group
    print_group
    # 8b50dd0's medians on this machine (7 runs, whole process, wall): 1.271 s
    # for 320 x 200 x 2000, 0.494 s for 640 x 480 x 300.
    for n in 2000 300; do
      ok "z_$n" || continue
      line="  $n pages: $(secs "$(T "z_$n")") s, $(ratio "$(T "z_$n")" "$(awk -v s="${reference_seconds[$n]}" 'BEGIN {print s * 1e9}')") x 8b50dd0's ${reference_seconds[$n]} s"
      ok "zr_$n" && line+=", $(ratio "$(T "z_$n")" "$(T "zr_$n")") x the reference build beside it"
      echo "$line (target <= 1.1)"
    done
    rm -f "$dir"/sized-*.flc "$dir"/refsized-*.flc
  else
    skip "testsrc2 sizes" "ffmpeg not installed"
  fi
else
  skip "sizes" "this flic has no build command"
fi
fi

# ---- flic append ---------------------------------------------------------
if want append; then
echo
printf '320 x 200: flic append of one page\n'
if has_command append; then
  # The reader takes at most 4000 pages: the large file gets its 4000th.
  big=$(animation anim-320x200x3999.flc delta-flc 320 200 3999)
  small=$(animation anim-320x200x10.flc delta-flc 320 200 10)
  pngs "$ref" "$dir/src400"
  img="$dir/src400/page-0200.png"
  # Each run appends to a fresh copy, flushed to disk first, so that the
  # write-back of a 46 MB copy made just before is not timed as the append.
  add a_4000 "flic append, 3999-page file" \
    "cp '$big' '$dir/append4000.flc' && sync '$dir/append4000.flc'" \
    "'$flic' append '$dir/append4000.flc' '$img'"
  add a_10 "flic append, 10-page file" \
    "cp '$small' '$dir/append10.flc' && sync '$dir/append10.flc'" \
    "'$flic' append '$dir/append10.flc' '$img'"
  run_group
  print_group
  ok a_4000 && ok a_10 && echo "  ratio 3999/10 pages $(ratio "$(T a_4000)" "$(T a_10)") (target <= 1.5)"
  rm -f "$dir/append4000.flc" "$dir/append10.flc"
else
  skip "flic append" "this flic has no append command"
fi
fi

# ---- flic insert ---------------------------------------------------------
if want insert; then
echo
printf '320 x 200 x 1000: flic insert before page 1, against building the file again\n'
if has_command insert; then
  base=$(animation anim-320x200x1000.flc delta-flc 320 200 1000)
  pngs "$base" "$dir/src1000"
  pngs "$ref" "$dir/src400"
  img="$dir/src400/page-0200.png"
  add i_insert "flic insert FILE 1 IMAGE" "cp '$base' '$dir/insert1000.flc'" \
    "'$flic' insert '$dir/insert1000.flc' 1 '$img'"
  if has_command build; then
    all=$(ls "$dir"/src1000/page-*.png | tr '\n' ' ')
    add i_build "flic build of the 1001 pages" "rm -f '$dir/rebuilt1001.flc'" \
      "'$flic' build '$dir/rebuilt1001.flc' '$img' $all"
  fi
  run_group
  print_group
  ok i_insert && ok i_build &&
    echo "  ratio rebuild/insert $(ratio "$(T i_build)" "$(T i_insert)") (target >= 10)"
  has_command build || skip "rebuild" "this flic has no build command"
  rm -f "$dir/insert1000.flc" "$dir/rebuilt1001.flc"
else
  skip "flic insert" "this flic has no insert command"
fi
fi

# ---- flic insert, replace and delete at page 1 and at the last page -------
if want edits; then
echo
printf '320 x 200 x 2000: flic insert, replace and delete at page 1 and at the last page, against cp FILE T && sync T\n'
if has_command insert && has_command replace && has_command delete; then
  edited=$(animation anim-320x200x2000.flc delta-flc 320 200 2000)
  pngs "$ref" "$dir/src400"
  img="$dir/src400/page-0200.png"
  # Every edit works on a fresh copy, flushed to disk before it is timed;
  # its own copy beside the file and that copy's flush are timed with it.
  # cp writes a new T, or over a T that is there (as an edit replaces the
  # file, whose old blocks go when it closes).
  add x_cp "cp FILE T && sync T" "rm -f '$dir/edit-cp.flc'; sync" \
    "cp '$edited' '$dir/edit-cp.flc' && sync '$dir/edit-cp.flc'"
  add x_cpover "cp FILE T && sync T, over a T" "cp '$edited' '$dir/edit-cp.flc' && sync" \
    "cp '$edited' '$dir/edit-cp.flc' && sync '$dir/edit-cp.flc'"
  for op in insert replace delete; do
    for page in 1 2000; do
      arg=""
      [ $op = delete ] || arg=" '$img'"
      add "x_${op}_$page" "flic $op FILE $page${arg:+ IMAGE}" \
        "cp '$edited' '$dir/edit.flc' && sync '$dir/edit.flc'" \
        "'$flic' $op '$dir/edit.flc' $page$arg"
    done
  done
  run_group
  print_group
  # edit_ratios LABEL BASE: each edit at page 1 and page 2000 against BASE.
  edit_ratios() {
    local line="  ratio flic/$1:" op
    for op in insert replace delete; do
      ok "x_${op}_1" && ok "x_${op}_2000" &&
        line+=" $op $(ratio "$(T "x_${op}_1")" "$(T "$2")"), $(ratio "$(T "x_${op}_2000")" "$(T "$2")");"
    done
    echo "$line"
  }
  if ok x_cp; then
    echo "$(edit_ratios cp x_cp) (page 1, page 2000; target <= 2)"
    ok x_cpover && edit_ratios "cp over a T" x_cpover
  fi
  rm -f "$dir/edit.flc" "$dir/edit-cp.flc"
else
  skip "flic insert, replace, delete" "this flic lacks one of them"
fi
fi
