# The live update shown end to end under Wine. Sourced by scripts/demo after the Windows build,
# the install image and a running Wine prefix (xvfb_start, wine_prefix_init, wine_warm).
#
# A launcher is built for a local update server (https://localhost:PORT, the demo's own signing
# key); an install of 1.0.79 with two older versions is laid out on the prefix's C: drive; 1.0.80 is
# published with varnel2-publish and served by nginx over TLS; the root launcher is started and
# updates the install; then the launcher of 1.0.80 is started, runs 1.0.80 and promotes itself to
# the install root.

update_demo() {
  local port="${VARNEL2_DEMO_PORT:-47443}"
  local demo="$build_root/demo"
  local publish_exe="$build_root/windows/tools/publish/varnel2-publish.exe"
  local trust_exe="$build_root/windows/tools/test_servers/varnel2_trust_test_ca.exe"
  local servers="$demo/servers"
  local base="https://localhost:$port/varnel2/updates"
  local inst_win='C:\varnel2-demo'
  local inst="$WINEPREFIX/drive_c/varnel2-demo"
  local updates="$servers/www/varnel2/updates"
  mkdir -p "$demo"
  # Programs under Wine take Z: paths for files outside the prefix.
  _z() { echo "Z:${1//\//\\}"; }
  _publish() { "$here/wine-run" "$publish_exe" "$@" </dev/null | tr -d '\r'; }

  echo "== update demo: signing key and a launcher built for https://localhost:$port"
  if [[ ! -f "$demo/release.key" ]]; then _publish keygen --out "$(_z "$demo/release.key")" >/dev/null; fi
  local public_key
  public_key="$(_publish public-key --key "$(_z "$demo/release.key")")"
  echo "update signing public key: $public_key"
  (cd "$repo_root" && cmake --preset windows -B "$build_root/demo-launcher" -DBUILD_TESTING=OFF \
    -DVARNEL2_UPDATE_BASE_URL="https://localhost:$port" -DVARNEL2_UPDATE_PUBLIC_KEY="$public_key" >/dev/null &&
    cmake --build "$build_root/demo-launcher" --target varnel2-launcher -j2 >/dev/null)
  local launcher="$build_root/demo-launcher/launcher/bin/varnel2-launcher.exe"

  echo "== install of 1.0.79 at $inst_win (with 1.0.77 and 1.0.78 still present)"
  rm -rf "$inst"
  cp -r "$build_root/windows/install" "$inst"
  cp "$launcher" "$inst/varnel2-launcher.exe"
  cp "$launcher" "$inst/app/1.0.79/varnel2-launcher.exe"
  local old
  for old in 1.0.77 1.0.78; do
    cp -r "$inst/app/1.0.79" "$inst/app/$old"
    printf '{"version":"%s"}' "$old" >"$inst/app/$old/version.json"
  done
  mkdir -p "$inst/updater"
  printf '{"schema":1,"version":"1.0.79","previousVersion":"1.0.78"}' >"$inst/updater/current.json"
  (cd "$inst" && find . -maxdepth 2 | sort)

  echo "== publishing 1.0.80 with varnel2-publish, served by nginx over TLS on 127.0.0.1:$port"
  VARNEL2_NGINX_PORT="$port" VARNEL2_SERVERS_LIFETIME=600 \
    bash "$repo_root/tools/test_servers/servers.sh" start "$servers" "$trust_exe"
  trap 'bash "$repo_root/tools/test_servers/servers.sh" stop "'"$servers"'"; wine_stop; xvfb_stop' EXIT
  rm -rf "$demo/1.0.80" && cp -r "$inst/app/1.0.79" "$demo/1.0.80"
  printf '{"version":"1.0.80"}' >"$demo/1.0.80/version.json"
  # The new release's launcher differs from the installed one, as a real release's would: the
  # same program with a trailing marker (Windows ignores data after the image).
  printf 'varnel2 release 1.0.80' >>"$demo/1.0.80/varnel2-launcher.exe"
  _publish pack --version 1.0.80 --from "$(_z "$demo/1.0.80")" --out "$(_z "$updates/payload-1.0.80.zip")"
  _publish manifest --key "$(_z "$demo/release.key")" --version 1.0.80 --url "$base/payload-1.0.80.zip" \
    --zip "$(_z "$updates/payload-1.0.80.zip")" --min-supported 1.0.70 --published-at "$(date +%s)" \
    --channel-url "$base/channel.json" --out "$(_z "$updates/channel.json")"
  rm -f "$updates/revocation.json"
  _publish revoke --key "$(_z "$demo/release.key")" --issued-at "$(date +%s)" \
    --out "$(_z "$updates/revocation.json")"
  echo "channel.json: $(cat "$updates/channel.json")"

  echo "== first start: $inst_win\\varnel2-launcher.exe (runs 1.0.79, updates in the background)"
  local shots="$build_root/demo/screenshots"
  mkdir -p "$shots"
  "$here/wine-run" "$inst_win\\varnel2-launcher.exe" </dev/null >/dev/null 2>&1 &
  local first=$!
  _screenshot "$shots/host-1.0.79.png"
  wait "$first" || echo "launcher exit code $?"
  echo "running app hosts:"; _running_hosts
  echo "log:"; cat "$inst/updater/update.log" 2>/dev/null || echo "(no log lines: a successful update writes none)"
  echo "pointer: $(cat "$inst/updater/current.json")"
  echo "state: $(cat "$inst/updater/state.json")"
  echo "app: $(cd "$inst/app" && ls | tr '\n' ' ')"
  [[ -d "$inst/app/1.0.80" && ! -d "$inst/app/1.0.77" && ! -d "$inst/app/1.0.78" ]] ||
    { echo "update demo: the update did not happen as expected" >&2; return 1; }

  # The user closes the app of 1.0.79 before starting again.
  local host_pid
  for host_pid in $(ps -eo pid,args | grep -F 'varnel2-demo' | grep -F '1.0.79' | grep -F 'varnel2.exe' | grep -v grep |
    awk '{print $1}'); do kill "$host_pid" 2>/dev/null || true; done
  sleep 1
  echo "== second start: $inst_win\\app\\1.0.80\\varnel2-launcher.exe (runs 1.0.80, promotes itself)"
  cmp -s "$inst/varnel2-launcher.exe" "$inst/app/1.0.80/varnel2-launcher.exe" && echo "root launcher already promoted?"
  "$here/wine-run" "$inst_win\\app\\1.0.80\\varnel2-launcher.exe" </dev/null >/dev/null 2>&1 &
  local second=$!
  _screenshot "$shots/host-1.0.80.png"
  wait "$second" || echo "launcher exit code $?"
  echo "running app hosts:"; _running_hosts
  echo "log:"; cat "$inst/updater/update.log"
  if cmp -s "$inst/varnel2-launcher.exe" "$inst/app/1.0.80/varnel2-launcher.exe"; then
    echo "root launcher: promoted to the copy of 1.0.80 (previous kept as varnel2-launcher.prev.exe)"
  else
    echo "root launcher: NOT promoted" >&2; return 1
  fi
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

# The app hosts running from the demo install, with the folder each was started from.
_running_hosts() {
  ps -eo pid,args | grep -F 'varnel2-demo' | grep -F 'varnel2.exe' | grep -v grep || echo "(none)"
}
