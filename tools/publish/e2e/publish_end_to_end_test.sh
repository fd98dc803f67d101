#!/usr/bin/env bash
# Runs varnel2-publish as a release engineer would and checks its files and exit codes.
#   publish_end_to_end_test.sh PATH/TO/varnel2-publish
set -uo pipefail
tool="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# expect_exit CODE DESCRIPTION -- COMMAND...: runs the command, keeps its output in $work/out and $work/err.
expect_exit() {
  local want="$1" what="$2"; shift 3
  "$@" >"$work/out" 2>"$work/err"
  local got=$?
  [[ $got == "$want" ]] || { fail "$what: exit $got, wanted $want; stderr: $(cat "$work/err")"; return 1; }
}

# keygen: owner-only file, the 44-character public key on stdout, no key material anywhere else.
expect_exit 0 "keygen" -- "$tool" keygen --out "$work/release.key"
public_key="$(cat "$work/out")"
[[ "$public_key" =~ ^[A-Za-z0-9+/]{43}=$ ]] || fail "keygen printed '$public_key'"
[[ "$(stat -c %a "$work/release.key")" == 600 ]] || fail "key file mode $(stat -c %a "$work/release.key")"
secret="$(sed -n 2p "$work/release.key")"
grep -qF -- "$secret" "$work/out" "$work/err" && fail "keygen showed the private key"
expect_exit 2 "keygen over an existing key" -- "$tool" keygen --out "$work/release.key"
[[ "$(sed -n 2p "$work/release.key")" == "$secret" ]] || fail "an existing key was replaced"
expect_exit 0 "public-key" -- "$tool" public-key --key "$work/release.key"
[[ "$(cat "$work/out")" == "$public_key" ]] || fail "public-key differs from keygen's output"

# identity: what a launcher's program file says it was built for, and its release when it says.
printf 'MZ..VARNEL2-BUILD-IDENTITY base=https://updates.example.invalid key=%s;..' "$public_key" >"$work/launcher.exe"
expect_exit 0 "identity of a launcher without a release line" -- "$tool" identity "$work/launcher.exe"
[[ "$(cat "$work/out")" == $'base https://updates.example.invalid\nkey '"$public_key" ]] ||
  fail "identity printed: $(cat "$work/out")"
printf 'VARNEL2-LAUNCHER-RELEASE=1.0.79;..' >>"$work/launcher.exe"
expect_exit 0 "identity" -- "$tool" identity "$work/launcher.exe"
[[ "$(sed -n 3p "$work/out")" == "release 1.0.79" ]] || fail "identity printed no release: $(cat "$work/out")"

# A version directory as the build installs it.
mkdir -p "$work/1.0.80/data"
printf 'host' >"$work/1.0.80/varnel2.exe"
head -c 20000 /dev/zero >"$work/1.0.80/varnel2-launcher.exe"
printf '{"version":"1.0.80"}' >"$work/1.0.80/version.json"
printf 'data' >"$work/1.0.80/data/app.dat"
channel="https://updates.example.invalid/varnel2/updates"
# An hour ago: documents expire (30 days after signing by default), so the times are recent.
published=$(($(date +%s) - 3600))

expect_exit 0 "pack" -- "$tool" pack --version 1.0.80 --from "$work/1.0.80" --out "$work/payload.zip"
sha="$(sha256sum "$work/payload.zip" | cut -d' ' -f1)"
size="$(stat -c %s "$work/payload.zip")"
grep -qx "sha256 $sha" "$work/out" || fail "pack printed $(cat "$work/out"), file sha256 is $sha"
grep -qx "sizeBytes $size" "$work/out" || fail "pack printed $(cat "$work/out"), file size is $size"
if command -v unzip >/dev/null; then
  unzip -tq "$work/payload.zip" >/dev/null || fail "unzip does not accept the payload"
fi

manifest_args=(--key "$work/release.key" --version 1.0.80 --url "$channel/payload-1.0.80.zip"
  --zip "$work/payload.zip" --min-supported 1.0.70 --published-at "$published" --channel-url "$channel/channel.json")
