#!/usr/bin/env bash
# Builds the program and the plug-in, then puts the plug-in to work on the bundled sample through
# the host program: what the file holds, a contact sheet of its frames and its audio, all into out/.
# BUILD_DIR picks another build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
build="${BUILD_DIR:-build}"
cmake -S . -B "$build" -G Ninja -DTARNWICK_WERROR=ON
cmake --build "$build" -j"$(nproc)" --target tarnwick tarnwick-importer

tarnwick="$build/tools/tarnwick"
sample=samples/sample.wmv
mkdir -p out
echo "== info $sample"
"$tarnwick" info "$sample" | tee out/info.txt
"$tarnwick" info "$sample" --json > out/info.json
echo "== sheet"
"$tarnwick" sheet "$sample" out/sheet.png
echo "== audio"
"$tarnwick" audio "$sample" out/audio.wav
echo
echo "Results in $(pwd)/out:"
echo "  info.txt, info.json  what the host learned about the file"
echo "  sheet.png            a contact sheet of frames across the file"
echo "  audio.wav            its audio, 32-bit float"
