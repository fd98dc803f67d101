#!/usr/bin/env bash
# Administrators' policies end to end under Wine, written with `reg add` as an administrator (or
# Group Policy) would, on a real install updated from nginx over TLS by the product test's
# launcher build:
#   1. DisableUpdates: the app starts, the update server sees no request at all, the log and the
#      event log say why; a value of the wrong range (the user's SendInstallId) is refused;
#   2. TargetVersionPrefix (the user's key): a newer offer outside the prefix is not downloaded;
#   3. UpdateBaseUrl with ProxyMode fixed_servers and SendInstallId 0: the update comes from the
#      mirror through the policy's proxy, though the environment names another proxy; the update
#      server sees no request and the mirror no install id; the installed version is readable
#      from updater\installed-version.txt; a hold file written in UTF-16BE is said to hold nothing;
#   4. without SendInstallId the id is sent again (so 3. shows the policy, not a blind log).
# Each run that reached a server (held back, installed, up to date) also raises event 150.
# Wine keeps no event log: the events are read from its trace (WINEDEBUG=+eventlog), where
# ReportEventW writes each event's text.
#   policy_e2e.sh <source dir> <windows build dir> <varnel2-publish.exe> <trust helper exe>
#                 <window_probe exe> <work dir> <release> <mirror port>
# The launcher build is the product test's (port 47453); VARNEL2_E2E_PORT builds one of its own
# for another port instead.
set -uo pipefail
src=$1 build=$2 publish_exe=$3 trust_exe=$4 probe_exe=$5 work=$6 release=$7 mirror_port=$8
source "$src/scripts/lib/update_fixture.sh"
e2e_begin policy_e2e

base="https://localhost:$port/varnel2/updates"
install_at varnel2-policy-e2e
servers="$work/policy-servers"
updates="$servers/www/varnel2/updates"
mirror="$work/policy-mirror"
keys=("${policy_keys[@]}")

mkdir -p "$work"
rm -rf "$work/policy-releases" "$servers/www" "$mirror"

step "install image and the product test's launcher build"
image_and_launcher "$work/policy-image" "$work"

# The update server is the fixture's (serve); the mirror a second nginx with the same certificate
# on the mirror port, logging the install id header.
mirror_stop() {
  [[ -f "$mirror/nginx.pid" ]] && kill "$(cat "$mirror/nginx.pid")" 2>/dev/null
  rm -f "$mirror/nginx.pid"
  port_free "$mirror_port"
}
mirror_start() {
  mirror_stop
  mkdir -p "$mirror/tmp" "$mirror/www/varnel2"
  rm -rf "$mirror/www/varnel2/updates"
  cp -r "$updates" "$mirror/www/varnel2/updates"
  rm -f "$mirror/access.log"
  cat >"$mirror/nginx.conf" <<EOF
daemon on;
master_process off;
worker_processes 1;
pid $mirror/nginx.pid;
error_log $mirror/error.log warn;
events { worker_connections 64; }
http {
  log_format withid '\$request \$status install=\$http_x_varnel2_install';
  access_log $mirror/access.log withid;
  client_body_temp_path $mirror/tmp/body;
  proxy_temp_path $mirror/tmp/proxy;
  fastcgi_temp_path $mirror/tmp/fastcgi;
  uwsgi_temp_path $mirror/tmp/uwsgi;
  scgi_temp_path $mirror/tmp/scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$mirror_port ssl;
    server_name localhost;
    ssl_certificate $servers/pki/localhost.pem;
    ssl_certificate_key $servers/pki/localhost.key;
    root $mirror/www;
    location / { }
  }
}
EOF
  nginx -p "$mirror" -c "$mirror/nginx.conf" || fail "the mirror did not start"
}
at_exit kill_install_processes
at_exit mirror_stop
at_exit clear_policies
clear_policies
serve

lay_out_install "$inst" "$work/policy-image" "$launcher" "$release"
mkdir -p "$work/policy-releases" && cp -r "$inst/app/$release" "$work/policy-releases/base"
pack_release 1.0.80 "$work/policy-releases/base" "$work/policy-releases/1.0.80" "$updates" >/dev/null
sign_manifest 1.0.80 "$work/release.key" "$base" "$updates" >/dev/null
sign_revocation "$work/release.key" "$updates" >/dev/null

# start <version the host must run> [VAR=value...]: the fixture's app_start with Wine's event log
# trace, left in $work/trace.log.
app_stderr="$work/trace.log"
start() { app_start "$@" WINEDEBUG=+eventlog; }
# event <level> <text>: Wine traced a ReportEventW carrying that text, at the level the event's
# type gives (trace: information, warn: warning, err: error). Wine's trace has no event id; the ids
# are the admin_events table's, checked by its unit test.
event() { grep -qF ":$1:eventlog:ReportEventW L\"$2\"" "$work/trace.log"; }

step "1. DisableUpdates: no request at all"
policy "${keys[0]}" DisableUpdates REG_DWORD 1
policy "${keys[1]}" SendInstallId REG_DWORD 7
start "$release"
[[ -z "$(served_requests)" ]] || fail "the update server was asked with updates off: $(served_requests)"
log_line "UPDATES_DISABLED local=$release policy:DisableUpdates" || fail "no UPDATES_DISABLED line: $(update_log)"
log_line "POLICY_REFUSED SendInstallId:range" || fail "the refused value was not logged: $(update_log)"
event trace "UPDATES_DISABLED local=$release policy:DisableUpdates" ||
  fail "no event 101 in Wine's trace: $(grep -i eventlog "$work/trace.log" | head -5)"
