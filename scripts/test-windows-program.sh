#!/usr/bin/env bash
# The host program on Windows (tarnwick.exe, from scripts/build-windows.sh) under Wine, the 64-bit
# build with wine64 and the 32-bit build with the 32-bit loader, against the Linux program
# (build/tools/tarnwick, made first if missing):
#  - on every file of the corpus beside the checkout (../shared/corpus, else the bundled sample):
#    `info --json`, `frames --raw -`, `audio`, `check --json` and `at --json` give the Linux
#    program's bytes and exit status
#    (both run in the corpus folder on the file's bare name, so that even the file name they
#    report is the same); audio may differ only as the DLLs' comparison allows (float rounding, a
#    rare one-step difference of a 16-bit sample), which is measured and printed; `formats`
#    and the plug-in's version, read from the DLL; `sheet`, drawn with GDI, laid out as cairo
#    lays it out on Linux and within 2 levels of 255 of its pixels on average;
#  - names as Windows users write them: C:\dir\file, C:/dir/file, another case, a name outside
#    every ANSI code page;
#  - the output guarantees: an output that is the input (by any of its names), a playlist of its
#    chain or the media file the chain leads to is refused and kept; a job that fails partway, or is stopped by Ctrl-C or
#    killed, leaves the earlier outputs as they were and no temporary file; a job that cannot put
#    every output in place puts none.
# Called by scripts/test-windows.sh, or alone after it has made the Wine prefix.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${BUILD_DIR:-build-windows}
linux=${LINUX_BUILD_DIR:-build}
cache=${TARNWICK_WINDOWS_CACHE:-/var/cache/tarnwick-windows}
[ -w "$cache" ] || cache=${XDG_CACHE_HOME:-$HOME/.cache}/tarnwick-windows
export WINEPREFIX=${WINEPREFIX:-$cache/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all,err+virtual} WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-"mscoree,mshtml="}
work=$PWD/$out/program
rm -rf "$work" && mkdir -p "$work"
corpus=$(cd .. && pwd)/shared/corpus
[ -d "$corpus" ] || corpus=$PWD/samples
# Frame indexes: the Linux program's in the work folder, the Windows program's in the prefix's
# local application data, emptied first, so that both index every file afresh.
export XDG_CACHE_HOME=$work/linux-cache
rm -rf "$WINEPREFIX"/drive_c/users/*/AppData/Local/tarnwick
win() { echo "Z:$(realpath -m "$1" | tr / '\\')"; }
fail() { echo "tarnwick.exe: $*" >&2; exit 1; }

if [ ! -x "$linux/tools/tarnwick" ]; then
  bash scripts/deps.sh
  cmake -S . -B "$linux" -G Ninja -DTARNWICK_WERROR=ON -DTARNWICK_TESTS=ON >/dev/null
  cmake --build "$linux" -j"${JOBS:-6}" --target tarnwick tarnwick-importer
fi
linux=$(realpath "$linux")

# One run of the program: its standard output, exit status and standard error under $2.*.
# Wine, now and then, cannot start a process (see scripts/test-windows.sh): such a run, and only
# such a run, is tried again.
run() {
  local loader=$1 name=$2
  shift 2
  local try
  for try in 1 2 3; do
    local rc=0
    if [ -n "$loader" ]; then
      "$loader" "$@" >"$name.out" 2>"$name.err" || rc=$?
    else
      "$@" >"$name.out" 2>"$name.err" || rc=$?
    fi
    echo "$rc" >"$name.rc"
    grep -q 'failed to map the shared user data' "$name.err" || return 0
    echo "   Wine could not start $(basename "$name"); tried again" >&2
  done
}

# Every corpus file through one program: info, every frame as raw BGRA into a pipe (hashed), the
# audio as a WAV file. Files run side by side.
corpus_pass() {
  local loader=$1 exe=$2 dir=$3
  mkdir -p "$dir"
  find "$corpus" -maxdepth 1 -type f -printf '%f\0' | sort -z |
    xargs -0 -P "${JOBS:-6}" -I{} bash -c '
      set -euo pipefail
      loader=$1 exe=$2 dir=$3 name=$4
      '"$(declare -f run)"'
      cd "'"$corpus"'"
      wav=$dir/$name.wav
      [ -n "$loader" ] && wav="Z:$(realpath -m "$wav" | tr / "\\\\")"
      run "$loader" "$dir/$name.info" "$exe" --quiet info --json "$name"
      run "$loader" "$dir/$name.frames" "$exe" --quiet frames "$name" --raw -
      sha256sum <"$dir/$name.frames.out" >"$dir/$name.frames.hash"
      rm "$dir/$name.frames.out"
      run "$loader" "$dir/$name.audio" "$exe" --quiet audio "$name" "$wav"
      run "$loader" "$dir/$name.check" "$exe" --quiet check --json "$name"
      run "$loader" "$dir/$name.at" "$exe" --quiet at --json "$name" 0 1.5s 00:00:02.5 7
    ' _ "$loader" "$exe" "$dir" {}
}

# Audio samples of two WAV files of the same layout: equal, or within float rounding anywhere and
# one 16-bit step in at most one sample in ten thousand.
audio_close() {
  python3 - "$1" "$2" <<'EOF'
import array, sys
a, b = (open(p, 'rb').read() for p in sys.argv[1:3])
if len(a) != len(b) or a[:80] != b[:80]:
    print("   the WAV files differ in length or header"); sys.exit(1)
start = a.find(b'data') + 8
x, y = array.array('f', a[start:]), array.array('f', b[start:])
diffs = [abs(p - q) for p, q in zip(x, y) if p != q]
big = sum(1 for d in diffs if d > 2.0 ** -22)
worst = max(diffs, default=0.0)
ok = worst <= 2.0 ** -15 and big * 10000 <= len(x)
print("   audio differs in %d of %d samples, by at most %.3g%s" %
      (len(diffs), len(x), worst, "" if ok else ": too far"))
sys.exit(0 if ok else 1)
EOF
}

# Two PNG files of RGB pictures: the same size, and this close on average (levels of 255).
png_close() {
  python3 - "$1" "$2" "$3" <<'EOF'
import sys, zlib, struct
def decode(path):
    data = open(path, 'rb').read()
    assert data[:8] == b'\x89PNG\r\n\x1a\n', path + ": not a PNG file"
    at, idat, w = 8, b'', None
    while at < len(data):
        n, kind = struct.unpack('>I4s', data[at:at + 8])
        body = data[at + 8:at + 8 + n]
        if kind == b'IHDR':
            w, h, depth, color = struct.unpack('>IIBB', body[:10])
            assert depth == 8 and color in (2, 6), path + ": not 8-bit RGB"
            bpp = 3 if color == 2 else 4
        elif kind == b'IDAT':
            idat += body
        at += 12 + n
    raw, stride = zlib.decompress(idat), w * bpp
    rows, prev = [], bytearray(stride)
    for y in range(h):
        f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b, c = prev[i], prev[i - bpp] if i >= bpp else 0
            p = a + b - c
            pred = [0, a, b, (a + b) // 2,
                    a if abs(p - a) <= abs(p - b) and abs(p - a) <= abs(p - c) else b if abs(p - b) <= abs(p - c) else c][f]
            line[i] = (line[i] + pred) & 255
        rows.append(bytes(line[j] for j in range(stride) if bpp == 3 or j % 4 != 3))
        prev = line
    return w, h, rows
(w1, h1, a), (w2, h2, b) = decode(sys.argv[1]), decode(sys.argv[2])
if (w1, h1) != (w2, h2):
    print("   the sheets are %dx%d and %dx%d" % (w1, h1, w2, h2)); sys.exit(1)
total = sum(abs(p - q) for ra, rb in zip(a, b) for p, q in zip(ra, rb))
mean = total / (w1 * h1 * 3)
print("   %dx%d, differing from the Linux sheet by %.2f levels of 255 on average" % (w1, h1, mean))
sys.exit(0 if mean <= float(sys.argv[3]) else 1)
EOF
}

# The contact sheet, drawn with GDI: laid out as on Linux, its pictures where cairo puts them
# (the scaling and the type differ a little), on a square-pixel file and a 40:39 one.
sheet_check() {
  local loader=$1 exe=$2 dir=$3 name
  mkdir -p "$dir/sheet"
  for name in sample.wmv wmv1-208x160-vfr-par40x39-moviemaker.wmv; do
    local media=samples/$name
    [ -f "$media" ] || media=$corpus/$name
    [ -f "$media" ] || continue
    "$linux/tools/tarnwick" --quiet sheet "$media" "$dir/sheet/$name.linux.png" --columns 5
    run "$loader" "$dir/sheet/$name" "$exe" --quiet sheet "$(win "$media")" \
      "$(win "$dir/sheet/$name.png")" --columns 5
    [ "$(cat "$dir/sheet/$name.rc")" = 0 ] || fail "sheet $name: $(cat "$dir/sheet/$name.err")"
    png_close "$dir/sheet/$name.linux.png" "$dir/sheet/$name.png" 2 || fail "sheet $name"
  done
}

compare_corpus() {
  local arch=$1 name
  for f in "$work/linux"/*.info.rc; do
    name=$(basename "$f" .info.rc)
    for part in info.out info.rc frames.rc frames.hash audio.rc check.out check.rc at.out at.rc; do
      cmp -s "$work/linux/$name.$part" "$work/$arch/$name.$part" ||
        fail "$arch: $name: $part differs from the Linux program's" \
          "($(head -c 300 "$work/$arch/$name.${part%%.*}.err"))"
    done
    if [ -f "$work/linux/$name.wav" ] && ! cmp -s "$work/linux/$name.wav" "$work/$arch/$name.wav"; then
      echo "   $arch: $name: the audio is not byte for byte the Linux program's"
      audio_close "$work/linux/$name.wav" "$work/$arch/$name.wav" || fail "$arch: $name: audio"
    fi
    [ -f "$work/linux/$name.wav" ] || [ ! -f "$work/$arch/$name.wav" ] ||
      fail "$arch: $name: wrote audio the Linux program did not"
  done
  echo "   $arch: $(ls "$work/linux"/*.info.rc | wc -l) files: info, frames, audio, check and at as on Linux"
}

# What the plug-in says it imports, and its version, read from the DLL without running it.
plugin_facts() {
  local loader=$1 exe=$2 dir=$3
  run "$loader" "$dir/formats" "$exe" formats
  "$linux/tools/tarnwick" formats | tail -n +2 | cmp -s - <(tail -n +2 "$dir/formats.out") ||
    fail "formats differs from the Linux program's: $(cat "$dir/formats.out" "$dir/formats.err")"
  run "$loader" "$dir/version" "$exe" --version
  grep -q "^plug-in version: $("$linux/tools/tarnwick" --version | sed -n 's/^plug-in version: //p')\$" \
    "$dir/version.out" || fail "--version: $(cat "$dir/version.out" "$dir/version.err")"
  echo "   formats and the plug-in's version as on Linux"
}

# Names as a Windows user writes them, each giving the same information as the bare name.
path_forms() {
  local loader=$1 exe=$2 dir=$3 sample
  mkdir -p "$dir/names"
  sample=$(printf '%s/names/v\xc3\xaddeo \xe6\x98\xa0\xe7\x94\xbb \xf0\x9f\x8e\xac.wmv' "$dir")
  cp samples/sample.wmv "$sample"
  (cd samples && "$linux/tools/tarnwick" info --json sample.wmv | grep -v '"filename"') \
    >"$dir/names/expected.json"
  local forms=("$(win samples/sample.wmv)" "$(win samples/sample.wmv | tr '\\' /)"
    "$(win samples/sample.wmv | tr 'a-z' 'A-Z' | sed 's/^Z:/z:/')" "$(win "$sample")")
  local i=0 form
  for form in "${forms[@]}"; do
    i=$((i + 1))
    run "$loader" "$dir/names/$i" "$exe" info --json "$form"
    [ "$(cat "$dir/names/$i.rc")" = 0 ] || fail "info \"$form\": $(cat "$dir/names/$i.err")"
    grep -v '"filename"' "$dir/names/$i.out" | cmp -s - "$dir/names/expected.json" ||
      fail "info \"$form\" differs from the Linux program's"
    grep -qF "\"filename\": \"$(sed 's/\\/\\\\/g' <<<"$form")\"" "$dir/names/$i.out" ||
      fail "info \"$form\" does not name the file as it was given"
  done
  # An output under such a name too.
  run "$loader" "$dir/names/audio" "$exe" --quiet audio "${forms[3]}" "${forms[3]%.wmv}.wav"
  [ "$(cat "$dir/names/audio.rc")" = 0 ] || fail "audio to a name outside the code page"
  # The program installed in such a folder finds the plug-in beside it.
  local installed
  installed=$(printf '%s/names/Jos\xc3\xa9 \xe6\x98\xa0\xe7\x94\xbb' "$dir")
  mkdir -p "$installed"
  cp "$exe" "$(dirname "$exe")/iso_639-2.json" "$(dirname "$exe")/../tarnwick-importer.dll" "$installed/"
  run "$loader" "$dir/names/installed" "$installed/tarnwick.exe" info --json "${forms[0]}"
  grep -v '"filename"' "$dir/names/installed.out" | cmp -s - "$dir/names/expected.json" ||
    fail "installed in a folder outside the code page: $(cat "$dir/names/installed.err")"
  echo "   C:\\ and C:/ names, another case, a name outside every ANSI code page, the program in"
  echo "   such a folder: as on Linux"
}

# What a folder holds: name and contents of each file, temporary ones included.
contents() { (cd "$1" && find . -maxdepth 1 -type f | sort | while read -r f; do echo "$f $(sha256sum <"$f")"; done); }

guarantees() {
  local loader=$1 exe=$2 dir=$3 plugin=$4
  # A job that is sent a signal runs under the loader itself: a signal to a script that starts
  # it would not reach it.
  local direct=${5:-$loader}
  local o=$dir/guard
  mkdir -p "$o"
  cp samples/sample.wmv "$o/clip.wmv"
  printf '<asx version="3.0"><entry><ref href="clip.wmv"/></entry></asx>\n' >"$o/list.asx"
  # A chain: c3.asx names c4.asx, which names clip.wmv. c4.asx is read and closed by the open.
  printf '<asx version="3.0"><entry><ref href="c4.asx"/></entry></asx>\n' >"$o/c3.asx"
  printf '<asx version="3.0"><entry><ref href="clip.wmv"/></entry></asx>\n' >"$o/c4.asx"
  ln "$o/clip.wmv" "$o/hard.wmv"
  mkdir -p "$o/pngs"
  ln "$o/c4.asx" "$o/pngs/frame-000000.png"
  local before pngs
  before=$(contents "$o")
  pngs=$(contents "$o/pngs")
  # The input by any of its names, and every file its playlists lead through: the chain's input,
  # the playlist in its middle and the media file at its end, by \ and / and in another case.
  local case=0 form
  slashed() { win "$1" | tr '\\' /; }
  for form in "$(win "$o/clip.wmv")|$(win "$o/clip.wmv")" \
    "$(win "$o/clip.wmv")|$(slashed "$o/CLIP.WMV")" "$(win "$o/clip.wmv")|$(win "$o/hard.wmv")" \
    "$(win "$o/list.asx")|$(win "$o/clip.wmv")" "$(win "$o/list.asx")|$(win "$o/list.asx")" \
    "$(win "$o/c3.asx")|$(win "$o/C3.asx")" "$(win "$o/c3.asx")|$(slashed "$o/c3.asx")" \
    "$(win "$o/c3.asx")|$(win "$o/c4.asx")" "$(win "$o/c3.asx")|$(slashed "$o/C4.ASX")" \
    "$(slashed "$o/c3.asx")|$(win "$o/c4.asx")" \
    "$(win "$o/c3.asx")|$(win "$o/Clip.wmv")" "$(slashed "$o/c3.asx")|$(slashed "$o/clip.WMV")"; do
    case=$((case + 1))
    run "$loader" "$dir/refuse-$case" "$exe" audio "${form%|*}" "${form#*|}"
    [ "$(cat "$dir/refuse-$case.rc")" = 2 ] && grep -q "it would be written over" "$dir/refuse-$case.err" ||
      fail "audio ${form%|*} ${form#*|} was not refused: $(cat "$dir/refuse-$case.err")"
  done
  # The playlist in the middle as the raw output beside PNG files, and as a PNG name (a hard
  # link of it in the folder).
  run "$loader" "$dir/refuse-raw" "$exe" frames "$(win "$o/c3.asx")" --range 0-1 \
    --out "$(win "$o/pngs")" --raw "$(slashed "$o/C4.asx")"
  [ "$(cat "$dir/refuse-raw.rc")" = 2 ] &&
    grep -qF "a file the job reads, \"$(win "$o/c4.asx")\"" "$dir/refuse-raw.err" ||
    fail "frames --raw onto the chain's middle was not refused: $(cat "$dir/refuse-raw.err")"
  run "$loader" "$dir/refuse-png" "$exe" frames "$(win "$o/c3.asx")" --range 0-1 --out "$(win "$o/pngs")"
  [ "$(cat "$dir/refuse-png.rc")" = 2 ] && grep -q "a file the job reads" "$dir/refuse-png.err" ||
    fail "a PNG name that is the chain's middle was not refused: $(cat "$dir/refuse-png.err")"
  [ "$(contents "$o")" = "$before" ] && [ "$(contents "$o/pngs")" = "$pngs" ] ||
    fail "a refused job changed its folder"
  rm -r "$o/pngs"
  # And the chain still plays, into another folder.
  run "$loader" "$dir/chain" "$exe" --quiet audio "$(win "$o/c3.asx")" "$(win "$dir/chain.wav")"
  [ "$(cat "$dir/chain.rc")" = 0 ] || fail "audio of the chain: $(cat "$dir/chain.err")"
  # Two outputs that are one file.
  run "$loader" "$dir/twice" "$exe" audio "$(win "$o/clip.wmv")" "$(win "$o/a.wav")" --raw "$(win "$o/A.WAV")"
  [ "$(cat "$dir/twice.rc")" = 2 ] && grep -q "are the same file" "$dir/twice.err" ||
    fail "two outputs that are one file were not refused: $(cat "$dir/twice.err")"

  # A job that fails partway (the fake plug-in fails a request), or is stopped, leaves the
  # earlier outputs and no temporary file.
  local media=$o/media.bin
  echo media >"$media"
  local earlier="a.wav a.f32 f.bgra frame-000002.png s.png"
  local f
  for f in $earlier; do echo "earlier $f" >"$o/$f"; done
  before=$(contents "$o")
  local fake=(--plugin "$(win "$plugin")" --quiet)
  local jobs=(
    "FAKE_AUDIO_FRAMES=400000 FAKE_FAIL_AUDIO_AT=300000|audio|$(win "$media")|$(win "$o/a.wav")|--raw|$(win "$o/a.f32")"
    "FAKE_FRAMES=3000 FAKE_FAIL_FRAME=2000|frames|$(win "$media")|--raw|$(win "$o/f.bgra")"
    "FAKE_FRAMES=3000 FAKE_FAIL_FRAME=2000|frames|$(win "$media")|--out|$(win "$o")|--range|0-2500"
    "FAKE_FRAMES=200 FAKE_FAIL_FRAME=199|sheet|$(win "$media")|$(win "$o/s.png")|--columns|12|--rows|12"
  )
  local job
  for job in "${jobs[@]}"; do
    IFS='|' read -r -a args <<<"${job#*|}"
    env ${job%%|*} "$loader" "$exe" "${fake[@]}" "${args[@]}" >/dev/null 2>"$dir/fail.err" &&
      fail "${args[0]} did not fail"
    [ "$(contents "$o")" = "$before" ] || fail "a failed ${args[0]} changed the earlier outputs"
  done
  # The last PNG job, made to succeed with 1,500 files: past the handles it keeps, files are
  # closed under their temporary names, and still all put in place.
  FAKE_FRAMES=3000 "$loader" "$exe" "${fake[@]}" frames "$(win "$media")" --out "$(win "$o/pngs")" \
    --range 0-1499 >/dev/null 2>"$dir/pngs.err" || fail "frames to 1,500 PNG files: $(cat "$dir/pngs.err")"
  [ "$(ls "$o/pngs" | wc -l)" = 1500 ] && ! ls -A "$o/pngs" | grep -q '^\.tarnwick-' ||
    fail "frames to 1,500 PNG files left $(ls -A "$o/pngs" | wc -l) files"
  rm -rf "$o/pngs"
  # Ctrl-C (Wine gives the console's handler SIGINT) and a kill, mid-job.
  local sig pid
  for sig in INT KILL; do
    FAKE_AUDIO_FRAMES=40000000 FAKE_DELAY_MS=1 "$direct" "$exe" "${fake[@]}" audio \
      "$(win "$media")" "$(win "$o/a.wav")" --block 1000 >/dev/null 2>&1 &
    pid=$!
    for _ in $(seq 100); do ls -A "$o" | grep -q '^\.tarnwick-' && break; sleep 0.1; done
    ls -A "$o" | grep -q '^\.tarnwick-' || fail "the stopped job never wrote"
    kill -"$sig" "$pid"
    { wait "$pid"; } 2>/dev/null && fail "the job went on after SIG$sig"
    for _ in $(seq 50); do [ "$(contents "$o")" = "$before" ] && break; sleep 0.1; done
    [ "$(contents "$o")" = "$before" ] || fail "a job stopped by SIG$sig left $(ls -A "$o")"
  done
  # Ctrl-C past the handles kept: the files already closed under their temporary names are
  # removed by the program's handler, not by the system.
  FAKE_FRAMES=3000 FAKE_DELAY_MS=1 "$direct" "$exe" "${fake[@]}" frames "$(win "$media")" \
    --out "$(win "$o/pngs")" >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 300); do
    [ "$(ls -A "$o/pngs" 2>/dev/null | grep -c '^\.tarnwick-')" -gt 1100 ] && break
    sleep 0.1
  done
  [ "$(ls -A "$o/pngs" | grep -c '^\.tarnwick-')" -gt 1100 ] || fail "the PNG job never got far"
  kill -INT "$pid"
  { wait "$pid"; } 2>/dev/null && fail "the PNG job went on after SIGINT"
  for _ in $(seq 50); do [ -z "$(ls -A "$o/pngs")" ] && break; sleep 0.1; done
  [ -z "$(ls -A "$o/pngs")" ] || fail "a PNG job stopped by SIGINT left $(ls -A "$o/pngs" | wc -l) files"
  rm -rf "$o/pngs"
  # The earlier raw file read-only: its name cannot be replaced, so the PNG files that were put
  # in place before it are taken back.
  attrib() { "$loader" cmd /c attrib "$@" >/dev/null 2>&1; }
  attrib +R "$(win "$o/f.bgra")"
  FAKE_FRAMES=20 "$loader" "$exe" "${fake[@]}" frames "$(win "$media")" --raw "$(win "$o/f.bgra")" \
    --out "$(win "$o")" >/dev/null 2>"$dir/readonly.err" && fail "a read-only output was replaced"
  attrib -R "$(win "$o/f.bgra")"
  grep -q "cannot put .*f.bgra.* in place" "$dir/readonly.err" ||
    fail "the read-only output: $(cat "$dir/readonly.err")"
  [ "$(contents "$o")" = "$before" ] || fail "a job that could not put its raw file in place put others"
  echo "   refusals, failed, stopped and killed jobs, a commit that cannot finish: nothing lost"
}

echo "== tarnwick.exe: the Linux program's outputs"
corpus_pass "" "$linux/tools/tarnwick" "$work/linux"
for arch in ${TARNWICK_WINDOWS_ARCHS:-x86_64 i686}; do
  loader=${TARNWICK_WINE64:-/usr/lib/wine/wine64}
  [ "$arch" = i686 ] && loader=${TARNWICK_WINE32:-/usr/lib/wine/wine}
  exe=$(realpath "$out/$arch/tools/tarnwick.exe")
  echo "== tarnwick.exe ($arch) on the corpus"
  corpus_pass "$loader" "$exe" "$work/$arch"
  compare_corpus "$arch"
  echo "== tarnwick.exe ($arch): names and output guarantees"
  plugin_facts "$loader" "$exe" "$work/$arch"
  sheet_check "$loader" "$exe" "$work/$arch"
  path_forms "$loader" "$exe" "$work/$arch"
  direct=/usr/lib/wine/wine64
  [ "$arch" = i686 ] && direct=/usr/lib/wine/wine
  guarantees "$loader" "$exe" "$work/$arch" "$out/$arch/tests/hostkit/fake-importer.dll" "$direct"
done
echo "== tarnwick.exe: all passed"
