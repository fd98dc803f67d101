#!/usr/bin/env bash
# Builds, from the Linux side, a small tree with a directory symbolic link in it: a Win32 program
# under Wine cannot make one itself, yet reads it as a reparse point.
#   <tree>/target/inside.txt
#   <tree>/link -> target
#   <tree>/suite/updater -> ../updater-elsewhere   (an install whose bookkeeping directory is a link)
set -euo pipefail
tree="$1"
rm -rf "$tree"
mkdir -p "$tree/target" "$tree/suite" "$tree/updater-elsewhere"
printf 'inside' >"$tree/target/inside.txt"
ln -s target "$tree/link"
ln -s ../updater-elsewhere "$tree/suite/updater"
