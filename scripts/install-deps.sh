#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; does nothing
# when all of them are there.
set -euo pipefail

packages=(cmake g++ make pkg-config libgtest-dev googletest libspng-dev libimagequant-dev libgif-dev
  libcli11-dev nlohmann-json3-dev ffmpeg python3-pil gstreamer1.0-tools gstreamer1.0-plugins-good
  liballegro4-dev bc time)
# The clang build needs clang; the libFuzzer build its runtimes too.
[ "${1:-}" = "--clang" ] && packages+=(clang)
[ "${1:-}" = "--fuzz" ] && packages+=(clang libclang-rt-14-dev)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}" >&2
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then sudo="sudo"; else
    echo "error: missing packages (${missing[*]}) and no sudo to install them" >&2
    exit 1
  fi
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
