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
# (flic-drawframes), copies of an animation and an image under names
# outside every ANSI code page; and, when SAMPLES_DIR is there, two sample
# files. Exit 77 (skipped) without the Linux build.
set -euo pipefail

# Wine makes the program's wide command line from its Unix arguments in the
# locale's character set: UTF-8, so that a name such as 日本.flc arrives as
# it is (in the C locale it arrives mangled).
export LC_ALL=C.UTF-8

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
cp in/demo.flc in/日本.flc
cp in/true/frame-001.png in/日本.png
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
    # Over an existing file, which the edit lock holds until the rename.
    step new one.flc ../in/true/frame-001.png --force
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
    # Names that begin with '/' are names, not options (Wine maps them to
    # the Unix files).
    step info "$work/in/demo.flc"
    step check "$work/in/demo.flc"
    step check "$work/in/missing.flc"
    step new abs.flc "$work/in/true/frame-002.png"
    # Wildcards: flic.exe expands them itself, in name order; the Linux flic
    # gets them from the shell. One that matches nothing stays as it is.
    wild build wild.flc '../in/true/frame-*.png'
    wild append wild.flc '../in/demo-pages/page-000?.png'
    wild info '../in/none-*.flc'
    # Names outside the ANSI code page: read, made and edited, and the
    # files they name (with the messages that name them) the same.
    step info ../in/日本.flc
    step check ../in/日本.flc
    step export ../in/日本.flc 日本-pages --page 3
    step gif ../in/日本.flc 日本.gif
    step stamp ../in/日本.flc 日本-stamp.png
    step build 日本.flc ../in/日本.png ../in/true/frame-002.png
    step append 日本.flc ../in/日本.png ../in/true/frame-004.png
    step insert 日本.flc 1 ../in/true/frame-003.png
    step replace 日本.flc 2 ../in/日本.png
    step delete 日本.flc 3
    step delay 日本.flc 30
    step info 日本.flc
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

# A command whose arguments hold wildcards, which the Linux flic gets
# expanded by the shell (a pattern that matches nothing stays as it is) and
# flic.exe as they are; the log shows them unexpanded.
wild() {
    local rc=0 a
    local -a args=()
    for a in "$@"; do
        if [ "$side" = linux ]; then
            # shellcheck disable=SC2206
            args+=($a)
        else
            args+=("$a")
        fi
    done
    flic "${args[@]}" >out 2>&1 || rc=$?
    printf '%s -> %d\n' "$*" "$rc" >>log
    tr -d '\r' <out >>log
    rm out
}

if [ "$have_samples" = 1 ]; then
    "$linux_bin/flic" export in/hopper.fli in/hopper.fli-pages >/dev/null
fi
(
    cd linux
    side=linux
    flic() { "$linux_bin/flic" "$@"; }
    move_next='if [ -f next.flc ]; then mv -f next.flc race.flc; fi'
    commands
)
(
    cd windows
    side=windows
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
# On a console, names are written through WriteConsoleW: under a terminal
# (script(1) makes one) Wine's console shows them in the terminal's UTF-8,
# where UTF-8 bytes written as they are would show in the console's code
# page.
if command -v script >/dev/null 2>&1; then
    console_command=$(printf '%q ' "$wine" "$windows_bin/flic.exe" check ../in/日本-missing.flc)
    shown=$(cd windows && script -qec "$console_command" /dev/null </dev/null 2>&1 |
        tr -d '\r' | sed 's/\x1b\[[?0-9;]*[a-zA-Z]//g') || true
    case "$shown" in
    *"flic: ../in/日本-missing.flc: ResultFileNotFound"*) ;;
    *)
        echo "FAIL: on a console, flic.exe's message for ../in/日本-missing.flc came out as: $shown"
        status=1
        ;;
    esac
fi

[ "$status" = 0 ] && echo "flic.exe and flic: the same $(wc -l <linux.files) files from $(grep -c -- ' -> ' linux/log) commands"
exit $status
