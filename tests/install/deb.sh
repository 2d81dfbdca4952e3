#!/usr/bin/env bash
# The Debian package on a fresh Debian 12: a copy of a minimal root (scripts/debian-root.sh, made
# once and kept), `apt-get install ./tarnwick_*.deb` in it, then the program on a corpus file and
# the library from Python. Downloaded packages are kept beside the root for the next run.
set -euo pipefail
cd "$(dirname "$0")/../.."
src=$(pwd)
deb=$(ls "$1"/tarnwick_*.deb)
base=$(bash scripts/debian-root.sh)
cache="$(dirname "$base")/archives"
mkdir -p "$cache/partial"
root=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-root.XXXXXX")
cleanup() {
  for m in var/cache/apt/archives proc; do umount "$root/$m" 2>/dev/null || true; done
  rm -rf --one-file-system "$root"
}
trap cleanup EXIT
cp -a "$base"/. "$root"/
cp /etc/resolv.conf "$root/etc/resolv.conf"
mount -t proc proc "$root/proc"
mount --bind "$cache" "$root/var/cache/apt/archives"
cp "$deb" "$root/tmp/"
clip=wvc1-480x272-bframes-wmapro-stereo.wmv
cp "$src/../shared/corpus/$clip" "$root/tmp/"
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
  DEBIAN_FRONTEND=noninteractive "$@"; }
in_root apt-get update -qq
in_root apt-get install -y -qq -o Dpkg::Use-Pty=0 "./tmp/$(basename "$deb")" >/dev/null
in_root apt-get install -y -qq -o Dpkg::Use-Pty=0 --no-install-recommends python3-numpy >/dev/null
echo "-- in a fresh Debian 12 root"
in_root tarnwick --version
in_root tarnwick info "/tmp/$clip" | tee "$root/tmp/info.txt"
grep -q "^Video: *480 x 272 pixels" "$root/tmp/info.txt"
in_root tarnwick --quiet frames "/tmp/$clip" --at 0,50 --out /tmp
[ -s "$root/tmp/frame-000050.png" ]
in_root python3 -c "import tarnwick; m = tarnwick.Host().open('/tmp/$clip'); \
print('python:', m.frame(50).shape, m.read_audio(0, 1000).shape)"
echo "deb: installed $(basename "$deb") ($(du -k "$deb" | cut -f1) KiB) and ran"
