#!/usr/bin/env bash
# The layer check refuses what it is for: a copy of the launcher's sources passes as it is, then
# fails on an include that reaches a layer above and on one that does not name its folder.
#   check_layers_test.sh <source dir>
set -uo pipefail
src=$1
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/launcher" && cp -r "$src/launcher/src" "$src/launcher/CMakeLists.txt" "$tmp/launcher/"
failures=0
expect() {  # expect <exit code> <text the output must hold> <what>
  local out rc
  out="$(python3 "$src/scripts/check-layers" --root "$tmp")"
  rc=$?
  if [[ $rc != "$1" ]] || ! grep -qF -- "$2" <<<"$out"; then
    echo "FAIL: $3 (exit $rc):"; echo "$out"; failures=$((failures + 1))
  fi
}
expect 0 "0 wrong includes" "the sources as they are"
sed -i '1a #include "runner/update_runner.h"' "$tmp/launcher/src/disk/update_hold.cpp"
expect 1 'disk/update_hold.cpp:2: layer disk includes "runner/update_runner.h"' "an include upwards"
sed -i '2d' "$tmp/launcher/src/disk/update_hold.cpp"
sed -i '1a #include "sha256.h"' "$tmp/launcher/src/net/zip_reader.cpp"
expect 1 'net/zip_reader.cpp:2: includes "sha256.h" without its folder' "an include without its folder"
((failures == 0)) && echo "check_layers_test: passed"
exit $((failures > 0))
