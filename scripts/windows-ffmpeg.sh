#!/usr/bin/env bash
# Cross-builds a minimal static FFmpeg for one Windows target from Debian's source package:
# the ASF demuxer, the decoders the engine meets in Windows Media files, swscale and swresample.
# Usage: windows-ffmpeg.sh TRIPLE CACHE_DIR; prints the install prefix. The build is kept under
# CACHE_DIR, keyed by the source version, the compiler and the configure flags.
set -euo pipefail
triple=$1
cache=$2
# 32-bit x86 computes floats in SSE2 registers as x86_64 does, not on the x87 stack, whose
# wider intermediates round differently: both builds then give the same samples. Without the
# 32-bit inline assembly (MMX), which the SSE2 register use leaves no registers for and whose
# IDCT rounds otherwise than the one x86_64 runs; the external SSE2 assembly stays.
extra=()
case $triple in
  i686-w64-mingw32) arch=x86 extra=(--extra-cflags="-msse2 -mfpmath=sse" --disable-inline-asm) ;;
  x86_64-w64-mingw32) arch=x86_64 ;;
  *) echo "unknown target $triple" >&2; exit 2 ;;
esac
version=$(apt-cache showsrc ffmpeg | sed -n 's/^Version: //p' | head -1)
upstream=${version#*:}
upstream=${upstream%-*}
# Windows Media Screen (mss1, mss2) too: screen recordings are Windows Media files users have.
decoders=(
  wmv1 wmv2 wmv3 wmv3image vc1 vc1image mss1 mss2 msmpeg4v1 msmpeg4v2 msmpeg4v3 mpeg4 h264 mjpeg png
  rawvideo wmav1 wmav2 wmapro wmavoice wmalossless mp3 mp3float mp2 mp2float ac3 eac3 aac flac
  pcm_s16le pcm_s24le pcm_s32le pcm_u8 pcm_f32le pcm_alaw pcm_mulaw adpcm_ms adpcm_ima_wav
  gsm_ms g723_1 truespeech
)
flags=(
  --enable-cross-compile --cross-prefix="$triple-" --arch="$arch" --target-os=mingw32
  --cc="$triple-gcc-posix" --cxx="$triple-g++-posix"
  --disable-everything --disable-programs --disable-doc --disable-network --disable-autodetect
  --disable-debug --enable-static --disable-shared --disable-avdevice --disable-avfilter
  --disable-postproc --enable-swscale --enable-swresample --enable-demuxer=asf
  --enable-decoder="$(IFS=,; echo "${decoders[*]}")"
  --enable-parser=mpegaudio,vc1,h264,mpeg4video,aac,ac3,flac,png,mjpeg --enable-pthreads
  --disable-w32threads "${extra[@]}"
)
# glibc's float functions in place of mingw-w64's (windows-libm.sh), kept in the prefix.
scripts=$(cd "$(dirname "$0")" && pwd)
libm_key=$(dpkg-query -W -f='${source:Version}' "libc6:$(dpkg --print-architecture)"
  cat "$scripts/windows-libm.sh" "$scripts"/windows-libm/* "$0")
compiler=$("$triple-gcc-posix" --version | head -1)
key=$(printf '%s\n' "$version" "$compiler" "${flags[@]}" "$libm_key" | sha256sum | cut -c1-16)
prefix=$cache/ffmpeg-$upstream-$triple-$key
if [ -f "$prefix/.done" ]; then
  echo "$prefix"
  exit 0
fi
src=$cache/src/ffmpeg-${version#*:}
if [ ! -f "$src/.done" ]; then
  rm -rf "$src" && mkdir -p "$src"
  (cd "$src" && apt-get source -qq --only-source "ffmpeg=$version" >&2)
  touch "$src/.done"
fi
tree=$(find "$src" -mindepth 1 -maxdepth 1 -type d -name 'ffmpeg-*' | head -1)
work=$cache/work/ffmpeg-$triple-$key
rm -rf "$work" "$prefix" && mkdir -p "$work" "$prefix/lib"
bash "$scripts/windows-libm.sh" "$triple" "$cache" "$prefix/lib" >&2
(
  cd "$work"
  "$tree/configure" --prefix="$prefix" "${flags[@]}" --extra-ldflags="-L$prefix/lib" \
    --extra-libs=-ltarnwickm >configure.log 2>&1 ||
    { tail -30 configure.log >&2; exit 1; }
  make -j"${FFMPEG_JOBS:-8}" >build.log 2>&1 || { tail -30 build.log >&2; exit 1; }
  make install >install.log 2>&1
  # What links libavutil links glibc's float functions too, before mingw-w64's.
  sed -i 's/^Libs: .* -lavutil/& -ltarnwickm/' "$prefix/lib/pkgconfig/libavutil.pc"
  grep -q -- -ltarnwickm "$prefix/lib/pkgconfig/libavutil.pc"
) >&2
rm -rf "$work"
touch "$prefix/.done"
echo "$prefix"
