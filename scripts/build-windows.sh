#!/usr/bin/env bash
# Cross-builds the plug-in for Windows, 32-bit and 64-bit, with mingw-w64, from a clean Debian
# machine: installs what it needs (scripts/windows-deps.sh), builds a static FFmpeg for each
# target from Debian's source package and GoogleTest from Debian's sources, both cached outside
# the clone (and what the host program needs, scripts/windows-libs.sh), then the DLLs, the host
# program and the test programs, and checks what each DLL exports and each needs:
#   build-windows/x86_64/tarnwick-importer.dll   build-windows/i686/tarnwick-importer.dll
#   build-windows/x86_64/tools/tarnwick.exe      build-windows/i686/tools/tarnwick.exe
# scripts/test-windows.sh runs the tests under Wine.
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
  key=$(cat "$toolchain" cmake/mingw-common.cmake | sha256sum | cut -c1-16)
  key=$(printf '%s\n' "$version" "$("$triple-g++-posix" --version | head -1)" "$key" |
    sha256sum | cut -c1-16)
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

# The host program, tarnwick.exe: its libraries (scripts/windows-libs.sh), and what it shows the
# system: no DLL beyond Windows' own (the plug-in is loaded at run time, from beside it).
program_prefix() { bash scripts/windows-libs.sh "$1" "$cache"; }
check_program() {
  local triple=$1 exe=$2 name
  for name in $("$triple-objdump" -p "$exe" | grep -o 'DLL Name: .*' | cut -d' ' -f3 |
    tr 'A-Z' 'a-z' | sort -u); do
    case $name in
      kernel32.dll | msvcrt.dll | ole32.dll | oleaut32.dll | shell32.dll | user32.dll | \
        advapi32.dll | bcrypt.dll | version.dll | gdi32.dll) ;;
      *) echo "$exe needs $name, which Windows does not have" >&2; exit 1 ;;
    esac
  done
  echo "$exe: needs $("$triple-objdump" -p "$exe" | grep -o 'DLL Name: .*' | cut -d' ' -f3 | sort -u | tr '\n' ' ')"
}

for arch in ${TARNWICK_WINDOWS_ARCHS:-x86_64 i686}; do
  triple=$arch-w64-mingw32
  toolchain=$PWD/cmake/mingw-$arch.cmake
  ffmpeg=$(bash scripts/windows-ffmpeg.sh "$triple" "$cache")
  program=$(program_prefix "$triple")
  prefixes="$ffmpeg;$(gtest "$triple" "$toolchain");$program"
  # CMake keeps what pkg-config found: a build folder made on another FFmpeg build starts anew.
  found=$(sed -n 's/^FFMPEG_libavcodec_PREFIX:INTERNAL=//p' "$out/$arch/CMakeCache.txt" 2>/dev/null || true)
  [ "$found" = "$ffmpeg" ] || rm -f "$out/$arch/CMakeCache.txt"
  # -O2 as the Linux build (GCC 12 sees false overlaps in std::string at -O3).
  PKG_CONFIG_LIBDIR=$ffmpeg/lib/pkgconfig:$program/lib/pkgconfig PKG_CONFIG_PATH='' \
    cmake -S . -B "$out/$arch" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DTARNWICK_WERROR=ON -DTARNWICK_BENCH=OFF \
    -DTARNWICK_TESTS=ON -DTARNWICK_TOOLS=ON -DTARNWICK_WINDOWS_PREFIXES="$prefixes" \
    -DCMAKE_PREFIX_PATH="$prefixes" \
    >/dev/null
  cmake --build "$out/$arch" -j"${JOBS:-6}"

  # What the DLL shows the system: xImportEntry alone, undecorated, and no DLL beyond Windows'
  # own (the C and C++ runtimes, libgcc and winpthread are linked in).
  dll=$out/$arch/tarnwick-importer.dll
  dump=$("$triple-objdump" -p "$dll")
  exports=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" | tail -n +2 |
    grep -o '\] .*' | cut -c3-)
  if [ "$exports" != xImportEntry ]; then
    echo "$dll exports \"$exports\", not xImportEntry alone" >&2
    exit 1
  fi
  imports=$(grep -o 'DLL Name: .*' <<<"$dump" | cut -d' ' -f3 | tr 'A-Z' 'a-z' | sort -u)
  for name in $imports; do
    case $name in
      kernel32.dll | msvcrt.dll | ole32.dll | oleaut32.dll | shell32.dll | bcrypt.dll | user32.dll | advapi32.dll) ;;
      *) echo "$dll needs $name, which Windows does not have" >&2; exit 1 ;;
    esac
  done
  echo "$dll: exports xImportEntry; needs $(echo $imports)"
  check_program "$triple" "$out/$arch/tools/tarnwick.exe"
  # The record layout as the 32-bit Windows compiler lays it out, sizes and offsets.
  if [ "$arch" = i686 ]; then
    "$triple-g++-posix" -std=c++20 -fsyntax-only -I. tests/abi32/check.cpp
  fi
done
