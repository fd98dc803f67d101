#!/usr/bin/env bash
# The installed product end to end under Wine, as a user meets it: the install image laid out on
# C:, the real launcher built for a loopback update server and signing key of this test, the real
# app host, and nginx serving signed releases over TLS.
#   1. the root launcher starts 1.0.79 and updates the install to 1.0.80, pruning old versions;
#      once it has ended, 1.0.80's launcher (started by it) replaces the root launcher;
#   2. the root launcher, now 1.0.80's, starts 1.0.80 and replaces nothing;
#   3. a payload changed after signing is refused, nothing of it is left behind;
#   4. a manifest signed with another key is refused;
#   5. the running version and its fall-back revoked: a revoked offer is refused without its
#      payload ever being asked for, and the next non-revoked release is installed and started;
#   6. the release key rotated: the server publishes a key document with generation 1, whose key
#      seals the next release, which this launcher (built with the first key) installs; documents
#      sealed by the retired key are refused from then on;
#   7. a frozen channel: an expired channel document installs nothing, and the log says why;
#   8. a staged release: with a 0 % first stage the install (ring broad) downloads nothing and logs
#      why; plans signed with another key or made for another version hold it even in ring pilot
#      (policy RolloutRing in HKCU), where it then updates; halted, the updated install keeps it
#      and a second install no longer takes it, nor when the plan before the halt is replayed;
#      resumed for all, the second install takes it.
# Only what users start is started: the root launcher, as the Start-menu shortcut does.
# The app host must show its window each time (it only does so once it trusts its launcher).
#   product_update_e2e.sh <source dir> <windows build dir> <varnel2-publish.exe>
#                         <trust helper exe> <window_probe exe> <work dir> <release>
# VARNEL2_E2E_PORT picks the loopback port the test launcher is built for (default 47453).
set -uo pipefail
src=$1 build=$2 publish_exe=$3 trust_exe=$4 probe_exe=$5 work=$6 release=$7
source "$src/scripts/lib/update_fixture.sh"
e2e_begin product_update_e2e

base="https://localhost:$port/varnel2/updates"
install_at varnel2-e2e
servers="$work/servers"
updates="$servers/www/varnel2/updates"

mkdir -p "$work"
rm -rf "$work/releases" "$servers/www" "$servers/nginx-access.log"

# --- The install image and a launcher of this build for the test's own server and key. -------
# The key is made once and kept with the launcher build, so later runs rebuild nothing.
step "install image and the launcher for https://localhost:$port"
image_and_launcher "$work/image" "$work"

# --- Servers and the install's processes, stopped however the test ends. ---------------------
# Each start below gets freshly started servers (a server that went away between starts, seen
# once, cause unknown, cannot pass for a launcher fault).
serve
ring_key="${policy_keys[1]}"
ring() { policy "$ring_key" RolloutRing REG_SZ "$1"; }
no_ring() { policy_delete "$ring_key" RolloutRing; }
at_exit kill_install_processes
at_exit no_ring

# --- An install of 1.0.79 with two older versions, as an earlier update left it. -------------
lay_out_install "$inst" "$work/image" "$launcher" "$release"

# release <version>: a release made from the version first installed (kept aside: the install
# prunes it), packed into payload-<version>.zip.
mkdir -p "$work/releases" && cp -r "$inst/app/$release" "$work/releases/base"
release() { pack_release "$1" "$work/releases/base" "$work/releases/$1" "$updates" >/dev/null; }
# manifest <version> <key file>: channel.json for the release, signed with the key.
manifest() { sign_manifest "$1" "$2" "$base" "$updates" >/dev/null; }

# start <version the host must run>: the root launcher started (fixture's app_start) with freshly
# started servers.
start() {
  serve
  app_start "$1"
}

staging_empty() { [[ -z "$(ls -A "$inst/updater/staging" 2>/dev/null)" ]]; }

step "publishing 1.0.80; revocation list with nothing revoked"
release 1.0.80
manifest 1.0.80 "$work/release.key"
sign_revocation "$work/release.key" "$updates" >/dev/null

step "1. first start: runs $release, updates to 1.0.80"
start "$release"
[[ "$(pointer)" == '{"schema":1,"version":"1.0.80","previousVersion":"'"$release"'"}' ]] ||
  fail "pointer after the update: $(pointer)"
