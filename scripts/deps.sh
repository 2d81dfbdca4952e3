#!/usr/bin/env bash
# Installs what building and running need on a Debian machine (run as root, or with sudo).
# `deps.sh --test` adds what the tests, benchmarks and CI need: GoogleTest, the benchmark
# library, clang-format, the 32-bit compilers, the ffmpeg and sox programs (they make and measure
# the test media), and debootstrap for the package's test.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev
  libpng-dev libdeflate-dev libcli11-dev nlohmann-json3-dev libcairo2-dev fonts-dejavu-core
  iso-codes python3-dev python3-pybind11 pybind11-dev python3-numpy
)
if [ "${1:-}" = "--test" ]; then
  packages+=(git clang-format g++-multilib libgtest-dev libgmock-dev libbenchmark-dev ffmpeg
    sox debootstrap file bash-completion)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