expect_exit 0 "manifest" -- "$tool" manifest "${manifest_args[@]}" --out "$work/channel.json"
grep -q "\"sha256\":\"$sha\"" "$work/channel.json" || fail "manifest lacks the archive's sha256"
grep -q "\"sizeBytes\":$size," "$work/channel.json" || fail "manifest lacks the archive's size"
grep -qE '^files [0-9]+ listed$' "$work/out" || fail "manifest printed $(cat "$work/out")"
grep -q '"files":{"entries":\[{"path":' "$work/channel.json" || fail "manifest lacks the signed file list"
expect_exit 0 "manifest without the file list" -- "$tool" manifest "${manifest_args[@]}" --no-file-list --out "$work/unlisted.json"
grep -qx 'files none: --no-file-list (launchers download the whole payload)' "$work/out" || fail "--no-file-list printed $(cat "$work/out")"
! grep -q '"files":' "$work/unlisted.json" || fail "--no-file-list wrote a file list"
expect_exit 0 "verify manifest" -- "$tool" verify --public-key "$public_key" --channel-url "$channel/channel.json" "$work/channel.json"
grep -q "^OK manifest 1.0.80 " "$work/out" || fail "verify printed $(cat "$work/out")"

# verify_edit DESCRIPTION EXIT EXPECTED-OUTPUT SED-EXPRESSION: edits the signed manifest, then verifies it.
verify_edit() {
  sed -e "$4" "$work/channel.json" >"$work/edited.json"
  expect_exit "$2" "$1" -- "$tool" verify --public-key "$public_key" --channel-url "$channel/channel.json" "$work/edited.json" &&
    { grep -q "^$3" "$work/out" || fail "$1: verify printed $(cat "$work/out")"; }
}
verify_edit "version edited" 1 "SIG_FAIL" 's/"version":"1.0.80"/"version":"1.0.81"/'
verify_edit "publishedAt edited" 1 "SIG_FAIL" "s/\"publishedAt\":$published/\"publishedAt\":$((published + 1))/"
verify_edit "sizeBytes edited" 1 "SIG_FAIL" "s/\"sizeBytes\":$size/\"sizeBytes\":$((size + 1))/"
verify_edit "sha256 edited" 1 "SIG_FAIL" "s/$sha/$(printf '%064d' 0)/"
verify_edit "version not canonical" 1 "MANIFEST_MALFORMED version:notCanonical" 's/"version":"1.0.80"/"version":"1.0.080"/'
verify_edit "notes added" 0 "OK manifest" 's/^{/{"notes":"Added after signing.",/'
verify_edit "members reordered" 0 "OK manifest" 's/^{\("schema":1,\)\("version":"[^"]*",\)/{\2\1/'
expect_exit 1 "verify with another key" -- "$tool" verify --public-key "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=" "$work/channel.json"
grep -qx "SIG_FAIL seal:signatures:belowThreshold" "$work/out" || fail "verify with another key printed $(cat "$work/out")"

expect_exit 0 "revoke" -- "$tool" revoke --key "$work/release.key" --issued-at "$published" --out "$work/revocation.json" 1.0.80 1.0.9
expect_exit 0 "verify revocation" -- "$tool" verify --public-key "$public_key" "$work/revocation.json"
grep -qx "OK revocation 1.0.9 1.0.80" "$work/out" || fail "verify revocation printed $(cat "$work/out")"
grep -qx "sealed keyGeneration 0 expiresAt $((published + 30 * 86400))" "$work/out" || fail "verify revocation: no seal line in $(cat "$work/out")"
sed -e "s/\"issuedAt\":$published/\"issuedAt\":$((published + 1))/" "$work/revocation.json" >"$work/edited.json"
expect_exit 1 "revocation edited" -- "$tool" verify --public-key "$public_key" "$work/edited.json"
grep -qx "REVOCATION_MALFORMED seal:signatures:belowThreshold" "$work/out" || fail "edited revocation printed $(cat "$work/out")"

