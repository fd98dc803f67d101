#!/usr/bin/env bash
# Starts and stops the launcher's HTTPS test servers on loopback:
#   servers.sh start STATE_DIR [TRUST_HELPER_EXE]   generate certificates, trust the test CA in the
#                                                   project's Wine prefix, start the fault server
#                                                   and nginx (which passes /varnel2/updates/f/ on
#                                                   to the fault server, and serves the updates
#                                                   folder again under /varnel2/updates/whole/
#                                                   with Range ignored), write
#                                                   STATE_DIR/servers.env
#   servers.sh stop STATE_DIR                       stop what start started
# Both servers bind 127.0.0.1 only and end by themselves after VARNEL2_SERVERS_LIFETIME seconds
# (default 1800) even if stop is never called. The test CA is trusted only inside the Wine prefix.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
source "$repo/scripts/lib/wine.sh"
wine_env  # the prefix the CA is trusted in
lifetime="${VARNEL2_SERVERS_LIFETIME:-1800}"

die() { echo "servers.sh: $*" >&2; exit 1; }

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

wait_for_port() {
  local port="$1" i
  for i in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  return 1
}

# A CA valid for ten years is kept across runs so the prefix store does not fill up with
# one CA per run. The leaf certificates, valid for 30 days, are kept with it while they have a day
# left, and made anew with a new CA: each RSA key costs a noticeable part of a start.
make_certificates() {
  local d="$1/pki"
  mkdir -p "$d"
  if [[ ! -f "$d/ca.pem" ]] || ! openssl x509 -checkend 86400 -noout -in "$d/ca.pem" >/dev/null 2>&1; then
    rm -f "$d/localhost.pem" "$d/untrusted.pem"
    openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj "/CN=Varnel2 Test CA" \
      -keyout "$d/ca.key" -out "$d/ca.pem" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
      >/dev/null 2>&1
    openssl x509 -in "$d/ca.pem" -outform der -out "$d/ca.der"
  fi
  if openssl x509 -checkend 86400 -noout -in "$d/localhost.pem" >/dev/null 2>&1 &&
    openssl x509 -checkend 86400 -noout -in "$d/untrusted.pem" >/dev/null 2>&1; then
    return 0
  fi
  # Wine matches the host against DNS names only, so the leaf names DNS:localhost.
  cat >"$d/leaf.ext" <<'EOF'
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost
EOF
  openssl req -newkey rsa:2048 -nodes -sha256 -subj "/CN=localhost" \
    -keyout "$d/localhost.key" -out "$d/localhost.csr" >/dev/null 2>&1
  openssl x509 -req -sha256 -days 30 -in "$d/localhost.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" \
    -CAcreateserial -extfile "$d/leaf.ext" -out "$d/localhost.pem" >/dev/null 2>&1
  # Same name, but signed by nobody the prefix trusts.
  openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 30 -subj "/CN=localhost" \
    -keyout "$d/untrusted.key" -out "$d/untrusted.pem" -addext "subjectAltName=DNS:localhost" \
    >/dev/null 2>&1
}

