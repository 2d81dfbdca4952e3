#!/usr/bin/env bash
# Installs what the Windows cross-build and its tests under Wine need on a Debian machine: the
# mingw-w64 cross compilers (posix threads), nasm, Wine for 64 and 32 bits (the i386 architecture
# is added for the latter), and deb-src lines so that FFmpeg's source comes from Debian.
set -euo pipefail
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
apt_get() { DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=900 "$@"; }
packages=(
  g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix binutils-mingw-w64 mingw-w64-tools
  nasm dpkg-dev wine wine64 wine32:i386 cmake ninja-build pkg-config googletest
  libcli11-dev nlohmann-json3-dev iso-codes python3
)
update=0
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
  update=1
fi
# Source lines beside each binary line of Debian's own lists.
for f in /etc/apt/sources.list.d/debian.sources; do
  [ -f "$f" ] || continue
  if grep -q '^Types: deb$' "$f"; then
    $sudo sed -i 's/^Types: deb$/Types: deb deb-src/' "$f"
    update=1
  fi
done
if [ -f /etc/apt/sources.list ] && grep -q '^deb ' /etc/apt/sources.list &&
   ! grep -q '^deb-src ' /etc/apt/sources.list; then
  grep '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' | $sudo tee -a /etc/apt/sources.list >/dev/null
  update=1
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && [ $update -eq 0 ] && exit 0
apt_get update -qq
[ ${#missing[@]} -eq 0 ] && exit 0
apt_get install -y -qq --no-install-recommends "${missing[@]}"
