# The install an end-to-end test works on: its processes, its starts as a user makes them, and
# what the launcher leaves in it. Sourced through update_fixture.sh. Uses inst (the install's
# folder), inst_win (its Windows path, such as C:\varnel2-e2e; its processes are the ones whose
# command line names it), title (the app host's window title) and probe (fixture_frame.sh).

# install_at <folder>: the install under test is C:\<folder> of the test's prefix.
install_at() { inst_win="C:\\$1" inst="$WINEPREFIX/drive_c/$1"; }

# install_processes / hosts_running / launchers_running: "pid command line" of the install's
# Windows processes, of its app hosts, of its launchers (a promotion's copy too).
install_processes() { ps -eo pid,args | grep -F "${inst_win#*:}" | grep -v grep; }
hosts_running() { install_processes | grep -F 'varnel2.exe'; }
launchers_running() { install_processes | grep -F 'varnel2-launcher'; }
kill_install_processes() {
  local pid
  for pid in $(install_processes | awk '{print $1}'); do kill "$pid" 2>/dev/null; done
}

# launchers_gone: waits (90 s at most) until no launcher of the install runs: a promotion the root
# launcher handed to a version's copy runs once the root launcher has ended.
launchers_gone() {
  local i
  for i in $(seq 450); do launchers_running >/dev/null || return 0; sleep 0.2; done
  fail "a launcher still ran 90 s later: $(launchers_running | tr '\n' ' ')"
  return 1
}

# app_start <version> [VAR=value...]: starts the install's root launcher as the Start-menu
# shortcut does (with those environment variables; its standard error into $app_stderr when set),
# expects the app host of <version> to show its window, waits for the launcher (2 minutes at most:
# it stays until its update work is done, or for the tests' 5 s keep-alive) and any promotion it
# handed off, closes the window and waits for the host to end. What went wrong is kept as a
# screenshot in $work.
app_start() {
  local version=$1 pid rc i box
  shift
  env "$@" wine "$inst_win\\varnel2-launcher.exe" </dev/null >/dev/null 2>"${app_stderr:-/dev/null}" &
  pid=$!
  if probe wait-visible "$title" 60000 >/dev/null; then
    hosts_running | grep -qF "\\app\\$version\\varnel2.exe" ||
      fail "the window is not of $version's host: $(hosts_running | tr '\n' ' ')"
  else
    fail "no app window after starting $inst_win\\varnel2-launcher.exe"
    box="$(probe box-text Varnel 1000)" && fail "a message box instead: $box"
    import -window root "$work/no-window-$version.png" 2>/dev/null
  fi
  for i in $(seq 240); do kill -0 "$pid" 2>/dev/null || break; sleep 0.5; done
  if kill -0 "$pid" 2>/dev/null; then
    fail "the launcher was still running after 2 minutes"
    kill "$pid" 2>/dev/null
  fi
  wait "$pid"
  rc=$?
  ((rc == 0)) || fail "launcher exit code $rc"
  launchers_gone
  probe close "$title" >/dev/null
  for i in $(seq 100); do hosts_running >/dev/null || break; sleep 0.1; done
  if hosts_running >/dev/null; then
    fail "the app host did not close: $(hosts_running | tr '\n' ' ')"
    box="$(probe box-text Varnel 1000)" && fail "a message box is open: $box"
    import -window root "$work/not-closed-$version.png" 2>/dev/null
  fi
}

# launcher_prefetch <launcher (Windows path)> [VAR=value...]: a --prefetch run, as the scheduled
# task makes it (the update work without the app and its keep-alive), with those environment
# variables and its standard error into $app_stderr when set, and any promotion it handed off.
launcher_prefetch() {
  local rc=0 launcher=$1
  shift
  timeout 180 env "$@" wine "$launcher" --prefetch </dev/null >/dev/null 2>"${app_stderr:-/dev/null}" || rc=$?
  ((rc == 0)) || fail "--prefetch run of $launcher: exit code $rc"
  launchers_gone
}

# What the launcher leaves in the install: the pointer and the log.
pointer() { cat "$inst/updater/current.json" 2>/dev/null; }
update_log() { cat "$inst/updater/update.log" 2>/dev/null; }
# log_has <ERE>: a log line's text (after its time) begins with it, then a space or the line's end.
log_has() { grep -qE "^[0-9TZ:.-]+ $1( |\$)" "$inst/updater/update.log" 2>/dev/null; }
# log_line <ERE>: a log line's text is exactly it.
log_line() { grep -qE "^[0-9TZ:.-]+ $1\$" "$inst/updater/update.log" 2>/dev/null; }

# Administrators' policies, written into the test's prefix as Group Policy writes them.
policy_keys=('HKLM\SOFTWARE\Policies\Varnel2' 'HKCU\SOFTWARE\Policies\Varnel2')
# policy <key> <name> <REG_ type> <value>
policy() { wine reg add "$1" /v "$2" /t "$3" /d "$4" /f </dev/null >/dev/null 2>&1 || fail "reg add $1 $2"; }
# policy_delete <key> <name>
policy_delete() { wine reg delete "$1" /v "$2" /f </dev/null >/dev/null 2>&1; }
clear_policies() {
  local key
  for key in "${policy_keys[@]}"; do wine reg delete "$key" /f </dev/null >/dev/null 2>&1; done
}
