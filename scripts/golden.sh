#!/usr/bin/env bash
# Golden outputs of the command-line host: proof that a refactor changes no
# output, byte for byte.
#
#   scripts/golden.sh record DIR    runs every flic command over the corpus and
#                                   writes DIR/manifest.txt and DIR/streams.txt
#   scripts/golden.sh compare DIR   runs them again and names every output that
#                                   differs from DIR/manifest.txt (exit 1)
#   scripts/golden.sh pictures DIR  records, beside those hashes, the decoded
#                                   pictures of every FLIC, PNG and GIF output
#   scripts/golden.sh pictures-compare DIR
#                                   runs them again and names every output
#                                   whose pictures differ from DIR's (exit 1);
#                                   FLIC files whose bytes changed and whose
#                                   pictures did not are listed apart, with
#                                   the total bytes of the FLIC outputs
#
# BUILD selects the build folder (default build), relative to the repository
# or absolute. DECODER (default: BUILD's flic) is the flic whose export,
# stamp and info decode the pictures: another build's, to read this build's
# files with that build's reader.
#
# The corpus: the sample files (../shared/samples, good and bad; skipped with
# a message when absent), every file of fuzz/corpus and its folders, the demo
# animation of flic-mkfixture, the seeds of flic-fuzz-seeds, and animations
# made here from indexed PNG images (odd sizes, a palette of their own on
# each page, a held page), from flic-drawframes' truecolour frames and from
# PNG images of every colour type. Every file that reads gets every reading
# command (info, info --json, check, export, stamp, gif) and each edit on a
# copy of its own (delay, append, insert, replace, delete); the made
# animations, the demo and the FLC seeds also get a sequence of edits with a
# check after each. The error paths: usage errors, bad page numbers and
# options, missing and broken files and images, refused edits and writes
# stopped by the kernel's test hook (OMBREL_TEST_FAIL_WRITES).
#
# A run of flic is one step; the manifest holds, for each step, one line for
# its exit status, one for the SHA-256 of its standard output, one for its
# standard error, and one for each file under the step's folder that it
# created, changed (hash and mode) or removed. Keys are CASE/STEP:WHAT, so
# that a diff of two manifests names the step and the output. streams.txt
# keeps the text of the output and error streams, to show what a difference
# is. The inputs made here are listed under inputs/, so that a change to the
# test tools shows as such.
#
# Each case runs in a folder of its own, and its steps in that folder with
# relative paths only, so that the messages that name files are the same on
# every run; under TZ=UTC and LC_ALL=C, with exports on a fixed number of
# threads and the colour reduction (libimagequant, OpenMP) on one. Nothing is
# normalised but the random suffix of a hidden working copy left behind.
#
# The pictures of an output: for a FLIC file, every page that `flic export`
# writes (its header, palette and colour indices, unfiltered), its postage
# stamp and the header's format, size, depth and delay, hashed together
# (KEY:pictures:PATH), each page's hash apart (pages.txt), its size in bytes
# (KEY:size:PATH) and ffmpeg's decoding of it, frame by frame, with whether
# its frames are our pages (KEY:ffmpeg:PATH); for a PNG image its palette and
# pixels (KEY:png:PATH); for a GIF ffmpeg's frames (KEY:gif:PATH). The
# encoders may change a file's bytes and keep its pictures: pictures-compare
# holds the pictures, exit statuses and other files to the record, and shows
# changed bytes, streams and ffmpeg's view apart.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SCRIPT="$ROOT/scripts/golden.sh"
CALLER=$PWD
cd "$ROOT"

export TZ=UTC LC_ALL=C
unset LANG LANGUAGE FLIC_FILTER OMBREL_TEST_FAIL_WRITES FLIC_TEST_FAIL_FLUSH FLIC_TEST_AFTER_PAGE FLIC_TEST_READ_BY_NAME
# libimagequant reduces colours on OpenMP threads. Its palettes came out the
# same on 1, 2 and 15 threads, but one thread keeps its sums in one order
# whatever the machine. (The core count first: nproc honours OMP_NUM_THREADS.)
CORES=$(nproc)
export OMP_NUM_THREADS=1
umask 022

# Threads of every `flic export` (its files are meant to be the same for any
# count; the default, one per core, would differ between machines).
EXPORT_JOBS=4
# A step that runs longer than this is stopped and recorded as exit 124.
STEP_TIMEOUT=120

usage()
{
    echo "usage: scripts/golden.sh record|compare|pictures|pictures-compare DIR   (BUILD=folder, default build)" >&2
    exit 2
}

die()
{
    echo "golden.sh: $*" >&2
    exit 1
}

# ---------------------------------------------------------------------------
# One case: a folder w/ in which its steps run, and the manifest lines.

CASE=""           # the key prefix: samples/a.fli, made/indexed-3x5 ...
CASE_PART=""      # where the case's manifest lines go
CASE_STREAMS=""   # where the text of its streams goes
declare -A BEFORE AFTER # path -> "hash mode" of the files in the case folder

