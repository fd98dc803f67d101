# The live update shown end to end under Wine. Sourced by scripts/demo after the Windows build,
# the install image and a running Wine prefix (xvfb_start, wine_prefix_init, wine_warm).
#
# A launcher is built for a local update server (https://localhost:PORT, the demo's own signing
# key); an install of 1.0.79 with two older versions is laid out on the prefix's C: drive; 1.0.80 is
# made by the release command (programs Authenticode-signed with a throwaway certificate) and
# served by nginx over TLS; the root launcher is started (as the Start-menu shortcut starts it) and
# updates the install, and once it has ended the launcher of 1.0.80, which it started, replaces it;
# the root launcher is started again and runs 1.0.80.

source "$(dirname "${BASH_SOURCE[0]}")/update_fixture.sh"

update_demo() {
  local port="${VARNEL2_DEMO_PORT:-47443}"
  local demo="$build_root/demo"
  local publish_exe="$build_root/windows/tools/publish/varnel2-publish.exe"
  local trust_exe="$build_root/windows/tools/test_servers/varnel2_trust_test_ca.exe"
  local servers="$demo/servers"
  local inst_win='C:\varnel2-demo'
  local inst="$WINEPREFIX/drive_c/varnel2-demo"
  failures=0
  local updates="$servers/www/varnel2/updates"
  mkdir -p "$demo"

  echo "== update demo: signing key and a launcher built for https://localhost:$port"
  local public_key launcher
  public_key="$(signing_key "$demo/release.key")"
  echo "update signing public key: $public_key"
  launcher="$(build_launcher_for "$build_root/demo-launcher" "$port" "$public_key")"

  echo "== install of 1.0.79 at $inst_win (with 1.0.77 and 1.0.78 still present)"
  lay_out_install "$inst" "$build_root/windows/install" "$launcher" 1.0.79
  (cd "$inst" && find . -maxdepth 2 | sort)

  echo "== releasing 1.0.80 with the release command (signed with a throwaway code-signing certificate)"
  test_code_signing "$demo/codesign"
  release_image "$build_root/windows/install" "$launcher" 1.0.80 "$demo/image-1.0.80"
  rm -rf "$demo/release-1.0.80"
  "$repo_root/tools/publish/release" --tool "$publish_exe" --image "$demo/image-1.0.80" --version 1.0.80 \
    --key "$demo/release.key" --sign-pkcs12 "$demo/codesign/codesign.p12" \
    --sign-pass-file "$demo/codesign/codesign.pass" --trust-ca "$demo/codesign/ca.pem" --first-release \
    --base-url "https://localhost:$port" --out "$demo/release-1.0.80"
  echo "== serving it from nginx over TLS on 127.0.0.1:$port"
  VARNEL2_NGINX_PORT="$port" VARNEL2_SERVERS_LIFETIME=600 \
    bash "$repo_root/tools/test_servers/servers.sh" start "$servers" "$trust_exe"
  trap 'bash "$repo_root/tools/test_servers/servers.sh" stop "'"$servers"'"; wine_stop; xvfb_stop' EXIT
  cp "$demo/release-1.0.80"/{1.0.80.zip,revocation.json,channel.json} "$updates/"
  echo "channel.json: $(cat "$updates/channel.json")"

  echo "== first start: $inst_win\\varnel2-launcher.exe (runs 1.0.79, updates in the background)"
  local shots="$build_root/demo/screenshots"
  mkdir -p "$shots"
  "$here/wine-run" "$inst_win\\varnel2-launcher.exe" </dev/null >/dev/null 2>&1 &
  local first=$!
  _screenshot "$shots/host-1.0.79.png"
  wait "$first" || echo "launcher exit code $?"
  launchers_gone || true
  echo "running app hosts:"; hosts_running || echo "(none)"
  echo "log:"; cat "$inst/updater/update.log" 2>/dev/null || echo "(no log lines: a successful update writes none)"
  echo "pointer: $(cat "$inst/updater/current.json")"
  echo "state: $(cat "$inst/updater/state.json")"
  echo "app: $(cd "$inst/app" && ls | tr '\n' ' ')"
  [[ -d "$inst/app/1.0.80" && ! -d "$inst/app/1.0.77" && ! -d "$inst/app/1.0.78" ]] ||
    { echo "update demo: the update did not happen as expected" >&2; return 1; }
  if cmp -s "$inst/varnel2-launcher.exe" "$inst/app/1.0.80/varnel2-launcher.exe"; then
    echo "root launcher: replaced by the copy of 1.0.80 once the first start ended (previous kept as varnel2-launcher.prev.exe)"
  else
    echo "root launcher: NOT replaced by the copy of 1.0.80" >&2; return 1
  fi

  # The user closes the app of 1.0.79 before starting again.
  local host_pid
  for host_pid in $(hosts_running | grep -F '\1.0.79\' | awk '{print $1}'); do kill "$host_pid" 2>/dev/null || true; done
  sleep 1
  echo "== second start: $inst_win\\varnel2-launcher.exe (now 1.0.80's launcher; runs 1.0.80)"
  "$here/wine-run" "$inst_win\\varnel2-launcher.exe" </dev/null >/dev/null 2>&1 &
  local second=$!
  _screenshot "$shots/host-1.0.80.png"
  wait "$second" || echo "launcher exit code $?"
  launchers_gone || true
  echo "running app hosts:"; hosts_running || echo "(none)"
  echo "log:"; cat "$inst/updater/update.log"
  hosts_running | grep -qF '\app\1.0.80\varnel2.exe' ||
    { echo "update demo: the second start did not run 1.0.80" >&2; return 1; }
  bash "$repo_root/tools/test_servers/servers.sh" stop "$servers"
  trap 'wine_stop; xvfb_stop' EXIT
}

# Waits up to 20 seconds for the host's window, lets it paint, and saves a picture of the screen.
_screenshot() {
  local out="$1" xid="" i
  for i in $(seq 80); do
    xid="$(xdotool search --onlyvisible --name '^Varnel2 - Board$' 2>/dev/null | tail -1 || true)"
    [[ -n "$xid" ]] && break
    sleep 0.25
  done
  if [[ -z "$xid" ]]; then echo "host window: not seen" >&2; return 0; fi
  sleep 3
  import -window root "$out" 2>/dev/null && echo "host window: $out ($(convert "$out" -format %k info:) colours)"
}
