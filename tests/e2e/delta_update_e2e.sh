#!/usr/bin/env bash
# Updates that fetch only what changed, end to end under Wine: the real launcher on a real install
# of the current release, nginx over TLS serving a next release whose host program alone changed
# (the same program with a trailing overlay; version.json names the version, so it differs too;
# every other file is byte-identical) with the signed file list in its channel document.
#   1. a start updates the install: nginx's access log shows only Range requests (206, closed
#      ranges) that carry the changed entries and nothing else beyond the coalescing gap; the
#      log's UPDATE_INSTALLED line and event 100 say fetched=files with the bytes nginx sent; the installed version folder equals the
#      payload unzipped, byte for byte; its host starts;
#   then each on a fresh install, by --prefetch runs (the same update work, without the app):
#   2. a server that ignores Range (nginx max_ranges 0): the launcher falls back to the whole
#      payload in the same run and installs it;
#   3. a changed payload behind the same URL: the ranges no longer fit the signed list, the whole
#      payload fails its digest, so that run installs nothing; once the signed payload is back,
#      the next run installs it from the list;
#   4. a corrupted installed file (same size, one byte changed): copied from an older installed
#      version that holds it whole, and fetched once every installed version holds it corrupted;
#   5. a cut mid-entry (the fault server resets the first answer halfway through the host's entry):
#      the range is asked again and the run installs from the list.
#   delta_update_e2e.sh <source dir> <windows build dir> <varnel2-publish.exe> <trust helper exe>
#                       <window_probe exe> <work dir> <release>
# The launcher build is the product test's (port 47453); VARNEL2_E2E_PORT builds one of its own
# for another port instead.
set -uo pipefail
src=$1 build=$2 publish_exe=$3 trust_exe=$4 probe_exe=$5 work=$6 release=$7
source "$src/scripts/lib/update_fixture.sh"
e2e_begin delta_update_e2e

base="https://localhost:$port/varnel2/updates"
install_at varnel2-delta-e2e
servers="$work/delta-servers"
updates="$servers/www/varnel2/updates"
releases="$work/delta-releases"
next=1.0.80
payload="$updates/payload-$next.zip"
trace="$work/delta-trace.log"
mkdir -p "$work"
rm -rf "$releases" "$servers/www" "$servers/files"

step "install image and the launcher build"
image_and_launcher "$work/delta-image" "$work"
at_exit kill_install_processes
serve
file_list_args=() # the channel carries the signed file list

