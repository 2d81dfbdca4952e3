#!/usr/bin/env bash
# Runs the Windows builds (scripts/build-windows.sh) under Wine: the test suites that need
# nothing of Linux against the 64-bit build with wine64 (the engine's on the generated files and
# FFmpeg's answers the Linux build's suites record first) and the unit suites and the records'
# pictures against the 32-bit build with the 32-bit loader, then both DLLs over the corpus beside the checkout (../shared/corpus, else the bundled
# sample), compared with the Linux build's bytes (build/, made first if missing): every frame
# byte for byte, the audio within float rounding (see tests/bytes/plugin_bytes.cpp). Also a file
# whose name lies outside any ANSI code page, and two processes sharing the index cache. Then the
# host program, tarnwick.exe (scripts/test-windows-program.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
out=${BUILD_DIR:-build-windows}
linux=${LINUX_BUILD_DIR:-build}
cache=${TARNWICK_WINDOWS_CACHE:-/var/cache/tarnwick-windows}
[ -w "$cache" ] || cache=${XDG_CACHE_HOME:-$HOME/.cache}/tarnwick-windows
export WINEPREFIX=${WINEPREFIX:-$cache/wineprefix}
# The loader's errors stay on: they tell a process Wine could not start.
export WINEDEBUG=-all,err+virtual WINEDLLOVERRIDES="mscoree,mshtml="
work=$out/compare
rm -rf "$work" && mkdir -p "$work"
# Every Windows program starts through scripts/wine-start.sh, the test suites too: it says why.
work=$(realpath "$work")
export TARNWICK_WINE_RETRIES=$work/wine-retries.log
for l in wine64 wine; do
  printf '#!/bin/sh\nexec "%s" /usr/lib/wine/%s "$@"\n' "$PWD/scripts/wine-start.sh" "$l" \
    >"$work/$l"
  chmod +x "$work/$l"
done
wine64=$work/wine64
wine32=$work/wine
export TARNWICK_WINE64=$wine64 TARNWICK_WINE32=$wine32

if [ ! -x "$linux/tests/bytes/plugin_bytes" ]; then
  bash scripts/deps.sh
  cmake -S . -B "$linux" -G Ninja -DTARNWICK_WERROR=ON -DTARNWICK_TESTS=ON >/dev/null
  cmake --build "$linux" -j"${JOBS:-6}" --target plugin_bytes tarnwick-importer
fi
corpus=$(cd .. && pwd)/shared/corpus
[ -d "$corpus" ] || corpus=$PWD/samples
# Wine's Z: is the Unix root; the programs under test are given Windows paths.
win() { echo "Z:$(realpath -m "$1" | tr / '\\')"; }

echo "== Wine prefix"
# A new prefix is made by the first program; the set-up goes on in the background until the
# server has finished with it.
"$wine64" cmd /c exit 0 >/dev/null 2>&1 || true
/usr/lib/wine/wineserver -w

# Wine itself, now and then, cannot start a process: its loader finds the address of the shared
# user data taken ("failed to map the shared user data", before any code of the program runs,
# about 1 in 2,000 starts of wine64 under parallel load). A test that failed so, and only so, is
# tried again, and named at the end; any other failure fails the run at once.
retried=()
suites() {
  local arch=$1
  shift
  local dir=$out/$arch
  if ctest --test-dir "$dir" -j"${JOBS:-6}" --timeout 300 --output-on-failure "$@"; then return; fi
  local failed name
  failed=$(cut -d: -f2- "$dir/Testing/Temporary/LastTestsFailed.log")
  for name in $failed; do
    awk -v t="$name" '$2 == "Testing:" && $3 == t { on = 1 } on && /^Test (Passed|Failed)/ { exit }
      on && /failed to map the shared user data/ { found = 1 } END { exit !found }' \
      "$dir/Testing/Temporary/LastTest.log" ||
      { echo "$arch: $name failed, and not because Wine could not start it" >&2; exit 1; }
  done
  echo "== $arch: Wine could not start $(echo $failed); tried again"
  ctest --test-dir "$dir" -j"${JOBS:-6}" --timeout 300 --output-on-failure --rerun-failed \
    --repeat until-pass:2 "$@"
  retried+=("$arch: $(echo $failed)")
}
# The engine's suites under Wine read the files the Linux build's suites generate and the answers
# its ffmpeg and ffprobe programs give (tests/media/media.cpp): the Linux suites are run with
# TARNWICK_MEDIA_RECORD first, into a fresh folder, so that the answers follow the suites.
record_answers() {
  local dir=$out/truths log=$out/truths.log
  rm -rf "$dir"
  cmake --build "$linux" -j"${JOBS:-6}" >/dev/null
  # The records need no answers; the embedding library's suites and the program's output
  # guarantees and pipes run on Linux alone.
  TARNWICK_MEDIA_RECORD=$PWD/$dir ctest --test-dir "$linux" -j"${JOBS:-6}" -L 'engine|e2e' \
    -E '^Corpus/Golden|^C?Api|^ToolOutputTest\.|^ToolStreamTest\.' --output-on-failure >"$log" 2>&1 ||
    { tail -40 "$log" >&2; echo "the Linux suites failed while recording (see $log)" >&2; exit 1; }
  echo "   $(find "$dir/answers" -type f | wc -l) answers, $(du -sh "$dir" | cut -f1)"
}
echo "== FFmpeg's answers and the generated files, recorded by the Linux build's suites"
record_answers
echo "== test suites under wine64 (x86_64)"
# The sweeps of every frame rate and every cut point are arithmetic the Linux run covers; under
# Wine they would take minutes.
slow='^Rates/ExactTiming\.|^Cuts/CutSweep\.'
echo "   not run here, for time: $slow"
suites x86_64 -E "$slow"
# The 32-bit build: the unit suites and the records' pictures; the engine's suites only on the
# 64-bit build, for time.
echo "== test suites under wine (i686)"
suites i686 -E '^LinuxOnly\.' -LE engine
suites i686 -R '^Corpus/Golden'