start() {
  local dir="$1" helper="${2:-}"
  mkdir -p "$dir/www/varnel2/updates" "$dir/tmp"
  dir="$(cd "$dir" && pwd)"
  stop "$dir" 2>/dev/null || true
  make_certificates "$dir"
  # A prefix trusts a CA once (a mark in the prefix names it): the helper is a Wine start.
  local trusted
  trusted="$WINEPREFIX/.varnel2-trusts-$(sha256sum "$dir/pki/ca.der" | cut -c1-16)"
  if [[ -n "$helper" && ! -f "$trusted" ]]; then
    "$repo/scripts/wine-run" "$helper" "Z:${dir//\//\\}\\pki\\ca.der" </dev/null >"$dir/trust.log" 2>&1 \
      || die "could not trust the test CA in the Wine prefix (see $dir/trust.log)"
    : >"$trusted"
  fi

  # The fault server first: nginx passes its scenarios on, so it must know the port.
  rm -f "$dir/fault.ports"
  setsid timeout -s TERM "$((lifetime + 5))" "$python3_bin" "$here/fault_server.py" \
    --cert "$dir/pki/localhost.pem" --key "$dir/pki/localhost.key" \
    --untrusted-cert "$dir/pki/untrusted.pem" --untrusted-key "$dir/pki/untrusted.key" \
    --state-dir "$dir" --lifetime "$lifetime" </dev/null >"$dir/fault.out" 2>&1 &
  echo $! >"$dir/fault.timeout.pid"
  local i
  for i in $(seq 100); do [[ -f "$dir/fault.ports" ]] && break; sleep 0.05; done
  [[ -f "$dir/fault.ports" ]] || die "fault server did not start (see $dir/fault.out)"
  local fault_port untrusted_port proxy_port auth_once_port auth_always_port redirect_proxy_port
  local login_bound_port
  read -r fault_port untrusted_port proxy_port auth_once_port auth_always_port redirect_proxy_port \
    login_bound_port <"$dir/fault.ports"

  local nginx_port
  # A caller whose client was built for one fixed address (the demo) names the port.
  nginx_port="${VARNEL2_NGINX_PORT:-$(free_port)}"
  cat >"$dir/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/nginx-error.log warn;
events { worker_connections 64; }
http {
  # The combined format with the Range asked for at the end: what a ranged fetch asked and got.
  log_format ranged '\$remote_addr - \$remote_user [\$time_local] "\$request" \$status \$body_bytes_sent '
    '"\$http_referer" "\$http_user_agent" range="\$http_range"';
  access_log $dir/nginx-access.log ranged;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  default_type application/octet-stream;
  types { application/json json; application/zip zip; }
  server {
    listen 127.0.0.1:$nginx_port ssl;
    server_name localhost;
    ssl_certificate $dir/pki/localhost.pem;
    ssl_certificate_key $dir/pki/localhost.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $dir/www;
    location / { }
    # The same files from a server that ignores Range: every request gets the whole file.
    location /varnel2/updates/whole/ {
      alias $dir/www/varnel2/updates/;
      max_ranges 0;
    }
    # The fault server's scenarios on nginx's own host and port too, for a client whose URL guard
    # accepts no other; unbuffered, so a cut reaches the client where the fault server made it.
    location /varnel2/updates/f/ {
      proxy_pass https://127.0.0.1:$fault_port;
      proxy_set_header Host \$http_host;
      proxy_buffering off;
      proxy_request_buffering off;
      proxy_read_timeout 120s;
    }
  }
}
EOF
  setsid timeout -s TERM "$lifetime" nginx -p "$dir" -c "$dir/nginx.conf" \
    </dev/null >"$dir/nginx.out" 2>&1 &
  echo $! >"$dir/nginx.timeout.pid"
  wait_for_port "$nginx_port" || die "nginx did not start (see $dir/nginx-error.log)"

  cat >"$dir/servers.env" <<EOF
nginx_port=$nginx_port
fault_port=$fault_port
untrusted_port=$untrusted_port
proxy_port=$proxy_port
auth_once_proxy_port=$auth_once_port
auth_always_proxy_port=$auth_always_port
redirect_proxy_port=$redirect_proxy_port
login_bound_proxy_port=$login_bound_port
closed_port=$(free_port)
EOF
  echo "test servers up: nginx $nginx_port, fault $fault_port, untrusted $untrusted_port, proxy $proxy_port"
}

stop() {
  local dir="$1" f pid
  for f in "$dir/nginx.timeout.pid" "$dir/fault.timeout.pid"; do
    [[ -f "$f" ]] || continue
    pid="$(cat "$f")"
    # timeout passes the signal on to the server it runs.
    kill -TERM "$pid" 2>/dev/null || true
    rm -f "$f"
  done
  rm -f "$dir/servers.env"
}

case "${1:-}" in
  start) [[ $# -ge 2 ]] || die "usage: servers.sh start STATE_DIR [TRUST_HELPER_EXE]"; start "$2" "${3:-}" ;;
  stop) [[ $# -ge 2 ]] || die "usage: servers.sh stop STATE_DIR"; stop "$2" ;;
  *) die "usage: servers.sh start|stop STATE_DIR" ;;
esac
