#!/usr/bin/env bash
# Apply benchmark: the launcher's payload digest and extraction of a 90.6 MB payload under Wine,
# against sha256sum + unzip -q of the same file on Linux, the two in turns so that both see the
# same machine load. Prints both medians, their ratio (goal: at most 1.0) and peak memory (goal:
# at most the archive's size plus 64 MiB). Builds its program in the Windows build folder.
#   bench/run_extract_bench.sh [rounds]   (default 7)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../scripts/lib/build.sh"
source "$here/../scripts/lib/wine.sh"
rounds="${1:-7}"
build_targets windows bench_extract >/dev/null
exe="$build_root/windows/bench/bench_extract.exe"
xvfb_start
wine_prefix_init
wine_warm || true  # a wineserver already running is fine
# Below C: of the prefix: Wine reports Z:\ itself as a reparse point, which extraction refuses.
work="$WINEPREFIX/drive_c/varnel2-bench"
rm -rf -- "$work" && mkdir -p "$work"
trap 'rm -rf -- "$work"; wine_stop; xvfb_stop' EXIT
wine "$exe" make 'C:\varnel2-bench\payload.zip' </dev/null >/dev/null
size="$(stat -c %s "$work/payload.zip")"

ours=() theirs=()
for ((i = 0; i < rounds; i++)); do
  rm -rf -- "$work/out" "$work/ref"
  ours+=("$(wine "$exe" run 'C:\varnel2-bench\payload.zip' 'C:\varnel2-bench\out' </dev/null | tr -d '\r')")
  theirs+=("$( { /usr/bin/time -f '%e %M' bash -c \
    "sha256sum '$work/payload.zip' >/dev/null && unzip -q '$work/payload.zip' -d '$work/ref'"; } 2>&1 | tail -1)")
done
diff -r "$work/out" "$work/ref" >/dev/null && same=yes || same=NO

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
field() { local name="$1"; awk -v k="$name" '{ for (i = 1; i < NF; i++) if ($i == k) print $(i + 1) }'; }
ours_s="$(printf '%s\n' "${ours[@]}" | field seconds | median)"
hash_s="$(printf '%s\n' "${ours[@]}" | field file_digest_seconds | median)"
ours_mib="$(printf '%s\n' "${ours[@]}" | field peak_working_set_mib | sort -n | tail -1)"
theirs_s="$(printf '%s\n' "${theirs[@]}" | awk '{ print $1 }' | median)"
theirs_kib="$(printf '%s\n' "${theirs[@]}" | awk '{ print $2 }' | sort -n | tail -1)"
archive_mib="$(awk -v b="$size" 'BEGIN { printf "%.1f", b / 1048576 }')"

echo "payload:            $size bytes ($archive_mib MiB), $rounds rounds in turns"
echo "launcher (Wine):    median ${ours_s} s (of which the file digest ${hash_s} s)"
echo "sha256sum+unzip -q: median ${theirs_s} s, peak RSS $((theirs_kib / 1024)) MiB"
echo "ratio:              $(awk -v a="$ours_s" -v b="$theirs_s" 'BEGIN { printf "%.2f", a / b }') (goal <= 1.0)"
echo "peak working set:   ${ours_mib} MiB (goal <= $(awk -v a="$archive_mib" 'BEGIN { printf "%.1f", a + 64 }') MiB)"
echo "identical trees:    $same"
