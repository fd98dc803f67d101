#!/usr/bin/env bash
# The shipped product end to end under Wine, as an IT department deploys it: two releases made by
# the release command (signed with a throwaway code-signing certificate), the first installed from
# its MSI with msiexec /qn, the installed launcher (started as the Start-menu shortcut starts it,
# and only so) starting the real app host and updating the install to the second release from
# nginx over TLS, the root launcher then replaced by the second release's own, then msiexec /x /qn
# removing everything, including what the update and that replacement added. Every program in the payloads and in the installed tree must
# verify against the test certificate authority; a program changed by one byte must not.
#   msi_install_update_e2e.sh <source dir> <windows build dir> <varnel2-publish.exe>
#       <trust helper exe> <window_probe exe> <work dir> <launcher dir> <release>
# <launcher dir> holds the test's signing key and the launcher built for it (release.key,
# launcher-build/), shared with the product's end-to-end test so it is built once.
set -uo pipefail
src=$1 build=$2 publish_exe=$3 trust_exe=$4 probe_exe=$5 work=$6 launcher_dir=$7 release=$8
source "$src/scripts/lib/wine.sh"
source "$src/scripts/lib/update_fixture.sh"
wine_env
if [[ -z "${DISPLAY:-}" ]] || ! xdpyinfo >/dev/null 2>&1; then
  echo "msi_install_update_e2e: needs an X display (scripts/test starts Xvfb before the Windows tests)"
  exit 1
fi
for tool in osslsigncode wixl; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (scripts/setup installs it)"; exit 1; }
done

port="${VARNEL2_E2E_PORT:-47453}"
base="https://localhost:$port"
title='Varnel2 - Board'
next="$(next_version "$release")"
servers="$work/servers"
updates="$servers/www/varnel2/updates"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
step() { echo "msi_install_update_e2e: ${SECONDS}s: $*"; }
probe() { wine "$probe_exe" "$@" </dev/null | tr -d '\r'; }
msiexec() { wine msiexec "$@" </dev/null >/dev/null 2>&1; }

mkdir -p "$work" "$launcher_dir"
rm -rf "$work/image" "$work/releases" "$work/unpacked" "$servers/www"
mkdir -p "$work/releases"

# Where a per-user install lands in this prefix.
local_app_data="$(wine cmd /c echo '%LOCALAPPDATA%' </dev/null 2>/dev/null | tr -d '\r')"
root_win="$local_app_data\\Programs\\Varnel2"
root="$(winepath -u "$root_win" 2>/dev/null)"
start_menu="$(winepath -u "$(wine cmd /c echo '%APPDATA%' </dev/null 2>/dev/null | tr -d '\r')")/Microsoft/Windows/Start Menu/Programs"
[[ -n "$local_app_data" && -n "$root" ]] || { echo "FAIL: no %LOCALAPPDATA% in the Wine prefix"; exit 1; }
hosts_running() { ps -eo args | grep -F 'Programs\Varnel2' | grep -F 'varnel2.exe' | grep -v grep; }
launchers_running() { ps -eo args | grep -F 'Programs\Varnel2' | grep -F 'varnel2-launcher' | grep -v grep; }
# The program a shortcut starts, as the .lnk file names it (ANSI and UTF-16 copies of the path).
shortcut_target() {
  { strings -a "$1"; strings -a -el "$1"; } | grep -iE '^[A-Z]:\\.*\\varnel2-launcher\.exe$' | head -1
}

# The Uninstall entries named Varnel2, each as "key|version|publisher". Wine files a per-user
# package's entry under HKLM; Windows under HKCU: both are read.
arp_entries() {
  local hive
  for hive in 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall' \
    'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' \
    'HKLM\Software\Wow6432Node\Microsoft\Windows\CurrentVersion\Uninstall'; do
    wine reg query "$hive" /s </dev/null 2>/dev/null | tr -d '\r' | awk '
      /^HKEY/ { if (name == "Varnel2") print key "|" version "|" publisher; key = $0; name = version = publisher = "" }
      $1 == "DisplayName" { name = substr($0, index($0, "REG_SZ") + 10) }
      $1 == "DisplayVersion" { version = substr($0, index($0, "REG_SZ") + 10) }
      $1 == "Publisher" { publisher = substr($0, index($0, "REG_SZ") + 10) }
      END { if (name == "Varnel2") print key "|" version "|" publisher }'
  done
}
# An install left by an earlier run is removed first (each package has its own product code).
uninstall_leftovers() {
  local entry code
  while IFS= read -r entry; do
    code="${entry%%|*}" && code="${code##*\\}"
    msiexec /x "$code" /qn
  done < <(arp_entries)
  rm -rf "$root"
}

