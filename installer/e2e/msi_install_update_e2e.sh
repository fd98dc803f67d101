#!/usr/bin/env bash
# The shipped product end to end under Wine, as an IT department deploys it: two releases made by
# the release command (signed with a throwaway code-signing certificate), then each of its two
# packages in turn.
# After msiexec /i, updater\installed-version.txt already names the package's version.
# - Per user: the first release installed from its MSI with msiexec /qn, the installed launcher
#   (started as the Start-menu shortcut starts it, and only so) starting the real app host and
#   updating the install to the second release from nginx over TLS, the root launcher then replaced
#   by the second release's own.
# - Per machine: installed with msiexec /qn into Program Files with the scheduled task
#   "Varnel2 Update" (its definition read back from the Task Scheduler's folder), the task's command
#   run as the scheduler would run it, updating the install over TLS, then a user's start through
#   the all-users shortcut running the new version and writing nothing (the install mounted
#   read-only, as Program Files is for users: Wine lets everyone write).
# Each is then removed with msiexec /x /qn, including what the update and the replacement added
# (for the per-user package also a folder tree deeper than the uninstall helper's stack would allow
# a recursive walk, and files written into the package's own version folder after the install),
# and for the per-machine package the task. Every program in the payloads and in the installed trees must
# verify against the test certificate authority; a program changed by one byte must not.
#   msi_install_update_e2e.sh <source dir> <windows build dir> <varnel2-publish.exe>
#       <trust helper exe> <window_probe exe> <work dir> <launcher dir> <release>
# <launcher dir> holds the test's signing key (release.key), shared with the product's end-to-end
# test so that the launcher the e2e_setup test built for it serves both.
set -uo pipefail
src=$1 build=$2 publish_exe=$3 trust_exe=$4 probe_exe=$5 work=$6 launcher_dir=$7 release=$8
source "$src/scripts/lib/update_fixture.sh"
e2e_begin msi_install_update_e2e
for tool in osslsigncode wixl; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (scripts/setup installs it)"; exit 1; }
done

base="https://localhost:$port"
next="$(next_version "$release")"
servers="$work/servers"
updates="$servers/www/varnel2/updates"
msiexec() { wine msiexec "$@" </dev/null >/dev/null 2>&1; }

mkdir -p "$work" "$launcher_dir"
rm -rf "$work/releases" "$work/unpacked" "$servers/www"
mkdir -p "$work/releases"

# Where each package installs in this prefix, and where its Start-menu shortcut goes.
env_of() { wine cmd /c echo "%$1%" </dev/null 2>/dev/null | tr -d '\r'; }
local_app_data="$(env_of LOCALAPPDATA)"
program_files="$(env_of ProgramFiles)"
[[ -n "$local_app_data" && -n "$program_files" ]] || { echo "FAIL: no %LOCALAPPDATA% or %ProgramFiles% in the Wine prefix"; exit 1; }
user_root_win="$local_app_data\\Programs\\Varnel2"
user_menu="$(winepath -u "$(env_of APPDATA)")/Microsoft/Windows/Start Menu/Programs"
machine_root_win="$program_files\\Varnel2"
machine_menu="$(winepath -u "$(env_of ProgramData)")/Microsoft/Windows/Start Menu/Programs"
task_file="$(winepath -u 'C:\windows\system32\tasks')/Varnel2 Update"
# use_package <per-user|per-machine>: the install the steps below work on (the fixture's inst and
# inst_win name it too).
use_package() {
  if [[ $1 == per-user ]]; then
    root_win="$user_root_win" start_menu="$user_menu" msi_name="varnel2-%s.msi"
  else
    root_win="$machine_root_win" start_menu="$machine_menu" msi_name="varnel2-%s-per-machine.msi"
  fi
  root="$(winepath -u "$root_win" 2>/dev/null)"
  inst="$root" inst_win="$root_win"
}
msi_of() { printf "$work/releases/%s/$msi_name" "$1" "$1"; }
use_package per-user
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
  rm -rf "$(winepath -u "$user_root_win")" "$(winepath -u "$machine_root_win")" "$task_file"
}

