#!/usr/bin/env bash
# The installed product end to end under Wine, as a user meets it (product_e2e_fixture.sh): key
# rotation, expiry and staged rollouts, on an install of 1.0.79 of its own.
#   1. the release key rotated: the server publishes a key document with generation 1, whose key
#      seals the next release, which this launcher (built with the first key) installs; documents
#      sealed by the retired key are refused from then on;
#   2. a frozen channel: an expired channel document installs nothing, and the log says why;
#   3. a staged release: with a 0 % first stage the install (ring broad) downloads nothing and logs
#      why; plans signed with another key or made for another version hold it even in ring pilot
#      (policy RolloutRing in HKCU), where it then updates; halted, the updated install keeps it
#      and a second install no longer takes it, nor when the plan before the halt is replayed;
#      resumed for all, the second install takes it.
# The updates and what is refused are product_update_e2e.sh, run beside this one.
#   product_rollout_e2e.sh <source dir> <windows build dir> <varnel2-publish.exe>
#       <trust helper exe> <window_probe exe> <work dir> <release>
set -uo pipefail
src=$1 build=$2 publish_exe=$3 trust_exe=$4 probe_exe=$5 work=$6 release=$7
source "$src/tests/e2e/product_e2e_fixture.sh" product_rollout_e2e
ring_key="${policy_keys[1]}"
ring() { policy "$ring_key" RolloutRing REG_SZ "$1"; }
no_ring() { policy_delete "$ring_key" RolloutRing; }
at_exit no_ring

step "1. the release key rotated to generation 1"
rm -f "$work/next.key"
publish keygen --out "$(winz "$work/next.key")" >/dev/null && chmod 600 "$work/next.key"
publish keys --public-key "$public_key" --previous-key "$(winz "$release_key")" \
  --new-key "$(winz "$work/next.key")" --issued-at "$(date +%s)" --out "$(winz "$updates/keys.json")" >/dev/null ||
  fail "making the key document"
seal_args=(--key-generation 1 --seal-key "$(winz "$work/next.key")")
release 1.0.85
manifest 1.0.85 "$release_key"
sign_revocation "$release_key" "$updates" 1.0.80 >/dev/null
start "$release"
[[ "$(pointer)" == '{"schema":1,"version":"1.0.85","previousVersion":"'"$release"'"}' ]] ||
  fail "pointer after the rotated key's release: $(pointer)"
grep -qF '"keyGeneration":1' "$inst/updater/trust.json" || fail "trust.json: $(cat "$inst/updater/trust.json")"
cmp -s "$updates/keys.json" "$inst/updater/keys.json" || fail "the key document was not kept"

# The retired key still signs "sig" (for launchers older than the seal) and now seals as well.
seal_args=()
release 1.0.86
manifest 1.0.86 "$release_key"
start 1.0.85
log_has "SIG_FAIL seal:retiredGeneration" || fail "the retired key's manifest was not refused: $(update_log)"
[[ ! -e "$inst/app/1.0.86" ]] || fail "the retired key's release was installed"

step "2. an expired channel document"
seal_args=(--key-generation 1 --seal-key "$(winz "$work/next.key")" --expires-in 1 --allow-expired)
sign_revocation "$release_key" "$updates" 1.0.80 >/dev/null
manifest_time=$(($(date +%s) - 2 * 86400))
release 1.0.87
manifest 1.0.87 "$release_key"
manifest_time=""
start 1.0.85
log_has "SIG_FAIL expiresAt:expired" || fail "the expired channel was not refused: $(update_log)"
grep -qF "payload-1.0.87.zip" "$servers/nginx-access.log" && fail "the expired channel's payload was requested"
[[ ! -e "$inst/app/1.0.87" ]] || fail "the expired channel's release was installed"

step "3. a staged release"
# The update decisions of this step are made by --prefetch runs, as the scheduled task makes them
# (the same update work, without the app and its keep-alive); the app is started where what
# runs matters.
prefetch() {
  serve
  launcher_prefetch "$1"
}
seal_args=(--key-generation 1 --seal-key "$(winz "$work/next.key")")
sign_revocation "$release_key" "$updates" 1.0.80 >/dev/null
no_ring
# splice_plan <from> <into>: the channel document <into> with the rollout plan of <from>.
splice_plan() {
  python3 - "$1" "$2" <<'EOF'
import json, sys
plan = json.load(open(sys.argv[1]))["rollout"]
doc = json.load(open(sys.argv[2]))
doc["rollout"] = plan
open(sys.argv[2], "w").write(json.dumps(doc, separators=(",", ":")) + "\n")
EOF
}
# Two releases staged from the same time, 0 % at first; and 1.0.88's plan by a key of no generation.
rollout_args=(--rollout 0h:0%,48h:100%)
manifest_time=$(date +%s)
release 1.0.89
manifest 1.0.89 "$release_key"
cp "$updates/channel.json" "$work/staged-1.0.89.json"
release 1.0.88
rm -f "$work/other.key"
publish keygen --out "$(winz "$work/other.key")" >/dev/null
seal_args=(--key-generation 1 --seal-key "$(winz "$work/other.key")")
manifest 1.0.88 "$release_key"
cp "$updates/channel.json" "$work/other-key-1.0.88.json"
seal_args=(--key-generation 1 --seal-key "$(winz "$work/next.key")")
manifest 1.0.88 "$release_key"
cp "$updates/channel.json" "$work/staged-1.0.88.json"
rollout_args=()
manifest_time=""
payload_asks() { grep -cF "payload-1.0.88.zip" "$servers/nginx-access.log"; }