cleanup() {
  bash "$src/tools/test_servers/servers.sh" stop "$servers"
  local pid
  for pid in $(ps -eo pid,args | grep -F 'Programs\Varnel2' | grep -v grep | awk '{print $1}'); do kill "$pid" 2>/dev/null; done
}
trap cleanup EXIT

# --- Two releases by the release command. -----------------------------------------------------
step "install image, signing key and a launcher built for $base"
cmake --install "$build" --prefix "$work/image" >/dev/null || { echo "FAIL: cmake --install"; exit 1; }
public_key="$(signing_key "$launcher_dir/release.key")" || { echo "FAIL: signing key"; exit 1; }
launcher="$(build_launcher_for "$launcher_dir/launcher-build" "$port" "$public_key")" ||
  { echo "FAIL: building the test launcher"; exit 1; }
test_code_signing "$work/codesign" || { echo "FAIL: making the test code-signing certificate"; exit 1; }
ca="$work/codesign/ca.pem"

# make_release <version> <revocation options...>
make_release() {
  local version=$1
  shift
  release_image "$work/image" "$launcher" "$version" "$work/releases/image-$version" || return 1
  "$src/tools/publish/release" --tool "$publish_exe" --image "$work/releases/image-$version" --version "$version" \
    --key "$launcher_dir/release.key" --sign-pkcs12 "$work/codesign/codesign.p12" \
    --sign-pass-file "$work/codesign/codesign.pass" --trust-ca "$ca" --publisher "Varnel2 Test" --base-url "$base" \
    --out "$work/releases/$version" "$@"
}
step "release $release"
make_release "$release" --first-release || { echo "FAIL: the release command for $release"; exit 1; }
step "release $next"
make_release "$next" --revocation "$work/releases/$release/revocation.json" ||
  { echo "FAIL: the release command for $next"; exit 1; }
for version in "$release" "$next"; do
  for f in "$version.zip" channel.json revocation.json "varnel2-$version.msi"; do
    [[ -s "$work/releases/$version/$f" ]] || fail "release $version has no $f"
  done
done

# verify_tree <dir> <what>: every program below <dir> carries a signature of the test CA.
verify_tree() {
  local f n=0
  while IFS= read -r -d '' f; do
    n=$((n + 1))
    osslsigncode verify -CAfile "$ca" -in "$f" >/dev/null 2>&1 || fail "$2: ${f#"$1"/} does not verify"
  done < <(find "$1" -type f \( -iname '*.exe' -o -iname '*.dll' \) -print0)
  ((n > 0)) || fail "$2: no programs found"
  echo "$2: $n programs checked"
}
step "signatures of the payloads and packages"
for version in "$release" "$next"; do
  mkdir -p "$work/unpacked/$version"
  unzip -q -o "$work/releases/$version/$version.zip" -d "$work/unpacked/$version" || fail "unzip $version.zip"
  verify_tree "$work/unpacked/$version" "payload $version"
  osslsigncode verify -CAfile "$ca" -in "$work/releases/$version/varnel2-$version.msi" >/dev/null 2>&1 ||
    fail "varnel2-$version.msi does not verify"
