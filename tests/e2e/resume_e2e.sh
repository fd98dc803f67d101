#!/usr/bin/env bash
# Payload downloads that resume, end to end under Wine: the real launcher on a real install,
# updating over TLS from nginx, which passes the payload's path on to the fault server's ranged
# scenario (the launcher takes a payload only from the channel's host and port).
#   1. cuts over several runs: every answer is cut after K bytes, K a twelfth of the payload, so
#      a run's five attempts (the first and four retries) cannot finish it: the first two runs
#      end with a kept part, the third completes it. Each request asks with Range for exactly
#      what the launcher holds (the bytes sent before, less at most one chunk, the server's 16 KiB
#      write, lost in flight at a cut), with If-Range naming the ETag; the server sent no more
#      than the payload plus one chunk per cut; the new version is installed and its host starts.
#   2. bad answers, each to a download whose first answer is cut after a third of the payload
#      (each on a fresh install; every payload installed is compared with the release):
#        ignore-range  a 200 to the Range request: started again from byte zero, installed;
#        wrong-offset  a 206 from byte 0: the part is discarded, the next request asks for the
#                      whole file;
#        changing      another ETag behind the same URL: If-Range gets the whole file, a 200
#                      written from byte zero;
#        weak-etag     no strong validator: no retry, no binding kept, the next run asks for the
#                      whole file again.
#   resume_e2e.sh <source dir> <windows build dir> <varnel2-publish.exe> <trust helper exe>
#                 <window_probe exe> <work dir> <release>
# The launcher build is the product test's (port 47453); VARNEL2_E2E_PORT builds one of its own
# for another port instead.
set -uo pipefail
src=$1 build=$2 publish_exe=$3 trust_exe=$4 probe_exe=$5 work=$6 release=$7
source "$src/scripts/lib/update_fixture.sh"
e2e_begin resume_e2e

base="https://localhost:$port/varnel2/updates"
install_at varnel2-resume-e2e
servers="$work/resume-servers"
updates="$servers/www/varnel2/updates"
releases="$work/resume-releases"
next=1.0.80
staging="$inst/updater/staging/$next"
chunk=16384
mkdir -p "$work"
rm -rf "$releases" "$servers/www" "$servers/files"

step "install image and the launcher build"
image_and_launcher "$work/resume-image" "$work"
at_exit kill_install_processes
serve

# The release, packed once; the fault server serves it from its files folder.
lay_out_install "$inst" "$work/resume-image" "$launcher" "$release"
mkdir -p "$releases" "$servers/files" && cp -r "$inst/app/$release" "$releases/base"
pack_release "$next" "$releases/base" "$releases/$next" "$updates" >/dev/null
mv "$updates/payload-$next.zip" "$servers/files/"
size=$(stat -c %s "$servers/files/payload-$next.zip")
sign_revocation "$work/release.key" "$updates" >/dev/null

# offer <mode>: a fresh install, and a channel whose payload is the ranged scenario in that mode.
offer() {
  lay_out_install "$inst" "$work/resume-image" "$launcher" "$release"
  rm -f "$updates/channel.json"
  payload_url="$base/f/ranged/$1/payload-$next.zip"
  publish manifest --key "$(winz "$work/release.key")" --version "$next" --url "$payload_url" \
    --zip "$(winz "$servers/files/payload-$next.zip")" --min-supported 1.0.70 --published-at "$(date +%s)" \
    --channel-url "$base/channel.json" --no-file-list --out "$(winz "$updates/channel.json")" >/dev/null ||
    fail "signing the channel for $1"
}

# answers <mode>: the server's log of that scenario, "<range> <if-range> <status> <sent>" a line.
answers() {
  grep -F "/ranged/$1/payload-$next.zip " "$servers/ranged.log" |
    sed -E 's/^.* range=(.*) if-range=(.*) -> ([0-9]+) sent=([0-9]+)$/\1 \2 \3 \4/'
}
installed() { [[ "$(pointer)" == '{"schema":1,"version":"'"$next"'","previousVersion":"'"$release"'"}' ]]; }
# expect_installed <case>: the pointer names the new version and its files are the release's.
expect_installed() {
  installed || { fail "$1: not installed: $(pointer) $(update_log | tail -5)"; return; }
  diff -r "$releases/$next" "$inst/app/$next" >/dev/null || fail "$1: the installed files differ from the release"
}
expect_not_installed() {
  installed && fail "$1: installed too early"
  [[ ! -e "$inst/app/$next" ]] || fail "$1: a version folder appeared"
}
part_bytes() { stat -c %s "$staging/payload.zip.part" 2>/dev/null || echo 0; }

