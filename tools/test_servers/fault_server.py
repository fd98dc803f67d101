#!/usr/bin/env python3
"""HTTPS server that misbehaves on purpose, for the launcher's network tests.

It binds 127.0.0.1 only and exits by itself after --lifetime seconds. Its listeners:
  * the main port: TLS with the trusted `localhost` certificate, scenarios below;
  * the untrusted port: the same scenarios behind a certificate no one trusts;
  * the proxy port: plain HTTP, accepts CONNECT to 127.0.0.1 only and logs every tunnel;
  * three proxies that misbehave, each with a log of its own: one that answers 407 to a CONNECT
    and accepts the client's next attempt whatever it carries, one that always answers 407, and
    one that answers a CONNECT with a redirect to a scenario on the main port;
  * a proxy whose login is bound to the connection, as NTLM's is: the first request on a
    connection gets a 407 (NTLM, Negotiate) and the connection stays open; the next request on
    that same connection is let through whatever it carries, a request on any other connection
    starts over with a 407. A CONNECT it lets through is tunnelled; an absolute-form GET is
    answered by the proxy itself (200, body "proxied"). Its log, proxy-login-bound.log, starts
    each request line with "#N " where N counts the proxy's connections.
A proxy log holds each request line, its header lines indented by two spaces, and an indented
"-> STATUS" line with the proxy's answer.

Scenarios live below /varnel2/updates/f/ so that redirect targets stay inside the update
directory a client's URL guard accepts:
  bytes/N                      200 with N pattern bytes and a Content-Length
  chunked/N                    200 with N pattern bytes in chunked encoding
  stall-head                   reads the request, never answers
  stall-body/ANNOUNCED/SENT    head announcing ANNOUNCED bytes, SENT bytes, then silence
  short/ANNOUNCED/SENT         head announcing ANNOUNCED bytes, SENT bytes, then close
  chunked-cut/N                chunked encoding, a chunk announcing N bytes cut off after N/2
  reset/ANNOUNCED/SENT         like short, but the connection is reset instead of closed
  drip/COUNT/SIZE/MS           COUNT chunks of SIZE bytes, one every MS milliseconds
  status/CODE                  that status (206 with a Content-Range, 204/304 without body)
  redirect/K/REST...           K redirects in a row, then scenario REST
  loop                         a redirect to itself, for ever
  no-location                  302 without a Location header
  redirect-to/KIND             302 to a target a guard must refuse: otherhost, http,
                               relative, userinfo
  gzip/N                       N pattern bytes gzip-compressed, Content-Encoding: gzip
  echo                         the request head as received, as the body
  auth-challenge               401 asking for a Windows login (WWW-Authenticate: Negotiate and
                               NTLM); each request is logged to server-auth.log like a proxy's
  ranged/MODE/NAME             a file that answers Range requests: NAME is a number N (N pattern
                               bytes) or a file in <state-dir>/files. A strong ETag and a
                               Last-Modified date; "Range: bytes=K-" gets a 206 with the rest
                               ("bytes=K-L": with bytes K to L) unless If-Range names another
                               validator (then the whole file, 200).
                               MODE: ok; cut-K (every answer's connection is reset after K body
                               bytes); ignore-range (always 200); wrong-offset (a 206 from byte 0
                               whatever was asked); changing (the ETag changes with every
                               request); weak-etag (a weak ETag and no Last-Modified);
                               first-N (with cut-K: only the first N answers to this path are
                               cut, later ones are whole); modes joined by "+" combine
                               (weak-etag+cut-K+first-1). Each
                               request is logged to ranged.log: "<path> range=<R> if-range=<V>
                               -> <status> sent=<body bytes>".
"""
import argparse
import email.utils
import fcntl
import gzip
import os
import signal
import socket
import ssl
import struct
import sys
import termios
import threading
import time

PREFIX = "/varnel2/updates/f/"

# The log of the auth-challenge scenario, set by main().
SERVER_AUTH_LOG = None
SERVER_AUTH_LOG_LOCK = threading.Lock()

# The ranged scenario: its files, its log, the request count that "changing" ETags use, and the
# answers given per path, which "first-N" counts.
STATE_DIR = None
RANGED_LOG_LOCK = threading.Lock()
RANGED_REQUESTS = [0]
RANGED_ANSWERS = {}


