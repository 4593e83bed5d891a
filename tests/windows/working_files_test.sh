#!/usr/bin/env bash
# The hidden working files of flic.exe builds of a new name, under Wine:
# a build that is still running keeps its own while another build of that
# name starts (and then succeeds), and the file of a build that was killed
# is removed by the next build of the name, which names it.
#
#   working_files_test.sh WINDOWS_BIN_DIR LINUX_BIN_DIR WORK_DIR WINE
#
# The images are made by the Linux build's flic-drawframes. Exit 77
# (skipped) without it.
set -euo pipefail

windows_bin=$1
linux_bin=$2
work=$3
wine=$4

if [ ! -x "$linux_bin/flic-drawframes" ]; then
    echo "skipped: no $linux_bin/flic-drawframes (the Linux build, \`make build\`)"
    exit 77
fi

# One Wine server for all the commands below (see flic_exe_test.sh).
wineserver=$(dirname "$(command -v "$wine")")/wineserver
if [ -x "$wineserver" ]; then
    "$wineserver" -p </dev/null >/dev/null 2>&1 || true
fi

rm -rf "$work"
mkdir -p "$work/in"
cd "$work"
"$linux_bin/flic-drawframes" in 2 80 50
images=(in/frame-001.png in/frame-002.png)

status=0
fail() {
    echo "FAIL: $*"
    status=1
}
hidden() { find . -maxdepth 1 -name '.K.flc.flic-*' -printf '%f\n' | sort; }
# Waits (at most a minute, on a loaded machine) until the file is there.
wait_for() {
    local i
    for i in $(seq 600); do
        [ -e "$1" ] && return 0
        sleep 0.1
    done
    return 1
}
started=()
finish() {
    local p
    for p in "${started[@]}"; do kill -9 "$p" 2>/dev/null || true; done
}
trap 'finish; [ ! -x "$wineserver" ] || "$wineserver" -k 2>/dev/null || true' EXIT

# A build stops between its two readings of the images, when its working
# file is there and closed, as between two pages.
FLIC_TEST_PAUSE_BETWEEN_READINGS=stop-a "$wine" "$windows_bin/flic.exe" build K.flc "${images[@]}" \
    >a.out 2>&1 </dev/null &
a=$!
started+=("$a")
wait_for stop-a || { fail "the first build never stopped: $(tr -d '\r' <a.out)"; exit 1; }
live=$(hidden)
[ "$(printf '%s' "$live" | grep -c .)" = 1 ] || fail "the first build's working file: '$live'"

# A second build of the name looks for leftovers before its work, where it
# stops too.
FLIC_TEST_PAUSE_BETWEEN_READINGS=stop-b "$wine" "$windows_bin/flic.exe" build K.flc "${images[@]}" \
    >b.out 2>&1 </dev/null &
b=$!
started+=("$b")
wait_for stop-b || { fail "the second build never stopped: $(tr -d '\r' <b.out)"; exit 1; }
[ -e "$live" ] || fail "the second build removed the running build's working file $live"
if grep -q 'removed' b.out; then fail "the second build said: $(tr -d '\r' <b.out)"; fi

rm stop-a
rc=0
wait "$a" || rc=$?
[ "$rc" = 0 ] || fail "the first build ended with $rc: $(tr -d '\r' <a.out)"
"$linux_bin/flic" check K.flc >/dev/null 2>&1 || fail "K.flc from the first build does not check"

# The second build, killed while it works: its file stays behind.
dead=$(hidden)
[ "$(printf '%s' "$dead" | grep -c .)" = 1 ] || fail "the second build's working file: '$dead'"
kill -9 "$b"
wait "$b" 2>/dev/null || true
[ -e stop-b ] && rm stop-b
[ "$(hidden)" = "$dead" ] || fail "after the kill: '$(hidden)', not '$dead'"

# The next build of the name, new again, removes it and says so.
rm K.flc
rc=0
"$wine" "$windows_bin/flic.exe" build K.flc "${images[@]}" >c.out 2>&1 </dev/null || rc=$?
said=$(tr -d '\r' <c.out)
[ "$rc" = 0 ] || fail "the build after the kill ended with $rc: $said"
case "$said" in
*"flic: K.flc: removed $dead, a working file left by a process that was killed"*) ;;
*) fail "the build after the kill did not name $dead: $said" ;;
esac
[ -z "$(hidden)" ] || fail "working files stayed: $(hidden)"
"$linux_bin/flic" check K.flc >/dev/null 2>&1 || fail "K.flc from the last build does not check"

[ "$status" = 0 ] && echo "a running build's working file stays; a killed one's is removed and named"
exit $status
