#!/usr/bin/env bash
# Cross-builds what the host program (tarnwick.exe) needs beside FFmpeg, for one Windows target:
# a static libdeflate from Debian's source package, and CLI11 and nlohmann/json, whose headers
# Debian ships (they build nothing). Usage: windows-libs.sh TRIPLE CACHE_DIR; prints the install
# prefix. The prefix is kept under CACHE_DIR, keyed by the versions, the compiler and the flags.
set -euo pipefail
triple=$1
cache=$2
deflate=$(apt-cache showsrc libdeflate | sed -n 's/^Version: //p' | head -1)
cli11=$(dpkg-query -W -f='${Version}' libcli11-dev)
json=$(dpkg-query -W -f='${Version}' nlohmann-json3-dev)
compiler=$("$triple-gcc-posix" --version | head -1)
flags=(CC="$triple-gcc-posix" AR="$triple-ar" DISABLE_SHARED=1)
key=$(printf '%s\n' "$deflate" "$cli11" "$json" "$compiler" "${flags[@]}" | sha256sum | cut -c1-16)
prefix=$cache/program-libs-$triple-$key
if [ -f "$prefix/.done" ]; then
  echo "$prefix"
  exit 0
fi
src=$cache/src/libdeflate-$deflate
if [ ! -f "$src/.done" ]; then
  rm -rf "$src" && mkdir -p "$src"
  (cd "$src" && apt-get source -qq --only-source "libdeflate=$deflate" >&2)
  touch "$src/.done"
fi
tree=$(find "$src" -mindepth 1 -maxdepth 1 -type d -name 'libdeflate-*' | head -1)
work=$cache/work/libdeflate-$triple-$key
rm -rf "$work" "$prefix" && mkdir -p "$work" "$prefix/include" "$prefix/lib/pkgconfig"
cp -r "$tree/." "$work"
make -C "$work" -j"${JOBS:-6}" "${flags[@]}" libdeflatestatic.lib >"$work.log" 2>&1 ||
  { tail -30 "$work.log" >&2; exit 1; }
cp "$work/libdeflatestatic.lib" "$prefix/lib/libdeflate.a"
cp "$work/libdeflate.h" "$prefix/include/"
cat >"$prefix/lib/pkgconfig/libdeflate.pc" <<EOF
prefix=$prefix
Name: libdeflate
Description: DEFLATE, zlib and gzip, static, for $triple
Version: ${deflate%-*}
Libs: -L\${prefix}/lib -ldeflate
Cflags: -I\${prefix}/include
EOF
rm -rf "$work" "$work.log"
# The header-only libraries with their CMake packages, as Debian installs them.
cp -r /usr/include/CLI /usr/include/nlohmann "$prefix/include/"
mkdir -p "$prefix/share/cmake"
cp -r /usr/share/cmake/CLI11 /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
touch "$prefix/.done"
echo "$prefix"
