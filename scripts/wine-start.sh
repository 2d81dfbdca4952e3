#!/usr/bin/env bash
# Runs a Windows program under the Wine loader named first. Wine now and then cannot start a
# process at all: its loader finds the address of the shared user data taken and stops before any
# code of the program runs ("failed to map the shared user data", about 1 in 2,000 starts of
# wine64 under parallel load). Such a start, and only such a start, is tried again, at most twice;
# each retry is noted in $TARNWICK_WINE_RETRIES when that names a file. The loader's error shows
# only where WINEDEBUG keeps err+virtual on, as scripts/test-windows.sh does.
set -u
loader=$1
shift
err=$(mktemp)
trap 'rm -f "$err"' EXIT
for try in 1 2 3; do
  # Standard output goes straight through; standard error through tee, to be looked at after.
  { "$loader" "$@" 2>&1 1>&3 3>&- | tee "$err" >&2; } 3>&1
  rc=${PIPESTATUS[0]}
  if [ "$rc" -eq 0 ] || [ "$try" -eq 3 ] || ! grep -q 'failed to map the shared user data' "$err"; then
    exit "$rc"
  fi
  [ -n "${TARNWICK_WINE_RETRIES:-}" ] && echo "$*" >>"$TARNWICK_WINE_RETRIES"
done
