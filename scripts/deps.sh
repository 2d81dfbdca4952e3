#!/usr/bin/env bash
# Installs what building, running and testing need on a Debian machine (run as root, or with sudo).
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config git clang-format
  g++-multilib
  ffmpeg sox libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libpng-dev libsndfile1-dev libcli11-dev nlohmann-json3-dev libcairo2-dev fonts-dejavu-core
  iso-codes
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
