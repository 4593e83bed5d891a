#!/usr/bin/env bash
# The source tree built inside another project, as its user would take it:
# tests/install/host builds tiny_host against flicfilter::flicfilter, once
# with add_subdirectory() of this tree and once through FetchContent from
# it, and runs it on an animation.
#
#   subproject_test.sh CMAKE SOURCE_DIR MKFIXTURE CC CXX
set -euo pipefail
cmake=$1 source=$2 mkfixture=$3 cc=$4 cxx=$5
unset LD_LIBRARY_PATH FLIC_FILTER

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail()
{
    echo "FAIL: $*" >&2
    exit 1
}

configure()
{
    "$cmake" -S "$source/tests/install/host" -B "$tmp/$1" -DFLIC_FROM="$1" -DFLIC_SOURCE="$source" \
        -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Release \
        >"$tmp/$1.log" 2>&1 || fail "$1: configuring fails: $(cat "$tmp/$1.log")"
}

# build WAY: configures and builds tiny_host, runs it on the animation.
build()
{
    "$cmake" -S "$source/tests/install/host" -B "$tmp/$1" -DFLIC_FROM="$1" -DFLIC_SOURCE="$source" \
        -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Release \
        >"$tmp/$1.log" 2>&1 || fail "$1: configuring fails: $(cat "$tmp/$1.log")"
    "$cmake" --build "$tmp/$1" --target tiny_host -j4 >>"$tmp/$1.log" 2>&1 ||
        fail "$1: tiny_host does not build: $(cat "$tmp/$1.log")"
    "$tmp/$1/tiny_host" "$tmp/demo.flc" >"$tmp/$1.out" || fail "$1: tiny_host fails"
    grep -Eq '^FLC [0-9]+x[0-9]+ 8 bits, [0-9]+ pages$' "$tmp/$1.out" || fail "$1: $(cat "$tmp/$1.out")"
}

"$mkfixture" "$tmp/demo.flc"
build subdirectory
build fetch
diff "$tmp/subdirectory.out" "$tmp/fetch.out" >&2 || fail "the two ways differ"

# In another project the tests stay out, and nothing of this one installs
# unless asked for.
grep -q "^FLIC_TESTS:BOOL=OFF" "$tmp/subdirectory/CMakeCache.txt" || fail "the tests are on"
[[ ! -e $tmp/subdirectory/flicfilter/tests ]] || fail "the tests are configured"
"$cmake" --install "$tmp/subdirectory" --prefix "$tmp/prefix" >/dev/null 2>&1 || true
[[ ! -e $tmp/prefix ]] || fail "installs $(cd "$tmp/prefix" && find . ! -type d)"
