# Wine prefix and display handling for the project's scripts. Sourced, not run.
_wine_lib_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$_wine_lib_dir/common.sh"

wine_env() {
  export WINEPREFIX="${WINEPREFIX:-$build_root/wineprefix}"
  export WINEARCH=win64
  export WINEDEBUG="${WINEDEBUG:--all}"
  # No crash debugger (a crash must give a non-zero exit code), no Mono/Gecko installer prompts.
  export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-winedbg.exe=d;mscoree=d;mshtml=d}"
}

# Starts Xvfb on a free display unless DISPLAY already works. Must run before wineserver starts,
# or Wine sees a 1024x768 monitor.
xvfb_start() {
  if [[ -n "${DISPLAY:-}" ]] && xdpyinfo >/dev/null 2>&1; then return 0; fi
  local n
  for n in $(seq 91 140); do
    [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] && continue
    Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp </dev/null >/dev/null 2>&1 &
    XVFB_PID=$!
    export DISPLAY=":$n"
    local i
    for i in $(seq 50); do
      xdpyinfo >/dev/null 2>&1 && return 0
      sleep 0.1
    done
    kill "$XVFB_PID" 2>/dev/null
  done
  log "could not start Xvfb"
  return 1
}

xvfb_stop() { [[ -n "${XVFB_PID:-}" ]] && kill "$XVFB_PID" 2>/dev/null; XVFB_PID=; }

# Creates the prefix once; message boxes unmanaged so a plain key press reaches them.
wine_prefix_init() {
  wine_env
  if [[ ! -f "$WINEPREFIX/.varnel2-ready" ]]; then
    log "creating Wine prefix $WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    wineboot -i </dev/null >/dev/null 2>&1
    wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f </dev/null >/dev/null 2>&1
    wineserver -w
    touch "$WINEPREFIX/.varnel2-ready"
  fi
  # Without a proxy setting Windows (and Wine) look for a WPAD script on the network; the prefix
  # says "direct" so tests stay on loopback unless a test sets its own proxy settings.
  if [[ ! -f "$WINEPREFIX/.varnel2-proxy-direct" ]]; then
    wine reg add 'HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections' \
      /v DefaultConnectionSettings /t REG_BINARY /f \
      /d "4600000000010000010000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000" \
      </dev/null >/dev/null 2>&1
    touch "$WINEPREFIX/.varnel2-proxy-direct"
  fi
}

# Keeps one wineserver up and lets Wine's background services start before any test, so that
# they do not inherit (and hold open) a test's output pipes.
wine_warm() {
  wine_env
  wineserver -p </dev/null >/dev/null 2>&1
  wine cmd /c exit </dev/null >/dev/null 2>&1
}

wine_stop() { wine_env; wineserver -k </dev/null >/dev/null 2>&1 || true; }
