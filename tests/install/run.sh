#!/usr/bin/env bash
# The installed tree on its own: a user's build (no tests) installed into a temporary prefix,
# the build folder deleted, then the installed program on the corpus (its answers those of the
# build it came from), a C++ and a C program built against the installed library through
# pkg-config and through CMake's find_package, and the Python module imported from the prefix.
# With --deb, the Debian package made from the same build goes to the folder named after it.
set -euo pipefail
cd "$(dirname "$0")/../.."
src=$(pwd)
corpus="$src/../shared/corpus"
deb_out=""
[ "${1:-}" = "--deb" ] && deb_out="$2"
work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
build="$work/build" prefix="$work/prefix" out="$work/out"
mkdir -p "$out"
unset TARNWICK_PLUGIN KELSO_TRACE KELSO_TRACE_FILE
export XDG_CACHE_HOME="$work/cache"

echo "-- build for users, install into $prefix"
cmake -S . -B "$build" -G Ninja -DTARNWICK_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
grep -q '^TARNWICK_TESTS:BOOL=OFF' "$build/CMakeCache.txt"
cmake --build "$build" -j"$(nproc)" >/dev/null
cmake --install "$build" --prefix "$prefix" >/dev/null
if [ -n "$deb_out" ]; then
  (cd "$build" && cpack -G DEB >/dev/null)
  mkdir -p "$deb_out"
  cp "$build"/tarnwick_*.deb "$deb_out"/
fi

# What each corpus file gives in the build tree, to hold the installed program to.
files=()
for f in "$corpus"/*.wm? "$corpus"/*.asf "$src"/samples/*.wmv; do files+=("$f"); done
for f in "${files[@]}"; do
  "$build/tools/tarnwick" info --json "$f" >"$out/$(basename "$f").built.json" 2>/dev/null || true
done
rm -rf "$build"

echo "-- installed files"
libdir=$(cd "$prefix" && ls -d lib/x86_64-linux-gnu 2>/dev/null || echo lib)
for f in bin/tarnwick "$libdir/tarnwick/tarnwick-importer.so" "$libdir/libtarnwick.so" \
  "$libdir/libtarnwick.so.1" include/tarnwick/tarnwick.hpp include/tarnwick/tarnwick.h \
  "$libdir/pkgconfig/tarnwick.pc" "$libdir/cmake/tarnwick/tarnwickConfig.cmake" \
  share/man/man1/tarnwick.1 share/bash-completion/completions/tarnwick \
  share/doc/tarnwick/LICENSE share/doc/tarnwick/CHANGELOG.md; do
  [ -e "$prefix/$f" ] || { echo "missing: $f" >&2; exit 1; }
  echo "  $f"
done
python_dir=$(dirname "$(ls "$prefix"/lib/python3/dist-packages/tarnwick*.so)")
echo "  ${python_dir#"$prefix"/}/$(basename "$(ls "$python_dir"/tarnwick*.so)")"

echo "-- the installed program"
tarnwick="$prefix/bin/tarnwick"
"$tarnwick" --version | tee "$out/version"
grep -qx "plug-in: $prefix/$libdir/tarnwick/tarnwick-importer.so (beside the program)" "$out/version"
for f in "${files[@]}"; do
  name=$(basename "$f")
  "$tarnwick" info --json "$f" >"$out/$name.json" 2>/dev/null || true
  cmp -s "$out/$name.built.json" "$out/$name.json" || { echo "info of $name differs" >&2; exit 1; }
done
echo "  info of ${#files[@]} files as the build gave it"
clip="$corpus/wmv1-208x160-vfr-par40x39-moviemaker.wmv"
"$tarnwick" --quiet frames "$clip" --at 7 --out "$out" --raw "$out/frame7.bgra"
"$tarnwick" --quiet audio "$clip" "$out/audio.wav" --raw "$out/audio.f32"
MANWIDTH=80 man -l "$prefix/share/man/man1/tarnwick.1" 2>/dev/null | grep -q "TARNWICK_PLUGIN"
if [ -f /usr/share/bash-completion/bash_completion ]; then
  words=$(bash -c "source /usr/share/bash-completion/bash_completion
    source '$prefix/share/bash-completion/completions/tarnwick'
    COMP_WORDS=(tarnwick fr); COMP_CWORD=1; COMP_LINE='tarnwick fr'; COMP_POINT=11
    _tarnwick; echo \${COMPREPLY[*]}")
  [ "$words" = "frames" ] || { echo "completion gave \"$words\"" >&2; exit 1; }
fi

echo "-- C++ and C against the installed library"
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
consumer="$src/tests/install/consumer"
g++ -std=c++17 -Wall -Werror "$consumer/consumer.cpp" -o "$work/consumer-pc" \
  $(pkg-config --cflags --libs tarnwick) -Wl,-rpath,"$prefix/$libdir"
gcc -std=c99 -Wall -Werror "$consumer/consumer.c" -o "$work/consumer-c-pc" \
  $(pkg-config --cflags --libs tarnwick) -Wl,-rpath,"$prefix/$libdir"
cmake -S "$consumer" -B "$work/consumer-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/consumer-build" >/dev/null
for how in pc cmake; do
  if [ $how = pc ]; then cxx="$work/consumer-pc" c="$work/consumer-c-pc"
  else cxx="$work/consumer-build/consumer" c="$work/consumer-build/consumer-c"; fi
  "$cxx" "$clip" 7 "$out/frame7-$how.bgra"
  cmp "$out/frame7.bgra" "$out/frame7-$how.bgra"
  "$c" "$clip" "$out/audio-$how.f32"
  cmp "$out/audio.f32" "$out/audio-$how.f32"
  # A failure's reason comes back.
  if "$cxx" "$src/README.md" 0 "$out/none.bgra" 2>"$out/why"; then exit 1; fi
  grep -q "reason: it is not a Windows Media file" "$out/why"
  if "$c" "$src/README.md" "$out/none.f32" 2>"$out/why"; then exit 1; fi
  grep -q "not a Windows Media file.*(result 31)" "$out/why"
  echo "  $how: frame 7 and the audio as the program gives them; the reason of a failure"
done

echo "-- Python from the prefix"
PYTHONPATH="$python_dir" /usr/bin/python3 "$src/tests/install/check.py" "$clip" 7 \
  "$out/frame7.bgra" "$out/audio.f32"
echo "install: all passed"
