#!/usr/bin/env bash
# The host program's outputs under failure, its memory on a large picture and what it says of an
# oversized header, on real files through the real plug-in (Linux; root for immutable files):
#  - a job of two outputs (frames --raw and --out) whose raw folder is made immutable, or whose
#    PNG folder is removed, mid-job: exit 4, and every earlier file byte for byte, none added;
#  - a job stopped by each signal that ends a process (caught or not: KILL, SEGV, ABRT, ...):
#    the earlier files byte for byte and nothing beside them, for audio and for frames;
#  - a playlist in the middle of a chain, named as the output: refused, and it still opens;
#  - outputs of one job that land on one file (by name, through "..", through a link): refused;
#  - output names of 239 to 255 bytes are taken, one of 256 refused with its reason;
#  - the peak memory of `frames --out` on an 8192x8192 file against `frames --raw`'s;
#  - a WMV 7 header stating 16384x16384: the reason names that size.
#   scripts/outputs-check.sh [BUILD_DIR]        (default build; work under $TMPDIR, removed)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
tarnwick=$build/tools/tarnwick
sweep=$build/fuzz/pipeline_sweep
corpus=$(cd .. && pwd)/shared/corpus
work=$(mktemp -d "${TMPDIR:-/tmp}/outputs-check.XXXXXX")
trap 'chattr -R -i "$work" 2>/dev/null || true; rm -rf "$work"' EXIT
export XDG_CACHE_HOME=$work/cache
failed=0
pass() { echo "ok   $*"; }
fail() {
  echo "FAIL $*"
  failed=$((failed + 1))
}

video=$work/clip.wmv
cp "$corpus/wmv3-320x240-15fps-wmav2-mono16k-95s.wmv" "$video"
long=$work/long.wma # 30 minutes of sound: an audio job that lasts long enough to stop
ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=44100:duration=1800 \
  -ac 2 -c:a wmav2 -b:a 64k -f asf "$long"

# A folder's files, hidden ones too, with their checksums: what "as it was" is compared by.
state() { (cd "$1" && find . -mindepth 1 -printf '%y %p\n' | sort && find . -type f -exec sha1sum {} + | sort -k2); }
earlier() { # folder: fills it with files of the names the jobs write
  mkdir -p "$1"
  for name in a.wav f.raw frame-000000.png frame-000001.png; do echo "earlier $name" >"$1/$name"; done
}
# Waits until job $1 holds a file open in folder $2 for writing (its temporary file).
writing() {
  local i
  for i in $(seq 1 2000); do
    if ls -l "/proc/$1/fd" 2>/dev/null | grep -q -- "-> $2/"; then return 0; fi
    kill -0 "$1" 2>/dev/null || return 1
    sleep 0.005
  done
  return 1
}

# --- two outputs, one of which cannot be put in place
for how in immutable removed; do
  d=$work/multi-$how
  earlier "$d/o1"
  earlier "$d/o2"
  before1=$(state "$d/o1")
  before2=$(state "$d/o2")
  rc=0
  "$tarnwick" --quiet frames "$video" --raw "$d/o1/f.raw" --out "$d/o2" >"$d/out" 2>"$d/err" &
  pid=$!
  if ! writing $pid "$d/o1"; then
    fail "two outputs, $how: the job never wrote"
    wait $pid || true
    continue
  fi
  if [ $how = immutable ]; then chattr +i "$d/o1"; else rm -rf "$d/o2"; fi
  wait $pid || rc=$?
  chattr -i "$d/o1"
  if [ $rc -ne 4 ]; then fail "two outputs, $how: exit $rc, not 4: $(tail -1 "$d/err")"; fi
  [ "$(state "$d/o1")" = "$before1" ] || fail "two outputs, $how: the raw folder changed"
  if [ $how = immutable ]; then
    [ "$(state "$d/o2")" = "$before2" ] || fail "two outputs, $how: the PNG folder changed"
  else
    [ ! -e "$d/o2" ] || fail "two outputs, $how: frames left in the removed folder"
  fi
  [ $rc -eq 4 ] && pass "two outputs, $how mid-job: exit 4, earlier files kept: $(tail -1 "$d/err")"
done

# --- stopped by a signal
for sig in INT TERM HUP QUIT USR1 USR2 ALRM XCPU PIPE KILL SEGV ABRT BUS; do
  for job in audio frames; do
    d=$work/signal-$sig-$job
    earlier "$d"
    before=$(state "$d")
    if [ $job = audio ]; then
      "$tarnwick" --quiet audio "$long" "$d/a.wav" >/dev/null 2>"$d.err" &
    else
      "$tarnwick" --quiet frames "$video" --out "$d" --raw "$d/f.raw" >/dev/null 2>"$d.err" &
    fi
    pid=$!
    if ! writing $pid "$d"; then
      fail "SIG$sig, $job: the job never wrote"
      wait $pid || true
      continue
    fi
    sleep 0.2
    kill -"$sig" $pid
    rc=0
    { wait $pid; } 2>/dev/null || rc=$?
    if [ $rc -eq 0 ]; then
      fail "SIG$sig, $job: the job finished before the signal"
    elif [ "$(state "$d")" = "$before" ]; then
      pass "SIG$sig, $job: exit $rc, earlier files kept, nothing beside them"
    else
      fail "SIG$sig, $job: the folder changed: $(diff <(echo "$before") <(state "$d") | head -5 | tr '\n' ' ')"
    fi
  done
