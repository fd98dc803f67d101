#!/usr/bin/env bash
# The release command refuses, exits non-zero and leaves nothing behind (neither the output folder
# nor a temporary one beside it) when: the release key can be read by others, the image's
# version.json names another version, the output folder exists, the code-signing key can be read
# by others, or --published-at lies in the future. A good run next to them shows the refusals are
# not a broken set-up.
#   release_refusals_test.sh <source dir> <windows build dir> <varnel2-publish.exe> <work dir> <release>
set -uo pipefail
src=$1 build=$2 publish_exe=$3 work=$4 release=$5
source "$src/scripts/lib/wine.sh"
source "$src/scripts/lib/update_fixture.sh"
wine_env
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

rm -rf "$work" && mkdir -p "$work/out"
cmake --install "$build" --prefix "$work/image" >/dev/null || { echo "FAIL: cmake --install"; exit 1; }
signing_key "$work/release.key" >/dev/null || { echo "FAIL: signing key"; exit 1; }
test_code_signing "$work/codesign" || { echo "FAIL: test code-signing certificate"; exit 1; }

# run_release <out> [extra options...] [--key FILE] [--image DIR]: the release command on the image.
run_release() {
  local out=$1
  shift
  declare -A o=([image]="$work/image" [key]="$work/release.key")
  local extra=()
  while (($#)); do
    case "$1" in --image | --key) o[${1#--}]=$2 ;; *) extra+=("$1" "$2") ;; esac
    shift 2
  done
  "$src/tools/publish/release" --tool "$publish_exe" --image "${o[image]}" --version "$release" --key "${o[key]}" \
    --base-url https://localhost:47453 --out "$out" "${extra[@]}" >"$work/last.log" 2>&1
}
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

cp "$work/release.key" "$work/shared.key" && chmod 644 "$work/shared.key"
expect_refused "a release key others can read" "$work/out/r1" "can be read or written by other users" \
  --key "$work/shared.key"

cp -r "$work/image" "$work/other-image"
printf '{"version":"%s"}' "$(next_version "$release")" >"$work/other-image/app/$release/version.json"
expect_refused "an image whose version.json names another version" "$work/out/r2" "version.json names version" \
  --image "$work/other-image"

mkdir "$work/out/existing" && touch "$work/out/existing/keep"
expect_refused "an existing output folder" "$work/out/existing" "already exists"
[[ "$(ls -A "$work/out/existing")" == keep ]] || fail "the existing output folder was changed"

cp "$work/codesign/codesign.key" "$work/shared-codesign.key" && chmod 640 "$work/shared-codesign.key"
expect_refused "a code-signing key others can read" "$work/out/r3" "can be read or written by other users" \
  --sign-cert "$work/codesign/codesign.pem" --sign-key "$work/shared-codesign.key"

expect_refused "a publication time in the future" "$work/out/r4" "lies in the future" \
  --published-at $(($(date +%s) + 86400))

run_release "$work/out/good" --sign-cert "$work/codesign/codesign.pem" --sign-key "$work/codesign/codesign.key" ||
  fail "a good release was refused: $(cat "$work/last.log")"
[[ "$(cd "$work/out/good" 2>/dev/null && ls | tr '\n' ' ')" == "$release.zip channel.json revocation.json varnel2-$release.msi " ]] ||
  fail "the good release wrote: $(ls -A "$work/out/good" 2>/dev/null)"
[[ -z "$(find "$work/out" -maxdepth 1 -name '.*partial*')" ]] || fail "a temporary folder was left behind"

if ((failures)); then
  echo "release_refusals_test: $failures failure(s)"
  exit 1
fi
echo "release_refusals_test: all passed"