event warn "POLICY_REFUSED SendInstallId:range" || fail "no event 102 in Wine's trace"
[[ "$(tr -d '\r\n' <"$inst/updater/installed-version.txt" 2>/dev/null)" == "$release" ]] ||
  fail "installed-version.txt: $(cat "$inst/updater/installed-version.txt" 2>&1)"
clear_policies

step "2. TargetVersionPrefix (the user's): 1.0.80 is held back"
serve
policy "${keys[1]}" TargetVersionPrefix REG_SZ "$release"
start "$release"
log_line "POLICY_HELD_BACK local=$release remote=1.0.80 TargetVersionPrefix" || fail "no POLICY_HELD_BACK line: $(update_log)"
grep -qF "payload-1.0.80.zip" <<<"$(served_requests)" && fail "the held-back payload was requested"
grep -qF "channel.json" <<<"$(served_requests)" || fail "the channel was not checked: $(served_requests)"
[[ ! -e "$inst/app/1.0.80" ]] || fail "1.0.80 was installed against the prefix"
grep -qF '"highestSeenVersion":"1.0.80"' "$inst/updater/state.json" 2>/dev/null && fail "the held-back offer raised the ratchet"
event trace "POLICY_HELD_BACK local=$release remote=1.0.80 TargetVersionPrefix" || fail "no event 103 in Wine's trace"
event trace "UPDATE_CHECKED local=$release POLICY_HELD_BACK" || fail "no event 150 for a held-back offer"
clear_policies

step "3. a mirror through the policy's proxy, no install id"
serve
mirror_start
# mirror_through_proxy: the mirror and the fault server's open proxy (its port changes with each
# start of the servers) by policy; the environment names a proxy that is down.
mirror_through_proxy() {
  proxy_port="$(served_port proxy_port)"
  closed_port="$(served_port closed_port)"
  policy "${keys[0]}" UpdateBaseUrl REG_SZ "https://localhost:$mirror_port"
  policy "${keys[0]}" ProxyMode REG_SZ fixed_servers
  policy "${keys[0]}" ProxyServer REG_SZ "127.0.0.1:$proxy_port"
}
mirror_through_proxy
policy "${keys[0]}" SendInstallId REG_DWORD 0
start "$release" "https_proxy=http://127.0.0.1:$closed_port"
[[ "$(cat "$inst/updater/current.json")" == '{"schema":1,"version":"1.0.80","previousVersion":"'"$release"'"}' ]] ||
  fail "not updated from the mirror: $(cat "$inst/updater/current.json") $(update_log)"
[[ -z "$(served_requests)" ]] || fail "the update server was asked though a mirror is set: $(served_requests)"
grep -qE "^GET (https://localhost:$mirror_port)?/varnel2/updates/payload-1\.0\.80\.zip HTTP/1\.1 200 " "$mirror/access.log" ||
  fail "the payload did not come from the mirror: $(cat "$mirror/access.log")"
grep -qF "channel.json HTTP/1.1 200 install=-" "$mirror/access.log" ||
  fail "an install id was sent: $(cat "$mirror/access.log")"
grep -qF "CONNECT localhost:$mirror_port" <<<"$(proxied_requests)" ||
  fail "the policy's proxy was not used: $(proxied_requests)"
# The whole payload came over the network: this channel carries no file list.
size=$(stat -c %s "$updates/payload-1.0.80.zip")
event trace "UPDATE_INSTALLED local=$release remote=1.0.80 fetched=whole network=$size payload=$size" ||
  fail "no event 100 in Wine's trace: $(grep -F UPDATE_INSTALLED "$work/trace.log")"
event trace "UPDATE_CHECKED local=$release remote=1.0.80 INSTALLED" || fail "no event 150 for the update"
[[ "$(tr -d '\r\n' <"$inst/updater/installed-version.txt")" == 1.0.80 ]] ||
  fail "installed-version.txt: $(cat "$inst/updater/installed-version.txt")"

step "4. the install id is sent again without the policy; a UTF-16BE hold holds nothing"
policy_delete "${keys[0]}" SendInstallId
printf '\xfe\xff\x001\x00.\x000\x00.\x008\x000' >"$inst/updater/.update_hold"
serve
mirror_start
mirror_through_proxy
start 1.0.80 "https_proxy=http://127.0.0.1:$closed_port"
grep -qE "channel.json HTTP/1.1 200 install=[0-9a-f]{32}$" "$mirror/access.log" ||
  fail "no install id without the policy: $(cat "$mirror/access.log")"
log_line "HOLD_UNREADABLE encoding" || fail "the unreadable hold was not logged: $(update_log)"
log_line "UP_TO_DATE local=1.0.80 remote=1.0.80" || fail "no UP_TO_DATE line: $(update_log)"
event warn "HOLD_UNREADABLE encoding" || fail "no event 104 in Wine's trace"
event trace "UPDATE_CHECKED local=1.0.80 UP_TO_DATE" || fail "no event 150 for an install that is current"

echo "update.log:"
update_log
e2e_end
