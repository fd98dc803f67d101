#!/usr/bin/env bash
# End-to-end tests of varnel2.exe under Wine on the X display (scripts/test starts Xvfb and the
# wineserver): each case lays out a fresh install root, starts the host the way a user or the
# launcher would, and reads back what the window system shows.
#   host_e2e.sh <host image dir> <launcher_standin.exe> <window_probe.exe> <work dir> <artifacts dir> <release>
set -uo pipefail
image=$1 standin=$2 probe_exe=$3 work=$4 artifacts=$5 release=$6
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../../scripts/lib/update_fixture.sh"
e2e_begin host_e2e
rm -rf "$work"
mkdir -p "$work" "$artifacts"

msg_cannot_verify='Varnel could not verify its launcher. Please start Varnel from the launcher.'
msg_missing='The Varnel launcher is missing. Please reinstall Varnel.'
msg_cannot_start='Varnel could not start its launcher. Please reinstall Varnel.'
utf8hex() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }
utf16hex() { printf '%s' "$1" | iconv -f UTF-8 -t UTF-16LE | od -An -tx1 | tr -d ' \n'; }

# make_root <name> launcher|none|directory: a test install with the host in app\<release>.
make_root() {
  local root="$work/$1"
  mkdir -p "$root/app/$release"
  cp -r "$image"/*.dll "$image/varnel2.exe" "$image/data" "$root/app/$release/"
  case $2 in
    launcher) cp "$standin" "$root/varnel2-launcher.exe" ;;
    directory) mkdir "$root/varnel2-launcher.exe" ;;
  esac
  printf '%s' "$root"
}

# expect_box <case> <message> <command...>: the command shows exactly one error box with the
# message; a Return key press dismisses it and the command then exits 0.
expect_box() {
  local what=$1 message=$2
  shift 2
  "$@" &
  local pid=$! text rc
  if ! text="$(probe box-text Varnel 30000)"; then
    fail "$what: no message box appeared (screen and window tree kept in $artifacts)"
    import -window root "$artifacts/host-box-$what-missing.png" 2>/dev/null
    xwininfo -root -tree >"$artifacts/host-box-$what-missing.txt" 2>&1
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    return
  fi
  grep -qxF "$message" <<<"$text" || fail "$what: the box says: $text"
  import -window root "$artifacts/host-box-$what.png" 2>/dev/null
  # Without a window manager nothing moves the keyboard focus to a new window reliably: give the
  # X focus to the box, press Return, and activate the box again and press again while it is up.
  local xid attempt
  for attempt in $(seq 10); do
    if ((attempt > 1)); then
      echo "host_e2e: $what: the box is still up, key press $attempt"
      probe box-text Varnel 1000 >/dev/null
    fi
    xid="$(xdotool search --onlyvisible --name '^Varnel$' 2>/dev/null | head -1)"
    [[ -n "$xid" ]] && xdotool windowfocus --sync "$xid" 2>/dev/null
    xdotool key Return
    for _ in $(seq 20); do kill -0 "$pid" 2>/dev/null || break 2; sleep 0.1; done
  done
  wait "$pid"
  rc=$?
  ((rc == 0)) || fail "$what: exit code $rc after the box, expected 0"
}

# --- Started by the launcher: the board window, the arguments the engine receives, closing. ---
root="$(make_root board launcher)"
record="$work/board.record"
# A lone surrogate cannot travel through a Linux command line, so the probe builds the launcher's
# command line from UTF-16 code units; the launcher passes its arguments on unchanged.
args=(plain 'with blank' 'with "quotes"' '' 'naïve ünïcode' SURROGATE --varnel-launcher-handoff)
tail_hex="$(utf16hex ' plain "with blank" "with \"quotes\"" "" "naïve ünïcode" a')00d8$(utf16hex 'b --varnel-launcher-handoff')"
UI_ENGINE_STANDIN_RECORD="$(winz "$record")" timeout 90 wine "$probe_exe" start "$(winz "$root/varnel2-launcher.exe")" "$tail_hex" &
pid=$!
if rect="$(probe wait-visible "$title" 60000)"; then
  read -r screen_w screen_h < <(xdpyinfo | awk '/dimensions:/ { split($2, d, "x"); print d[1], d[2] }')
  # 96 DPI: origin (10, 10) and 1640 x 1040, shrunk to the work area (the whole screen here) and
  # moved inside it.
  w=$((1640 < screen_w ? 1640 : screen_w)) h=$((1040 < screen_h ? 1040 : screen_h)) x=10 y=10
  ((x + w > screen_w)) && x=$((screen_w - w))
  ((y + h > screen_h)) && y=$((screen_h - h))
  ((x < 0)) && x=0
  ((y < 0)) && y=0
  [[ "$rect" == "$x $y $w $h" ]] || fail "window at '$rect', expected '$x $y $w $h' on a ${screen_w}x${screen_h} screen"
  xid="$(xdotool search --onlyvisible --name "^$title\$" | head -1)"
  if [[ -z "$xid" ]]; then
    fail "no visible X window named '$title'"
  else
    geometry="$(xdotool getwindowgeometry "$xid" | tr -s ' \n' ' ')"
    [[ "$geometry" == *"Position: $x,$y "*"Geometry: ${w}x$h"* ]] || fail "X window geometry: $geometry"
    import -window "$xid" "$artifacts/host-board.png"
    colours="$(convert "$artifacts/host-board.png" -format %k info:)"
    ((colours > 8)) || fail "the board screenshot looks empty ($colours colours)"
  fi
  probe close "$title" || fail "could not ask the window to close"
else
  fail "the window '$title' did not appear"
fi
wait "$pid"
rc=$?
((rc == 0)) || fail "host exit code $rc after closing the window, expected 0"

expected_record=""
for a in "${args[@]}"; do
  [[ "$a" == SURROGATE ]] && a=""
  expected_record+="arg $(utf8hex "$a")"$'\n'
done
expected_record+="engine-create ok"$'\n'
for role in file_drop file_selector secure_storage audio_recorder screen_info url_opener window_manager; do
  expected_record+="plugin $role varnel.$role"$'\n'
done
got_record="$(cat "$record" 2>/dev/null)"
[[ "$got_record"$'\n' == "$expected_record"* ]] || fail "engine saw arguments or plug-ins other than expected:"$'\n'"$got_record"
# Hidden while the first frame is drawn, visible once the engine reported it.
first_frame="$(grep -m1 '^frame ' <<<"$got_record")"
[[ "$first_frame" == "frame 1 window-visible=0" ]] || fail "first frame: '$first_frame'"
grep -qx 'frame-callback window-visible-after=1' <<<"$got_record" || fail "the frame callback did not show the window"
[[ "$(tail -1 <<<"$got_record")" == destroyed ]] || fail "the engine was not destroyed last"

step "board window checked"

# --- A launcher copy beside the host in the version directory counts as the launcher too. ---
root="$(make_root beside none)"
cp "$standin" "$root/app/$release/varnel2-launcher.exe"
timeout 90 wine "$root/app/$release/varnel2-launcher.exe" &
pid=$!
if probe wait-visible "$title" 60000 >/dev/null; then
  probe close "$title" || fail "launcher beside the host: could not ask the window to close"
else
  fail "launcher beside the host: the window did not appear"
fi
wait "$pid"
rc=$?
((rc == 0)) || fail "launcher beside the host: exit code $rc, expected 0"
step "launcher beside the host checked"

# --- Started directly: hands over to the launcher once and exits without a window. ---
root="$(make_root direct launcher)"
UI_ENGINE_STANDIN_RECORD="$(winz "$work/direct.record")" VARNEL2_LAUNCHER_STANDIN_RECORD_ONLY=1 \
  timeout 60 wine "$root/app/$release/varnel2.exe"
rc=$?
((rc == 0)) || fail "direct start: exit code $rc, expected 0"
calls="$root/varnel2-launcher.calls"
for _ in $(seq 100); do [[ -s "$calls" ]] && break; sleep 0.1; done
sleep 0.5  # a second start would have been recorded by now
wroot="$(winz "$root")"
expected_call="\"$wroot\\varnel2-launcher.exe\" --varnel-launcher-handoff"$'\t'"$wroot"
[[ "$(cat "$calls" 2>/dev/null)" == "$expected_call" ]] ||
  fail "direct start: launcher calls:"$'\n'"$(cat "$calls" 2>/dev/null)"$'\n'"expected:"$'\n'"$expected_call"
[[ ! -e "$work/direct.record" ]] || fail "direct start: the engine was started"

step "direct start checked"

# --- Refusals: one message box each, exit 0, the launcher not started. ---
root="$(make_root flag launcher)"
expect_box flag-typed "$msg_cannot_verify" timeout 60 wine "$root/app/$release/varnel2.exe" --varnel-launcher-handoff
expect_box flag-inside-argument "$msg_cannot_verify" timeout 60 wine "$root/app/$release/varnel2.exe" "x=--varnel-launcher-handoff!"
[[ ! -e "$root/varnel2-launcher.calls" ]] || fail "the launcher was started although the flag was present"
root="$(make_root missing none)"
expect_box launcher-missing "$msg_missing" timeout 60 wine "$root/app/$release/varnel2.exe"
root="$(make_root directory directory)"
expect_box launcher-directory "$msg_missing" timeout 60 wine "$root/app/$release/varnel2.exe"
root="$(make_root not-a-program none)"
echo "not a program" >"$root/varnel2-launcher.exe"
expect_box launcher-not-a-program "$msg_cannot_start" timeout 60 wine "$root/app/$release/varnel2.exe"

step "message boxes checked"

# --- The UI code is missing: the engine cannot start, exit code 1, no window. ---
root="$(make_root no-ui-code launcher)"
rm "$root/app/$release/data/app.so"
UI_ENGINE_STANDIN_RECORD="$(winz "$work/no-ui-code.record")" timeout 60 wine "$root/varnel2-launcher.exe"
rc=$?
((rc == 1)) || fail "without data\\app.so: exit code $rc, expected 1"
grep -q '^frame' "$work/no-ui-code.record" 2>/dev/null && fail "without data\\app.so: a frame was drawn"

step "missing UI code checked"

e2e_end
