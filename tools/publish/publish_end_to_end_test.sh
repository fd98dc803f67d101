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

if ((failures)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "publish end to end: all checks passed"
