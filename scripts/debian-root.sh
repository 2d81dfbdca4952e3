#!/usr/bin/env bash
# Prints the folder of a fresh Debian 12 root (debootstrap, minbase), made once and kept in
# TARNWICK_CHROOT_CACHE (default /var/cache/tarnwick-chroot) for later runs: making it takes a
# few minutes, copying it a few seconds. The mirror is the one this machine's apt uses.
set -euo pipefail
cache="${TARNWICK_CHROOT_CACHE:-/var/cache/tarnwick-chroot}"
root="$cache/bookworm"
if [ -f "$root/.complete" ]; then
  echo "$root"
  exit 0
fi
command -v debootstrap >/dev/null || {
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >&2
}
mirror=""
if [ -f /etc/apt/sources.list.d/debian.sources ]; then
  mirror=$(awk '/^URIs:/ { uri = $2 } /^Suites:/ && / bookworm( |$)/ { print uri; exit }' \
    /etc/apt/sources.list.d/debian.sources)
fi
if [ -z "$mirror" ] && [ -f /etc/apt/sources.list ]; then
  mirror=$(awk '$1 == "deb" && $3 == "bookworm" { print $2; exit }' /etc/apt/sources.list)
fi
[ -n "$mirror" ] || { echo "no Debian 12 mirror in this machine's apt sources" >&2; exit 1; }
mkdir -p "$cache"
rm -rf "$root.partial"
debootstrap --variant=minbase bookworm "$root.partial" "$mirror" >&2
rm -rf "$root"
mv "$root.partial" "$root"
touch "$root/.complete"
echo "$root"