read_only_mount=""
# Both packages' processes, however the test ends.
kill_package_processes() {
  local inst_win
  for inst_win in "$user_root_win" "$machine_root_win"; do kill_install_processes; done
}
at_exit kill_package_processes
at_exit '[[ -n "$read_only_mount" ]] && umount "$read_only_mount" 2>/dev/null'

# --- Two releases by the release command. -----------------------------------------------------
step "install image, signing key and a launcher built for $base"
image_and_launcher "$work/image" "$launcher_dir"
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
  for f in "$version.zip" channel.json revocation.json "varnel2-$version.msi" "varnel2-$version-per-machine.msi"; do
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
  for msi in "varnel2-$version.msi" "varnel2-$version-per-machine.msi"; do
    osslsigncode verify -CAfile "$ca" -in "$work/releases/$version/$msi" >/dev/null 2>&1 || fail "$msi does not verify"
  done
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

# --- The steps each package goes through. -----------------------------------------------------
# install_package <version>: msiexec /i /qn of the package in use, and what it must have laid out.
install_package() {
  local version=$1 msi entries
  msi="$(msi_of "$version")"
  step "msiexec /i ${msi##*/} /qn"
  msiexec /i "$(winz "$msi")" /qn || fail "msiexec /i exit code $?"
  [[ -f "$root/varnel2-launcher.exe" ]] || fail "no launcher at $root_win"
  cmp -s "$root/varnel2-launcher.exe" "$work/unpacked/$version/varnel2-launcher.exe" ||
    fail "the root launcher is not the release's signed launcher"
  [[ "$(cat "$root/app/$version/version.json" 2>/dev/null)" == '{"version":"'"$version"'"}' ]] || fail "app/$version not installed"
  # The pointer as the launcher itself writes it: a pointer it cannot read would be "recovered" by
  # a scan, and that run's only log line would hide the update's outcome.
  [[ "$(cat "$root/updater/current.json" 2>/dev/null)" == '{"schema":1,"version":"'"$version"'","previousVersion":null}' ]] ||
    fail "pointer after install: $(cat "$root/updater/current.json" 2>/dev/null)"
  # Detection rules find the install as soon as msiexec has ended, before any start.
  [[ "$(cat "$root/updater/installed-version.txt" 2>/dev/null)" == "$version"$'\r' ]] ||
    fail "installed-version.txt after install: $(cat "$root/updater/installed-version.txt" 2>&1)"
  grep -qxF $'varnel2.exe\r' "$root/updater/package-files.txt" 2>/dev/null ||
    fail "package-files.txt does not list varnel2.exe"
  if [[ ! -f "$start_menu/Varnel2.lnk" && "$start_menu" == "$machine_menu" && -f "$user_menu/Varnel2.lnk" ]]; then
    # Wine's msiexec files an all-users package's shortcut under the installing user's menu.
    echo "msi_install_update_e2e: the all-users shortcut is in the user's Start menu (as Wine places it)"
    start_menu="$user_menu"
  fi
  [[ -f "$start_menu/Varnel2.lnk" ]] || fail "no Start-menu shortcut in $start_menu"
  entries="$(arp_entries)"
  [[ "$entries" == *"|$version|Varnel2 Test" ]] || fail "installed-programs entry: ${entries:-none}"
  verify_tree "$root" "installed tree"
  shortcut="$(shortcut_target "$start_menu/Varnel2.lnk")"
  [[ "${shortcut,,}" == "${root_win,,}\\varnel2-launcher.exe" ]] ||
    fail "the shortcut starts ${shortcut:-nothing found}, not $root_win\\varnel2-launcher.exe"
}

# start_shortcut <version>: starts what the Start-menu shortcut starts (install_package checked that
# it names the root launcher), as app_start does.
start_shortcut() { app_start "$1"; }