[[ "$(cat "$inst/app/1.0.80/version.json" 2>/dev/null)" == '{"version":"1.0.80"}' ]] || fail "1.0.80 not installed"
cmp -s "$inst/app/1.0.80/varnel2.exe" "$inst/app/$release/varnel2.exe" || fail "1.0.80's host differs from the release"
[[ -d "$inst/app/$release" ]] || fail "the previous version $release was removed"
[[ ! -e "$inst/app/1.0.77" && ! -e "$inst/app/1.0.78" ]] || fail "older versions not pruned: $(ls "$inst/app")"
grep -qF '"highestSeenVersion":"1.0.80"' "$inst/updater/state.json" || fail "state: $(cat "$inst/updater/state.json")"
staging_empty || fail "staging not empty: $(ls -A "$inst/updater/staging")"
cmp -s "$inst/varnel2-launcher.exe" "$inst/app/1.0.80/varnel2-launcher.exe" ||
  fail "the root launcher is not 1.0.80's after the first start"
cmp -s "$inst/varnel2-launcher.prev.exe" "$launcher" || fail "the previous root launcher was not kept"
promoted_lines() { grep -cE '^[0-9TZ:.-]+ LAUNCHER_PROMOTED local=1\.0\.80$' "$inst/updater/update.log"; }
[[ "$(promoted_lines)" == 1 ]] || fail "LAUNCHER_PROMOTED not logged once: $(update_log)"
grep -q ' LAUNCHER_PROMOTION_DEFERRED ' "$inst/updater/update.log" && fail "promotion deferred: $(update_log)"

step "2. second start: the root launcher, now 1.0.80's, runs 1.0.80 and replaces nothing"
start 1.0.80
cmp -s "$inst/varnel2-launcher.exe" "$inst/app/1.0.80/varnel2-launcher.exe" || fail "the root launcher changed again"
[[ "$(promoted_lines)" == 1 ]] || fail "promoted again: $(update_log)"