# Bad input: a clear message, exit code 2, and no output file.
# refused DESCRIPTION MESSAGE COMMAND...: the command must fail with MESSAGE and leave no out.json behind.
refused() {
  local what="$1" message="$2"; shift 2
  rm -f "$work/out.json"
  expect_exit 2 "$what" -- "$@" && { grep -qF -- "$message" "$work/err" || fail "$what: stderr was $(cat "$work/err")"; }
  [[ ! -e "$work/out.json" ]] || fail "$what: an output file was written"
  ls "$work" | grep -q 'tmp-' && fail "$what: a temporary file was left behind"
}
cp "$work/release.key" "$work/open.key" && chmod 644 "$work/open.key"
refused "missing key file" "does not exist" "$tool" revoke --key "$work/nope.key" --issued-at 1 --out "$work/out.json"
refused "group-readable key" "chmod 600" "$tool" revoke --key "$work/open.key" --issued-at 1 --out "$work/out.json"
refused "non-canonical version" "not a canonical version" "$tool" manifest "${manifest_args[@]/1.0.80/1.0.080}" --out "$work/out.json"
refused "plain http URL" "would refuse the URL" "$tool" manifest "${manifest_args[@]/https:/http:}" --out "$work/out.json"
refused "URL outside the channel" "(prefix)" "$tool" manifest "${manifest_args[@]/updates\/payload/payload}" --out "$work/out.json"
refused "manifest for another version" "the payload archive is version 1.0.80, not 1.0.81" "$tool" manifest "${manifest_args[@]/#1.0.80/1.0.81}" --out "$work/out.json"
refused "version below minimum" "MANIFEST_INCOHERENT" "$tool" manifest "${manifest_args[@]/1.0.70/1.0.90}" --out "$work/out.json"
refused "time out of range" "is not a time" "$tool" revoke --key "$work/release.key" --issued-at 4102444801 --out "$work/out.json"
# A time an hour ahead of the clock would become every install's floor for later documents.
future=$(($(date +%s) + 3600))
refused "manifest published in the future" "seconds ahead of this machine's clock" "$tool" manifest "${manifest_args[@]/$published/$future}" --out "$work/out.json"
refused "revocation issued in the future" "--allow-future-time" "$tool" revoke --key "$work/release.key" --issued-at "$future" --out "$work/out.json"
expect_exit 0 "future time given on purpose" -- "$tool" revoke --key "$work/release.key" --issued-at "$future" --allow-future-time --out "$work/future.json"
expect_exit 0 "publish time a minute ahead" -- "$tool" manifest "${manifest_args[@]/$published/$(($(date +%s) + 60))}" --out "$work/soon.json"
refused "pack of the wrong version" "names version 1.0.80, not 1.0.81" "$tool" pack --version 1.0.81 --from "$work/1.0.80" --out "$work/out.json"
refused "unknown option" "unknown option --colour" "$tool" keygen --out "$work/out.json" --colour red

# The seal: generation 0 by the same key, 30 days unless told otherwise (above); an expired
# document is refused unless expiry is set aside on purpose.
verify_edit "expiry moved" 1 "SIG_FAIL seal:signatures:belowThreshold" "s/\"expiresAt\":[0-9]*/\"expiresAt\":4102444800/"
old_args=("${manifest_args[@]/$published/$((published - 2 * 86400))}")
refused "manifest expired when written" "would be expired when written" "$tool" manifest "${old_args[@]}" --expires-in 1 --out "$work/out.json"
refused "revocation expired when written" "would be expired when written" "$tool" revoke --key "$work/release.key" --issued-at "$((published - 31 * 86400))" --out "$work/out.json"
expect_exit 0 "manifest expiring in a day" -- "$tool" manifest "${old_args[@]}" --expires-in 1 --allow-expired --out "$work/expired.json"
expect_exit 1 "verify an expired manifest" -- "$tool" verify --public-key "$public_key" --channel-url "$channel/channel.json" "$work/expired.json"
grep -qx "SIG_FAIL expiresAt:expired" "$work/out" || fail "expired manifest: verify printed $(cat "$work/out")"
expect_exit 0 "verify ignoring expiry" -- "$tool" verify --public-key "$public_key" --channel-url "$channel/channel.json" --ignore-expiry "$work/expired.json"

# refresh: the same channel and list signed again now, the launcher's checks passing.
mkdir -p "$work/refreshed"
expect_exit 0 "refresh" -- "$tool" refresh --key "$work/release.key" --channel "$work/expired.json" --revocation "$work/revocation.json" --expires-in 7 --out "$work/refreshed"
expect_exit 0 "verify refreshed manifest" -- "$tool" verify --public-key "$public_key" --channel-url "$channel/channel.json" "$work/refreshed/channel.json"
grep -q "^OK manifest 1.0.80 " "$work/out" || fail "refreshed manifest: verify printed $(cat "$work/out")"
expect_exit 0 "verify refreshed revocation" -- "$tool" verify --public-key "$public_key" "$work/refreshed/revocation.json"
grep -qx "OK revocation 1.0.9 1.0.80" "$work/out" || fail "refreshed revocation: verify printed $(cat "$work/out")"
sed -e 's/"version":"1.0.80"/"version":"1.0.81"/' "$work/channel.json" >"$work/edited.json"
expect_exit 2 "refresh of an altered manifest" -- "$tool" refresh --key "$work/release.key" --channel "$work/edited.json" --revocation "$work/revocation.json" --out "$work/refreshed"
grep -q "does not verify under --key" "$work/err" || fail "refresh of an altered manifest: stderr was $(cat "$work/err")"

