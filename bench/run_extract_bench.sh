#!/usr/bin/env bash
# Hash + extract of a 100 MiB payload by the launcher's code under Wine, against sha256sum +
# unzip -q of the same file on Linux. Prints both times (best of three), the ratio and peak
# memory. Needs the Windows build (cmake --build --preset windows).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../scripts/lib/wine.sh"
exe="$build_root/windows/bench/bench_extract.exe"
[[ -f "$exe" ]] || { echo "build the windows preset first" >&2; exit 2; }
xvfb_start
wine_prefix_init
wine_warm
# Below C: of the prefix: Wine reports Z:\ itself as a reparse point, which extraction refuses.
work="$WINEPREFIX/drive_c/varnel2-bench"
rm -rf -- "$work" && mkdir -p "$work"
trap 'rm -rf -- "$work"; wine_stop; xvfb_stop' EXIT
wine "$exe" make 'C:\varnel2-bench\payload.zip' </dev/null
best() { sort -n | head -1; }

ours=()
for i in 1 2 3; do
  rm -rf -- "$work/out"
  line="$(wine "$exe" run 'C:\varnel2-bench\payload.zip' 'C:\varnel2-bench\out' </dev/null)"
  ours+=("$line")
done
ours_s="$(printf '%s\n' "${ours[@]}" | awk '{print $2}' | best)"
ours_mib="$(printf '%s\n' "${ours[@]}" | awk '{print $4}' | sort -n | tail -1)"

theirs=()
for i in 1 2 3; do
  rm -rf -- "$work/ref"
  t="$( { /usr/bin/time -f '%e %M' bash -c "sha256sum '$work/payload.zip' >/dev/null && unzip -q '$work/payload.zip' -d '$work/ref'" ; } 2>&1 | tail -1)"
  theirs+=("$t")
done
theirs_s="$(printf '%s\n' "${theirs[@]}" | awk '{print $1}' | best)"
theirs_kib="$(printf '%s\n' "${theirs[@]}" | awk '{print $2}' | sort -n | tail -1)"

diff -r "$work/out" "$work/ref" >/dev/null && same=yes || same=NO
echo "payload:            $(stat -c %s "$work/payload.zip") bytes"
ours_hash="$(printf '%s\n' "${ours[@]}" | awk '{print $6}' | best)"
echo "launcher (Wine):    ${ours_s} s (file digest ${ours_hash} s), peak working set ${ours_mib} MiB"
echo "sha256sum+unzip -q: ${theirs_s} s, peak RSS $((theirs_kib / 1024)) MiB"
echo "ratio:              $(awk -v a="$ours_s" -v b="$theirs_s" 'BEGIN { printf "%.2f", a / b }') (goal <= 1.3)"
echo "identical trees:    $same"