done
# One byte of the signed app host changed: the signature must no longer verify.
cp "$work/unpacked/$release/varnel2.exe" "$work/tampered.exe"
python3 - "$work/tampered.exe" <<'PY'
import sys
p = sys.argv[1]
b = bytearray(open(p, 'rb').read())
b[len(b) // 3] ^= 0x01
open(p, 'wb').write(b)
PY
osslsigncode verify -CAfile "$ca" -in "$work/tampered.exe" >/dev/null 2>&1 && fail "a program changed by one byte still verifies"

# --- Install from the MSI. -------------------------------------------------------------------
step "msiexec /i varnel2-$release.msi /qn"
uninstall_leftovers
msiexec /i "$(winz "$work/releases/$release/varnel2-$release.msi")" /qn || fail "msiexec /i exit code $?"
[[ -f "$root/varnel2-launcher.exe" ]] || fail "no launcher at $root_win"
cmp -s "$root/varnel2-launcher.exe" "$work/unpacked/$release/varnel2-launcher.exe" ||
  fail "the root launcher is not the release's signed launcher"
[[ "$(cat "$root/app/$release/version.json" 2>/dev/null)" == '{"version":"'"$release"'"}' ]] || fail "app/$release not installed"
# The pointer as the launcher itself writes it: a pointer it cannot read would be "recovered" by a
# scan, and that run's only log line would hide the update's outcome.
[[ "$(cat "$root/updater/current.json" 2>/dev/null)" == '{"schema":1,"version":"'"$release"'","previousVersion":null}' ]] ||
  fail "pointer after install: $(cat "$root/updater/current.json" 2>/dev/null)"
[[ -f "$start_menu/Varnel2.lnk" ]] || fail "no Start-menu shortcut"
entries="$(arp_entries)"
[[ "$entries" == *"|$release|Varnel2 Test" ]] || fail "installed-programs entry: ${entries:-none}"
verify_tree "$root" "installed tree"

# --- The installed launcher: the app host's window, then the update. ------------------------
# start_shortcut <version>: starts what the Start-menu shortcut starts, expects the window of that
# version's host, closes it, and waits for the launcher and any promotion it handed off to end.
start_shortcut() {
  local version=$1 pid i box
  wine "$shortcut" </dev/null >/dev/null 2>&1 &
  pid=$!
  if probe wait-visible "$title" 60000 >/dev/null; then
    hosts_running | grep -qF "\\app\\$version\\varnel2.exe" || fail "the window is not of $version's host: $(hosts_running)"
  else
    fail "no app window after starting the installed launcher"
    box="$(probe box-text Varnel 1000)" && fail "a message box instead: $box"
  fi
  for i in $(seq 240); do kill -0 "$pid" 2>/dev/null || break; sleep 0.5; done
  kill -0 "$pid" 2>/dev/null && { fail "the launcher was still running after 2 minutes"; kill "$pid"; }
  wait "$pid" || fail "launcher exit code $?"
  probe close "$title" >/dev/null
  for i in $(seq 100); do hosts_running >/dev/null || break; sleep 0.1; done
  for i in $(seq 450); do launchers_running >/dev/null || break; sleep 0.2; done
  launchers_running >/dev/null && fail "a launcher still ran 90 s after the start: $(launchers_running | tr '\n' ' ')"
}
shortcut="$(shortcut_target "$start_menu/Varnel2.lnk")"
[[ "${shortcut,,}" == "${root_win,,}\\varnel2-launcher.exe" ]] ||
  fail "the shortcut starts ${shortcut:-nothing found}, not $root_win\\varnel2-launcher.exe"
shortcut="$root_win\\varnel2-launcher.exe"

step "first start through the shortcut: runs $release, updates to $next, the root launcher becomes $next's"
bash "$src/tools/test_servers/servers.sh" stop "$servers"
VARNEL2_NGINX_PORT="$port" VARNEL2_SERVERS_LIFETIME=600 bash "$src/tools/test_servers/servers.sh" start \
  "$servers" "$trust_exe" >/dev/null || { echo "FAIL: the test servers did not start (port $port busy?)"; exit 1; }
cp "$work/releases/$next/$next.zip" "$work/releases/$next/revocation.json" "$work/releases/$next/channel.json" "$updates/"
start_shortcut "$release"
[[ "$(cat "$root/updater/current.json" 2>/dev/null)" == '{"schema":1,"version":"'"$next"'","previousVersion":"'"$release"'"}' ]] ||
  fail "pointer after the update: $(cat "$root/updater/current.json" 2>/dev/null)"
cmp -s "$root/app/$next/varnel2-launcher.exe" "$work/unpacked/$next/varnel2-launcher.exe" || fail "$next not installed"
cmp -s "$root/varnel2-launcher.exe" "$work/unpacked/$next/varnel2-launcher.exe" ||
  fail "the root launcher is not $next's after the first start"
cmp -s "$root/varnel2-launcher.prev.exe" "$work/unpacked/$release/varnel2-launcher.exe" ||
  fail "varnel2-launcher.prev.exe is not the launcher the MSI installed"
promoted_lines() { grep -cE "^[0-9TZ:.-]+ LAUNCHER_PROMOTED local=${next//./\\.}\$" "$root/updater/update.log" 2>/dev/null; }
[[ "$(promoted_lines)" == 1 ]] || fail "LAUNCHER_PROMOTED not logged once: $(cat "$root/updater/update.log" 2>/dev/null)"
[[ -f "$root/updater/update.log" ]] && echo "update.log:" && cat "$root/updater/update.log"
verify_tree "$root" "tree after the update"

step "second start through the shortcut: the root launcher, now $next's, runs $next"
start_shortcut "$next"
[[ "$(promoted_lines)" == 1 ]] || fail "promoted again: $(cat "$root/updater/update.log")"

# --- Uninstall. --------------------------------------------------------------------------------
step "msiexec /x varnel2-$release.msi /qn"
msiexec /x "$(winz "$work/releases/$release/varnel2-$release.msi")" /qn || fail "msiexec /x exit code $?"
[[ ! -e "$root" ]] || fail "left behind in $root_win: $(cd "$root" && find . | tr '\n' ' ')"
[[ ! -e "$start_menu/Varnel2.lnk" ]] || fail "the Start-menu shortcut was left behind"
entries="$(arp_entries)"
[[ -z "$entries" ]] || fail "installed-programs entry left behind: $entries"

if ((failures)); then
  echo "msi_install_update_e2e: $failures failure(s)"
  exit 1
fi
echo "msi_install_update_e2e: all passed"