# Fills the associative array named $1 with "hash mode" for every file under
# the current folder, by path; a symbolic link is "link:TARGET" instead. The
# link to the inputs, in, is the job's own and left out.
# (into is an associative array by reference, which shellcheck takes for an
# indexed one.)
# shellcheck disable=SC2004,SC2034
snapshot()
{
    local -n into=$1
    local files=() hashes=() modes=() f i
    into=()
    shopt -s globstar dotglob nullglob
    for f in **; do
        if [[ $f == in ]]; then
            continue
        elif [[ -L $f ]]; then
            into[$f]="link:$(readlink -- "$f")"
        elif [[ -f $f ]]; then
            files+=("$f")
        fi
    done
    shopt -u globstar dotglob nullglob
    ((${#files[@]})) || return 0
    mapfile -t hashes < <(sha256sum -- "${files[@]}")
    mapfile -t modes < <(stat -c %a -- "${files[@]}")
    for i in "${!files[@]}"; do
        into[${files[i]}]="${hashes[i]:0:64} ${modes[i]}"
    done
}

# Sets the variable named $1 to path $2 as a key names it. A hidden working
# copy (.NAME.flic-XXXXXX) has a random suffix, the one random part of any
# output; a step that leaves one behind names it with XXXXXX, so that the key
# stays the same.
stable_path()
{
    local -n stable_path_out=$1
    stable_path_out=$2
    if [[ $stable_path_out =~ ^(.*\.flic-)[0-9a-f]{6}$ ]]; then
        stable_path_out="${BASH_REMATCH[1]}XXXXXX"
    fi
}

# The text of a stream for streams.txt: its lines (the first 60), or its size
# when it is not text.
stream_text()
{
    local key=$1 file=$2
    [[ -s $file ]] || return 0
    if grep -q $'[^ -~\t]' "$file"; then
        echo "$key| ($(stat -c %s "$file") bytes, not text)"
    else
        awk -v k="$key" 'NR <= 60 { print k "| " $0 }' "$file"
    fi
}

RUN_ENV=()     # VAR=VALUE for the next step only (run_env)
RUN_PIPED=""  # set: the next step writes its output into a pipe (run_piped)

# run STEP [ARG...]: runs flic ARG... in the case folder and records its exit
# status, streams and the files it created, changed or removed.
run()
{
    local step=$1
    shift
    local key="$CASE/$step" rc=0 out="../out" err="../err"
    [[ $key != *[[:space:]]* ]] || die "a key with a space: $key"
    local command=(timeout --kill-after=5 "$STEP_TIMEOUT"
        env ${RUN_ENV[@]+"${RUN_ENV[@]}"} "$FLIC" "$@")
    snapshot BEFORE
    if [[ -n $RUN_PIPED ]]; then
        "${command[@]}" </dev/null 2>"$err" | cat >"$out" || true
        rc=${PIPESTATUS[0]}
    else
        "${command[@]}" </dev/null >"$out" 2>"$err" || rc=$?
    fi
    snapshot AFTER
    local streams=() path name
    mapfile -t streams < <(sha256sum -- "$out" "$err")
    {
        echo "$key:exit $rc"
        echo "$key:stdout ${streams[0]:0:64}"
        echo "$key:stderr ${streams[1]:0:64}"
        for path in "${!AFTER[@]}"; do
            if [[ ${BEFORE[$path]-} != "${AFTER[$path]}" ]]; then
                stable_path name "$path"
                echo "$key:file:$name ${AFTER[$path]}"
            fi
        done
        for path in "${!BEFORE[@]}"; do
            if [[ ! -v AFTER[$path] ]]; then
                stable_path name "$path"
                echo "$key:removed:$name -"
            fi
        done
    } >>"$CASE_PART"
    {
        stream_text "$key:stdout" "$out"
        stream_text "$key:stderr" "$err"
    } >>"$CASE_STREAMS"
    [[ -z ${PICTURES-} ]] || step_pictures "$key"
    return 0
}

# The decoded pictures of the files that the step $1 created or changed.
step_pictures()
{
    local key=$1 path name written=()
    for path in "${!AFTER[@]}"; do
        if [[ ${BEFORE[$path]-} != "${AFTER[$path]}" && -f $path && ! -L $path ]]; then
            stable_path name "$path"
            written+=("$name" "$path")
        fi
    done
    ((${#written[@]})) || return 0
    python3 "$WORK/pictures.py" "$DECODER" "$EXPORT_JOBS" ../pictures "$key" "$CASE_PAGES" \
        "${written[@]}" >>"$CASE_PART"
}

# run_env VAR=VALUE STEP [ARG...]: run with one more variable set.
run_env()
{
    local assignment=$1
    shift
    RUN_ENV=("$assignment")
    run "$@"
    RUN_ENV=()
}

# run_piped STEP [ARG...]: run with the standard output a pipe, not a file.
run_piped()
{
    RUN_PIPED=yes
    run "$@"
    RUN_PIPED=""
}

# The page count of FILE from `info --json`, or empty.
page_count()
{
    local rc=0
    "$FLIC" info --json "$1" >../count 2>/dev/null </dev/null || rc=$?
    ((rc == 0)) || return 0
    sed -n 's/.*"pages": \([0-9]*\).*/\1/p' ../count
}

# ---------------------------------------------------------------------------
# The steps.

# Every reading command on FILE.
read_suite()
{
    local f=$1 pages
    run info info "$f"
    run info-json info --json "$f"
    run check check "$f"
    run export export "$f" pages --jobs "$EXPORT_JOBS"
    run export-first export "$f" first --page 1 --compression 0 --jobs "$EXPORT_JOBS"
    pages=$(page_count "$f")
    if [[ -n $pages && $pages -gt 1 ]]; then
        run export-last export "$f" last --page "$pages" --compression 9 --jobs "$EXPORT_JOBS"
    fi
    run export-past export "$f" past --page $((${pages:-1} + 1)) --jobs "$EXPORT_JOBS"
    run stamp stamp "$f" stamp.png
    run gif gif "$f" anim.gif
}

# Each edit on a fresh copy of FILE, with a check of the result. The images:
# FILE's own first and last pages when they exported (indexed, its size), and
# truecolour frames of another size (resized, reduced).
edit_suite()
{
    local f=$1 pages page_img last_img name
    pages=$(page_count "$f")
    [[ -n $pages ]] || return 0
    page_img=in/indexed-3x5-a.png
    last_img=in/indexed-161x97-b.png
    [[ -f first/page-0001.png ]] && page_img=first/page-0001.png
    if [[ $pages -gt 1 && -f last/$(printf 'page-%04d.png' "$pages") ]]; then
        last_img=last/$(printf 'page-%04d.png' "$pages")
    fi
    for name in delay append insert replace delete-first delete-last; do
        mkdir -p "edit-$name"
        cp -- "$f" "edit-$name/"
    done
    run edit-delay delay "edit-delay/$f" 250
    run edit-append append "edit-append/$f" "$page_img" in/truecolour-40x30/frame-001.png
    run edit-insert insert "edit-insert/$f" 1 in/truecolour-40x30/frame-002.png
    run edit-replace replace "edit-replace/$f" "$pages" "$last_img"
    run edit-delete-first delete "edit-delete-first/$f" 1
    run edit-delete-last delete "edit-delete-last/$f" "$pages"
    for name in delay append insert replace delete-first delete-last; do
        run "edit-$name-check" check "edit-$name/$f"
    done
}

# A sequence of edits on one copy of FILE, a check after each, and the
# result exported: append then insert then replace then delete then delay.
# IMAGES: four PNG images.
edit_sequence()
{
    local f=$1 a=$2 b=$3 c=$4 d=$5
    mkdir -p seq
    cp -- "$f" seq/
    run seq-1-append append "seq/$f" "$a" "$b"
    run seq-1-check check "seq/$f"
    run seq-2-insert insert "seq/$f" 2 "$c"
    run seq-2-check check "seq/$f"
    run seq-3-replace replace "seq/$f" 1 "$d"
    run seq-3-check check "seq/$f"
    run seq-4-delete delete "seq/$f" 3
    run seq-4-check check "seq/$f"
    run seq-5-delay delay "seq/$f" 30
    run seq-5-check check "seq/$f"
    run seq-6-info info "seq/$f"
    run seq-6-export export "seq/$f" seq-pages --jobs "$EXPORT_JOBS"
}

# ---------------------------------------------------------------------------
# The cases. Each runs in a fresh folder, from a job of its own.

# A file of the corpus: every reading command; every edit when it reads.
case_file()
{
    local src=$1 f
    f=$(basename -- "$src")
    cp -- "$src" "$f"
    read_suite "$f"
    edit_suite "$f"
}

# An FLC file that reads: the sequence of edits too.
case_file_sequence()
{
    case_file "$1"
    local f
    f=$(basename -- "$1")
    if [[ -n $(page_count "$f") ]]; then
        edit_sequence "$f" in/indexed-161x97-c.png in/truecolour-161x97/frame-002.png \
            in/indexed-3x5-b.png in/truecolour-40x30/frame-003.png
    fi
}

# Indexed images of one size: a palette of their own on some pages, a held
# page (the same image twice in a row).
case_indexed()
{
    local i=in/indexed-$1
    run build build anim.flc "$i-a.png" "$i-a.png" "$i-b.png" "$i-c.png" "$i-d.png" --delay 50
    read_suite anim.flc
    edit_sequence anim.flc "$i-d.png" "$i-b.png" "$i-c.png" "$i-a.png"
    run new new one.flc "$i-b.png"
    run new-info info one.flc
    run new-export export one.flc one --jobs "$EXPORT_JOBS"
    run new-no-stamp new plain.flc "$i-c.png" --no-stamp --delay 1000
    run new-no-stamp-info info --json plain.flc
    run new-stamp-of new stamped.flc "$i-a.png" --stamp "$i-d.png"
    run new-stamp-of-stamp stamp stamped.flc stamped.png
    run build-held-twice build held.flc "$i-b.png" "$i-b.png" "$i-b.png"
    run build-held-twice-export export held.flc held --jobs "$EXPORT_JOBS"
    run insert-first-no-stamp insert one.flc 1 "$i-c.png" --no-stamp
    run insert-first-no-stamp-info info one.flc
    run replace-first replace held.flc 1 "$i-d.png"
    run replace-first-stamp stamp held.flc held-stamp.png
    run insert-past-last insert held.flc 4 "$i-a.png"
    run insert-past-last-check check held.flc
}

# Truecolour frames of one size, reduced to one palette.
case_truecolour()
{
    local t=in/truecolour-$1
    run build build anim.flc "$t/frame-001.png" "$t/frame-001.png" "$t/frame-002.png" \
        "$t/frame-003.png" "$t/frame-004.png" --delay 40
    read_suite anim.flc
    edit_sequence anim.flc "$t/frame-005.png" "$t/frame-006.png" "$t/frame-002.png" "$t/frame-004.png"
    run build-dither build dither.flc "$t"/frame-00[1-4].png --dither
    run build-dither-export export dither.flc dither --jobs "$EXPORT_JOBS"
    run build-no-stamp build plain.flc "$t"/frame-00[1-3].png --no-stamp
    run build-no-stamp-stamp stamp plain.flc plain-stamp.png
    run build-stamp-of build stamped.flc "$t"/frame-00[1-3].png --stamp in/indexed-161x97-a.png
    run build-stamp-of-stamp stamp stamped.flc stamped.png
    run build-force build dither.flc "$t"/frame-00[4-6].png -f
    run build-force-check check dither.flc
    run new new one.flc "$t/frame-006.png" --delay 7
    run append-dither append one.flc "$t/frame-001.png" "$t/frame-002.png" --dither
    run replace-dither replace one.flc 2 "$t/frame-005.png" --dither
    run insert-dither insert one.flc 1 "$t/frame-004.png" --dither
    run dither-edits-export export one.flc one --jobs "$EXPORT_JOBS"
}

# Images of other sizes and kinds in one animation: resized to the first.
case_mixed()
{
    run build build mixed.flc in/indexed-161x97-a.png in/truecolour-40x30/frame-001.png \
        in/indexed-3x5-a.png in/kinds/gray8.png in/kinds/rgba8.png in/indexed-1x1-b.png \
        in/truecolour-320x200/frame-002.png --delay 20
    read_suite mixed.flc
    run build-small-first build small.flc in/indexed-3x5-c.png in/indexed-161x97-b.png \
        in/truecolour-161x97/frame-001.png
    run build-small-first-export export small.flc small --jobs "$EXPORT_JOBS"
    run build-one-pixel build pixel.flc in/truecolour-1x1/frame-001.png in/indexed-161x97-d.png
    run build-one-pixel-export export pixel.flc pixel --jobs "$EXPORT_JOBS"
}

# One page of each PNG colour type and bit depth.
case_kinds()
{
    local png name
    for png in in/kinds/*.png; do
        name=$(basename "$png" .png)
        run "new-$name" new "$name.flc" "$png"
        run "new-$name-export" export "$name.flc" "$name" --jobs "$EXPORT_JOBS"
        run "new-$name-stamp" stamp "$name.flc" "$name-stamp.png"
        run "new-$name-dither" new "$name-dither.flc" "$png" --dither
    done
    run build-all build all.flc in/kinds/*.png
    run build-all-export export all.flc all --jobs "$EXPORT_JOBS"
    run build-all-gif gif all.flc all.gif
}

# The demo animation: every reading command and edit, exports on other
# thread counts and the GIF's delays.
case_demo()
{
    cp in/demo.flc demo.flc
    read_suite demo.flc
    edit_suite demo.flc
    edit_sequence demo.flc in/indexed-161x97-a.png in/truecolour-161x97/frame-001.png \
        in/indexed-161x97-b.png in/indexed-1x1-a.png
    run export-one-thread export demo.flc pages-1 --jobs 1
    run export-two-threads export demo.flc pages-2 --jobs 2
    run export-again export demo.flc pages --jobs "$EXPORT_JOBS"
    local level
    for level in 1 5 6 8; do
        run "export-level-$level" export demo.flc "level-$level" --page 5 --compression "$level" \
            --jobs "$EXPORT_JOBS"
    done
    local delay
    for delay in 0 1 15 20 25 1000 65535 655350 655351; do
        run "gif-delay-$delay" gif demo.flc "delay-$delay.gif" --delay "$delay"
    done
    run gif-stdout-file gif demo.flc /dev/stdout
    run stamp-stdout-file stamp demo.flc /dev/stdout
    run_piped gif-stdout-pipe gif demo.flc /dev/stdout
    run_piped stamp-stdout-pipe stamp demo.flc /dev/stdout
    run_piped info-pipe info demo.flc
    run_piped export-pipe export demo.flc pages-piped --page 2 --jobs "$EXPORT_JOBS"
    for delay in 0 1 14 15 1000 2147483647 2147483648; do
        cp demo.flc "delay-$delay.flc"
        run "delay-$delay" delay "delay-$delay.flc" "$delay"
        run "delay-$delay-info" info "delay-$delay.flc"
    done
}

# Usage errors and help.
case_usage()
{
    cp in/demo.flc demo.flc
    run no-args
    run help --help
    run help-short -h
    run version --version
    local c
    for c in info check export gif stamp new build append insert replace delete delay help; do
        run "help-of-$c" help "$c"
        run "$c-help-option" "$c" --help
        run "$c-no-args" "$c"
    done
    run help-unknown help bogus
    run unknown-command bogus demo.flc
    run unknown-option --bogus info demo.flc
    run info-unknown-option info --bogus demo.flc
    run info-two-files info demo.flc demo.flc
    run check-two-files check demo.flc demo.flc
    run export-no-dir export demo.flc
    run export-page-missing-value export demo.flc out --page
    run stamp-no-out stamp demo.flc
    run gif-no-out gif demo.flc
    run new-no-image new x.flc
    run new-two-images new x.flc in/indexed-3x5-a.png in/indexed-3x5-b.png
    run new-stamp-and-no-stamp new x.flc in/indexed-3x5-a.png --stamp in/indexed-3x5-b.png --no-stamp
    run build-no-images build x.flc
    run append-no-images append demo.flc
    run insert-no-image insert demo.flc 1
    run replace-no-image replace demo.flc 1
    run delete-no-page delete demo.flc
    run delay-no-value delay demo.flc
    run delete-two-pages delete demo.flc 1 2
    run filter-missing --filter ./no-such-filter.so info demo.flc
    run filter-on-search-path --filter no-such-filter.so info demo.flc
    : >not-a-library.so
    run filter-not-a-library --filter ./not-a-library.so info demo.flc
    run_env FLIC_FILTER=./no-such-filter.so filter-env-missing info demo.flc
}

# Numbers out of range and files that are missing or not FLIC files.
case_read_errors()
{
    cp in/demo.flc demo.flc
    local c
    for c in info check; do
        run "$c-missing" "$c" missing.flc
    done
    run export-missing export missing.flc out
    run stamp-missing stamp missing.flc out.png
    run gif-missing gif missing.flc out.gif
    mkdir a-folder
    run info-folder info a-folder
    run check-folder check a-folder
    : >empty.flc
    run info-empty info empty.flc
    run check-empty check empty.flc
    echo "not an animation" >text.flc
    run info-text info --json text.flc
    run check-text check text.flc
    run info-dev-null info /dev/null
    head -c 100 demo.flc >short-header.flc
    run info-short-header info short-header.flc
    head -c 2000 demo.flc >cut.flc
    run info-cut info cut.flc
    run check-cut check cut.flc
    run export-cut export cut.flc cut --jobs "$EXPORT_JOBS"
    local page
    for page in 0 -1 13 99 x 1.5 "" 99999999999999999999; do
        run "export-page-[$page]" export demo.flc "page-$page" --page "$page" --jobs "$EXPORT_JOBS"
    done
    for c in 0 -1 1025 x; do
        run "export-jobs-[$c]" export demo.flc "jobs-$c" --jobs "$c"
    done
    run export-jobs-1024 export demo.flc jobs-1024 --jobs 1024 --page 2
    for c in -1 10 x; do
        run "export-compression-[$c]" export demo.flc "compression-$c" --compression "$c" \
            --jobs "$EXPORT_JOBS"
    done
    : >a-file
    run export-into-file export demo.flc a-file --jobs "$EXPORT_JOBS"
    run export-nested export demo.flc deep/er/pages --page 3 --jobs "$EXPORT_JOBS"
    run stamp-itself stamp demo.flc demo.flc
    run gif-itself gif demo.flc demo.flc
    run stamp-no-folder stamp demo.flc no-folder/s.png
    run gif-no-folder gif demo.flc no-folder/a.gif
    run stamp-into-folder stamp demo.flc a-folder
    run gif-into-folder gif demo.flc a-folder
    for c in -1 x 4294967296; do
        run "gif-delay-[$c]" gif demo.flc "delay-$c.gif" --delay "$c"
    done
    run build-no-stamp build plain.flc in/indexed-3x5-a.png --no-stamp
    run stamp-none stamp plain.flc plain.png
    # The demo's picture is 97 x 61 = 5917 pixels.
    for c in 0 1 5916 5917 x -1; do
        run "check-max-pixels-[$c]" check --max-pixels "$c" demo.flc
        run "export-max-pixels-[$c]" export demo.flc "max-$c" --page 1 --max-pixels "$c" \
            --jobs "$EXPORT_JOBS"
    done
    run info-max-pixels info --max-pixels 1 demo.flc
    run stamp-max-pixels stamp demo.flc max.png --max-pixels 1
    run gif-max-pixels gif demo.flc max.gif --max-pixels 1
    run new-max-pixels new max.flc in/indexed-161x97-a.png --max-pixels 100
}

# Edits that are refused or fail, permissions and links. An edit that may
# succeed gets a fresh copy of the demo of its own.
case_edit_errors()
{
    cp in/demo.flc demo.flc
    cp in/seeds/delta-fli.fli old.fli
    local img=in/indexed-161x97-a.png page n
    run new-exists new demo.flc "$img"
    run build-exists build demo.flc "$img" "$img"
    cp demo.flc forced.flc
    run new-force new forced.flc "$img" -f
    cp demo.flc forced2.flc
    run build-force-long build forced2.flc "$img" "$img" --force --delay 5
    run new-missing-image new x.flc missing.png
    run new-not-png new x.flc in/broken/text.png
    run new-cut-png new x.flc in/broken/cut.png
    run new-too-wide new x.flc in/broken/wide.png
    run new-too-tall new x.flc in/broken/tall.png
    run new-stamp-missing new x.flc "$img" --stamp missing.png
    run new-stamp-not-png new x.flc "$img" --stamp in/broken/text.png
    for n in -1 x 2147483647 2147483648; do
        run "new-delay-[$n]" new "delay-$n.flc" "$img" --delay "$n"
    done
    run build-one-missing build x.flc "$img" missing.png "$img"
    run build-one-broken build x.flc "$img" in/broken/cut.png
    run new-into-missing-folder new no-folder/x.flc "$img"

    run append-missing append missing.flc "$img"
    run append-missing-image append demo.flc "$img" missing.png
    run append-broken-image append demo.flc in/broken/text.png
    cp demo.flc wide.flc
    run append-too-wide append wide.flc in/broken/wide.png
    # The demo has 12 pages: insert takes 1 to 13, replace and delete 1 to 12.
    for page in 0 -1 1.5 x 12 13 14 4294967297; do
        cp demo.flc "insert-$page.flc"
        cp demo.flc "replace-$page.flc"
        cp demo.flc "delete-$page.flc"
        run "insert-page-[$page]" insert "insert-$page.flc" "$page" "$img"
        run "replace-page-[$page]" replace "replace-$page.flc" "$page" "$img"
        run "delete-page-[$page]" delete "delete-$page.flc" "$page"
    done
    run insert-missing-image insert demo.flc 1 missing.png
    run replace-broken-image replace demo.flc 1 in/broken/cut.png
    run append-fli append old.fli "$img"
    run insert-fli insert old.fli 1 "$img"
    run replace-fli replace old.fli 1 "$img"
    run delete-fli delete old.fli 1
    run delay-fli delay old.fli 10
    run delete-missing delete missing.flc 1
    run delay-missing delay missing.flc 10
    run delete-not-flic delete in/broken/text.png 1
    for n in -1 x 1.5 2147483647 2147483648; do
        cp demo.flc "delay-$n.flc"
        run "delay-[$n]" delay "delay-$n.flc" "$n"
    done
    run new-one-page new single.flc "$img"
    run delete-only-page delete single.flc 1
    run delete-only-page-info info single.flc
    run delete-only-page-check check single.flc
    run delete-only-page-append append single.flc "$img"

    # The kernel's test hook stops writes from the Nth on: the edit fails,
    # and the file stays as it was (or loses at most the appended page).
    local stop name
    for stop in 1 2 3 5 2:partial 4:partial; do
        name=${stop/:/-}
        cp demo.flc "stop-$name.flc"
        run_env "OMBREL_TEST_FAIL_WRITES=$stop" "stopped-$name-append" append "stop-$name.flc" "$img"
        run_env "OMBREL_TEST_FAIL_WRITES=$stop" "stopped-$name-insert" insert "stop-$name.flc" 2 "$img"
        run_env "OMBREL_TEST_FAIL_WRITES=$stop" "stopped-$name-replace" replace "stop-$name.flc" 1 "$img"
        run_env "OMBREL_TEST_FAIL_WRITES=$stop" "stopped-$name-delete" delete "stop-$name.flc" 1
        run "stopped-$name-check" check "stop-$name.flc"
        run_env "OMBREL_TEST_FAIL_WRITES=$stop" "stopped-$name-delay" delay "stop-$name.flc" 10
        run_env "OMBREL_TEST_FAIL_WRITES=$stop" "stopped-$name-new" new "stop-new-$name.flc" "$img"
        run_env "OMBREL_TEST_FAIL_WRITES=$stop" "stopped-$name-export" export demo.flc "stop-$name" \
            --jobs "$EXPORT_JOBS"
        run_env "OMBREL_TEST_FAIL_WRITES=$stop" "stopped-$name-gif" gif demo.flc "stop-$name.gif"
    done

    # An edit keeps the file's permissions and follows a symbolic link.
    cp demo.flc private.flc
    chmod 640 private.flc
    run private-delete delete private.flc 2
    run private-insert insert private.flc 1 "$img"
    run private-append append private.flc "$img"
    chmod 600 private.flc
    run private-replace replace private.flc 3 "$img"
    cp demo.flc target.flc
    ln -s target.flc link.flc
    run link-delete delete link.flc 1
    run link-replace replace link.flc 1 "$img"
    run link-append append link.flc "$img"
    run link-delay delay link.flc 99
    run link-info info link.flc
}

# ---------------------------------------------------------------------------
# The inputs, made once before the cases.

# Indexed and other PNG images, written by Python's zlib so that they do
# not depend on the code under test.
make_pngs()
{
    python3 - "$1" <<'PY'
import os, struct, sys, zlib

out = sys.argv[1]

def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

def png(path, w, h, colour, depth, rows, plte=None, trns=None):
    head = struct.pack(">IIBBBBB", w, h, depth, colour, 0, 0, 0)
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head)
    if plte is not None:
        data += chunk(b"PLTE", bytes(plte))
    if trns is not None:
        data += chunk(b"tRNS", bytes(trns))
    data += chunk(b"IDAT", zlib.compress(b"".join(b"\0" + r for r in rows), 9))
    data += chunk(b"IEND", b"")
    with open(os.path.join(out, path), "wb") as f:
        f.write(data)
    return data

def palette(v, n=256):
    p = []
    for i in range(n):
        p += [(i * 7 + v * 40) % 256, (i * 3 + v * 90) % 256, (255 - i + v * 20) % 256]
    return p

def pack(values, depth):
    if depth == 8:
        return bytes(values)
    per = 8 // depth
    row = bytearray()
    for i in range(0, len(values), per):
        b = 0
        for j in range(per):
            v = values[i + j] if i + j < len(values) else 0
            b |= v << (8 - depth * (j + 1))
        row.append(b)
    return bytes(row)

# Indexed pages of one size: a square that moves over a pattern; pages b and
# d have palettes of their own, c has a's.
for w, h in [(1, 1), (3, 5), (161, 97)]:
    for page, (shift, pal) in zip("abcd", [(0, 0), (1, 1), (2, 0), (3, 2)]):
        rows = []
        for y in range(h):
            row = []
            for x in range(w):
                inside = shift * 5 <= x < shift * 5 + w // 3 + 1 and y < h // 2 + 1
                row.append((200 + shift) % 256 if inside else (x * 5 + y * 3) % 256)
            rows.append(bytes(row))
        png("indexed-%dx%d-%s.png" % (w, h, page), w, h, 3, 8, rows, palette(pal))

# One image of each colour type and bit depth, 33 x 17.
kinds = os.path.join(out, "kinds")
os.makedirs(kinds)
w, h = 33, 17
def grid(n):
    return [[(x * 3 + y * 7) % n for x in range(w)] for y in range(h)]
for depth in (1, 2, 4, 8):
    n = 1 << depth
    png("kinds/indexed%d.png" % depth, w, h, 3, depth, [pack(r, depth) for r in grid(n)],
        palette(depth, n))
png("kinds/indexed-5-colours.png", w, h, 3, 8, [bytes(r) for r in grid(5)], palette(3, 5))
png("kinds/indexed-trns.png", w, h, 3, 8, [bytes(r) for r in grid(16)], palette(4, 16),
    [0, 128] + [255] * 14)
png("kinds/gray8.png", w, h, 0, 8, [bytes((v * 9) % 256 for v in r) for r in grid(29)])
png("kinds/gray16.png", w, h, 0, 16,
    [b"".join(struct.pack(">H", v * 2000) for v in r) for r in grid(31)])
png("kinds/gray-alpha8.png", w, h, 4, 8,
    [b"".join(bytes([v * 8, 255 - v * 4]) for v in r) for r in grid(31)])
png("kinds/rgb8.png", w, h, 2, 8,
    [b"".join(bytes([x * 7 % 256, y * 15 % 256, (x + y) * 5 % 256]) for x in range(w))
     for y in range(h)])
png("kinds/rgb16.png", w, h, 2, 16,
    [b"".join(struct.pack(">HHH", x * 1900, y * 3800, (x * y * 97) % 65536) for x in range(w))
     for y in range(h)])
png("kinds/rgba8.png", w, h, 6, 8,
    [b"".join(bytes([x * 7 % 256, y * 15 % 256, 90, (x * 8) % 256]) for x in range(w))
     for y in range(h)])

# Images that must be refused.
broken = os.path.join(out, "broken")
os.makedirs(broken)
with open(os.path.join(broken, "text.png"), "w") as f:
    f.write("not an image\n")
whole = png("broken/whole.png", 20, 20, 3, 8, [bytes(range(20))] * 20, palette(5))
with open(os.path.join(broken, "cut.png"), "wb") as f:
    f.write(whole[:60])
os.remove(os.path.join(broken, "whole.png"))
png("broken/wide.png", 65536, 1, 3, 8, [bytes(65536)], palette(6))
png("broken/tall.png", 1, 65536, 3, 8, [b"\0"] * 65536, palette(6))
PY
}

# Runs a generator twice into two folders and fails unless they match.
deterministic()
{
    local what=$1 dir=$2
    shift 2
    "$@" "$dir"
    "$@" "$dir.again"
    diff -r "$dir" "$dir.again" >/dev/null || die "$what writes other files on each run"
    rm -rf "$dir.again"
}

make_inputs()
{
    local in=$1 bin="$GENERATED/bin" s
    mkdir -p "$in"
    make_pngs "$in"
    for s in 1x1 3x5 40x30 161x97 320x200; do
        deterministic "flic-drawframes" "$in/truecolour-$s" \
            draw_frames "$bin/flic-drawframes" 6 "${s%x*}" "${s#*x}"
    done
    deterministic "flic-fuzz-seeds" "$in/seeds" "$bin/flic-fuzz-seeds"
    "$bin/flic-mkfixture" "$in/demo.flc"
}

draw_frames()
{
    local tool=$1 n=$2 w=$3 h=$4 dir=$5
    mkdir -p "$dir"
    "$tool" "$dir" "$n" "$w" "$h"
}

# ---------------------------------------------------------------------------
# The jobs: one line each, KIND<TAB>CASE<TAB>ARGUMENT, the longest first.

list_jobs()
{
    local samples="$ROOT/../shared/samples" f
    printf 'truecolour\tmade/truecolour-320x200\t320x200\n'
    if [[ -d $samples ]]; then
        for f in "$samples"/*.fli; do
            printf 'file_sequence\tsamples/%s\t%s\n' "${f##*/}" "$f"
        done
    else
        echo "golden.sh: no sample files at ../shared/samples; skipped" >&2
    fi
    printf 'edit_errors\terrors/edit\t-\n'
    printf 'read_errors\terrors/read\t-\n'
    printf 'usage\terrors/usage\t-\n'
    printf 'demo\tdemo/demo.flc\t-\n'
    for s in 1x1 3x5 161x97; do
        printf 'truecolour\tmade/truecolour-%s\t%s\n' "$s" "$s"
        printf 'indexed\tmade/indexed-%s\t%s\n' "$s" "$s"
    done
    printf 'mixed\tmade/mixed\t-\n'
    printf 'kinds\tmade/kinds\t-\n'
    for f in "$INPUTS"/seeds/*; do
        printf 'file_sequence\tseeds/%s\t%s\n' "${f##*/}" "$f"
    done
    if [[ -d $samples/bad ]]; then
        for f in "$samples"/bad/*.fli; do
            printf 'file\tsamples/bad/%s\t%s\n' "${f##*/}" "$f"
        done
    fi
    while IFS= read -r f; do
        printf 'file\t%s\t%s\n' "$f" "$ROOT/$f"
    done < <(find fuzz/corpus -type f | sort)
}

# One job, in a child process: the case's folder is WORK/cases/N/w, with the
# inputs at w/in.
run_job()
{
    local number=$1 line=$2 kind name arg dir
    IFS=$'\t' read -r kind name arg <<<"$line"
    dir="$WORK/cases/$number"
    mkdir -p "$dir/w"
    ln -s ../../../inputs "$dir/w/in"
    CASE=$name
    CASE_PART="$WORK/parts/$number.manifest"
    CASE_STREAMS="$WORK/parts/$number.streams"
    CASE_PAGES="$WORK/parts/$number.pages"
    : >"$CASE_PART"
    : >"$CASE_STREAMS"
    : >"$CASE_PAGES"
    mkdir -p "$dir/pictures"
    cd "$dir/w"
    "case_$kind" "$arg"
}

# ---------------------------------------------------------------------------
# Pictures: the helper that decodes a step's outputs, and the comparison.

# Writes the helper that step_pictures runs into FILE.
write_pictures_helper()
{
    cat >"$1" <<'PY'
# Decoded pictures of a step's output files, as manifest lines.
#   pictures.py FLIC JOBS SCRATCH KEY PAGES_FILE [NAME PATH]...
# NAME is the path as the key names it, PATH the file. Lines on stdout:
#   KEY:pictures:NAME HASH pages=N ...  a FLIC file: its pages, stamp, header
#   KEY:size:NAME BYTES                 a FLIC file's size
#   KEY:ffmpeg:NAME HASH frames=N agree=... ffmpeg's decoding of a FLIC file
#   KEY:png:NAME HASH WxH               a PNG image's palette and pixels
#   KEY:gif:NAME HASH frames=N          a GIF's frames (ffmpeg, RGBA)
# and to PAGES_FILE a line KEY:pages:NAME h1 h2 ... with each page's hash.
import hashlib, json, os, shutil, struct, subprocess, sys, zlib

flic, jobs, scratch, key, pages_file = sys.argv[1:6]
names = sys.argv[6:]
TIMEOUT = 300


def run(cmd):
    try:
        p = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=TIMEOUT)
        return p.returncode, p.stdout, p.stderr
    except subprocess.TimeoutExpired:
        return 124, b"", b"timeout"


def png_chunks(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    out, i = {}, 8
    while i + 8 <= len(data):
        n, = struct.unpack(">I", data[i:i + 4])
        kind = data[i + 4:i + 8]
        out[kind] = out.get(kind, b"") + data[i + 8:i + 8 + n]
        i += 12 + n
    return out


def unfilter(raw, w, h, bpp, stride):
    """The rows of a non-interlaced PNG image without their filter bytes."""
    rows, prev = [], bytearray(stride)
    for y in range(h):
        f = raw[y * (stride + 1)]
        row = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        if f == 1:
            for x in range(bpp, stride):
                row[x] = (row[x] + row[x - bpp]) & 255
        elif f == 2:
            for x in range(stride):
                row[x] = (row[x] + prev[x]) & 255
        elif f == 3:
            for x in range(stride):
                left = row[x - bpp] if x >= bpp else 0
                row[x] = (row[x] + ((left + prev[x]) >> 1)) & 255
        elif f == 4:
            for x in range(stride):
                a = row[x - bpp] if x >= bpp else 0
                b = prev[x]
                c = prev[x - bpp] if x >= bpp else 0
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                row[x] = (row[x] + pred) & 255
        rows.append(bytes(row))
        prev = row
    return b"".join(rows)


def png_picture(path):
    """(hash, WxH, palette, pixels) of a PNG file: its header, palette,
    transparency and unfiltered pixels; pixels None when not 8-bit indexed."""
    with open(path, "rb") as f:
        c = png_chunks(f.read())
    if c is None or b"IHDR" not in c:
        return None
    w, h, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", c[b"IHDR"][:13])
    raw = zlib.decompress(c.get(b"IDAT", b""))
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}.get(colour, 1)
    bits = channels * depth
    stride = (w * bits + 7) // 8
    if interlace == 0 and len(raw) == (stride + 1) * h:
        if all(raw[y * (stride + 1)] == 0 for y in range(h)):
            pixels = b"".join(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)] for y in range(h))
        else:
            pixels = unfilter(raw, w, h, max(1, bits // 8), stride)
    else:
        pixels = raw  # interlaced: hashed as stored
    palette = c.get(b"PLTE", b"")
    digest = hashlib.sha256()
    for part in (c[b"IHDR"][:13], palette, c.get(b"tRNS", b""), pixels):
        digest.update(struct.pack(">I", len(part)) + part)
    indexed = colour == 3 and depth == 8 and interlace == 0
    return digest.hexdigest()[:32], "%dx%d" % (w, h), palette, pixels if indexed else None


def png_or_none(path):
    try:
        return png_picture(path)
    except (OSError, zlib.error, struct.error):
        return None


def ffmpeg_frames(path, fmt):
    rc, out, _ = run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "framemd5",
                        "-pix_fmt", fmt, "-"])
    frames = [line.split(",")[-1].strip() for line in out.decode("ascii", "replace").splitlines()
              if line and not line.startswith("#")]
    return rc, frames


def flic_pictures(name, path, out, pages_out):
    work = os.path.join(scratch, "pages")
    shutil.rmtree(work, ignore_errors=True)
    rc, _, err = run([flic, "export", path, work, "--jobs", jobs, "--compression", "0"])
    parts, page_hashes, ours = [], [], []
    if rc != 0:
        parts.append("export-exit=%d:%s" % (rc, hashlib.sha256(err).hexdigest()[:16]))
    files = sorted(os.listdir(work)) if os.path.isdir(work) else []
    for f in files:
        pic = png_or_none(os.path.join(work, f))
        page_hashes.append(pic[0] if pic else "unreadable")
        ours.append((pic[2], pic[3]) if pic and pic[3] is not None else None)
    shutil.rmtree(work, ignore_errors=True)
    stamp = os.path.join(scratch, "stamp.png")
    rc, _, _ = run([flic, "stamp", path, stamp])
    stamp_hash = "none"
    if rc == 0 and os.path.exists(stamp):
        pic = png_or_none(stamp)
        stamp_hash = pic[0] if pic else "unreadable"
    if os.path.exists(stamp):
        os.remove(stamp)
    rc, info, _ = run([flic, "info", "--json", path])
    header, j = "info-exit=%d" % rc, {}
    if rc == 0:
        try:
            j = json.loads(info)
            header = "%s:%sx%sx%s:delay=%s" % (j.get("format"), j.get("width"), j.get("height"),
                                                j.get("depth"), j.get("delay_ms"))
        except ValueError:
            header = "info-unreadable"
    digest = hashlib.sha256(" ".join(parts + page_hashes + [stamp_hash, header]).encode())
    out.append("%s:pictures:%s %s pages=%d stamp=%s %s%s" % (
        key, name, digest.hexdigest()[:32], len(page_hashes), stamp_hash[:12], header,
        "".join(" " + p for p in parts)))
    pages_out.append("%s:pages:%s %s" % (key, name, " ".join(page_hashes)))
    out.append("%s:size:%s %d" % (key, name, os.path.getsize(path)))
    # ffmpeg as a second reader: the frames it shows, and whether its first
    # frames are the pages (its extra last frame, the ring frame, aside):
    # the same indices, and the same palette to 6 bits (it widens FLI's
    # 64 levels otherwise than we do).
    size = None
    if rc == 0 and header.startswith("FL"):
        size = (j.get("width"), j.get("height"))
    if not size or not all(isinstance(v, int) and v > 0 for v in size):
        out.append("%s:ffmpeg:%s no-size" % (key, name))
        return
    if size[0] * size[1] > 89478485:
        out.append("%s:ffmpeg:%s too-large" % (key, name))
        return
    frame_bytes = size[0] * size[1] + 1024
    p = subprocess.Popen(["timeout", str(TIMEOUT), "ffmpeg", "-nostdin", "-v", "error",
                          "-i", path, "-f", "rawvideo", "-pix_fmt", "pal8", "-"],
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL)
    frames, wrong, n = [], [], 0
    while True:
        frame = p.stdout.read(frame_bytes)
        if len(frame) < frame_bytes:
            break
        indices, bgra = frame[:-1024], frame[-1024:]
        rgb = bytearray(768)
        rgb[0::3], rgb[1::3], rgb[2::3] = bgra[2::4], bgra[1::4], bgra[0::4]
        frames.append(hashlib.md5(frame).hexdigest())
        if n < len(ours):
            mine = ours[n]
            if mine is None or mine[1] != indices or \
                    bytes(v >> 2 for v in mine[0]) != bytes(v >> 2 for v in rgb[:len(mine[0])]):
                wrong.append(n + 1)
        n += 1
    p.stdout.close()
    frc = p.wait()
    if n < len(ours):
        agree = "no:%d-of-%d-pages-shown" % (n, len(ours))
    elif wrong:
        agree = "no:%d-pages-from-%d" % (len(wrong), wrong[0])
    else:
        agree = "yes"
    out.append("%s:ffmpeg:%s %s frames=%d exit=%d agree=%s" % (
        key, name, hashlib.sha256(" ".join(frames).encode()).hexdigest()[:32], n, frc, agree))


def main():
    out, pages_out = [], []
    for i in range(0, len(names), 2):
        name, path = names[i], names[i + 1]
        try:
            with open(path, "rb") as f:
                head = f.read(8)
        except OSError:
            continue
        if len(head) >= 6 and head[4:6] in (b"\x11\xaf", b"\x12\xaf") and os.path.getsize(path) >= 128:
            flic_pictures(name, path, out, pages_out)
        elif head == b"\x89PNG\r\n\x1a\n":
            pic = png_or_none(path)
            out.append("%s:png:%s %s" % (key, name, "%s %s" % pic[:2] if pic else "unreadable"))
        elif head[:4] == b"GIF8":
            rc, frames = ffmpeg_frames(path, "rgba")
            out.append("%s:gif:%s %s frames=%d exit=%d" % (
                key, name, hashlib.sha256(" ".join(frames).encode()).hexdigest()[:32],
                len(frames), rc))
    sys.stdout.write("".join(line + "\n" for line in out))
    if pages_out:
        with open(pages_file, "a") as f:
            f.write("".join(line + "\n" for line in pages_out))


main()
PY
}