echo "== corpus: the Linux build's bytes"
mkdir -p "$work/linux-audio"
"$linux/tests/bytes/plugin_bytes" --cache "$work/linux-cache" --audio "$work/linux-audio" \
  "$linux/tarnwick-importer.so" \
  "$work/linux.txt" "$corpus"
for arch in x86_64 i686; do
  echo "== corpus: the $arch DLL's bytes under Wine"
  loader=$wine64
  [ "$arch" = i686 ] && loader=$wine32
  mkdir -p "$work/$arch-audio"
  "$loader" "$out/$arch/tests/bytes/plugin_bytes.exe" --cache "$(win "$work/$arch-cache")" \
    --audio "$(win "$work/$arch-audio")" "$(win "$out/$arch/tarnwick-importer.dll")" \
    "$(win "$work/$arch.txt")" "$(win "$corpus")"
  "$linux/tests/bytes/plugin_bytes" compare "$work/linux.txt" "$work/linux-audio" \
    "$work/$arch.txt" "$work/$arch-audio"
done

echo "== a name outside every ANSI code page, and two processes sharing the index cache"
# The sample's video states no frame count, so its open builds an index and keeps it in the cache.
mkdir -p "$work/names"
name=$(printf 'v\xc3\xaddeo \xe6\x98\xa0\xe7\x94\xbb \xd0\xba\xd0\xb8\xd0\xbd\xd0\xbe \xf0\x9f\x8e\xac.wmv')
cp samples/sample.wmv "$work/names/$name"
"$linux/tests/bytes/plugin_bytes" --cache "$work/linux-cache" "$linux/tarnwick-importer.so" \
  "$work/names-linux.txt" \
  "$work/names"
shared=$(win "$work/shared-cache")
for i in 1 2; do
  "$wine64" "$out/x86_64/tests/bytes/plugin_bytes.exe" --cache "$shared" \
    "$(win "$out/x86_64/tarnwick-importer.dll")" "$(win "$work/names-$i.txt")" \
    "$(win "$work/names")" &
done
wait
for i in 1 2; do
  cmp "$work/names-linux.txt" "$work/names-$i.txt" ||
    { echo "the name's bytes differ in process $i" >&2; exit 1; }
done
grep -q "^$name info video 1 " "$work/names-1.txt" || { echo "the name was not opened" >&2; exit 1; }
ls "$work/shared-cache/tarnwick/"*.idx >/dev/null || { echo "no index was cached" >&2; exit 1; }
# A third run reads the index the two left.
"$wine64" "$out/x86_64/tests/bytes/plugin_bytes.exe" --cache "$shared" \
  "$(win "$out/x86_64/tarnwick-importer.dll")" "$(win "$work/names-3.txt")" "$(win "$work/names")"
cmp "$work/names-linux.txt" "$work/names-3.txt"
# The host program, tarnwick.exe, 64-bit and 32-bit, against the Linux program.
bash scripts/test-windows-program.sh

if [ -s "$TARNWICK_WINE_RETRIES" ]; then
  echo "== started again, as Wine could not start them the first time:"
  sed 's/^/   /' "$TARNWICK_WINE_RETRIES"
fi
if [ ${#retried[@]} -gt 0 ]; then
  echo "== tried again, as Wine could not start them:"
  printf '   %s\n' "${retried[@]}"
else
  echo "== no test needed a second try"
fi
echo "== Windows: all passed"