step "3. a payload changed after signing"
release 1.0.81
manifest 1.0.81 "$work/release.key"
# Same size, one byte different: only the digest can tell.
python3 - "$updates/payload-1.0.81.zip" <<'EOF'
import sys
p = sys.argv[1]
b = bytearray(open(p, 'rb').read())
b[len(b) // 2] ^= 0xFF
open(p, 'wb').write(b)
EOF
start 1.0.80
log_has HASH_MISMATCH || fail "no HASH_MISMATCH line: $(update_log)"
[[ ! -e "$inst/app/1.0.81" ]] || fail "the tampered release was installed"
[[ "$(pointer)" == *'"version":"1.0.80"'* ]] || fail "pointer after the refused payload: $(pointer)"
staging_empty || fail "staging not empty after the refused payload: $(ls -A "$inst/updater/staging")"

step "4. a manifest signed with another key"
rm -f "$work/other.key"
publish keygen --out "$(winz "$work/other.key")" >/dev/null
release 1.0.82
manifest 1.0.82 "$work/other.key"
rm -f "$work/other.key"
state_before="$(cat "$inst/updater/state.json")"
start 1.0.80
log_has SIG_FAIL || fail "no SIG_FAIL line: $(update_log)"
[[ ! -e "$inst/app/1.0.82" ]] || fail "the release signed with another key was installed"
[[ "$(cat "$inst/updater/state.json")" == "$state_before" ]] ||
  fail "the forged manifest changed the state: $(cat "$inst/updater/state.json")"

step "5. running version revoked with no version to roll back to"
# 1.0.80 runs with 1.0.79 as its fall-back; both are revoked, and so is the release on offer.
release 1.0.83
manifest 1.0.83 "$work/release.key"
sign_revocation "$work/release.key" "$updates" "$release" 1.0.80 1.0.83 >/dev/null
start 1.0.80
log_has "REVOCATION_STUCK local=1.0.80" || fail "no REVOCATION_STUCK line: $(update_log)"
log_has "FAILED_VERSION_REFUSED local=1.0.80 remote=1.0.83 revoked" ||
  fail "the revoked offer was not refused: $(update_log)"
grep -qF "payload-1.0.83.zip" "$servers/nginx-access.log" && fail "the revoked release's payload was requested"
[[ ! -e "$inst/app/1.0.83" ]] || fail "the revoked release was installed"
[[ "$(pointer)" == *'"version":"1.0.80"'* ]] || fail "pointer after the refused offer: $(pointer)"

release 1.0.84
manifest 1.0.84 "$work/release.key"
start 1.0.80
[[ "$(pointer)" == '{"schema":1,"version":"1.0.84","previousVersion":"1.0.80"}' ]] ||
  fail "pointer after updating away from the revoked version: $(pointer)"
grep -qF '"failedVersions":["1.0.80"]' "$inst/updater/state.json" ||
  fail "the revoked version is not kept out of use: $(cat "$inst/updater/state.json")"
grep -qF "payload-1.0.84.zip" "$servers/nginx-access.log" || fail "1.0.84 was not downloaded over TLS"
start 1.0.84

step "6. the release key rotated to generation 1"
rm -f "$work/next.key"
publish keygen --out "$(winz "$work/next.key")" >/dev/null && chmod 600 "$work/next.key"
publish keys --public-key "$public_key" --previous-key "$(winz "$work/release.key")" \
  --new-key "$(winz "$work/next.key")" --issued-at "$(date +%s)" --out "$(winz "$updates/keys.json")" >/dev/null ||
  fail "making the key document"
seal_args=(--key-generation 1 --seal-key "$(winz "$work/next.key")")
release 1.0.85
manifest 1.0.85 "$work/release.key"
sign_revocation "$work/release.key" "$updates" 1.0.80 >/dev/null
start 1.0.84
[[ "$(pointer)" == '{"schema":1,"version":"1.0.85","previousVersion":"1.0.84"}' ]] ||
  fail "pointer after the rotated key's release: $(pointer)"
grep -qF '"keyGeneration":1' "$inst/updater/trust.json" || fail "trust.json: $(cat "$inst/updater/trust.json")"
cmp -s "$updates/keys.json" "$inst/updater/keys.json" || fail "the key document was not kept"

# The retired key still signs "sig" (for launchers older than the seal) and now seals as well.
seal_args=()
release 1.0.86
manifest 1.0.86 "$work/release.key"
start 1.0.85
log_has "SIG_FAIL seal:retiredGeneration" || fail "the retired key's manifest was not refused: $(update_log)"
[[ ! -e "$inst/app/1.0.86" ]] || fail "the retired key's release was installed"

step "7. an expired channel document"
seal_args=(--key-generation 1 --seal-key "$(winz "$work/next.key")" --expires-in 1 --allow-expired)
sign_revocation "$work/release.key" "$updates" 1.0.80 >/dev/null
manifest_time=$(($(date +%s) - 2 * 86400))
release 1.0.87
manifest 1.0.87 "$work/release.key"
manifest_time=""
start 1.0.85
log_has "SIG_FAIL expiresAt:expired" || fail "the expired channel was not refused: $(update_log)"
grep -qF "payload-1.0.87.zip" "$servers/nginx-access.log" && fail "the expired channel's payload was requested"
[[ ! -e "$inst/app/1.0.87" ]] || fail "the expired channel's release was installed"

step "8. a staged release"
# The update decisions of this step are made by --prefetch runs, as the scheduled task makes them
# (the same update work, without the app and its 30 s keep-alive); the app is started where what
# runs matters.
prefetch() {
  serve
  launcher_prefetch "$1"
}
seal_args=(--key-generation 1 --seal-key "$(winz "$work/next.key")")
sign_revocation "$work/release.key" "$updates" 1.0.80 >/dev/null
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
manifest 1.0.89 "$work/release.key"
cp "$updates/channel.json" "$work/staged-1.0.89.json"
release 1.0.88
rm -f "$work/other.key"
publish keygen --out "$(winz "$work/other.key")" >/dev/null
seal_args=(--key-generation 1 --seal-key "$(winz "$work/other.key")")
manifest 1.0.88 "$work/release.key"
cp "$updates/channel.json" "$work/other-key-1.0.88.json"
seal_args=(--key-generation 1 --seal-key "$(winz "$work/next.key")")
manifest 1.0.88 "$work/release.key"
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
publish rollout --key "$(winz "$work/release.key")" --channel "$(winz "$work/staged-1.0.88.json")" --halt \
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
publish rollout --key "$(winz "$work/release.key")" --channel "$(winz "$work/halted-1.0.88.json")" --resume \
  --rollout 0h:100% "${seal_args[@]}" --out "$(winz "$updates/channel.json")" >/dev/null || fail "resuming the rollout"
prefetch "$inst2_win\\varnel2-launcher.exe"
grep -qF '"version":"1.0.88"' "$inst2/updater/current.json" ||
  fail "the resumed rollout did not reach the second install: $(cat "$inst2/updater/current.json")"
echo "second install's update.log:"
cat "$inst2/updater/update.log"

echo "update.log:"
update_log
e2e_end