def pattern(n):
    # Deterministic bytes that a test can recompute: byte i is i mod 251.
    block = bytes(i % 251 for i in range(251))
    reps = n // 251 + 1
    return (block * reps)[:n]


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(4096)
        if not piece:
            return None
        data += piece
        if len(data) > 65536:
            return None
    return data.split(b"\r\n\r\n", 1)[0]


def hold(conn, lifetime_end):
    # Keep the connection open and silent until the client gives up or the server ends.
    conn.settimeout(0.5)
    while time.monotonic() < lifetime_end:
        try:
            if conn.recv(4096) == b"":
                return
        except socket.timeout:
            continue
        except OSError:
            return


class Handler:
    def __init__(self, conn, host_header, lifetime_end):
        self.conn = conn
        self.host = host_header
        self.lifetime_end = lifetime_end

    def send_head(self, code, reason, headers):
        lines = ["HTTP/1.1 %d %s" % (code, reason)]
        lines += ["%s: %s" % kv for kv in headers]
        lines.append("Connection: close")
        self.conn.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())

    def simple(self, code, reason, body=b"", extra=()):
        headers = list(extra)
        if code not in (204, 304):
            headers.append(("Content-Length", str(len(body))))
        self.send_head(code, reason, headers)
        if code not in (204, 304) and body:
            self.conn.sendall(body)

    def url(self, rest):
        return "https://%s%s%s" % (self.host, PREFIX, rest)

    def run(self, parts, head):
        name = parts[0] if parts else ""
        args = parts[1:]
        if name == "bytes":
            self.simple(200, "OK", pattern(int(args[0])), [("Content-Type", "application/octet-stream")])
        elif name == "chunked":
            n = int(args[0])
            self.send_head(200, "OK", [("Transfer-Encoding", "chunked")])
            body = pattern(n)
            for i in range(0, n, 4096):
                piece = body[i:i + 4096]
                self.conn.sendall(b"%x\r\n" % len(piece) + piece + b"\r\n")
            self.conn.sendall(b"0\r\n\r\n")
        elif name == "stall-head":
            hold(self.conn, self.lifetime_end)
        elif name == "stall-body":
            announced, sent = int(args[0]), int(args[1])
            self.send_head(200, "OK", [("Content-Length", str(announced))])
            self.conn.sendall(pattern(sent))
            hold(self.conn, self.lifetime_end)
        elif name == "short":
            announced, sent = int(args[0]), int(args[1])
            self.send_head(200, "OK", [("Content-Length", str(announced))])
            self.conn.sendall(pattern(sent))
        elif name == "chunked-cut":
            n = int(args[0])
            self.send_head(200, "OK", [("Transfer-Encoding", "chunked")])
            self.conn.sendall(b"%x\r\n" % n + pattern(n // 2))
        elif name == "reset":
            announced, sent = int(args[0]), int(args[1])
            self.send_head(200, "OK", [("Content-Length", str(announced))])
            self.conn.sendall(pattern(sent))
            time.sleep(0.2)
            # Lingering for zero seconds makes the close send a reset.
            self.conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        elif name == "drip":
            count, size, ms = int(args[0]), int(args[1]), int(args[2])
            self.send_head(200, "OK", [("Content-Length", str(count * size))])
            body = pattern(count * size)
            for i in range(count):
                if i:
                    time.sleep(ms / 1000.0)
                self.conn.sendall(body[i * size:(i + 1) * size])
        elif name == "status":
            code = int(args[0])
            extra = [("Content-Range", "bytes 0-9/100")] if code == 206 else []
            self.simple(code, "Status", pattern(10), extra)
        elif name == "redirect":
            k = int(args[0])
            if k > 0:
                target = self.url("redirect/%d/%s" % (k - 1, "/".join(args[1:])))
                self.simple(302, "Found", b"moved", [("Location", target)])
            else:
                self.run(args[1:], head)
        elif name == "loop":
            self.simple(302, "Found", b"again", [("Location", self.url("loop"))])
        elif name == "no-location":
            self.simple(302, "Found", b"nowhere")
        elif name == "redirect-to":
            port = self.host.rsplit(":", 1)[-1]
            targets = {
                "otherhost": "https://otherhost.invalid:%s%sbytes/10" % (port, PREFIX),
                "http": "http://%s%sbytes/10" % (self.host, PREFIX),
                "relative": "%sbytes/10" % PREFIX,
                "userinfo": "https://user@%s%sbytes/10" % (self.host, PREFIX),
            }
            self.simple(302, "Found", b"", [("Location", targets[args[0]])])
        elif name == "gzip":
            body = gzip.compress(pattern(int(args[0])))
            self.simple(200, "OK", body, [("Content-Encoding", "gzip"), ("Content-Type", "application/json")])
        elif name == "echo":
            self.simple(200, "OK", head + b"\r\n")
        elif name == "auth-challenge":
            lines = [line.decode("latin-1") for line in head.split(b"\r\n")]
            with SERVER_AUTH_LOG_LOCK, open(SERVER_AUTH_LOG, "a") as log:
                log.write("".join(l + "\n" for l in [lines[0]] + ["  " + l for l in lines[1:]] + ["  -> 401"]))
            self.simple(401, "Unauthorized", b"login wanted",
                        [("WWW-Authenticate", "Negotiate"), ("WWW-Authenticate", "NTLM")])
        elif name == "ranged":
            self.ranged(args[0], "/".join(args[1:]), head)
        else:
            self.simple(404, "Not Found", b"unknown scenario")

    def ranged(self, mode, name, head):
        modes = set(mode.split("+"))
        cut = [int(m[4:]) for m in modes if m.startswith("cut-")]
        first = [int(m[6:]) for m in modes if m.startswith("first-")]
        if name.isdigit():
            body, etag, modified = pattern(int(name)), '"p-%s"' % name, 1765000000
        else:
            path = os.path.join(STATE_DIR, "files", os.path.basename(name))
            with open(path, "rb") as f:
                body = f.read()
            st = os.stat(path)
            etag, modified = '"f-%d-%d"' % (st.st_size, st.st_mtime_ns), int(st.st_mtime)
        with RANGED_LOG_LOCK:
            RANGED_REQUESTS[0] += 1
            count = RANGED_REQUESTS[0]
            key = "%s/%s" % (mode, name)
            RANGED_ANSWERS[key] = answered = RANGED_ANSWERS.get(key, 0) + 1
        if first and answered > first[0]:
            cut = []
        headers = {}
        for line in head.split(b"\r\n")[1:]:
            k, _, v = line.decode("latin-1").partition(":")
            headers[k.strip().lower()] = v.strip()
        asked, validator = headers.get("range"), headers.get("if-range")
        extra = [("Content-Type", "application/octet-stream")]
        if "weak-etag" in modes:
            extra.append(("ETag", "W/" + etag))
        else:
            if "changing" in modes:
                etag = '"c-%d"' % count
            extra += [("ETag", etag), ("Last-Modified", email.utils.formatdate(modified, usegmt=True))]
        status, start, end = 200, 0, len(body)
        first_byte, _, last_byte = (asked or "")[6:].partition("-")
        if (asked and asked.startswith("bytes=") and first_byte.isdigit()
                and (last_byte == "" or last_byte.isdigit()) and "ignore-range" not in modes):
            offset = int(first_byte)
            if validator is None or validator == etag or "wrong-offset" in modes:
                status, start = 206, (0 if "wrong-offset" in modes else offset)
                if last_byte:
                    end = min(len(body), start + int(last_byte) + 1 - offset)
                if start >= len(body):
                    status = 416
        if status == 416:
            extra.append(("Content-Range", "bytes */%d" % len(body)))
            rest = b""
        else:
            rest = body[start:end]
            if status == 206:
                extra.append(("Content-Range", "bytes %d-%d/%d" % (start, end - 1, len(body))))
        limit = len(rest)
        if cut:
            limit = min(limit, cut[0])
        reasons = {200: "OK", 206: "Partial Content", 416: "Range Not Satisfiable"}
        self.send_head(status, reasons[status],
                       extra + [("Content-Length", str(len(rest)))])
        sent = 0
        try:
            while sent < limit:
                piece = rest[sent:min(limit, sent + 16384)]
                self.conn.sendall(piece)
                sent += len(piece)
        finally:
            with RANGED_LOG_LOCK, open(os.path.join(STATE_DIR, "ranged.log"), "a") as log:
                log.write("%s%s range=%s if-range=%s -> %d sent=%d\n" % (
                    PREFIX, "ranged/%s/%s" % (mode, name), asked, validator, status, sent))
        if limit < len(rest):
            # A reset throws away what the kernel has not yet delivered, so the cut waits until
            # the peer has acknowledged every byte counted as sent (a proxy in between may be
            # reading slowly).
            end = time.monotonic() + 10
            while time.monotonic() < end and unacknowledged(self.conn) > 0:
                time.sleep(0.02)
            time.sleep(0.2)
            # Lingering for zero seconds makes the close send a reset.
            self.conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def unacknowledged(conn):
    """Bytes of a TCP socket's send queue the peer has not acknowledged."""
    return struct.unpack("i", fcntl.ioctl(conn.fileno(), termios.TIOCOUTQ, b"\0\0\0\0"))[0]


def serve_tls(conn, ctx, lifetime_end):
    try:
        conn.settimeout(30)
        tls = ctx.wrap_socket(conn, server_side=True)
    except (ssl.SSLError, OSError):
        conn.close()
        return
    try:
        head = read_head(tls)
        if head is None:
            return
        request_line = head.split(b"\r\n", 1)[0].decode("latin-1")
        host = "localhost"
        for line in head.split(b"\r\n")[1:]:
            k, _, v = line.decode("latin-1").partition(":")
            if k.strip().lower() == "host":
                host = v.strip()
        path = request_line.split(" ")[1] if " " in request_line else "/"
        # Some clients send the absolute form of the target through a proxy tunnel.
        if path.startswith("https://"):
            path = "/" + path.split("/", 3)[3] if path.count("/") >= 3 else "/"
        if not path.startswith(PREFIX):
            Handler(tls, host, lifetime_end).simple(404, "Not Found", b"outside")
            return
        Handler(tls, host, lifetime_end).run(path[len(PREFIX):].split("/"), head)
    except (OSError, ssl.SSLError, ValueError, IndexError, KeyError):
        pass
    finally:
        try:
            tls.close()
        except OSError:
            pass


def pipe(a, b):
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            b.sendall(data)
    except OSError:
        pass
    finally:
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def tunnel(conn, port):
    """Opens the tunnel of an accepted CONNECT to the loopback port and carries it both ways."""
    upstream = socket.create_connection(("127.0.0.1", int(port)), timeout=30)
    conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
    conn.settimeout(None)
    upstream.settimeout(None)
    t = threading.Thread(target=pipe, args=(upstream, conn), daemon=True)
    t.start()
    pipe(conn, upstream)
    t.join(5)
    upstream.close()


class ProxyLog:
    def __init__(self, log_path):
        self.log_path = log_path
        self.lock = threading.Lock()

    def log(self, lines):
        with self.lock, open(self.log_path, "a") as log:
            log.write("".join(line + "\n" for line in lines))


class ProxyMode(ProxyLog):
    """How a proxy listener answers: "open", "auth-once", "auth-always" or "redirect"."""

    def __init__(self, name, log_path, redirect_to=None):
        super().__init__(log_path)
        self.name = name
        self.redirect_to = redirect_to
        self.challenged = False  # auth-once: the last CONNECT was answered with 407

    def answer(self, head):
        """The status this proxy gives a CONNECT with these header lines (200 opens the tunnel)."""
        if self.name == "redirect":
            return 302
        if self.name == "auth-always":
            return 407
        if self.name == "auth-once":
            with self.lock:
                authorized = any(line.lower().startswith(b"proxy-authorization:") for line in head)
                if authorized or self.challenged:
                    self.challenged = False
                    return 200
                self.challenged = True
                return 407
        return 200


def read_proxy_request(conn):
    """A request to a proxy: its header lines, request line, method and target; None at the end."""
    head = read_head(conn)
    if head is None:
        return None
    lines = head.split(b"\r\n")
    request_line = lines[0].decode("latin-1")
    method, target = request_line.split(" ")[:2]
    return lines, request_line, method, target


def serve_proxy(conn, mode):
    try:
        conn.settimeout(30)
        request = read_proxy_request(conn)
        if request is None:
            return
        lines, request_line, method, target = request
        host, _, port = target.rpartition(":")
        if method != "CONNECT" or host not in ("localhost", "127.0.0.1"):
            mode.log([request_line, "  -> 403"])
            conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            return
        status = mode.answer(lines[1:])
        mode.log([request_line] + ["  " + line.decode("latin-1") for line in lines[1:]] + ["  -> %d" % status])
        if status == 407:
            # Closing after the challenge keeps a client that does not answer it from sending its
            # TLS handshake to the proxy.
            conn.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                         b"Proxy-Authenticate: Negotiate\r\nProxy-Authenticate: NTLM\r\n"
                         b"Content-Length: 0\r\nConnection: close\r\n\r\n")
            return
        if status == 302:
            conn.sendall(b"HTTP/1.1 302 Found\r\nLocation: " + mode.redirect_to.encode() +
                         b"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        tunnel(conn, port)
    except (OSError, ValueError):
        pass
    finally:
        conn.close()


class LoginBoundProxy(ProxyLog):
    def __init__(self, log_path):
        super().__init__(log_path)
        self.connections = 0

    def number(self):
        with self.lock:
            self.connections += 1
            return self.connections


def serve_login_bound_proxy(conn, proxy):
    number = proxy.number()
    challenged = False
    try:
        conn.settimeout(30)
        while True:
            if challenged:
                # Wine goes on with its TLS handshake after a 407 to a CONNECT: no request follows.
                first = conn.recv(1, socket.MSG_PEEK)
                if not first or not first.isalpha():
                    return
            request = read_proxy_request(conn)
            if request is None:
                return
            lines, request_line, method, target = request
            status = 200 if challenged else 407
            proxy.log(["#%d %s" % (number, request_line)] +
                      ["  " + line.decode("latin-1") for line in lines[1:]] + ["  -> %d" % status])
            if status == 407:
                closing = any(line.lower() == b"connection: close" or
                              line.lower() == b"proxy-connection: close" for line in lines[1:])
                conn.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                             b"Proxy-Authenticate: NTLM\r\nProxy-Authenticate: Negotiate\r\n"
                             b"Content-Length: 0\r\n" +
                             (b"Connection: close\r\n" if closing else b"") + b"\r\n")
                if closing:
                    return
                challenged = True
                continue
            if method == "CONNECT":
                host, _, port = target.rpartition(":")
                if host not in ("localhost", "127.0.0.1"):
                    return
                tunnel(conn, port)
                return
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\n"
                         b"proxied")
            return
    except (OSError, ValueError):
        pass
    finally:
        conn.close()