# Key rotation: generation 1 signed by the built-in key and the new one; documents it seals verify
# only with the key document, and generation 0's seal is retired by it.
expect_exit 0 "keygen next" -- "$tool" keygen --out "$work/next.key"
expect_exit 2 "keys signed by the new key alone" -- "$tool" keys --public-key "$public_key" --previous-key "$work/next.key" --new-key "$work/next.key" --issued-at now --out "$work/keys.json"
grep -q "chain:notSignedByPrevious" "$work/err" || fail "keys with the wrong previous key: stderr was $(cat "$work/err")"
expect_exit 0 "keys" -- "$tool" keys --public-key "$public_key" --previous-key "$work/release.key" --new-key "$work/next.key" --issued-at now --out "$work/keys.json"
grep -qx "key generation 1 of 1 key(s), threshold 1" "$work/out" || fail "keys printed $(cat "$work/out")"
expect_exit 0 "manifest of generation 1" -- "$tool" manifest "${manifest_args[@]}" --seal-key "$work/next.key" --key-generation 1 --out "$work/rotated.json"
expect_exit 0 "verify generation 1 with the key document" -- "$tool" verify --public-key "$public_key" --keys "$work/keys.json" --channel-url "$channel/channel.json" "$work/rotated.json"
grep -qx "sealed keyGeneration 1 expiresAt $((published + 30 * 86400))" "$work/out" || fail "generation 1: verify printed $(cat "$work/out")"
expect_exit 1 "verify generation 1 without it" -- "$tool" verify --public-key "$public_key" --channel-url "$channel/channel.json" "$work/rotated.json"
grep -qx "SIG_FAIL seal:unknownGeneration" "$work/out" || fail "generation 1 without keys: verify printed $(cat "$work/out")"
expect_exit 1 "verify generation 0 after the rotation" -- "$tool" verify --public-key "$public_key" --keys "$work/keys.json" --channel-url "$channel/channel.json" "$work/channel.json"
grep -qx "SIG_FAIL seal:retiredGeneration" "$work/out" || fail "retired generation: verify printed $(cat "$work/out")"
refused "generation without its keys" "needs the --seal-key keys" "$tool" manifest "${manifest_args[@]}" --key-generation 1 --out "$work/out.json"

# Staged rollout: --rollout writes a signed plan; halt holds it at the share reached by now and
# resume lifts the hold, each with the next sequence; refresh carries the plan over unchanged.
staged_at=$(($(date +%s) - 30 * 3600))  # 30 hours ago: the second stage is reached
staged_args=("${manifest_args[@]/$published/$staged_at}")
expect_exit 0 "manifest with --rollout" -- "$tool" manifest "${staged_args[@]}" --rollout 0h:5%,24h:25%,72h:100% --out "$work/staged.json"
grep -qx "rollout sequence 1 startsAt $staged_at stages 0h:5%,24h:25%,72h:100%" "$work/out" || fail "manifest --rollout printed $(cat "$work/out")"
grep -qE '"rollout":\{"sequence":1,"startsAt":'"$staged_at"',"salt":"[0-9a-f]{32}","urgent":false,"stages":\[' "$work/staged.json" ||
  fail "no plan in $(cat "$work/staged.json")"
