#!/usr/bin/env bash
# flic.exe under Wine against the Linux build's flic: the same commands on
# the same inputs must give the same exit codes and messages, the same
# FLIC and GIF bytes, and PNG files with the same pixels and palettes (their
# bytes may differ with zlib).
#
#   flic_exe_test.sh LINUX_BIN_DIR WINDOWS_BIN_DIR SAMPLES_DIR WORK_DIR WINE
#
# The inputs are made by the Linux programs: the demo animation
# (flic-mkfixture), its pages as indexed PNG files, truecolour PNG frames
# (flic-drawframes); and, when SAMPLES_DIR is there, two sample files.
# Exit 77 (skipped) without the Linux build.
set -euo pipefail

linux_bin=$1
windows_bin=$2
samples=$3
work=$4
wine=$5
here=$(cd "$(dirname "$0")" && pwd)

# One Wine server for all the commands below: a server that stops between
# two of them can drop the next one while it goes ("recvmsg: Connection
# reset by peer"). It goes, with the programs it started, when this ends.
wineserver=$(dirname "$(command -v "$wine")")/wineserver
if [ -x "$wineserver" ]; then
    "$wineserver" -p </dev/null >/dev/null 2>&1 || true
    trap '"$wineserver" -k 2>/dev/null || true' EXIT
fi

for p in flic flic-mkfixture flic-drawframes; do
    if [ ! -x "$linux_bin/$p" ]; then
        echo "skipped: no $linux_bin/$p (the Linux build, \`make build\`, is the reference)"
        exit 77
    fi
done
python=/usr/bin/python3
if ! "$python" -c "import PIL" 2>/dev/null; then
    echo "skipped: no Pillow for $python (Debian: python3-pil)"
    exit 77
fi

rm -rf "$work"
mkdir -p "$work/in/true" "$work/linux" "$work/windows"
cd "$work"
"$linux_bin/flic-mkfixture" in/demo.flc
"$linux_bin/flic" export in/demo.flc in/demo-pages >/dev/null
"$linux_bin/flic-drawframes" in/true 5 80 50
# The demo with a page in front of page 1 and another delay.
cp in/demo.flc in/demo-next.flc
"$linux_bin/flic" insert in/demo-next.flc 1 in/demo-pages/page-0005.png >/dev/null
"$linux_bin/flic" delay in/demo-next.flc 33 >/dev/null
have_samples=0
if [ -f "$samples/a.fli" ] && [ -f "$samples/hopper.fli" ]; then
    cp "$samples/a.fli" "$samples/hopper.fli" in/
    have_samples=1
fi

# The commands, run in linux/ and windows/ by "flic" (a function each side
# defines); every command's exit code and output go to log.
commands() {
    step export ../in/demo.flc demo-pages
    step gif ../in/demo.flc demo.gif
    step gif ../in/demo.flc demo-slow.gif --delay 250
    step stamp ../in/demo.flc demo-stamp.png
    # Truecolour frames, reduced to one palette.
    step build true.flc ../in/true/*.png
    step export true.flc true-pages
    step gif true.flc true.gif
    step stamp true.flc true-stamp.png
    step new one.flc ../in/true/frame-003.png --delay 40
    # Indexed pages, taken with their own palettes.
    step build indexed.flc ../in/demo-pages/*.png --stamp ../in/true/frame-001.png
    # Edits in place.
    cp true.flc edit.flc 2>/dev/null || echo "no true.flc to edit" >>log
    step insert edit.flc 2 ../in/true/frame-005.png
    step replace edit.flc 1 ../in/demo-pages/page-0002.png
    step append edit.flc ../in/true/frame-004.png ../in/true/frame-002.png
    step delete edit.flc 3
    step delay edit.flc 80
    step export edit.flc edit-pages
    # A page of another size (made to the animation's), a missing file.
    step insert edit.flc 1 ../in/demo-pages/page-0001.png
    step build refused.flc ../in/missing.png
    # Readers racing an edit that renames a new version over their file
    # after page 3 (or the header): by name, as flic.exe always reads, the
    # change is seen and the new version read whole.
    for reader in "check race.flc" "export race.flc race-pages" "gif race.flc race.gif" \
        "info race.flc" "stamp race.flc race-stamp.png"; do
        cp ../in/demo.flc race.flc
        cp ../in/demo-next.flc next.flc
        case "$reader" in info* | stamp*) at=0 ;; *) at=3 ;; esac
        # shellcheck disable=SC2086
        FLIC_TEST_READ_BY_NAME=1 FLIC_TEST_AFTER_PAGE="$at:$move_next" step $reader
    done
    rm -f race.flc next.flc
    if [ "$have_samples" = 1 ]; then
        step export ../in/a.fli a-pages --page 7
        step gif ../in/hopper.fli hopper.gif
        step stamp ../in/a.fli a-stamp.png
        step build hopper.flc ../in/hopper.fli-pages/*.png
    fi
}

# One command, from linux/ or windows/: the inputs are ../in/..., the same
# files for both.
# Its output goes through a file: Wine's server, which the first command
# starts and which outlives it, would keep a pipe open for seconds.
step() {
    local rc=0
    flic "$@" >out 2>&1 || rc=$?
    printf '%s -> %d\n' "$*" "$rc" >>log
    tr -d '\r' <out >>log
    rm out
}

if [ "$have_samples" = 1 ]; then
    "$linux_bin/flic" export in/hopper.fli in/hopper.fli-pages >/dev/null
fi
(
    cd linux
    flic() { "$linux_bin/flic" "$@"; }
    move_next='if [ -f next.flc ]; then mv -f next.flc race.flc; fi'
    commands
)
(
    cd windows
    flic() { "$wine" "$windows_bin/flic.exe" "$@"; }
    move_next='if exist next.flc move /y next.flc race.flc >nul'
    commands
)

status=0
if ! diff -u linux/log windows/log; then
    echo "FAIL: the commands' exit codes or messages differ (linux/log, windows/log above)"
    status=1
fi

# The same files on both sides.
(cd linux && find . -type f ! -name log | sort) >linux.files
(cd windows && find . -type f ! -name log | sort) >windows.files
if ! diff -u linux.files windows.files; then
    echo "FAIL: the two sides wrote other files"
    status=1
fi
pngs=()
while read -r f; do
    [ -f "windows/$f" ] || continue
    case "$f" in
    *.png) pngs+=("$f") ;;
    *)
        if ! cmp "linux/$f" "windows/$f"; then
            echo "FAIL: $f differs"
            status=1
        fi
        ;;
    esac
done <linux.files
if [ ${#pngs[@]} -gt 0 ] && ! (cd "$work" && "$python" "$here/same_pictures.py" linux windows "${pngs[@]}"); then
    status=1
fi
[ "$status" = 0 ] && echo "flic.exe and flic: the same $(wc -l <linux.files) files from $(grep -c -- ' -> ' linux/log) commands"
exit $status
