#!/usr/bin/env bash
# What the end-to-end tests under Wine share, made once before them (the ctest fixture "e2e"):
#   - the tests' signing key (<work>/release.key) and the launcher for https://localhost:47453 and
#     that key, with its crash-point build: the Windows build's varnel2-launcher-e2e programs, of
#     which only the identity is compiled here (launcher/bin/CMakeLists.txt);
#   - a prepared Wine prefix (<prefixes>/template) that each test copies into a prefix of its own.
#   e2e_setup.sh <source dir> <windows build dir> <varnel2-publish.exe> <work dir> <prefixes dir>
set -uo pipefail
src=$1 build=$2 publish_exe=$3 work=$4 prefixes=$5
source "$src/scripts/lib/update_fixture.sh"
e2e_begin e2e_setup --no-display
port=$e2e_default_port

mkdir -p "$work" "$prefixes"
step "the tests' signing key and launcher build for https://localhost:$port"
public_key="$(signing_key "$work/release.key")" || { echo "FAIL: signing key"; exit 1; }
# Compiled while the prefix below is made: the one mostly compiles, the other mostly waits on Wine.
e2e_launchers "$build" "$port" "$public_key" >/dev/null &
launchers_pid=$!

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
wait "$launchers_pid" || fail "building the test launchers"
e2e_end