# updated_to_next: the install runs $next, with $next's launcher at the root, promoted once.
promoted_lines() { grep -cE "^[0-9TZ:.-]+ LAUNCHER_PROMOTED local=${next//./\\.}\$" "$root/updater/update.log" 2>/dev/null; }
updated_to_next() {
  [[ "$(pointer)" == '{"schema":1,"version":"'"$next"'","previousVersion":"'"$release"'"}' ]] ||
    fail "pointer after the update: $(pointer)"
  cmp -s "$root/app/$next/varnel2-launcher.exe" "$work/unpacked/$next/varnel2-launcher.exe" || fail "$next not installed"
  cmp -s "$root/varnel2-launcher.exe" "$work/unpacked/$next/varnel2-launcher.exe" ||
    fail "the root launcher is not $next's after the update"
  cmp -s "$root/varnel2-launcher.prev.exe" "$work/unpacked/$release/varnel2-launcher.exe" ||
    fail "varnel2-launcher.prev.exe is not the launcher the MSI installed"
  [[ "$(promoted_lines)" == 1 ]] || fail "LAUNCHER_PROMOTED not logged once: $(update_log)"
  [[ -f "$root/updater/update.log" ]] && echo "update.log:" && cat "$root/updater/update.log"
  verify_tree "$root" "tree after the update"
}