step "1. a payload of $size bytes cut every twelfth, over three runs"
k=$(((size + 11) / 12))
mode="cut-$k"
offer "$mode"
app_start "$release"
expect_not_installed "run 1"
held=$(part_bytes)
((held <= 5 * k && held >= 5 * (k - chunk))) || fail "run 1 kept $held bytes, not 5 cuts of $k"
[[ -f "$staging/payload.resume.json" ]] || fail "run 1 kept no binding"
app_start "$release"
expect_not_installed "run 2"
held=$(part_bytes)
((held <= 10 * k && held >= 10 * (k - chunk))) || fail "run 2 kept $held bytes, not 10 cuts of $k"
app_start "$release"
expect_installed "run 3"
[[ ! -e "$staging" ]] || fail "staging still holds $(ls "$staging")"
mapfile -t got < <(answers "$mode")
echo "answers (range if-range status sent):"
printf '  %s\n' "${got[@]}"
# Twelve answers, or one more for each cut that lost bytes in flight.
((${#got[@]} >= 12 && ${#got[@]} <= 14)) || fail "${#got[@]} answers, not 12"
total=0 all=0 cuts=0 etag=""
for i in "${!got[@]}"; do
  read -r asked validator status sent <<<"${got[$i]}"
  if ((i == 0)); then
    [[ "$asked $validator $status" == "None None 200" ]] || fail "answer 1: $asked $validator $status"
  else
    # Each request continues where the bytes sent before end, less at most a chunk lost at the cut.
    offset=${asked#bytes=} offset=${offset%-}
    [[ "$offset" =~ ^[0-9]+$ ]] && ((offset <= total && offset >= total - chunk)) ||
      fail "answer $((i + 1)) asked $asked after $total bytes"
    total=$offset
    [[ "$status" == 206 && "$validator" == '"f-'* ]] || fail "answer $((i + 1)): $validator $status"
    [[ -z "$etag" || "$validator" == "$etag" ]] || fail "answer $((i + 1)): If-Range $validator, before $etag"
    etag=$validator
  fi
  total=$((total + sent)) all=$((all + sent))
  ((i < ${#got[@]} - 1)) && cuts=$((cuts + 1))
done
echo "sent $all bytes for a payload of $size, $cuts cuts"
((total == size)) || fail "the last answer ended at byte $total of $size"
((cuts >= 10)) || fail "only $cuts cuts"
((all <= size + cuts * chunk)) || fail "sent $all bytes, more than $size + $cuts chunks"
app_start "$next"

step "2. bad answers"
third=$(((size + 2) / 3))
# bad_case <mode> <runs> <expected answers...>: the first answer cut after a third; each expected
# answer is "<range> <if-range: none|etag> <status> <sent: cut|all|any>" (any: the launcher may
# stop reading an answer it refuses).
bad_case() {
  local name=$1 mode="$1+cut-$third+first-1" runs=$2 run i
  shift 2
  local want=("$@")
  step "   $name"
  offer "$mode"
  for ((run = 1; run < runs; run++)); do
    app_start "$release"
    expect_not_installed "$name run $run"
    [[ ! -f "$staging/payload.resume.json" ]] || fail "$name: run $run kept a binding"
  done
  app_start "$release"
  expect_installed "$name"
  mapfile -t got < <(answers "$mode")
  printf '  %s\n' "${got[@]}"
  ((${#got[@]} == ${#want[@]})) || { fail "$name: ${#got[@]} answers, not ${#want[@]}"; return; }
  for i in "${!want[@]}"; do
    local asked validator status sent w_asked w_validator w_status w_sent
    read -r asked validator status sent <<<"${got[$i]}"
    read -r w_asked w_validator w_status w_sent <<<"${want[$i]}"
    # A resumed request asks for the rest of the cut answer, less at most a chunk lost in flight.
    if [[ "$w_asked" == "bytes=K-" && "$asked" =~ ^bytes=([0-9]+)-$ ]] &&
      ((BASH_REMATCH[1] <= third && BASH_REMATCH[1] >= third - chunk)); then
      w_asked=$asked
    fi
    case $w_sent in cut) w_sent=$third ;; all) w_sent=$size ;; any) w_sent=$sent ;; esac
    [[ "$asked $status $sent" == "$w_asked $w_status $w_sent" ]] ||
      fail "$name: answer $((i + 1)) was '$asked $status $sent', not '$w_asked $w_status $w_sent'"
    case $w_validator in
      none) [[ "$validator" == None ]] || fail "$name: answer $((i + 1)) sent If-Range $validator" ;;
      *) [[ "$validator" == '"'*'"' ]] || fail "$name: answer $((i + 1)) sent If-Range $validator" ;;
    esac
  done
}
bad_case ignore-range 1 "None none 200 cut" "bytes=K- etag 200 all"
bad_case wrong-offset 1 "None none 200 cut" "bytes=K- etag 206 any" "None none 200 all"
bad_case changing 1 "None none 200 cut" "bytes=K- etag 200 all"
# Without a strong validator a cut ends the run's download and nothing is bound for the next.
bad_case weak-etag 2 "None none 200 cut" "None none 200 all"

echo "update.log:"
update_log
e2e_end