prefetch "$inst_win\\varnel2-launcher.exe"
log_has "ROLLOUT_WAIT local=1.0.85 remote=1.0.88 ring=broad stage=1/2 share=0% next=48h" ||
  fail "no ROLLOUT_WAIT line: $(tail -3 "$inst/updater/update.log")"
[[ "$(payload_asks)" == 0 ]] || fail "the staged release was downloaded outside its share"
[[ "$(pointer)" == *'"version":"1.0.85"'* ]] || fail "pointer while waiting: $(pointer)"

# Someone on the way serves the document of another release of the same publication with its plan
# removed: an install that follows a plan holds it.
python3 - "$work/staged-1.0.89.json" "$updates/channel.json" <<'EOF'
import json, sys
doc = json.load(open(sys.argv[1]))
del doc["rollout"]
open(sys.argv[2], "w").write(json.dumps(doc, separators=(",", ":")) + "\n")
EOF
prefetch "$inst_win\\varnel2-launcher.exe"
log_has "SIG_FAIL local=1.0.85 remote=1.0.89 rollout:stripped" ||
  fail "a document without its plan was not held: $(tail -3 "$inst/updater/update.log")"
grep -qF "payload-1.0.89.zip" "$servers/nginx-access.log" && fail "the stripped document's payload was requested"
[[ "$(pointer)" == *'"version":"1.0.85"'* ]] || fail "pointer after the stripped plan: $(pointer)"
cp "$work/staged-1.0.88.json" "$updates/channel.json"

# Even in ring pilot, a plan that does not verify holds the release.
ring pilot
for case in "another key:other-key-1.0.88" "another version:staged-1.0.89"; do
  cp "$work/staged-1.0.88.json" "$updates/channel.json"
  splice_plan "$work/${case#*:}.json" "$updates/channel.json"
  prefetch "$inst_win\\varnel2-launcher.exe"
  log_has "SIG_FAIL local=1.0.85 remote=1.0.88 rollout:signatures:belowThreshold" ||
    fail "the plan of ${case%%:*} was not refused: $(tail -3 "$inst/updater/update.log")"
  [[ "$(payload_asks)" == 0 ]] || fail "the release was downloaded under the plan of ${case%%:*}"
  sed -i '/rollout:signatures/d' "$inst/updater/update.log"
done

cp "$work/staged-1.0.88.json" "$updates/channel.json"
prefetch "$inst_win\\varnel2-launcher.exe"
[[ "$(pointer)" == '{"schema":1,"version":"1.0.88","previousVersion":"1.0.85"}' ]] ||
  fail "the pilot ring did not take the staged release: $(pointer) $(tail -3 "$inst/updater/update.log")"

# Halted at the share reached (0 %): the install that took it keeps running it.
publish rollout --key "$(winz "$release_key")" --channel "$(winz "$work/staged-1.0.88.json")" --halt \
  "${seal_args[@]}" --out "$(winz "$work/halted-1.0.88.json")" >/dev/null || fail "halting the rollout"
grep -qF '"heldPercent":0' "$work/halted-1.0.88.json" || fail "no halted plan: $(cat "$work/halted-1.0.88.json")"
cp "$work/halted-1.0.88.json" "$updates/channel.json"
start 1.0.88
log_has "UP_TO_DATE local=1.0.88 remote=1.0.88" || fail "the updated install did not keep 1.0.88"
[[ "$(pointer)" == *'"version":"1.0.88"'* ]] || fail "the halt moved the updated install: $(pointer)"

# A second install, pilot as well, no longer takes it; nor when the plan before the halt is served.
inst2_win='C:\varnel2-e2e-second'
inst2="$WINEPREFIX/drive_c/varnel2-e2e-second"
lay_out_install "$inst2" "$work/image" "$launcher" "$release"
log2_has() { grep -qE "^[0-9TZ:.-]+ $1( |$)" "$inst2/updater/update.log" 2>/dev/null; }
asks_before="$(payload_asks)"
prefetch "$inst2_win\\varnel2-launcher.exe"
log2_has "ROLLOUT_WAIT local=$release remote=1.0.88 ring=pilot stage=1/2 share=0% halted" ||
  fail "the halt did not stop a new install: $(cat "$inst2/updater/update.log")"
grep -qF '"sequence":2' "$inst2/updater/rollout.json" || fail "rollout.json: $(cat "$inst2/updater/rollout.json")"
cp "$work/staged-1.0.88.json" "$updates/channel.json"
prefetch "$inst2_win\\varnel2-launcher.exe"
log2_has "SIG_FAIL local=$release remote=1.0.88 rollout:replayed" ||
  fail "the plan before the halt was taken again: $(cat "$inst2/updater/update.log")"
[[ "$(payload_asks)" == "$asks_before" ]] || fail "a new install downloaded the halted release"
no_ring

# Resumed for all: the second install, ring broad, takes it.
publish rollout --key "$(winz "$release_key")" --channel "$(winz "$work/halted-1.0.88.json")" --resume \
  --rollout 0h:100% "${seal_args[@]}" --out "$(winz "$updates/channel.json")" >/dev/null || fail "resuming the rollout"
prefetch "$inst2_win\\varnel2-launcher.exe"
grep -qF '"version":"1.0.88"' "$inst2/updater/current.json" ||
  fail "the resumed rollout did not reach the second install: $(cat "$inst2/updater/current.json")"
echo "second install's update.log:"
cat "$inst2/updater/update.log"

echo "update.log:"
update_log
e2e_end