# uninstall_package [deep tree below the root]: msiexec /x /qn must remove everything, including,
# when a path is given, a tree planted there that is deeper than the uninstall helper's stack
# would allow a recursive walk. Wine takes minutes over it, so one package has it: for each
# folder it opens or removes, the wineserver reads every leading part of the path as a possible
# link (readlink), so the time grows with the cube of the depth (measured: 600 levels 10 s,
# 1800 levels about 140 s of the helper's walk), and no shallower tree would show the point.
uninstall_package() {
  local deep=${1:-} msi depth=1800
  msi="$(msi_of "$release")"
  if [[ -z "$deep" ]]; then
    step "msiexec /x ${msi##*/} /qn"
    msiexec /x "$(winz "$msi")" /qn || fail "msiexec /x exit code $?"
    uninstalled
    return
  fi
  # A recursive walk needs at least one find record (592 bytes) per level: 1800 levels exceed the
  # helper's 256 KiB stack, and the 1 MiB Wine gives any main thread at least (measured). The
  # whole path stays below Linux's 4096-byte limit, which Wine cannot pass.
  ((${#root} + 20 + 2 * depth < 4000)) || fail "the install path $root is too long for the deep-tree check"
  python3 - "$root/$deep" "$depth" <<'PY' || fail "planting the deep tree"
import os, sys
path = sys.argv[1]
os.makedirs(path)
for _ in range(int(sys.argv[2])):
    path = os.path.join(path, "d")
    os.mkdir(path)
open(os.path.join(path, "f"), "w").close()
PY
  step "msiexec /x ${msi##*/} /qn (with $depth levels below $deep)"
  msiexec /x "$(winz "$msi")" /qn || fail "msiexec /x exit code $?"
  uninstalled
}
uninstalled() {
  local entries
  [[ ! -e "$root" ]] || fail "left behind in $root_win: $(cd "$root" && find . -maxdepth 4 | tr '\n' ' ')"
  [[ ! -e "$start_menu/Varnel2.lnk" ]] || fail "the Start-menu shortcut was left behind"
  entries="$(arp_entries)"
  [[ -z "$entries" ]] || fail "installed-programs entry left behind: $entries"
}

serve 900
cp "$work/releases/$next/$next.zip" "$work/releases/$next/revocation.json" "$work/releases/$next/channel.json" "$updates/"
uninstall_leftovers

# --- Per user: the installed launcher shows the app host's window, then updates. ---------------
use_package per-user
install_package "$release"
step "first start through the shortcut: runs $release, updates to $next, the root launcher becomes $next's"
start_shortcut "$release"
updated_to_next
step "second start through the shortcut: the root launcher, now $next's, runs $next"
start_shortcut "$next"
[[ "$(promoted_lines)" == 1 ]] || fail "promoted again: $(update_log)"
# Written into the package's own version folder after the install: Windows Installer removes
# only its own files, the helper the rest.
mkdir -p "$root/app/$release/added/below"
echo added >"$root/app/$release/added/below/notes.txt"
echo added >"$root/app/$release/added-after-install.txt"
uninstall_package 'updater/staging/deep'

# --- Per machine: the system's task updates, users only start. ---------------------------------
use_package per-machine
install_package "$release"
# The task as the Task Scheduler keeps it. Wine's scheduler stores the name, description and
# settings but drops the account, the triggers and the command when it writes the definition back,
# so those are read from the definition the package registered (installed beside the launcher).
[[ -f "$task_file" ]] || fail "no task \"Varnel2 Update\" in the Task Scheduler's folder"
grep -aqF 'IgnoreNew' "$task_file" && grep -aqF 'Registered and removed by the Varnel2 per-machine package' "$task_file" ||
  fail "the stored task is not the package's: $(head -c 600 "$task_file" 2>/dev/null)"
task_command="$(python3 - "$root/varnel2-update-task.xml" <<'PY'
import sys
import xml.etree.ElementTree as ET
ns = {"t": "http://schemas.microsoft.com/windows/2004/02/mit/task"}
raw = open(sys.argv[1], "rb").read()
text = raw.decode("utf-16") if raw[:2] in (b"\xff\xfe", b"\xfe\xff") else raw.decode("utf-8-sig")
task = ET.fromstring(text.split("?>", 1)[1] if text.startswith("<?xml") else text)
def one(path):
    found = task.findall(path, ns)
    return found[0].text if len(found) == 1 else None
problems = []
if one("t:Principals/t:Principal/t:UserId") != "S-1-5-18":
    problems.append("not the system account")
if len(task.findall("t:Triggers/t:BootTrigger", ns)) != 1 or len(task.findall("t:Triggers/t:CalendarTrigger", ns)) != 1:
    problems.append("not started at boot and daily")
if one("t:Settings/t:MultipleInstancesPolicy") != "IgnoreNew":
    problems.append("may run twice at once")
if one("t:Actions/t:Exec/t:Arguments") != "--prefetch":
    problems.append("arguments are not --prefetch")
if problems:
    sys.exit("; ".join(problems))
print(one("t:Actions/t:Exec/t:Command"))
PY
)" || fail "the task definition: $task_command"
task_program="${task_command//%ProgramFiles%/$program_files}"
[[ "${task_program,,}" == "${root_win,,}\\varnel2-launcher.exe" ]] ||
  fail "the task runs ${task_command:-nothing}, not $root_win\\varnel2-launcher.exe"

step "the task's command, as the Task Scheduler runs it: updates to $next, the root launcher becomes $next's"
launcher_prefetch "$task_program"
hosts_running >/dev/null && fail "the task's command started the app: $(hosts_running)"
updated_to_next

# A user's start: Program Files is read-only to users, which Wine cannot show; the install is
# mounted read-only instead. The launcher must start the new version, ask no lock (the lock's
# own open shares no delete access, the write check's does), fetch nothing and change nothing.
step "a user's start through the all-users shortcut: runs $next, maintains nothing"
snapshot() { (cd "$root" && find . -printf '%p %y %s %T@\n' | LC_ALL=C sort); }
before="$(snapshot)"
requests_before="$(wc -l <"$servers/nginx-access.log" 2>/dev/null || echo 0)"
if mount --bind -o ro "$root" "$root" 2>/dev/null; then
  read_only_mount="$root"
  app_stderr="$work/user-start.trace" app_start "$next" WINEDEBUG=trace+file
  { umount "$root" || umount -l "$root"; } && read_only_mount=""
  lock_opens="$(grep -F 'CreateFileW' "$work/user-start.trace" | grep -F '\\updater\\.lock' | grep -vF 'FILE_SHARE_DELETE')"
  [[ -z "$lock_opens" ]] || fail "the user's launcher tried the updater lock: $(head -3 <<<"$lock_opens")"
  [[ "$(snapshot)" == "$before" ]] || fail "the user's start changed the install: $(diff <(echo "$before") <(snapshot) | head -5)"
  [[ "$(wc -l <"$servers/nginx-access.log" 2>/dev/null || echo 0)" == "$requests_before" ]] ||
    fail "the user's start fetched from the update server"
else
  echo "msi_install_update_e2e: cannot mount read-only here (needs CAP_SYS_ADMIN): the user's start is checked without it"
  start_shortcut "$next"
fi
uninstall_package
[[ ! -e "$task_file" ]] || fail "the task \"Varnel2 Update\" was left behind"

e2e_end
