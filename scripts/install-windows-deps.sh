#!/bin/sh
# Installs what the Windows build and its tests need on Debian: the mingw-w64
# i686 cross compiler and a 32-bit Wine (only the compiler with --compiler).
# Does nothing when they are there.
set -eu

with_wine=1
[ "${1:-}" = "--compiler" ] && with_wine=0

need_compiler=0
need_wine=0
command -v i686-w64-mingw32-g++-posix >/dev/null 2>&1 || need_compiler=1
# wine32 carries the 32-bit loader; the wine package alone runs no i386 program.
if [ "$with_wine" = 1 ] && { ! command -v wine >/dev/null 2>&1 || ! dpkg -s wine32:i386 >/dev/null 2>&1; }; then
    need_wine=1
fi
if [ "$need_compiler" = 0 ] && [ "$need_wine" = 0 ]; then
    exit 0
fi

if [ "$(id -u)" = 0 ]; then
    SUDO=
else
    SUDO=sudo
fi
export DEBIAN_FRONTEND=noninteractive
APT_OPTS="-y -q"

if [ "$need_wine" = 1 ]; then
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
        $SUDO dpkg --add-architecture i386
    fi
fi
$SUDO apt-get update -q
packages=
[ "$need_compiler" = 1 ] && packages="$packages g++-mingw-w64-i686"
[ "$need_wine" = 1 ] && packages="$packages wine wine32:i386"
# shellcheck disable=SC2086
$SUDO apt-get install $APT_OPTS $packages </dev/null
