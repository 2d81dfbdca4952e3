#!/usr/bin/env bash
# Cross-builds the plug-in for Windows, 32-bit and 64-bit, with mingw-w64, from a clean Debian
# machine: installs what it needs (scripts/windows-deps.sh), builds a static FFmpeg for each
# target from Debian's source package and GoogleTest from Debian's sources, both cached outside
# the clone, then the DLLs, the host program and (64-bit) the tests:
#   build-windows/x86_64/tarnwick-importer.dll   build-windows/i686/tarnwick-importer.dll
#   build-windows/<arch>/tools/tarnwick.exe
# TARNWICK_WINDOWS_CACHE picks the cache folder (default /var/cache/tarnwick-windows, or
# $XDG_CACHE_HOME/tarnwick-windows for a user who cannot write there).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/windows-deps.sh
if [ -n "${TARNWICK_WINDOWS_CACHE:-}" ]; then
  cache=$TARNWICK_WINDOWS_CACHE
elif mkdir -p /var/cache/tarnwick-windows 2>/dev/null && [ -w /var/cache/tarnwick-windows ]; then
  cache=/var/cache/tarnwick-windows
else
  cache=${XDG_CACHE_HOME:-$HOME/.cache}/tarnwick-windows
fi
mkdir -p "$cache"
out=${BUILD_DIR:-build-windows}

# GoogleTest from the source Debian ships with libgtest-dev, for one target.
gtest() {
  local triple=$1 toolchain=$2
  local version key prefix work
  version=$(dpkg-query -W -f='${Version}' googletest)
  key=$(printf '%s\n' "$version" "$("$triple-g++-posix" --version | head -1)" | sha256sum | cut -c1-16)
  prefix=$cache/googletest-$triple-$key
  if [ ! -f "$prefix/.done" ]; then
    work=$cache/work/googletest-$triple-$key
    rm -rf "$work" "$prefix"
    cmake -S /usr/src/googletest -B "$work" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -Dgtest_disable_pthreads=OFF \
      >"$cache/googletest-$triple.log" 2>&1
    cmake --build "$work" -j8 >>"$cache/googletest-$triple.log" 2>&1
    cmake --install "$work" >>"$cache/googletest-$triple.log" 2>&1
    rm -rf "$work"
    touch "$prefix/.done"
  fi
  echo "$prefix"
}

for arch in ${TARNWICK_WINDOWS_ARCHS:-x86_64 i686}; do
  triple=$arch-w64-mingw32
  toolchain=$PWD/cmake/mingw-$arch.cmake
  ffmpeg=$(bash scripts/windows-ffmpeg.sh "$triple" "$cache")
  tests=OFF
  prefixes=$ffmpeg
  if [ "$arch" = x86_64 ]; then
    tests=ON
    prefixes="$ffmpeg;$(gtest "$triple" "$toolchain")"
  fi
  PKG_CONFIG_LIBDIR=$ffmpeg/lib/pkgconfig PKG_CONFIG_PATH='' \
    cmake -S . -B "$out/$arch" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-Release}" -DTARNWICK_WERROR=ON -DTARNWICK_BENCH=OFF \
    -DTARNWICK_TESTS=$tests -DTARNWICK_WINDOWS_PREFIXES="$prefixes" -DCMAKE_PREFIX_PATH="$prefixes" \
    >/dev/null
  cmake --build "$out/$arch" -j"${JOBS:-6}"
done