# The pictures of the FLIC files among the inputs, keyed inputs:pictures:PATH:
# a test tool that writes other bytes for the same pictures is no difference.
input_pictures()
{
    local f written=()
    mkdir -p "$WORK/inputs-pictures"
    while IFS= read -r f; do
        written+=("$f" "$f")
    done < <(cd "$INPUTS" && find . -type f -printf '%P\n' | sort)
    # Relative paths, as in the cases, so that messages are the same each run.
    (cd "$INPUTS" && python3 "$WORK/pictures.py" "$DECODER" "$EXPORT_JOBS" ../inputs-pictures \
        inputs "$WORK/parts/0.pages" "${written[@]}")
}

# Records every output into OUT (manifest.txt, streams.txt).
record_into()
{
    local out=$1 start=$SECONDS
    [[ -x $FLIC ]] || die "no $FLIC: build first (make build, or BUILD=folder)"
    WORK=$(mktemp -d "${TMPDIR:-/tmp}/golden.XXXXXX")
    trap 'rm -rf "$WORK"' EXIT
    export WORK FLIC GENERATED INPUTS="$WORK/inputs" PICTURES DECODER
    mkdir -p "$WORK/parts" "$WORK/cases"
    [[ -z $PICTURES ]] || write_pictures_helper "$WORK/pictures.py"
    make_inputs "$INPUTS"
    [[ -z $PICTURES ]] || input_pictures >"$WORK/parts/0.manifest"
    list_jobs | awk '{ print NR "\t" $0 }' >"$WORK/jobs"
    # Each line: N<TAB>KIND<TAB>CASE<TAB>ARGUMENT.
    xargs -d '\n' -n 1 -P "$CORES" "$BASH" "$SCRIPT" __job <"$WORK/jobs" ||
        die "a job failed"
    mkdir -p "$out"
    {
        (cd "$INPUTS" && find . -type f -printf '%P\n' | sort | xargs -d '\n' sha256sum) |
            awk '{ print "inputs/" $2 " " $1 }'
        cat "$WORK"/parts/*.manifest
    } | sort >"$out/manifest.txt"
    cat "$WORK"/parts/*.streams | sort -s -t'|' -k1,1 >"$out/streams.txt"
    if [[ -n $PICTURES ]]; then
        cat "$WORK"/parts/*.pages | sort >"$out/pages.txt"
    fi
    local duplicates
    duplicates=$(cut -d' ' -f1 "$out/manifest.txt" | uniq -d | head -n 5)
    [[ -z $duplicates ]] || die "keys recorded twice: $duplicates"
    rm -rf "$WORK"
    trap - EXIT
    RECORD_SECONDS=$((SECONDS - start))
}

record()
{
    local dir=$1
    record_into "$dir"
    echo "$(wc -l <"$dir/manifest.txt") outputs recorded in $dir/manifest.txt ($RECORD_SECONDS s)"
}

# The lines of streams file $2 ("KEY| text") whose keys are listed in $1.
streams_of()
{
    awk 'NR == FNR { wanted[$0] = 1; next }
         substr($0, 1, index($0, "| ") - 1) in wanted' "$1" "$2"
}

compare()
{
    local dir=$1 fresh
    [[ -f $dir/manifest.txt ]] || die "no $dir/manifest.txt: record it first"
    fresh=$(mktemp -d "${TMPDIR:-/tmp}/golden-fresh.XXXXXX")
    record_into "$fresh"
    local total differences
    total=$(wc -l <"$dir/manifest.txt")
    # KEY VALUE... on each line; a key missing on one side has (none).
    awk 'function value(line) { sub(/^[^ ]* /, "", line); return line }
         NR == FNR { was[$1] = value($0); next }
         { now = value($0); seen[$1] = 1
           if (!($1 in was)) print $1 " | (none) | " now
           else if (was[$1] != now) print $1 " | " was[$1] " | " now }
         END { for (k in was) if (!(k in seen)) print k " | " was[k] " | (none)" }' \
        "$dir/manifest.txt" "$fresh/manifest.txt" | sort >"$fresh/differences"
    differences=$(wc -l <"$fresh/differences")
    if ((differences == 0)); then
        echo "$total outputs compared, all equal ($RECORD_SECONDS s)"
        rm -rf "$fresh"
        return 0
    fi
    echo "$differences of $total outputs differ (key | recorded | now):"
    sed 's/^/  /' "$fresh/differences"
    # The text of the streams that differ, as a diff.
    awk '$1 ~ /:std(out|err)$/ { print $1 }' "$fresh/differences" >"$fresh/stream-keys"
    if [[ -s $fresh/stream-keys ]]; then
        echo "The streams that differ (- recorded, + now):"
        diff <(streams_of "$fresh/stream-keys" "$dir/streams.txt") \
            <(streams_of "$fresh/stream-keys" "$fresh/streams.txt") |
            sed -n 's/^</-/p; s/^>/+/p' | head -n 200 || true
    fi
    echo "This run's manifest and streams: $fresh"
    return 1
}

# Records the pictures again and holds them against DIR's record: names every
# output whose pictures differ, and every exit status, other file or input
# that differs (exit 1); lists apart the FLIC files whose bytes changed and
# pictures did not, the streams that changed, the files that ffmpeg shows
# otherwise, and the total bytes of the FLIC outputs then and now.
compare_pictures()
{
    local dir=$1 fresh rc=0
    [[ -f $dir/manifest.txt && -f $dir/pages.txt ]] ||
        die "no $dir/manifest.txt and pages.txt: record them first (scripts/golden.sh pictures DIR)"
    fresh=$(mktemp -d "${TMPDIR:-/tmp}/golden-fresh.XXXXXX")
    record_into "$fresh"
    python3 - "$dir" "$fresh" <<'PY' || rc=$?
import re, sys
from collections import defaultdict

was_dir, now_dir = sys.argv[1:3]
KEY = re.compile(r"^(.*?):(exit|stdout|stderr)$|^(.*?):(file|removed|pictures|size|ffmpeg|png|gif):(.*)$")


def load(path):
    out = {}
    with open(path) as f:
        for line in f:
            k, _, v = line.rstrip("\n").partition(" ")
            out[k] = v
    return out


def split(key):
    m = KEY.match(key)
    if key.startswith("inputs/") or not m:
        return None, "input", key
    if m.group(1) is not None:
        return m.group(1), m.group(2), ""
    return m.group(3), m.group(4), m.group(5)


was, now = load(was_dir + "/manifest.txt"), load(now_dir + "/manifest.txt")
was_pages, now_pages = load(was_dir + "/pages.txt"), load(now_dir + "/pages.txt")
pictured = set()
for k in list(was) + list(now):
    step, kind, path = split(k)
    if kind in ("pictures", "png", "gif"):
        pictured.add((step, path))

failures, bytes_only, streams, ffmpeg = [], [], [], []
sizes = {"was": defaultdict(int), "now": defaultdict(int)}
counts = defaultdict(int)
for k in sorted(set(was) | set(now)):
    a, b = was.get(k, "(none)"), now.get(k, "(none)")
    step, kind, path = split(k)
    if kind == "size":
        group = step.split("/")[0]
        for side, v in (("was", a), ("now", b)):
            if v != "(none)":
                sizes[side][group] += int(v)
                if group != "inputs":
                    sizes[side][""] += int(v)
        continue
    if kind == "pictures":
        counts["flic"] += 1
    if a == b:
        continue
    line = "%s | %s | %s" % (k, a, b)
    if kind in ("stdout", "stderr"):
        streams.append(k)
    elif kind == "ffmpeg":
        agree = lambda v: v.rsplit("agree=", 1)[-1] if "agree=" in v else v
        ffmpeg.append("%s | agrees with export: %s -> %s" % (k, agree(a), agree(b)))
    elif kind == "file" and (step, path) in pictured and a != "(none)" and b != "(none)" \
            and a.split()[1:] == b.split()[1:]:
        bytes_only.append(k)
    elif kind == "input" and ("inputs", k[len("inputs/"):]) in pictured \
            and a != "(none)" and b != "(none)":
        bytes_only.append(k)
    else:
        if kind == "pictures":
            pa = was_pages.get(step + ":pages:" + path, "").split()
            pb = now_pages.get(step + ":pages:" + path, "").split()
            wrong = [i + 1 for i, (x, y) in enumerate(zip(pa, pb)) if x != y]
            if wrong:
                line += "  (pages %s differ%s)" % (
                    ",".join(map(str, wrong[:10])), ", ..." if len(wrong) > 10 else "")
            elif len(pa) != len(pb):
                line += "  (%d pages, now %d)" % (len(pa), len(pb))
            else:
                line += "  (the pages written are equal: the stamp, header or export error differs)"
        failures.append(line)
# A file whose bytes changed is listed so only if its pictures are equal.
failed_keys = {l.split(" | ")[0] for l in failures}


def pictures_equal(k):
    if k.startswith("inputs/"):
        step, path = "inputs", k[len("inputs/"):]
    else:
        step, _, path = split(k)
    return all("%s:%s:%s" % (step, kind, path) not in failed_keys
               for kind in ("pictures", "png", "gif"))


bytes_only = [k for k in bytes_only if pictures_equal(k)]


def show(title, lines, limit=60):
    print("%s: %d" % (title, len(lines)))
    for l in lines[:limit]:
        print("  " + l)
    if len(lines) > limit:
        print("  ... (%d more in %s)" % (len(lines) - limit, now_dir + "/report.txt"))


with open(now_dir + "/report.txt", "w") as f:
    for title, lines in (("pictures or other outputs differ", failures),
                         ("bytes changed, pictures equal", bytes_only),
                         ("streams differ", streams), ("ffmpeg shows other frames", ffmpeg)):
        f.write("%s: %d\n" % (title, len(lines)))
        f.writelines("  %s\n" % l for l in lines)

print("%d FLIC outputs decoded" % counts["flic"])
show("Pictures or other outputs differ (key | recorded | now)", failures)
show("Bytes changed, pictures equal", bytes_only, 20)
show("Streams differ (their text below)", streams, 20)
show("ffmpeg shows other frames than recorded", ffmpeg, 20)
w, n = sizes["was"], sizes["now"]
print("Bytes of the FLIC outputs (all: every case's; inputs apart), recorded -> now:")
for g in sorted(set(w) | set(n)):
    print("  %-10s %12d -> %12d  (%s x)" % (g or "all", w[g], n[g],
                                              "%.3f" % (n[g] / w[g]) if w[g] else "?"))
with open(now_dir + "/stream-keys", "w") as f:
    f.writelines(k + "\n" for k in streams)
if not (failures or bytes_only or streams or ffmpeg):
    open(now_dir + "/all-equal", "w").close()
sys.exit(1 if failures else 0)
PY
    if [[ -s $fresh/stream-keys ]]; then
        echo "The streams that differ (- recorded, + now; the first 200 lines):"
        diff <(streams_of "$fresh/stream-keys" "$dir/streams.txt") \
            <(streams_of "$fresh/stream-keys" "$fresh/streams.txt") |
            sed -n 's/^</-/p; s/^>/+/p' | head -n 200 || true
    fi
    if [[ -f $fresh/all-equal ]]; then
        rm -rf "$fresh"
    else
        echo "This run's record and full report: $fresh (report.txt)"
    fi
    return "$rc"
}

main()
{
    if [[ ${1-} == __job ]]; then
        local number line
        IFS=$'\t' read -r number line <<<"$2"
        run_job "$number" "$line"
        return
    fi
    [[ $# -eq 2 ]] || usage
    local dir=$2
    [[ $dir == /* ]] || dir="$CALLER/$dir"
    BUILD=${BUILD:-build}
    GENERATED="$ROOT/$BUILD"
    [[ $BUILD != /* ]] || GENERATED=$BUILD
    PICTURES=""
    FLIC="$GENERATED/bin/flic"
    DECODER=${DECODER:-$FLIC}
    [[ $DECODER == /* ]] || DECODER="$CALLER/$DECODER"
    case $1 in
    record) record "$dir" ;;
    compare) compare "$dir" ;;
    pictures)
        PICTURES=yes
        command -v ffmpeg >/dev/null || die "pictures needs ffmpeg"
        record "$dir"
        ;;
    pictures-compare)
        PICTURES=yes
        command -v ffmpeg >/dev/null || die "pictures-compare needs ffmpeg"
        compare_pictures "$dir"
        ;;
    *) usage ;;
    esac
}

main "$@"
