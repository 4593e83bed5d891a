#!/bin/sh
# Installs what the Windows build and its tests need on Debian: the mingw-w64
# i686 cross compiler and a 32-bit Wine (only the compiler with --compiler).
# Does nothing when they are there.
#
# With --libs PREFIX it also builds, for flic.exe, the static libraries that
# the Linux build takes from Debian's packages: libspng, giflib and
# libimagequant 2.x from their Debian source packages (the versions the
# Linux -dev packages were built from when they are installed), with zlib
# from libz-mingw-w64-dev. The sources come through a deb-src list of the
# machine's own Debian archives, kept under PREFIX with apt's state for it:
# the machine's apt configuration is left as it is. A library whose stamp
# in PREFIX names its version is not built again.
#
#   install-windows-deps.sh [--compiler] [--libs PREFIX]
set -eu

with_wine=1
libs_prefix=
while [ $# -gt 0 ]; do
    case "$1" in
    --compiler) with_wine=0 ;;
    --libs)
        [ $# -ge 2 ] || { echo "error: --libs needs a folder" >&2; exit 2; }
        libs_prefix=$2
        shift
        ;;
    *) echo "usage: $0 [--compiler] [--libs PREFIX]" >&2; exit 2 ;;
    esac
    shift
done

need_compiler=0
need_wine=0
lib_tools=
command -v i686-w64-mingw32-g++-posix >/dev/null 2>&1 || need_compiler=1
# wine32 carries the 32-bit loader; the wine package alone runs no i386 program.
if [ "$with_wine" = 1 ] && { ! command -v wine >/dev/null 2>&1 || ! dpkg -s wine32:i386 >/dev/null 2>&1; }; then
    need_wine=1
fi
# zlib for mingw, dpkg-source (dpkg-dev), which apt-get source unpacks with,
# and pkg-config, through which CMake finds the libraries.
if [ -n "$libs_prefix" ]; then
    for p in libz-mingw-w64-dev dpkg-dev pkg-config; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || lib_tools="$lib_tools $p"
    done
fi

if [ "$(id -u)" = 0 ]; then
    SUDO=
else
    SUDO=sudo
fi
export DEBIAN_FRONTEND=noninteractive
APT_OPTS="-y -q"

if [ "$need_compiler" = 1 ] || [ "$need_wine" = 1 ] || [ -n "$lib_tools" ]; then
    if [ "$need_wine" = 1 ]; then
        if ! dpkg --print-foreign-architectures | grep -qx i386; then
            $SUDO dpkg --add-architecture i386
        fi
    fi
    $SUDO apt-get update -q
    packages=
    [ "$need_compiler" = 1 ] && packages="$packages g++-mingw-w64-i686"
    [ "$need_wine" = 1 ] && packages="$packages wine wine32:i386"
    packages="$packages$lib_tools"
    # shellcheck disable=SC2086
    $SUDO apt-get install $APT_OPTS $packages </dev/null
fi

[ -n "$libs_prefix" ] || exit 0

# ---- the libraries ----------------------------------------------------------

mkdir -p "$libs_prefix"
PREFIX=$(cd "$libs_prefix" && pwd)
CC=i686-w64-mingw32-gcc-posix
AR=i686-w64-mingw32-ar
# SSE2 arithmetic, as on x86-64: libimagequant's floats then round as in
# the Linux build, where the x87 unit's wider intermediate results could
# round otherwise.
ARCH_CFLAGS="-O2 -msse2 -mfpmath=sse"

fail() {
    echo "error: $*" >&2
    exit 1
}

# The version of the source package that Debian's Linux package PKG (a -dev
# package) was built from; empty when it is not installed.
linux_source_version() {
    dpkg-query -W -f='${Status} ${source:Version}\n' "$1" 2>/dev/null |
        awk '/install ok installed/ { print $4 }'
}

