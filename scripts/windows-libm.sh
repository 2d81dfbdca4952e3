#!/usr/bin/env bash
# Builds glibc's float functions (sinf, cosf, sincosf, exp2f, log2f, logf, log10f) for one Windows
# target from Debian's source package of the C library the Linux build runs on: FFmpeg's decoders
# build their tables with them, and with mingw-w64's own a sample now and then lands one step away
# from the Linux build's. Each is compiled for SSE2 and for FMA with AVX2 and chosen at run time
# as glibc chooses (windows-libm/dispatch.c). Usage: windows-libm.sh TRIPLE CACHE_DIR OUT_DIR;
# writes OUT_DIR/libtarnwickm.a. The source is kept under CACHE_DIR.
set -euo pipefail
triple=$1
cache=$2
out=$3
here=$(cd "$(dirname "$0")" && pwd)/windows-libm
version=$(dpkg-query -W -f='${source:Version}' "libc6:$(dpkg --print-architecture)")
src=$cache/src/glibc-$version
if [ ! -f "$src/.done" ]; then
  rm -rf "$src" && mkdir -p "$src"
  (cd "$src" && apt-get source -qq --only-source "glibc=$version" >/dev/null)
  touch "$src/.done"
fi
flt=$(find "$src" -mindepth 1 -maxdepth 1 -type d -name 'glibc-*' | head -1)/sysdeps/ieee754/flt-32
cc=$triple-gcc-posix
flags=(-O2 -std=gnu11 -fno-builtin -include "$here/shim.h" -I"$here" -I"$flt")
# 32-bit x86 in SSE2 registers, as the rest of the build.
[ "$triple" = i686-w64-mingw32 ] && flags+=(-msse2 -mfpmath=sse)
mkdir -p "$out/libm"
compile() {  # source, object, flags...
  local source=$1 object=$2
  shift 2
  "$cc" "${flags[@]}" "$@" -c "$source" -o "$out/libm/$object.o"
}
for v in sse2 fma; do
  extra=()
  [ $v = fma ] && extra=(-mfma -mavx2)
  compile "$flt/s_sinf.c" sinf-$v -DSINF=tw_sinf_$v "${extra[@]}"
  compile "$flt/s_cosf.c" cosf-$v -DCOSF=tw_cosf_$v "${extra[@]}"
  compile "$flt/s_sincosf.c" sincosf-$v -DSINCOSF=tw_sincosf_$v "${extra[@]}"
  compile "$flt/e_exp2f.c" exp2f-$v -D__exp2f=tw_exp2f_$v "${extra[@]}"
  compile "$flt/e_log2f.c" log2f-$v -D__log2f=tw_log2f_$v "${extra[@]}"
  compile "$flt/e_logf.c" logf-$v -D__logf=tw_logf_$v "${extra[@]}"
done
compile "$flt/e_log10f.c" log10f -D__ieee754_log10f=tw_log10f
for data in s_sincosf_data e_exp2f_data e_log2f_data e_logf_data math_errf; do
  compile "$flt/$data.c" "$data"
done
compile "$here/dispatch.c" dispatch
rm -f "$out/libtarnwickm.a"
"$triple-ar" rcs "$out/libtarnwickm.a" "$out"/libm/*.o
rm -rf "$out/libm"
