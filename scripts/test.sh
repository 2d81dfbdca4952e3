#!/usr/bin/env bash
# Builds everything with the tests and runs them. Extra arguments go to ctest (e.g. -R Entry,
# -L unit).
# BUILD_DIR and CMAKE_ARGS pick another build (the sanitizer runs of CI use them).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --test
build="${BUILD_DIR:-build}"
# shellcheck disable=SC2086
cmake -S . -B "$build" -G Ninja -DTARNWICK_WERROR=ON -DTARNWICK_TESTS=ON ${CMAKE_ARGS:-}
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" -j"$(nproc)" --timeout 600 --output-on-failure "$@"