# A library is built again when its stamp is missing or names another
# version or another recipe (this script and its helper files).
HERE=$(cd "$(dirname "$0")" && pwd)
RECIPE=$(cat "$HERE/install-windows-deps.sh" "$HERE"/windows-libs/* | cksum | cut -d' ' -f1)
built() { # NAME VERSION
    [ -f "$PREFIX/stamps/$1" ] && [ "$(cat "$PREFIX/stamps/$1")" = "$2 $RECIPE" ]
}

# apt's view of the Debian archives' sources, private to PREFIX/apt: every
# enabled "deb" entry of the machine whose address is a Debian archive
# (a path ending in /debian or /debian-security), as a deb-src entry.
APT_DIR="$PREFIX/apt"
apt_private() {
    apt-get -q \
        -o Dir::Etc::SourceList="$APT_DIR/sources.list" \
        -o Dir::Etc::SourceParts="$APT_DIR/sources.list.d" \
        -o Dir::State::Lists="$APT_DIR/lists" \
        -o Dir::Cache="$APT_DIR/cache" \
        -o APT::Sandbox::User="$(id -un)" \
        "$@"
}

# Once a run ($$ is the script's own in its subshells too).
apt_prepare() {
    [ -f "$APT_DIR/updated.$$" ] && return 0
    mkdir -p "$APT_DIR/sources.list.d" "$APT_DIR/lists/partial" "$APT_DIR/cache/archives/partial"
    {
        for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
            [ -f "$f" ] || continue
            # One-line entries: deb [options] URI SUITE COMPONENT...
            awk '$1 == "deb" { $1 = "deb-src"; print }' "$f"
        done
        for f in /etc/apt/sources.list.d/*.sources; do
            [ -f "$f" ] || continue
            # deb822 stanzas, each written as one-line entries.
            awk '
                function flush(   n, u, s, i, j, us, ss, opts) {
                    if (types ~ /(^| )deb( |$)/ && enabled != "no" && uris != "") {
                        opts = signed != "" ? "[signed-by=" signed "] " : ""
                        n = split(uris, us, " ")
                        split(suites, ss, " ")
                        for (i = 1; i <= n; i++)
                            for (j = 1; j in ss; j++)
                                print "deb-src " opts us[i] " " ss[j] " " comps
                    }
                    types = uris = suites = comps = signed = enabled = ""
                }
                /^[ \t]*#/ { next }
                /^[ \t]*$/ { flush(); next }
                /^[ \t]/ { next } # a continuation line (an embedded key)
                {
                    key = tolower($1); sub(/:$/, "", key)
                    value = $0; sub(/^[^:]*:[ \t]*/, "", value)
                    if (key == "types") types = value
                    else if (key == "uris") uris = value
                    else if (key == "suites") suites = value
                    else if (key == "components") comps = value
                    else if (key == "signed-by") signed = value
                    else if (key == "enabled") enabled = tolower(value)
                }
                END { flush() }' "$f"
        done
    } | awk '{ for (i = 2; i <= NF; i++) if ($i !~ /^\[/ && $i !~ /\]$/) break
               if ($i ~ /\/debian(-security)?\/?$/) print }' | sort -u >"$APT_DIR/sources.list"
    if [ ! -s "$APT_DIR/sources.list" ]; then
        fail "no Debian archive among the machine's apt sources (/etc/apt/sources.list, /etc/apt/sources.list.d/) to fetch the libraries' sources from"
    fi
    echo "Fetching the index of Debian's source packages from:" >&2
    sed 's/^/  /' "$APT_DIR/sources.list" >&2
    apt_private update </dev/null >"$APT_DIR/update.log" 2>&1 ||
        { cat "$APT_DIR/update.log" >&2; fail "cannot fetch the source package index (apt-get update with the deb-src list $APT_DIR/sources.list)"; }
    # apt-get update succeeds when it fetched nothing, and says so in warnings.
    sources_index=
    for f in "$APT_DIR"/lists/*_Sources*; do
        [ -f "$f" ] && sources_index=$f
    done
    if [ -z "$sources_index" ]; then
        cat "$APT_DIR/update.log" >&2
        fail "cannot fetch the source package index from the archives of $APT_DIR/sources.list (no network, or no deb-src there?)"
    fi
    rm -f "$APT_DIR"/updated.*
    touch "$APT_DIR/updated.$$"
}

# Fetches and unpacks source package SRC (at VERSION when not empty) into
# PREFIX/src; prints the folder it unpacked into.
fetch_source() { # SRC VERSION
    src=$1
    want=$2
    apt_prepare
    rm -rf "$PREFIX/src/$src"
    mkdir -p "$PREFIX/src/$src"
    spec=$src
    [ -n "$want" ] && spec="$src=$want"
    if ! (cd "$PREFIX/src/$src" && apt_private source "$spec" </dev/null >fetch.log 2>&1); then
        cat "$PREFIX/src/$src/fetch.log" >&2
        fail "cannot fetch the Debian source package $spec (apt-get source, deb-src list $APT_DIR/sources.list)"
    fi
    dir=$(find "$PREFIX/src/$src" -mindepth 1 -maxdepth 1 -type d | head -n 1)
    [ -n "$dir" ] || fail "the source package $spec unpacked into nothing ($PREFIX/src/$src)"
    echo "$dir"
}

# The version of SRC that will be built: the Linux package's when it is
# installed, else the archive's newest.
choose_version() { # SRC LINUX_DEV_PACKAGE
    v=$(linux_source_version "$2")
    if [ -z "$v" ]; then
        apt_prepare
        v=$(apt_private showsrc "$1" 2>/dev/null | awk '/^Version:/ { print $2 }' | sort -V | tail -n 1)
        [ -n "$v" ] || fail "no source package $1 in the Debian archives ($APT_DIR/sources.list)"
        echo "warning: $2 is not installed; building $1 $v, the archive's newest" >&2
    fi
    echo "$v"
}

write_pc() { # NAME VERSION CFLAGS LIBS
    mkdir -p "$PREFIX/lib/pkgconfig"
    cat >"$PREFIX/lib/pkgconfig/$1.pc" <<EOF
prefix=$PREFIX
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: $1
Description: $1 for i686 Windows, static
Version: $2
Cflags: -I\${includedir} $3
Libs: -L\${libdir} $4
EOF
}

# Compiles the C files FILES... (paths in folder DIR, or absolute) into
# PREFIX/lib/libNAME.a.
compile_static() { # NAME DIR CFLAGS FILES...
    name=$1
    dir=$2
    cflags=$3
    shift 3
    objdir="$PREFIX/src/obj-$name"
    rm -rf "$objdir"
    mkdir -p "$objdir" "$PREFIX/lib" "$PREFIX/include"
    objects=
    for f in "$@"; do
        o="$objdir/$(basename "$f" .c).o"
        # shellcheck disable=SC2086
        case "$f" in
        /*) src=$f ;;
        *) src=$dir/$f ;;
        esac
        # shellcheck disable=SC2086
        $CC $cflags -c "$src" -o "$o" || fail "cannot compile $name's $f"
        objects="$objects $o"
    done
    rm -f "$PREFIX/lib/lib$name.a"
    # shellcheck disable=SC2086
    $AR rcs "$PREFIX/lib/lib$name.a" $objects
}

stamp() { # NAME VERSION
    mkdir -p "$PREFIX/stamps"
    echo "$2 $RECIPE" >"$PREFIX/stamps/$1"
    echo "Built $1 $2 into $PREFIX" >&2
}

# libspng, without its SIMD paths as Debian builds it; zlib is mingw's.
v=$(choose_version libspng libspng-dev)
if ! built spng "$v"; then
    dir=$(fetch_source libspng "$v")
    compile_static spng "$dir" "$ARCH_CFLAGS -std=c99 -DSPNG_STATIC -DSPNG_DISABLE_OPT" spng/spng.c
    cp "$dir/spng/spng.h" "$PREFIX/include/"
    write_pc spng "${v%%-*}" "-DSPNG_STATIC" "-lspng -lz -lm"
    stamp spng "$v"
fi

# giflib: the library's files of its Makefile.
v=$(choose_version giflib libgif-dev)
if ! built gif "$v"; then
    dir=$(fetch_source giflib "$v")
    compile_static gif "$dir" "$ARCH_CFLAGS -std=gnu99 -Wno-format-truncation" \
        dgif_lib.c egif_lib.c gifalloc.c gif_err.c gif_font.c gif_hash.c \
        openbsd-reallocarray.c quantize.c
    cp "$dir/gif_lib.h" "$PREFIX/include/"
    write_pc libgif "${v%%-*}" "" "-lgif"
    stamp gif "$v"
fi

# libimagequant 2.x (the C library; 4.x is written in Rust), with the flags
# Debian's build gives it on x86-64 (SSE, -O3) but OpenMP, and a qsort that
# orders equal colours as glibc's does (windows-libs/merge-qsort.c). GNU
# OpenMP on Windows makes every parallel loop that runs on one thread a
# team of its own, with Win32 semaphores made and closed for it, and the
# library enters thousands of such loops while it chooses a palette: under
# Wine each costs a round trip to the server, and a reduction stalled
# about a second. Its pictures do not depend on its threads: the same
# bytes as the Linux build.
v=$(choose_version libimagequant libimagequant-dev)
case "$v" in
2.*) ;;
*) fail "libimagequant $v is not a 2.x version; flic links the C library of 2.x" ;;
esac
if ! built imagequant "$v"; then
    dir=$(fetch_source libimagequant "$v")
    compile_static imagequant "$dir" \
        "$ARCH_CFLAGS -O3 -std=c99 -DNDEBUG -DUSE_SSE=1 -msse -fexcess-precision=fast -Wno-attributes -I$dir -include $HERE/windows-libs/merge-qsort.h" \
        libimagequant.c blur.c kmeans.c mediancut.c mempool.c nearest.c pam.c "$HERE/windows-libs/merge-qsort.c"
    cp "$dir/libimagequant.h" "$PREFIX/include/"
    write_pc imagequant "${v%%-*}" "" "-limagequant -lm"
    stamp imagequant "$v"
fi
