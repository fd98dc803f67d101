#!/usr/bin/env bash
# The release command refuses, exits non-zero and leaves nothing behind (neither the output folder
# nor a temporary one beside it) when: the release key can be read by others, the image's
# version.json names another version, the output folder exists, the code-signing key can be read
# by others, --published-at lies in the future, no certificate is given without --unsigned, the
# revocation list is neither given nor waived with --first-release, a publisher or file name holds
# text wixl would expand, a launcher was built with the placeholder key, another key or another
# server (or carries no build identity), a PKCS#11 URI carries the PIN or lacks its module, or the
# signatures do not verify against --trust-ca, or a launcher changed since the release given with
# --previous without a higher release. Good runs next to them show the refusals are not a broken set-up, and check what a
# release must be: an image given as a link signed through and through, a release signed with a key
# on a SoftHSM2 token, an --unsigned release that says so, the bill of materials, and --previous
# keeping the signed bytes of every program that did not change.
#   release_refusals_test.sh <source dir> <windows build dir> <varnel2-publish.exe> <work dir> <release>
set -uo pipefail
src=$1 build=$2 publish_exe=$3 work=$4 release=$5
source "$src/scripts/lib/update_fixture.sh"
e2e_begin release_refusals_test --no-display

rm -rf "$work" && mkdir -p "$work/out"
cmake --install "$build" --prefix "$work/image-as-built" >/dev/null || { echo "FAIL: cmake --install"; exit 1; }
public_key="$(signing_key "$work/release.key")" || { echo "FAIL: signing key"; exit 1; }
test_code_signing "$work/codesign" || { echo "FAIL: test code-signing certificate"; exit 1; }
# The install image's launchers carry the placeholder key. Building one for the test key takes
# minutes; its identity line is rewritten instead (the key has the same length), which is all the
# release command reads. The end-to-end tests release real launchers built for their key.
base=https://updates.example.invalid
# with_launcher_key <image> <key>: both launchers of the image say they were built for <key>.
with_launcher_key() {
  python3 - "$1/varnel2-launcher.exe" "$1/app/$release/varnel2-launcher.exe" "$2" <<'EOF'
import re, sys
for path in sys.argv[1:3]:
    data = open(path, "rb").read()
    data, n = re.subn(rb"(VARNEL2-BUILD-IDENTITY base=[!-~]+ key=)[A-Za-z0-9+/=]{44};",
                      lambda m: m.group(1) + sys.argv[3].encode() + b";", data)
    if n != 1:
        sys.exit("%s: %d identity lines" % (path, n))
    open(path, "wb").write(data)
EOF
}
cp -r "$work/image-as-built" "$work/image" && with_launcher_key "$work/image" "$public_key" ||
  { echo "FAIL: the test image's launcher identity"; exit 1; }

