#!/usr/bin/env bash
# The build installed as a host developer installs it: `cmake --install`
# into a temporary prefix that is then moved (nothing may point back at the
# build or at the first prefix), and used from there:
#   - the files installed: flic, the two libraries with their sonames and
#     links, the boundary headers alone, the pkg-config and CMake files, the
#     man page; nothing of the tests or tools that are not for users;
#   - every installed binary finds its libraries through $ORIGIN, and the
#     installed flic loads the installed filter and kernel (the loader's own
#     account of what it loaded), without --filter or LD_LIBRARY_PATH;
#   - the Runtime component alone (no unversioned links): flic still finds
#     the filter, by its soname;
#   - tiny_host.c built as C99 (-pedantic, warnings as errors) with a file
#     that includes every installed header, once through pkg-config alone
#     and once through find_package(flicfilter), both run from elsewhere
#     without LD_LIBRARY_PATH, describing an animation and loading its page
#     1 as the build's own flic does; the find_package host also installed
#     with CMake's run path from the link path, and run from there;
#   - examples/minimal_host.c built through pkg-config as C99 and run with
#     the installed filter, as docs/host.md tells a host to;
#   - installed for /usr (under DESTDIR), flicfilter.pc carries no run path.
#
#   install_test.sh CMAKE BUILD_DIR SOURCE_DIR MKFIXTURE CC MAN_PAGE(0|1) [FLAGS]
# FLAGS: compiler and linker flags the hosts need to link the libraries
# (the sanitizers of a sanitizer build).
set -euo pipefail
cmake=$1 build=$2 source=$3 mkfixture=$4 cc=$5 man_page=$6 flags=${7:-}
unset LD_LIBRARY_PATH FLIC_FILTER

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail()
{
    echo "FAIL: $*" >&2
    exit 1
}

