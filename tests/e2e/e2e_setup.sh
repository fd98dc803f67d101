#!/usr/bin/env bash
# What the end-to-end tests under Wine share, made once before them (the ctest fixture "e2e"):
#   - the tests' signing key (<work>/release.key) and the launcher built for https://localhost:47453
#     and that key, with its crash-point build (<work>/launcher-build; a few minutes the first time);
#   - a prepared Wine prefix (<prefixes>/template) that each test copies into a prefix of its own.
#   e2e_setup.sh <source dir> <varnel2-publish.exe> <work dir> <prefixes dir>
set -uo pipefail
src=$1 publish_exe=$2 work=$3 prefixes=$4
source "$src/scripts/lib/update_fixture.sh"
e2e_begin e2e_setup --no-display
port=47453

mkdir -p "$work" "$prefixes"
step "the tests' signing key and launcher build for https://localhost:$port"
public_key="$(signing_key "$work/release.key")" || { echo "FAIL: signing key"; exit 1; }
build_launcher_for "$work/launcher-build" "$port" "$public_key" varnel2-launcher-crash >/dev/null ||
  { echo "FAIL: building the test launchers"; exit 1; }

# The template is made once per build folder (a prefix takes half a minute to make, a copy a
# second or two); its wineserver has ended, so the registry is on disk when it is copied.
template="$prefixes/template"
if [[ ! -f "$template/.varnel2-ready" || ! -f "$template/.varnel2-proxy-direct" ]]; then
  step "a prepared Wine prefix in $template"
  rm -rf "$template"
  (
    export WINEPREFIX="$template"
    wine_prefix_init && wineserver -w
  ) || fail "making the Wine prefix"
fi
e2e_end