# run_release <out> [options...]: the release command on the image with the release key, unless
# the options give --image or --key.
run_release() {
  local out=$1
  shift
  declare -A o=([image]="$work/image" [key]="$work/release.key")
  local extra=()
  while (($#)); do
    case "$1" in
      --image | --key) o[${1#--}]=$2 && shift 2 ;;
      *) extra+=("$1") && shift ;;
    esac
  done
  "$src/tools/publish/release" --tool "$publish_exe" --image "${o[image]}" --version "$release" --key "${o[key]}" \
    --base-url "$base" --out "$out" "${extra[@]}" >"$work/last.log" 2>&1
}
# Signed with the test certificate, checked against its CA.
signed=(--sign-cert "$work/codesign/codesign.pem" --sign-key "$work/codesign/codesign.key"
  --trust-ca "$work/codesign/ca.pem")
# expect_refused <case> <out> <message part> [options...]: non-zero, the message, nothing written.
expect_refused() {
  local name=$1 out=$2 message=$3
  shift 3
  local before
  before="$(ls -A "$work/out")"
  if run_release "$out" "$@"; then
    fail "$name: the release command succeeded"
  else
    grep -qF -- "$message" "$work/last.log" || fail "$name: expected \"$message\", got: $(cat "$work/last.log")"
  fi
  [[ "$(ls -A "$work/out")" == "$before" ]] || fail "$name: left behind: $(ls -A "$work/out")"
}

expect_refused "stages not in the form HOURSh:PERCENT%" "$work/out/r0" "--rollout must be" \
  "${signed[@]}" --first-release --rollout 5%
expect_refused "stages that break a rule" "$work/out/r0" "the stages break a rule" \
  "${signed[@]}" --first-release --rollout 0h:50%,24h:5%
cp "$work/release.key" "$work/shared.key" && chmod 644 "$work/shared.key"
expect_refused "a release key others can read" "$work/out/r1" "can be read or written by other users" \
  --key "$work/shared.key" "${signed[@]}" --first-release

cp -r "$work/image" "$work/other-image"
printf '{"version":"%s"}' "$(next_version "$release")" >"$work/other-image/app/$release/version.json"
expect_refused "an image whose version.json names another version" "$work/out/r2" "version.json names version" \
  --image "$work/other-image" "${signed[@]}" --first-release

mkdir "$work/out/existing" && touch "$work/out/existing/keep"
expect_refused "an existing output folder" "$work/out/existing" "already exists" "${signed[@]}" --first-release
[[ "$(ls -A "$work/out/existing")" == keep ]] || fail "the existing output folder was changed"

cp "$work/codesign/codesign.key" "$work/shared-codesign.key" && chmod 640 "$work/shared-codesign.key"
expect_refused "a code-signing key others can read" "$work/out/r3" "can be read or written by other users" \
  --sign-cert "$work/codesign/codesign.pem" --sign-key "$work/shared-codesign.key" --first-release

expect_refused "a publication time in the future" "$work/out/r4" "lies in the future" \
  --published-at $(($(date +%s) + 86400)) "${signed[@]}" --first-release

expect_refused "no certificate and no --unsigned" "$work/out/r5" "no code-signing certificate given" --first-release
expect_refused "--unsigned with a certificate" "$work/out/r6" "contradict each other" \
  --unsigned "${signed[@]}" --first-release

# A forgotten --revocation would sign an empty list and lift every revocation in force.
expect_refused "neither --revocation nor --first-release" "$work/out/r7" "option --revocation is required" \
  "${signed[@]}"
sign_revocation "$work/release.key" "$work" 1.0.9 >/dev/null 2>&1 || fail "signing a revocation list"
expect_refused "--revocation with --first-release" "$work/out/r8" "give either --revocation or --first-release" \
  "${signed[@]}" --first-release --revocation "$work/revocation.json"

# wixl would replace these with the build machine's environment or its own variables.
expect_refused "a publisher naming an environment variable" "$work/out/r9" "which wixl would expand" \
  "${signed[@]}" --first-release --publisher 'Clinic $(env.HOME)'
expect_refused "a publisher naming a bind variable" "$work/out/r10" "which wixl would expand" \
  "${signed[@]}" --first-release --publisher 'Clinic !(bind.FileVersion.x)'
cp -r "$work/image" "$work/expanding-image"
echo notes >"$work/expanding-image/app/$release/notes\$(env.USER).txt"
expect_refused "an image file name wixl would expand" "$work/out/r11" "which wixl would expand" \
  --image "$work/expanding-image" "${signed[@]}" --first-release

# The launchers must be built for this release key and server.
expect_refused "a launcher with the placeholder key" "$work/out/r15" "built with the placeholder release key" \
  --image "$work/image-as-built" "${signed[@]}" --first-release
cp -r "$work/image-as-built" "$work/other-key-image"
with_launcher_key "$work/other-key-image" "b3RoZXJvdGhlcm90aGVyb3RoZXJvdGhlcm90aGVyb3Q=" || fail "rewriting a launcher's key"
expect_refused "a launcher built for another key" "$work/out/r16" "built for another release key" \
  --image "$work/other-key-image" "${signed[@]}" --first-release
base=https://localhost:47453
expect_refused "a launcher built for another server" "$work/out/r17" "was built for https://updates.example.invalid, not" \
  "${signed[@]}" --first-release
base=https://updates.example.invalid
cp -r "$work/image" "$work/no-identity-image"
# A program of the image that is no launcher (the uninstall helper links the launcher's guards and
# so carries an identity too).
cp "$work/image/app/$release/varnel-dictation.exe" "$work/no-identity-image/app/$release/varnel2-launcher.exe"
expect_refused "a version folder's launcher without a build identity" "$work/out/r18" "carries no build identity" \
  --image "$work/no-identity-image" "${signed[@]}" --first-release

# PKCS#11: the PIN never on a command line, a token key only with the token's module.
hsm_key='pkcs11:token=varnel2-test;object=codesign;type=private'
hsm_cert='pkcs11:token=varnel2-test;object=codesign;type=cert'
expect_refused "a PKCS#11 URI holding the PIN" "$work/out/r12" "holds pin-value" --first-release \
  --pkcs11-module /usr/lib/softhsm/libsofthsm2.so --sign-key "$hsm_key;pin-value=1234" --sign-cert "$hsm_cert"
expect_refused "a PKCS#11 key without --pkcs11-module" "$work/out/r13" "needs --pkcs11-module" --first-release \
  --sign-key "$hsm_key" --sign-cert "$hsm_cert"

# Signed, but not by a certificate the given authority issued: Windows would not trust it either.
test_code_signing "$work/other-ca" || fail "a second test certificate authority"
expect_refused "signatures that do not chain to --trust-ca" "$work/out/r14" "does not pass osslsigncode verify" \
  --sign-cert "$work/codesign/codesign.pem" --sign-key "$work/codesign/codesign.key" \
  --trust-ca "$work/other-ca/ca.pem" --first-release

# --- Good runs. --------------------------------------------------------------------------------
# The two packages of every release: per user and per machine.
packages=("varnel2-$release.msi" "varnel2-$release-per-machine.msi")
# all_signed <release dir> <ca>: every program in the payload and in each MSI, and each MSI
# itself, pass osslsigncode verify against <ca>.
all_signed() {
  local dir=$1 ca=$2 check="$work/check" f n=0 msi
  rm -rf "$check" && mkdir -p "$check/zip"
  unzip -q "$dir/$release.zip" -d "$check/zip" || { fail "$dir: unpacking the payload"; return; }
  for msi in "${packages[@]}"; do
    mkdir -p "$check/$msi"
    msiextract -C "$check/$msi" "$dir/$msi" >/dev/null || { fail "$dir: unpacking $msi"; return; }
  done
  while IFS= read -r -d '' f; do
    n=$((n + 1))
    osslsigncode verify -CAfile "$ca" -in "$f" >/dev/null 2>&1 || fail "$dir: ${f#"$check"/} is not signed"
  done < <(find "$check" -type f \( -iname '*.exe' -o -iname '*.dll' \) -print0)
  ((n > 4)) || fail "$dir: only $n program(s) found in the payload and the MSIs"
  for msi in "${packages[@]}"; do
    osslsigncode verify -CAfile "$ca" -in "$dir/$msi" >/dev/null 2>&1 || fail "$dir: $msi is not signed"
  done
}
written() { (cd "$1" 2>/dev/null && LC_ALL=C ls | tr '\n' ' '); }
listing="$release.zip channel.json policy-templates revocation.json sbom.cdx.json varnel2-$release-per-machine.msi varnel2-$release.msi "

# The image given as a link: copied by content, so every program is signed, not none of them.
ln -s "$work/image" "$work/image-link"
# It is staged: the channel document carries the rollout plan the launcher checks.
run_release "$work/out/good" --image "$work/image-link" "${signed[@]}" --first-release \
  --rollout 0h:5%,24h:25%,72h:100% || fail "a good release was refused: $(cat "$work/last.log")"
[[ "$(written "$work/out/good")" == "$listing" ]] || fail "the good release wrote: $(written "$work/out/good")"
publish verify --public-key "$public_key" --kind manifest --channel-url "$base/varnel2/updates/channel.json" \
  "$(winz "$work/out/good/channel.json")" >"$work/plan.txt" || fail "the staged channel.json: $(cat "$work/plan.txt")"
grep -qE "^rollout sequence 1 startsAt [0-9]+ stages 0h:5%,24h:25%,72h:100%$" "$work/plan.txt" ||
  fail "no rollout plan in the good release: $(cat "$work/plan.txt")"
all_signed "$work/out/good" "$work/codesign/ca.pem"
# The bill of materials names each program of the payload with its digest as released.
while IFS= read -r -d '' f; do
  grep -q "$(sha256sum "$f" | cut -d' ' -f1)" "$work/out/good/sbom.cdx.json" ||
    fail "sbom.cdx.json lacks the digest of ${f#"$work/check/zip/"}"
done < <(find "$work/check/zip" -type f \( -iname '*.exe' -o -iname '*.dll' \) -print0)

# --previous: the same image again keeps every signed program of the payload, so the payload is
# the same to the byte; a launcher that changed is signed anew only with a higher release.
run_release "$work/out/again" "${signed[@]}" --first-release --previous "$work/out/good" ||
  fail "a release with --previous was refused: $(cat "$work/last.log")"
cmp -s "$work/out/good/$release.zip" "$work/out/again/$release.zip" ||
  fail "--previous: the unchanged image's payload differs from the previous one's"
# with_launcher_release <image> <release> <tail>: both launchers changed by <tail> and carrying <release>.
with_launcher_release() {
  python3 - "$1/varnel2-launcher.exe" "$1/app/$release/varnel2-launcher.exe" "$2" "$3" <<'EOF'
import re, sys
for path in sys.argv[1:3]:
    data, n = re.subn(rb"VARNEL2-LAUNCHER-RELEASE=[0-9.]+;", b"VARNEL2-LAUNCHER-RELEASE=" + sys.argv[3].encode() + b";",
                      open(path, "rb").read())
    if n != 1:
        sys.exit("%s: %d release lines" % (path, n))
    open(path, "wb").write(data + sys.argv[4].encode())
EOF
}
launcher_release="$(publish identity "$(winz "$work/image/varnel2-launcher.exe")" | sed -n 's/^release //p')"
[[ -n "$launcher_release" ]] || fail "the image's launcher carries no release line"
cp -r "$work/image" "$work/changed-launcher-image"
with_launcher_release "$work/changed-launcher-image" "$launcher_release" "changed" || fail "changing the launcher"
expect_refused "a changed launcher whose release was not raised" "$work/out/r19" "raise VARNEL2_LAUNCHER_RELEASE" \
  --image "$work/changed-launcher-image" "${signed[@]}" --first-release --previous "$work/out/good"
with_launcher_release "$work/changed-launcher-image" "$(next_version "$launcher_release")" "" || fail "raising the launcher's release"
run_release "$work/out/raised" --image "$work/changed-launcher-image" "${signed[@]}" --first-release \
  --previous "$work/out/good" || fail "a changed launcher with a raised release was refused: $(cat "$work/last.log")"
rm -rf "$work/check-good" "$work/check-raised" && mkdir -p "$work/check-good" "$work/check-raised"
unzip -q "$work/out/good/$release.zip" -d "$work/check-good" && unzip -q "$work/out/raised/$release.zip" -d "$work/check-raised" ||
  fail "unpacking the payloads of --previous"
[[ "$(diff -rq "$work/check-good" "$work/check-raised" 2>&1)" == "Files $work/check-good/varnel2-launcher.exe and $work/check-raised/varnel2-launcher.exe differ" ]] ||
  fail "--previous with a changed launcher: not only the launcher differs: $(diff -rq "$work/check-good" "$work/check-raised" 2>&1)"

# A key and certificate on a SoftHSM2 token, used through osslsigncode's PKCS#11 engine; the
# versions of the published revocation list are carried over (signed again, to expire with the
# release).
export SOFTHSM2_CONF="$work/softhsm/softhsm2.conf"
mkdir -p "$work/softhsm/tokens" && chmod 700 "$work/softhsm"
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$work/softhsm/tokens" >"$SOFTHSM2_CONF"
(umask 077 && printf '%s' "$(openssl rand -hex 8)" >"$work/softhsm/pin")
pin="$(cat "$work/softhsm/pin")"
module=/usr/lib/softhsm/libsofthsm2.so
{
  softhsm2-util --init-token --free --label varnel2-test --pin "$pin" --so-pin "$(openssl rand -hex 8)" &&
    softhsm2-util --import "$work/codesign/codesign.key" --token varnel2-test --label codesign --id 01 --pin "$pin" &&
    openssl x509 -in "$work/codesign/codesign.pem" -outform DER -out "$work/softhsm/codesign.der" &&
    pkcs11-tool --module "$module" --token-label varnel2-test --login --pin "$pin" \
      --write-object "$work/softhsm/codesign.der" --type cert --id 01 --label codesign
} >"$work/softhsm/make.log" 2>&1 || fail "making the SoftHSM2 token: $(cat "$work/softhsm/make.log")"
run_release "$work/out/token" --pkcs11-module "$module" --sign-key "$hsm_key" --sign-cert "$hsm_cert" \
  --sign-pass-file "$work/softhsm/pin" --trust-ca "$work/codesign/ca.pem" --revocation "$work/revocation.json" ||
  fail "a release signed through the token was refused: $(cat "$work/last.log")"
[[ "$(written "$work/out/token")" == "$listing" ]] || fail "the token release wrote: $(written "$work/out/token")"
all_signed "$work/out/token" "$work/codesign/ca.pem"
versions_of() { python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["versions"])' "$1"; }
[[ "$(versions_of "$work/out/token/revocation.json")" == "['1.0.9']" ]] ||
  fail "the token release did not carry the revoked versions over"
grep -qF "$pin" "$work/last.log" && fail "the release command printed the token's PIN"

# --unsigned: made, and said everywhere: on the terminal and in the MSI's description.
run_release "$work/out/unsigned" --unsigned --first-release ||
  fail "an --unsigned release was refused: $(cat "$work/last.log")"
grep -q "NOT Authenticode-signed" "$work/last.log" || fail "the --unsigned release did not say so: $(cat "$work/last.log")"
for msi in "${packages[@]}"; do
  msiinfo suminfo "$work/out/unsigned/$msi" 2>/dev/null | grep -q "NOT Authenticode-signed" ||
    fail "the --unsigned $msi does not say it is unsigned"
done

[[ -z "$(find "$work/out" -maxdepth 1 -name '.*partial*')" ]] || fail "a temporary folder was left behind"

e2e_end