done

# --- a playlist in the middle of a chain
d=$work/chain
mkdir -p "$d"
cp "$corpus/asf.wma" "$d/m.wma"
printf '<asx version="3.0"><entry><ref href="c4.asx"/></entry></asx>\n' >"$d/c3.asx"
printf '<asx version="3.0"><entry><ref href="m.wma"/></entry></asx>\n' >"$d/c4.asx"
before=$(state "$d")
rc=0
"$tarnwick" --quiet audio "$d/c3.asx" "$d/c4.asx" >/dev/null 2>"$d.err" || rc=$?
if [ $rc -eq 2 ] && [ "$(state "$d")" = "$before" ] && "$tarnwick" --quiet info "$d/c3.asx" >/dev/null 2>&1; then
  pass "a playlist mid-chain as the output: refused (exit 2), kept: $(tail -1 "$d.err")"
else
  fail "a playlist mid-chain as the output: exit $rc, $(tail -1 "$d.err")"
fi

# --- outputs of one job that land on one file
d=$work/collide
earlier "$d/D"
ln -s "$d/D/frame-000000.png" "$d/link.png"
before=$(state "$d")
for raw in "$d/D/frame-000000.png" "$d/D/../D/frame-000000.png" "$d/link.png"; do
  rc=0
  "$tarnwick" --quiet frames "$video" --out "$d/D" --raw "$raw" >/dev/null 2>"$d.err" || rc=$?
  if [ $rc -eq 2 ] && [ "$(state "$d")" = "$before" ]; then
    pass "colliding outputs (${raw#"$d"/}): refused: $(tail -1 "$d.err")"
  else
    fail "colliding outputs (${raw#"$d"/}): exit $rc, $(tail -1 "$d.err")"
  fi
done

# --- long names
d=$work/names
mkdir -p "$d"
short=$work/short.wma
cp "$corpus/asf.wma" "$short"
for n in 239 247 251 255 256; do
  name=$(printf 'n%.0s' $(seq 1 $((n - 4)))).wav
  rc=0
  "$tarnwick" --quiet audio "$short" "$d/$name" >/dev/null 2>"$d.err" || rc=$?
  if [ $n -le 255 ]; then
    if [ $rc -eq 0 ] && [ -s "$d/$name" ]; then pass "a name of $n bytes is taken"; else fail "a name of $n bytes: exit $rc, $(tail -1 "$d.err")"; fi
  else
    if [ $rc -eq 4 ]; then pass "a name of $n bytes is refused: $(tail -1 "$d.err")"; else fail "a name of $n bytes: exit $rc"; fi
  fi
done
[ -z "$(find "$d" -name '.*' -mindepth 1)" ] || fail "long names: a hidden file left"

# --- memory on a large picture
big=$work/big.wmv
ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=8192x8192:rate=5:duration=3 -c:v wmv2 \
  -b:v 20M -f asf "$big"
peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }
rawKiB=$(peak "$tarnwick" --quiet frames "$big" --raw /dev/null)
mkdir -p "$work/big-out"
pngKiB=$(peak "$tarnwick" --quiet frames "$big" --out "$work/big-out")
echo "     8192x8192, $(nproc) processors: frames --raw peak $((rawKiB / 1024)) MiB, --out $((pngKiB / 1024)) MiB"
# Work in hand is bounded in bytes: the PNG job may hold a few frames more than the raw one.
if [ "$pngKiB" -le $((rawKiB + 3 * 8192 * 8192 * 4 / 1024)) ]; then
  pass "frames --out on 8192x8192 holds at most three frames more than --raw"
else
  fail "frames --out on 8192x8192 peaks at $((pngKiB / 1024)) MiB against $((rawKiB / 1024)) MiB for --raw"
fi

# --- a WMV 7 header stating 16384x16384
cp "$corpus/wmv1-208x160-vfr-par40x39-moviemaker.wmv" "$work/wmv7.wmv"
"$sweep" --replay --out "$work/stated" --set 'bitmap width=16384' --set 'bitmap height=16384' \
  --set 'video encoded width=16384' --set 'video encoded height=16384' --set 'audio channels=0' \
  "$work/wmv7.wmv" >/dev/null 2>&1 || true
rc=0
said=$("$tarnwick" --quiet info "$work/stated.wmv" 2>&1) || rc=$?
if [ $rc -ne 0 ] && grep -q "16384x16384" <<<"$said"; then
  pass "WMV 7 stating 16384x16384: $(tail -1 <<<"$said")"
else
  fail "WMV 7 stating 16384x16384: exit $rc, $(tail -1 <<<"$said")"
fi

if [ $failed -ne 0 ]; then
  echo "$failed failed"
  exit 1
fi
echo "all held"