expect_exit 0 "verify a staged manifest" -- "$tool" verify --public-key "$public_key" --channel-url "$channel/channel.json" "$work/staged.json"
grep -qx "rollout sequence 1 startsAt $staged_at stages 0h:5%,24h:25%,72h:100%" "$work/out" || fail "verify of a plan printed $(cat "$work/out")"
salt="$(grep -oE '"salt":"[0-9a-f]{32}"' "$work/staged.json")"
expect_exit 0 "a second release draws another salt" -- "$tool" manifest "${staged_args[@]}" --rollout 0h:5% --out "$work/staged2.json"
grep -qF "$salt" "$work/staged2.json" && fail "two plans share the salt $salt"
# verify_plan_edit DESCRIPTION EXPECTED-OUTPUT SED-EXPRESSION: an altered plan is refused.
verify_plan_edit() {
  sed -e "$3" "$work/staged.json" >"$work/edited.json"
  expect_exit 1 "$1" -- "$tool" verify --public-key "$public_key" --channel-url "$channel/channel.json" "$work/edited.json" &&
    { grep -qx "$2" "$work/out" || fail "$1: verify printed $(cat "$work/out")"; }
}
verify_plan_edit "plan share raised" "SIG_FAIL rollout:signatures:belowThreshold" 's/"percent":5}/"percent":20}/'
verify_plan_edit "plan made urgent" "SIG_FAIL rollout:signatures:belowThreshold" 's/"urgent":false/"urgent":true/'
verify_plan_edit "plan stages falling" "MANIFEST_MALFORMED rollout:stages:percentFalling" 's/"percent":25}/"percent":1}/'
# A plan moved onto another release's channel document does not verify there.
plan="$(grep -oE '"rollout":\{.*\}\}$' "$work/staged.json")"
sed -e "s|}\$|,${plan%\}}}|" "$work/channel.json" >"$work/edited.json"
expect_exit 1 "plan of another publication" -- "$tool" verify --public-key "$public_key" --channel-url "$channel/channel.json" "$work/edited.json"
grep -qx "SIG_FAIL rollout:signatures:belowThreshold" "$work/out" || fail "moved plan: verify printed $(cat "$work/out")"
refused "stages out of order" "--rollout: the stages break a rule (stages:hoursNotRising)" "$tool" manifest "${staged_args[@]}" --rollout 24h:5%,0h:25% --out "$work/out.json"
refused "stages without units" "is not HOURSh:PERCENT%" "$tool" manifest "${staged_args[@]}" --rollout 0:5 --out "$work/out.json"

expect_exit 0 "halt" -- "$tool" rollout --key "$work/release.key" --channel "$work/staged.json" --halt --out "$work/halted.json"
grep -qx "rollout sequence 2 startsAt $staged_at stages 0h:5%,24h:25%,72h:100% halted at 25%" "$work/out" || fail "halt printed $(cat "$work/out")"
cmp -s <(sed 's/,"rollout":.*//' "$work/staged.json") <(sed 's/,"rollout":.*//' "$work/halted.json") || fail "halting changed the manifest"
grep -qF "$salt" "$work/halted.json" || fail "halting changed the salt"
expect_exit 0 "verify a halted plan" -- "$tool" verify --public-key "$public_key" --channel-url "$channel/channel.json" "$work/halted.json"
grep -qx "rollout sequence 2 startsAt $staged_at stages 0h:5%,24h:25%,72h:100% halted at 25%" "$work/out" || fail "verify halted printed $(cat "$work/out")"
refused "halt twice" "already halted" "$tool" rollout --key "$work/release.key" --channel "$work/halted.json" --halt --out "$work/out.json"
refused "resume of a running rollout" "is not halted" "$tool" rollout --key "$work/release.key" --channel "$work/staged.json" --resume --out "$work/out.json"
refused "halt of a release without plan" "has no rollout plan" "$tool" rollout --key "$work/release.key" --channel "$work/channel.json" --halt --out "$work/out.json"
refused "halt with another key" "does not verify under --key" "$tool" rollout --key "$work/next.key" --channel "$work/staged.json" --halt --out "$work/out.json"
refused "two actions" "give one of --halt, --resume and --urgent" "$tool" rollout --key "$work/release.key" --channel "$work/staged.json" --halt --urgent --out "$work/out.json"
expect_exit 0 "resume" -- "$tool" rollout --key "$work/release.key" --channel "$work/halted.json" --resume --out "$work/resumed.json"
grep -qx "rollout sequence 3 startsAt $staged_at stages 0h:5%,24h:25%,72h:100%" "$work/out" || fail "resume printed $(cat "$work/out")"
expect_exit 0 "resume with new stages" -- "$tool" rollout --key "$work/release.key" --channel "$work/halted.json" --resume --rollout 0h:5%,48h:50%,96h:100% --out "$work/restaged.json"
grep -qx "rollout sequence 3 startsAt $staged_at stages 0h:5%,48h:50%,96h:100%" "$work/out" || fail "resume with stages printed $(cat "$work/out")"
expect_exit 0 "urgent" -- "$tool" rollout --key "$work/release.key" --channel "$work/resumed.json" --urgent --out "$work/urgent.json"
grep -qx "rollout sequence 4 startsAt $staged_at stages 0h:5%,24h:25%,72h:100% urgent" "$work/out" || fail "urgent printed $(cat "$work/out")"
mkdir -p "$work/staged-refresh"
expect_exit 0 "refresh of a halted release" -- "$tool" refresh --key "$work/release.key" --channel "$work/halted.json" --revocation "$work/revocation.json" --out "$work/staged-refresh"
expect_exit 0 "verify the refreshed halted plan" -- "$tool" verify --public-key "$public_key" --channel-url "$channel/channel.json" "$work/staged-refresh/channel.json"
grep -qx "rollout sequence 2 startsAt $staged_at stages 0h:5%,24h:25%,72h:100% halted at 25%" "$work/out" || fail "refreshed plan: verify printed $(cat "$work/out")"
grep -q "publishedAt $staged_at " "$work/out" && fail "refresh kept the old publication time"