# host_release <folder> <overlay>: the installed version's files with the host followed by the
# overlay (Windows ignores data after the image) and version.json naming $next, packed into
# <folder>.zip.
lay_out_install "$inst" "$work/delta-image" "$launcher" "$release"
mkdir -p "$releases" "$servers/files" "$updates"
cp -r "$inst/app/$release" "$releases/base"
host_release() {
  rm -rf "$1" && cp -r "$releases/base" "$1"
  printf '{"version":"%s"}' "$next" >"$1/version.json"
  printf '%s' "$2" >>"$1/varnel2.exe"
  publish pack --version "$next" --from "$(winz "$1")" --out "$(winz "$1.zip")" >/dev/null || fail "packing $1"
}
host_release "$releases/$next" "varnel2 host overlay of $next"
# The same release as a full install has it: the payload unzipped.
unzip -q "$releases/$next.zip" -d "$releases/full" || fail "unzipping the payload"
changed=()
while IFS= read -r -d '' f; do
  f=${f#"$releases/$next/"}
  cmp -s "$releases/base/$f" "$releases/$next/$f" || changed+=("$f")
done < <(find "$releases/$next" -type f -print0)
[[ "$(printf '%s\n' "${changed[@]}" | sort | tr '\n' ' ')" == "varnel2.exe version.json " ]] ||
  fail "the release changes ${changed[*]}, not the host and version.json alone"
size=$(stat -c %s "$releases/$next.zip")
sign_revocation "$work/release.key" "$updates" >/dev/null

# offer [payload url]: a fresh install of $release, the signed payload at $payload (and in the
# fault server's files), and a channel naming it at that URL (default: nginx's own files).
offer() {
  lay_out_install "$inst" "$work/delta-image" "$launcher" "$release"
  cp "$releases/$next.zip" "$payload" && cp "$payload" "$servers/files/"
  sign_manifest "$next" "$work/release.key" "$base" "$updates" "$@" >/dev/null || fail "signing the channel"
  grep -qF '"files":{"entries":[' "$updates/channel.json" || fail "the channel carries no file list"
  serve
}
installed() { [[ "$(pointer)" == '{"schema":1,"version":"'"$next"'","previousVersion":"'"$release"'"}' ]]; }
# expect_installed <case>: the pointer names $next, whose folder is the full install's, byte for
# byte, and staging is empty.
expect_installed() {
  installed || { fail "$1: not installed: $(pointer) $(update_log | tail -5)"; return; }
  diff -r "$releases/full" "$inst/app/$next" >/dev/null || fail "$1: the installed files differ from the payload's"
  [[ -z "$(ls -A "$inst/updater/staging" 2>/dev/null)" ]] || fail "$1: staging holds $(ls -R "$inst/updater/staging")"
}
# event100 <ERE>: event 100 of the last run, when its text after "remote=$next " matches.
event100() {
  grep -E "eventlog:ReportEventW L\"UPDATE_INSTALLED local=$release remote=$next $1\"" "$trace" |
    sed -E 's/^.*L"(.*)".*$/\1/'
}
# ranges [entries]: payload_ranges.py over nginx's log of the payload's URL path since the last serve.
ranges() { served_requests | python3 "$src/tests/e2e/payload_ranges.py" "$payload" "$1" "${@:2}"; }
prefetch() { launcher_prefetch "$inst_win\\varnel2-launcher.exe" WINEDEBUG=+eventlog; }
app_stderr=$trace

step "1. a release whose host alone changed ($size bytes of payload)"
offer
app_start "$release" WINEDEBUG=+eventlog
expect_installed "host only"
report="$(ranges /varnel2/updates/payload-$next.zip "${changed[@]}")" || fail "host only: the fetch was not the changed entries"
printf '  %s\n' "$report"
sent=$(sed -n 's/^sent=\([0-9]*\) .*/\1/p' <<<"$report")
event="$(event100 "fetched=files network=$sent payload=$size")"
[[ -n "$event" ]] || fail "host only: no event 100 with fetched=files network=$sent: $(grep -F UPDATE_INSTALLED "$trace")"
echo "  event: $event"
log_has "UPDATE_INSTALLED local=$release remote=$next fetched=files network=$sent payload=$size" ||
  fail "host only: the log does not say how the update was fetched: $(update_log | tail -3)"
echo "  $sent of $size payload bytes fetched ($((sent * 100 / size)) %)"
app_start "$next"

step "2. a server that ignores Range"
offer "$base/whole/payload-$next.zip"
prefetch
expect_installed "ignores Range"
ranges /varnel2/updates/whole/payload-$next.zip | sed 's/^/  /'
# The 200 to the Range request may have been cut short by the launcher; the whole payload follows.
served_requests | grep -qE "GET /varnel2/updates/whole/payload-$next.zip HTTP/[0-9.]+\" 200 $size .*range=\"-\"" ||
  fail "ignores Range: the whole payload was not fetched"
[[ -n "$(event100 "fetched=whole network=[0-9]+ payload=$size files=files:range:status=200")" ]] ||
  fail "ignores Range: event 100 did not say why the list was not used: $(grep -F UPDATE_INSTALLED "$trace")"
log_has "UPDATE_INSTALLED local=$release remote=$next fetched=whole network=[0-9]+ payload=$size files=files:range:status=200" ||
  fail "ignores Range: the log does not say why the list was not used: $(update_log | tail -3)"

step "3. a changed payload behind the same URL"
offer
host_release "$releases/other" "another build of the host, never signed"
cp "$releases/other.zip" "$payload"
[[ "$(stat -c %s "$payload")" != "$size" ]] || fail "changed payload: the other payload has the signed one's size"
prefetch
installed && fail "changed payload: a payload unlike the signed one was installed"
[[ ! -e "$inst/app/$next" ]] || fail "changed payload: a version folder appeared"
# Its size differs, so the first range's Content-Range no longer fits the list, and the whole
# payload is refused (by its size or its digest).
ranges /varnel2/updates/payload-$next.zip | sed 's/^/  /'
log_has '(SIZE|HASH)_MISMATCH' || fail "changed payload: not refused: $(update_log | tail -5)"
[[ -n "$(grep -F 'UPDATE_INSTALLED' "$trace")" ]] && fail "changed payload: event 100 was reported"
served_requests | grep -qE "GET /varnel2/updates/payload-$next.zip HTTP/[0-9.]+\" 200 $(stat -c %s "$payload") " ||
  fail "changed payload: no fallback to the whole payload"
cp "$releases/$next.zip" "$payload"
serve
prefetch
expect_installed "changed payload, once the signed payload is back"
ranges /varnel2/updates/payload-$next.zip "${changed[@]}" >/dev/null ||
  fail "changed payload: the signed payload back was not fetched by ranges"

step "4. a corrupted installed file"
# The smallest file of a few KiB or more that the release leaves unchanged.
victim="$(cd "$inst/app/$release" && find . -type f -size +4k ! -name varnel2.exe ! -name 'varnel2-launcher.exe' \
  -printf '%s %P\n' | sort -n | head -1 | cut -d' ' -f2-)"
[[ -n "$victim" ]] || fail "no file to corrupt"
# corrupt <versions...>: one byte of the victim changed in each of these installed versions.
corrupt() {
  local v
  for v in "$@"; do
    printf '\x5a' | dd of="$inst/app/$v/$victim" bs=1 seek=100 conv=notrunc status=none
    cmp -s "$inst/app/$v/$victim" "$releases/full/$victim" && fail "corrupting $victim in $v changed nothing"
  done
}
# Only in the running version: the older complete versions (1.0.77, 1.0.78) still hold it whole.
offer
corrupt "$release"
prefetch
expect_installed "corrupted $victim in the running version"
ranges /varnel2/updates/payload-$next.zip "${changed[@]}" >/dev/null ||
  fail "corrupted $victim in the running version: not copied from an older version"
# In every installed version: fetched with the changed entries.
offer
corrupt "$release" 1.0.77 1.0.78
prefetch
expect_installed "corrupted $victim"
report="$(ranges /varnel2/updates/payload-$next.zip "${changed[@]}" "$victim")" ||
  fail "corrupted $victim: it was not fetched with the changed entries: $report"
printf '  %s\n' "$report"

step "5. a cut mid-entry"
read -r host_first host_end < <(python3 -c 'import sys, zipfile
z = zipfile.ZipFile(sys.argv[1]); i = z.getinfo("varnel2.exe")
print(i.header_offset, i.header_offset + 30 + len(i.filename) + i.compress_size)' "$payload")
mode="cut-$(((host_end - host_first) / 2))+first-1"
offer "$base/f/ranged/$mode/payload-$next.zip"
prefetch
expect_installed "cut mid-entry"
mapfile -t answers < <(grep -F "/ranged/$mode/payload-$next.zip " "$servers/ranged.log" | sed -E 's/^.* range=(.*) if-range=.* -> ([0-9]+) sent=([0-9]+)$/\1 \2 \3/')
printf '  %s\n' "${answers[@]}"
read -r asked status cut <<<"${answers[0]:-}"
[[ "$status" == 206 && "$asked" =~ ^bytes=[0-9]+-[0-9]+$ && "$cut" == "$(((host_end - host_first) / 2))" ]] ||
  fail "cut mid-entry: the first answer was '${answers[0]:-}', not a cut 206"
[[ "${answers[1]:-}" == "$asked 206 "* ]] || fail "cut mid-entry: the range was not asked again: '${answers[1]:-}'"
for a in "${answers[@]}"; do [[ "$a" == *" 206 "* ]] || fail "cut mid-entry: the whole payload was fetched: $a"; done

echo "update.log:"
update_log
e2e_end "$sent of $size payload bytes fetched for a host-only release"