def listen():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(64)
    return s


def accept_loop(sock, serve, *args):
    while True:
        try:
            conn, _ = sock.accept()
        except OSError:
            return
        threading.Thread(target=serve, args=(conn,) + args, daemon=True).start()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--untrusted-cert", required=True)
    ap.add_argument("--untrusted-key", required=True)
    ap.add_argument("--state-dir", required=True)
    ap.add_argument("--lifetime", type=float, default=600)
    a = ap.parse_args()

    lifetime_end = time.monotonic() + a.lifetime
    global SERVER_AUTH_LOG, STATE_DIR
    SERVER_AUTH_LOG = os.path.join(a.state_dir, "server-auth.log")
    open(SERVER_AUTH_LOG, "w").close()
    STATE_DIR = a.state_dir
    open(os.path.join(a.state_dir, "ranged.log"), "w").close()
    contexts = []
    for cert, key in ((a.cert, a.key), (a.untrusted_cert, a.untrusted_key)):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.load_cert_chain(cert, key)
        contexts.append(ctx)

    main_sock, untrusted_sock = listen(), listen()
    main_port = main_sock.getsockname()[1]
    proxies = []
    for name, log_name in (("open", "proxy.log"), ("auth-once", "proxy-auth-once.log"),
                           ("auth-always", "proxy-auth-always.log"), ("redirect", "proxy-redirect.log")):
        log_path = os.path.join(a.state_dir, log_name)
        open(log_path, "w").close()
        target = "https://localhost:%d%sbytes/10" % (main_port, PREFIX)
        proxies.append((listen(), ProxyMode(name, log_path, target)))
    listeners = [(main_sock, serve_tls, (contexts[0], lifetime_end)),
                 (untrusted_sock, serve_tls, (contexts[1], lifetime_end))]
    listeners += [(sock, serve_proxy, (mode,)) for sock, mode in proxies]
    login_bound_log = os.path.join(a.state_dir, "proxy-login-bound.log")
    open(login_bound_log, "w").close()
    listeners.append((listen(), serve_login_bound_proxy, (LoginBoundProxy(login_bound_log),)))
    for sock, serve, args in listeners:
        threading.Thread(target=accept_loop, args=(sock, serve) + args, daemon=True).start()

    # Main, untrusted, then the proxies in the order above, the login-bound one last.
    ports = " ".join(str(sock.getsockname()[1]) for sock, _, _ in listeners) + "\n"
    tmp = os.path.join(a.state_dir, "fault.ports.tmp")
    with open(tmp, "w") as f:
        f.write(ports)
    os.replace(tmp, os.path.join(a.state_dir, "fault.ports"))

    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    while time.monotonic() < lifetime_end:
        time.sleep(0.2)
    os._exit(0)


if __name__ == "__main__":
    sys.exit(main())