"$cmake" --install "$build" --prefix "$tmp/first" >"$tmp/install.log" || fail "install: $(cat "$tmp/install.log")"
mv "$tmp/first" "$tmp/prefix"
prefix=$tmp/prefix
pc=$(cd "$prefix" && find . -name flicfilter.pc)
[[ -n $pc ]] || fail "no flicfilter.pc under the prefix"
libdir=${pc#./}
libdir=${libdir%/pkgconfig/flicfilter.pc}

# The files, with the version and the build type made general.
expected="bin/flic
include/flicfilter/boundary/host.h
include/flicfilter/boundary/ombrel.h
LIB/cmake/flicfilter/flicfilterConfig.cmake
LIB/cmake/flicfilter/flicfilterConfigVersion.cmake
LIB/cmake/flicfilter/flicfilterTargets-TYPE.cmake
LIB/cmake/flicfilter/flicfilterTargets.cmake
LIB/libflicfilter.so
LIB/libflicfilter.so.MAJOR
LIB/libflicfilter.so.VERSION
LIB/libombrel.so
LIB/libombrel.so.MAJOR
LIB/libombrel.so.VERSION
LIB/pkgconfig/flicfilter.pc"
[[ $man_page == 1 ]] && expected+=$'\n'"share/man/man1/flic.1"
listing()
{
    (cd "$1" && find . ! -type d | sed -e 's|^\./||' -e "s|^$libdir/|LIB/|" \
        -e 's/\.so\.[0-9]*\.[0-9]*\.[0-9]*$/.so.VERSION/' -e 's/\.so\.[0-9]*$/.so.MAJOR/' \
        -e 's/Targets-.*\.cmake$/Targets-TYPE.cmake/' | LC_ALL=C sort)
}
diff <(echo "$expected" | LC_ALL=C sort) <(listing "$prefix") >&2 || fail "installed files (- expected, + installed)"

# Sonames and the unversioned links; run paths that start at $ORIGIN.
for lib in flicfilter ombrel; do
    soname=$(readelf -d "$prefix/$libdir/lib$lib.so" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
    [[ $soname == lib$lib.so.[0-9]* ]] || fail "lib$lib.so: soname '$soname'"
    [[ $(readlink "$prefix/$libdir/lib$lib.so") == "$soname" ]] || fail "lib$lib.so does not link to $soname"
done
for elf in "$prefix/bin/flic" "$prefix/$libdir"/lib*.so.*.*; do
    readelf -d "$elf" | grep -q "(RPATH)" && fail "$elf has an RPATH, not a RUNPATH"
    runpath=$(readelf -d "$elf" | sed -n 's/.*Library runpath: \[\(.*\)\]/\1/p')
    [[ -n $runpath ]] || fail "$elf has no RUNPATH"
    IFS=: read -ra entries <<<"$runpath"
    for entry in "${entries[@]}"; do
        [[ $entry == '$ORIGIN'* ]] || fail "$elf: RUNPATH entry $entry"
    done
done

"$mkfixture" "$tmp/demo.flc"
"$build/bin/flic" info "$tmp/demo.flc" >"$tmp/info.expected"

# flic_loads PREFIX: the installed flic describes the animation as the
# build's does, having loaded the filter and the kernel from PREFIX.
flic_loads()
{
    rm -f "$tmp"/ld.*
    LD_DEBUG=libs LD_DEBUG_OUTPUT=$tmp/ld "$1/bin/flic" info "$tmp/demo.flc" >"$tmp/info" ||
        fail "$1/bin/flic info failed"
    diff "$tmp/info.expected" "$tmp/info" >&2 || fail "$1/bin/flic info differs from the build's"
    local loaded
    loaded=$(sed -n 's/.*calling init: //p' "$tmp"/ld.* | grep -E "lib(flicfilter|ombrel)\.so" | sort -u)
    [[ $(grep -c . <<<"$loaded") == 2 ]] || fail "$1/bin/flic loaded: $loaded"
    while read -r path; do
        [[ $path == "$1"/* ]] || fail "$1/bin/flic loaded $path"
    done <<<"$loaded"
}
flic_loads "$prefix"

"$cmake" --install "$build" --prefix "$tmp/runtime" --component Runtime >/dev/null
[[ ! -e $tmp/runtime/include && ! -e $tmp/runtime/$libdir/libflicfilter.so ]] ||
    fail "the Runtime component installs the headers or the unversioned link"
flic_loads "$tmp/runtime"

# The hosts. A C file that includes every installed header, each path as
# a host writes it under include/flicfilter, built into both.
headers=$(cd "$prefix/include/flicfilter" && find . -name '*.h' | sed 's|^\./||' | LC_ALL=C sort)
[[ -n $headers ]] || fail "no headers under include/flicfilter"
sed 's/.*/#include "&"/' <<<"$headers" >"$tmp/every_header.c"
echo 'int flicEveryHeader(void);' >>"$tmp/every_header.c"
echo 'int flicEveryHeader(void) { return 0; }' >>"$tmp/every_header.c"
cflags="-std=c99 -pedantic -Wall -Wextra -Werror"

# Through pkg-config's flags alone: no run path of the test's own.
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
read -ra pkg <<<"$(pkg-config --cflags --libs flicfilter)" || fail "pkg-config flicfilter"
read -ra extra <<<"$flags"
read -ra cflag <<<"$cflags"
"$cc" "${cflag[@]}" "${extra[@]}" "$source/tests/install/tiny_host.c" "$tmp/every_header.c" "${pkg[@]}" \
    -o "$tmp/tiny_host_pc" >"$tmp/pc.log" 2>&1 || fail "the host through pkg-config does not build: $(cat "$tmp/pc.log")"
# The host of docs/host.md, which loads the filter at run time, the same
# way; not -pedantic, as it turns what dlsym gives into function pointers
# (POSIX allows it, ISO C does not).
"$cc" -std=c99 -Wall -Wextra -Werror "${extra[@]}" "$source/examples/minimal_host.c" "${pkg[@]}" -ldl \
    -o "$tmp/minimal_host" >"$tmp/minimal.log" 2>&1 || fail "minimal_host does not build: $(cat "$tmp/minimal.log")"

"$cmake" -S "$source/tests/install/host" -B "$tmp/host" -DFLIC_FROM=package \
    -DFLIC_EXTRA_SOURCES="$tmp/every_header.c" -DCMAKE_INSTALL_RPATH_USE_LINK_PATH=ON \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$cflags $flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" >"$tmp/host.log" 2>&1 &&
    "$cmake" --build "$tmp/host" >>"$tmp/host.log" 2>&1 &&
    "$cmake" --install "$tmp/host" --prefix "$tmp/hostprefix" >>"$tmp/host.log" 2>&1 ||
    fail "the host through find_package does not build: $(cat "$tmp/host.log")"
cp "$tmp/host/tiny_host" "$tmp/tiny_host_cmake"
cp "$tmp/hostprefix/bin/tiny_host" "$tmp/tiny_host_cmake_installed"

# A prefix the loader searches by itself: no run path in the .pc.
DESTDIR=$tmp/staged "$cmake" --install "$build" --prefix /usr --component Development >/dev/null ||
    fail "install for /usr under DESTDIR"
staged_pc=$(find "$tmp/staged/usr" -name flicfilter.pc)
[[ -n $staged_pc ]] || fail "no flicfilter.pc under DESTDIR/usr"
grep -q rpath "$staged_pc" && fail "installed for /usr, flicfilter.pc carries a run path: $(grep '^Libs' "$staged_pc")"

# What flic info says, as tiny_host says it: its first line, and page 1's
# rows and delay before the hash of its pixels and palette.
read -r width _ height _ <<<"$(sed -n 's/^  size: *//p' "$tmp/info.expected")"
pages=$(sed -n 's/^  pages: *//p' "$tmp/info.expected")
read -r delay _ <<<"$(sed -n 's/^  delay: *//p' "$tmp/info.expected")"
cd "$tmp"
for host in tiny_host_pc tiny_host_cmake tiny_host_cmake_installed; do
    "./$host" "$tmp/demo.flc" >"$tmp/$host.out" 2>"$tmp/$host.err" || fail "$host failed: $(cat "$tmp/$host.err")"
    [[ $(sed -n 1p "$tmp/$host.out") == "FLC ${width}x$height 8 bits, $pages pages" ]] &&
        [[ $(sed -n 2p "$tmp/$host.out") =~ ^"page 1: $height rows, delay $delay ms, hash "[0-9a-f]{8}$ ]] ||
        fail "$host: $(cat "$tmp/$host.out") (flic info: $(cat "$tmp/info.expected"))"
done
cp "$tmp/demo.flc" "$tmp/edited.flc"
./minimal_host "$prefix/$libdir/libflicfilter.so" "$tmp/edited.flc" "$tmp/made.flc" >"$tmp/minimal.out" 2>&1 ||
    fail "minimal_host with the installed filter: $(cat "$tmp/minimal.out")"
diff "$tmp/tiny_host_pc.out" "$tmp/tiny_host_cmake.out" >&2 || fail "the two hosts differ"
diff "$tmp/tiny_host_cmake.out" "$tmp/tiny_host_cmake_installed.out" >&2 || fail "the installed host differs"
