# The test servers of an end-to-end test: nginx over TLS on the port its launcher was built for,
# with the fault server's scenarios and proxies (tools/test_servers/servers.sh). Sourced through
# update_fixture.sh. Uses src, port, servers (their folder) and trust_exe (the helper that makes
# the prefix trust their certificate authority).

# port_free <port>: waits (5 s at most) until nothing accepts connections on the loopback port.
port_free() {
  local i
  for i in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null || return 0; sleep 0.05; done
  return 1
}

servers_stop() { bash "$src/tools/test_servers/servers.sh" stop "$servers"; }

# serve [lifetime seconds, default 600]: (re)starts the servers, so that a server gone away between
# two starts cannot pass for a launcher fault; ends the test when they do not start. What they
# logged before is not looked at by served_requests and proxied_requests.
serve() {
  servers_stop
  port_free "$port"
  VARNEL2_NGINX_PORT="$port" VARNEL2_SERVERS_LIFETIME="${1:-600}" bash "$src/tools/test_servers/servers.sh" start \
    "$servers" "$trust_exe" >/dev/null || { echo "FAIL: the test servers did not start (port $port busy?)"; exit 1; }
  _served_seen=$(cat "$servers/nginx-access.log" 2>/dev/null | wc -l)
  _proxied_seen=$(cat "$servers/proxy.log" 2>/dev/null | wc -l)
  [[ -n "${_serve_stops:-}" ]] || { at_exit servers_stop; _serve_stops=1; }
}

# served_requests / proxied_requests: nginx's access log and the open proxy's log since the last serve.
served_requests() { tail -n "+$((_served_seen + 1))" "$servers/nginx-access.log" 2>/dev/null; }
proxied_requests() { tail -n "+$((_proxied_seen + 1))" "$servers/proxy.log" 2>/dev/null; }
# served_port <name>: a port the servers chose (proxy_port, closed_port, ... of servers.env).
served_port() { sed -n "s/^$1=//p" "$servers/servers.env"; }
