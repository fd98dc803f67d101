# The frame of an end-to-end test under Wine: its name, failures and steps, a Wine prefix of its
# own, clean-up however it ends, and its verdict. Sourced through update_fixture.sh.
#
# A test script sets src (the source folder) and probe_exe (window_probe.exe, when it reads
# windows), then calls e2e_begin; at_exit adds its own clean-up; e2e_end gives the verdict.

# fail <text>: one failure, printed; the test goes on.
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# step <text>: what the test does next, with the seconds since it began.
step() { echo "$e2e_name: ${SECONDS}s: $*"; }
# probe <window_probe arguments>: the window probe under Wine, its output without carriage returns.
probe() { wine "$probe_exe" "$@" </dev/null | tr -d '\r'; }

# at_exit <command>: run when the test ends, however it ends; the last added runs first.
e2e_exits=()
at_exit() { e2e_exits+=("$*"); }
_e2e_exit() {
  e2e_status=$?
  local i
  for ((i = ${#e2e_exits[@]} - 1; i >= 0; i--)); do eval "${e2e_exits[$i]}"; done
}

# e2e_begin <name> [--no-display]: the Wine environment, the clean-up trap and, unless told, a
# check that the X display works. When the test run provides prefixes (VARNEL2_E2E_PREFIXES, a
# folder holding a prepared prefix "template"), the test runs in a copy of its own, so tests run
# side by side without seeing each other's windows, policies or processes; without it (a test run
# by hand) it uses the checkout's prefix.
# The port the tests' launcher is built for (VARNEL2_E2E_PORT builds another) and the app host's
# window title are set here too.
e2e_begin() {
  e2e_name=$1
  failures=0
  port="${VARNEL2_E2E_PORT:-47453}"
  title='Varnel2 - Board'
  wine_env
  trap _e2e_exit EXIT
  if [[ "${2:-}" != --no-display ]] && { [[ -z "${DISPLAY:-}" ]] || ! xdpyinfo >/dev/null 2>&1; }; then
    echo "$e2e_name: needs an X display (scripts/test starts Xvfb before the Windows tests)"
    exit 1
  fi
  if [[ -n "${VARNEL2_E2E_PREFIXES:-}" ]]; then own_prefix "$VARNEL2_E2E_PREFIXES/${e2e_name// /-}"; fi
}

# own_prefix <dir>: a fresh copy of the prepared prefix at <dir>, its wineserver warmed, stopped
# when the test ends (which ends every Windows process the test left in it); removed after a test
# that passed, kept after one that failed.
own_prefix() {
  local template="$VARNEL2_E2E_PREFIXES/template"
  [[ -f "$template/.varnel2-ready" ]] || { echo "FAIL: no prepared Wine prefix in $template"; exit 1; }
  WINEPREFIX="$1" wineserver -k </dev/null >/dev/null 2>&1
  rm -rf "$1" && cp -a "$template" "$1" || { echo "FAIL: copying the Wine prefix to $1"; exit 1; }
  export WINEPREFIX="$1"
  wine_warm
  at_exit '((e2e_status != 0)) || rm -rf "$WINEPREFIX"'
  at_exit wine_stop
}

# e2e_end [text]: the verdict; exits 1 after any failure.
e2e_end() {
  if ((failures)); then
    echo "$e2e_name: $failures failure(s)"
    exit 1
  fi
  echo "$e2e_name: all passed in ${SECONDS}s${1:+ ($1)}"
  exit 0
}
