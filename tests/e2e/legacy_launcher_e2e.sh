#!/usr/bin/env bash
# Launchers already in the field keep updating when the server publishes what later launchers
# read: the launcher of the last commit before sealed documents and key rotation, built from that
# commit for this test's server and key, runs an install while the server publishes a key document
# with a later generation and a channel document and revocation list sealed by it, the release
# staged by a rollout plan that lets no install in yet (0 % at first). The old launcher reads only
# the members it knows (the first signature, by the built-in key) and installs the release; its
# successor's launcher then takes over the install and the key generation.
#   legacy_launcher_e2e.sh <source dir> <windows build dir> <varnel2-publish.exe>
#                          <trust helper exe> <window_probe exe> <work dir> <release>
# Needs the git history of the checkout (the old commit is built from it); skipped (exit 77)
# without it.
set -uo pipefail
src=$1 build=$2 publish_exe=$3 trust_exe=$4 probe_exe=$5 work=$6 release=$7
source "$src/scripts/lib/update_fixture.sh"

# The launcher as it was before it knew sealed documents and key documents.
legacy_commit=b1e2501c791942b7c3e2e8a0e4368898149c1d26
if ! git -C "$src" cat-file -e "$legacy_commit^{commit}" 2>/dev/null; then
  echo "legacy_launcher_e2e: SKIPPED: commit $legacy_commit is not in this checkout (a shallow clone?)"
  exit 77
fi
e2e_begin legacy_launcher_e2e

base="https://localhost:$port/varnel2/updates"
install_at varnel2-legacy-e2e
servers="$work/legacy-servers"
updates="$servers/www/varnel2/updates"

mkdir -p "$work"
rm -rf "$work/legacy-releases" "$servers/www"
step "install image and this build's launcher"
image_and_launcher "$work/legacy-image" "$work"

# The old commit's sources and its launcher build live in the cache folder, by commit and port,
# so a fresh clone (or another checkout) only recompiles what the key changes; a lock keeps two
# checkouts from unpacking or building them at once.
legacy_dir="$cache_dir/legacy-launcher-${legacy_commit:0:12}"
legacy_src="$legacy_dir/src"
mkdir -p "$legacy_dir"
(
  flock 9
  if [[ ! -f "$legacy_src/.complete" ]]; then
    rm -rf "$legacy_src" && mkdir -p "$legacy_src" &&
      git -C "$src" archive "$legacy_commit" | tar -x -C "$legacy_src" && touch "$legacy_src/.complete"
  fi
) 9>"$legacy_dir/src.lock" || { echo "FAIL: git archive"; exit 1; }
step "building the launcher of $legacy_commit for https://localhost:$port"
legacy="$(repo_root="$legacy_src" build_launcher_for "$legacy_dir/build-$port" "$port" "$public_key")" ||
  { echo "FAIL: building the old launcher"; exit 1; }
at_exit kill_install_processes

# An install run by the old launcher; the release it is offered carries this build's launcher.
lay_out_install "$inst" "$work/legacy-image" "$legacy" "$release"
rm -rf "$work/legacy-releases/1.0.80" && mkdir -p "$work/legacy-releases" "$updates"
cp -r "$inst/app/$release" "$work/legacy-releases/1.0.80"
cp "$launcher" "$work/legacy-releases/1.0.80/varnel2-launcher.exe"
printf '{"version":"1.0.80"}' >"$work/legacy-releases/1.0.80/version.json"
publish pack --version 1.0.80 --from "$(winz "$work/legacy-releases/1.0.80")" \
  --out "$(winz "$updates/payload-1.0.80.zip")" >/dev/null || fail "packing 1.0.80"

step "publishing key generation 1 and documents sealed by it"
rm -f "$work/legacy-next.key"
publish keygen --out "$(winz "$work/legacy-next.key")" >/dev/null && chmod 600 "$work/legacy-next.key"
publish keys --public-key "$public_key" --previous-key "$(winz "$work/release.key")" \
  --new-key "$(winz "$work/legacy-next.key")" --issued-at "$(date +%s)" --out "$(winz "$updates/keys.json")" >/dev/null ||
  fail "making the key document"
seal_args=(--key-generation 1 --seal-key "$(winz "$work/legacy-next.key")")
rollout_args=(--rollout 0h:0%,48h:100%)
file_list_args=()  # the channel carries the signed file list, which the old launcher must ignore
sign_manifest 1.0.80 "$work/release.key" "$base" "$updates" >/dev/null || fail "signing the manifest"
grep -qF '"rollout":{' "$updates/channel.json" || fail "the channel document has no rollout plan: $(cat "$updates/channel.json")"
# ... and the signed file list, a member the old launcher has never heard of.
grep -qF '"files":{"entries":[' "$updates/channel.json" || fail "the channel document has no file list: $(cat "$updates/channel.json")"
sign_revocation "$work/release.key" "$updates" 1.0.9 >/dev/null || fail "signing the revocation list"
grep -qF '"signatures":' "$updates/channel.json" || fail "the channel document is not sealed: $(cat "$updates/channel.json")"

# start <version the host must run>: the root launcher, as the Start-menu shortcut starts it, with
# freshly started servers.
start() {
  serve 300
  app_start "$1"
}

step "the old launcher runs $release and installs 1.0.80"
start "$release"
[[ "$(pointer)" == '{"schema":1,"version":"1.0.80","previousVersion":"'"$release"'"}' ]] ||
  fail "pointer after the old launcher's update: $(pointer)"
[[ ! -e "$inst/updater/trust.json" ]] || fail "the old launcher wrote trust.json"
cmp -s "$inst/varnel2-launcher.exe" "$launcher" || fail "the root launcher was not replaced by 1.0.80's"

step "1.0.80's launcher runs 1.0.80 and takes the key generation"
start 1.0.80
grep -qF '"keyGeneration":1' "$inst/updater/trust.json" 2>/dev/null ||
  fail "trust.json after the new launcher's run: $(cat "$inst/updater/trust.json" 2>&1)"
log_line 'UP_TO_DATE local=1\.0\.80 remote=1\.0\.80' ||
  fail "the new launcher did not accept the sealed channel: $(update_log)"

echo "update.log:"
update_log
e2e_end
