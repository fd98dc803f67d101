#!/usr/bin/env bash
# The installed product end to end under Wine, as a user meets it (product_e2e_fixture.sh): the
# updates and what is refused.
#   1. the root launcher starts 1.0.79 and updates the install to 1.0.80, pruning old versions;
#      once it has ended, 1.0.80's launcher (started by it) replaces the root launcher;
#   2. the root launcher, now 1.0.80's, starts 1.0.80 and replaces nothing;
#   3. a payload changed after signing is refused, nothing of it is left behind;
#   4. a manifest signed with another key is refused;
#   5. the running version and its fall-back revoked: a revoked offer is refused without its
#      payload ever being asked for, and the next non-revoked release is installed and started.
# Key rotation, expiry and staged rollouts are product_rollout_e2e.sh, run beside this one.
#   product_update_e2e.sh <source dir> <windows build dir> <varnel2-publish.exe>
#       <trust helper exe> <window_probe exe> <work dir> <release>
set -uo pipefail
src=$1 build=$2 publish_exe=$3 trust_exe=$4 probe_exe=$5 work=$6 release=$7
source "$src/tests/e2e/product_e2e_fixture.sh" product_update_e2e

step "publishing 1.0.80; revocation list with nothing revoked"
release 1.0.80
manifest 1.0.80 "$release_key"
sign_revocation "$release_key" "$updates" >/dev/null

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
manifest 1.0.81 "$release_key"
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
manifest 1.0.83 "$release_key"
sign_revocation "$release_key" "$updates" "$release" 1.0.80 1.0.83 >/dev/null
start 1.0.80
log_has "REVOCATION_STUCK local=1.0.80" || fail "no REVOCATION_STUCK line: $(update_log)"
log_has "FAILED_VERSION_REFUSED local=1.0.80 remote=1.0.83 revoked" ||
  fail "the revoked offer was not refused: $(update_log)"
grep -qF "payload-1.0.83.zip" "$servers/nginx-access.log" && fail "the revoked release's payload was requested"
[[ ! -e "$inst/app/1.0.83" ]] || fail "the revoked release was installed"
[[ "$(pointer)" == *'"version":"1.0.80"'* ]] || fail "pointer after the refused offer: $(pointer)"

release 1.0.84
manifest 1.0.84 "$release_key"
start 1.0.80
[[ "$(pointer)" == '{"schema":1,"version":"1.0.84","previousVersion":"1.0.80"}' ]] ||
  fail "pointer after updating away from the revoked version: $(pointer)"
grep -qF '"failedVersions":["1.0.80"]' "$inst/updater/state.json" ||
  fail "the revoked version is not kept out of use: $(cat "$inst/updater/state.json")"
grep -qF "payload-1.0.84.zip" "$servers/nginx-access.log" || fail "1.0.84 was not downloaded over TLS"
start 1.0.84

echo "update.log:"
update_log
e2e_end