# After a key rotation the plan the retired generation signed is checked under the key document
# and signed anew by the new generation, by refresh (into a folder it makes) and by rollout.
rotate=(--key-generation 1 --seal-key "$work/next.key")
printf '{"schema":1,"links":[]}' >"$work/no-rotation.json"
expect_exit 0 "refresh of a halted release after a rotation" -- "$tool" refresh --key "$work/release.key" --channel "$work/halted.json" --revocation "$work/revocation.json" "${rotate[@]}" --keys "$work/keys.json" --out "$work/rotated-refresh/new"
expect_exit 0 "verify the plan refreshed after the rotation" -- "$tool" verify --public-key "$public_key" --keys "$work/keys.json" --channel-url "$channel/channel.json" "$work/rotated-refresh/new/channel.json"
grep -qx "rollout sequence 2 startsAt $staged_at stages 0h:5%,24h:25%,72h:100% halted at 25%" "$work/out" || fail "plan refreshed after the rotation: verify printed $(cat "$work/out")"
grep -qx "sealed keyGeneration 1 expiresAt [0-9]*" "$work/out" || fail "refreshed after the rotation, not sealed by generation 1: $(cat "$work/out")"
expect_exit 0 "verify the list refreshed after the rotation" -- "$tool" verify --public-key "$public_key" --keys "$work/keys.json" "$work/rotated-refresh/new/revocation.json"
expect_exit 0 "resume after a rotation" -- "$tool" rollout --key "$work/release.key" --channel "$work/halted.json" --resume "${rotate[@]}" --keys "$work/keys.json" --out "$work/rotated-resumed.json"
expect_exit 0 "verify the plan resumed after the rotation" -- "$tool" verify --public-key "$public_key" --keys "$work/keys.json" --channel-url "$channel/channel.json" "$work/rotated-resumed.json"
grep -qx "rollout sequence 3 startsAt $staged_at stages 0h:5%,24h:25%,72h:100%" "$work/out" || fail "plan resumed after the rotation: verify printed $(cat "$work/out")"
expect_exit 0 "halt of a plan the new generation signed" -- "$tool" rollout --key "$work/release.key" --channel "$work/rotated-resumed.json" --halt "${rotate[@]}" --out "$work/rotated-halted.json"
# A second rotation: the plan generation 1 signed is checked under the key document.
expect_exit 0 "keygen third" -- "$tool" keygen --out "$work/third.key"
expect_exit 0 "keys of generation 2" -- "$tool" keys --public-key "$public_key" --chain "$work/keys.json" --previous-key "$work/next.key" --new-key "$work/third.key" --issued-at now --out "$work/keys2.json"
expect_exit 0 "halt after a second rotation" -- "$tool" rollout --key "$work/release.key" --channel "$work/rotated-resumed.json" --halt --key-generation 2 --seal-key "$work/third.key" --keys "$work/keys2.json" --out "$work/rotated2-halted.json"
expect_exit 0 "verify the plan halted after the second rotation" -- "$tool" verify --public-key "$public_key" --keys "$work/keys2.json" --channel-url "$channel/channel.json" "$work/rotated2-halted.json"
grep -qx "rollout sequence 4 startsAt $staged_at stages 0h:5%,24h:25%,72h:100% halted at 25%" "$work/out" || fail "plan halted after the second rotation: verify printed $(cat "$work/out")"
refused "a plan of generation 1 without the key document" "give the key document with --keys" "$tool" rollout --key "$work/release.key" --channel "$work/rotated-resumed.json" --halt --key-generation 2 --seal-key "$work/next.key" --out "$work/out.json"
refused "a plan of a generation the key document does not reach" "does not reach key generation 1" "$tool" rollout --key "$work/release.key" --channel "$work/rotated-resumed.json" --halt --key-generation 2 --seal-key "$work/next.key" --keys "$work/no-rotation.json" --out "$work/out.json"

if ((failures)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "publish end to end: all checks passed"
