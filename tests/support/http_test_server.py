#!/usr/bin/env python3
"""Local HTTP and HTTPS server for tachymark's tests. Loopback only.

Command line:
    http_test_server.py [--tls-dir DIR] [--routes FILE]...

  --tls-dir DIR   where the test CA and the server certificate are made (with
                  openssl); a fresh temporary directory, removed at exit, when
                  not given.
  --routes FILE   a Python file with more routes (see "Adding routes"); may be
                  given several times.

It listens on 127.0.0.1 with three ports chosen by the kernel, all serving the
same routes: plain HTTP; HTTPS with a certificate for IP 127.0.0.1 and DNS
localhost, signed by the test CA; and HTTPS with a certificate signed by the
same CA for another name only (wrong-name.test), for host-name checks. Once all
accept connections it prints one line on standard output:

    READY http=<port> https=<port> https-wrong-name=<port> ca=<CA certificate, PEM>

It runs until its standard input reaches end of file (the test closes the pipe
or dies) or it gets SIGTERM or SIGINT.

Built-in routes (any method unless noted; "query" parameters are optional):
    /json                 application/json {"name": "tachymark", "nested": {"value": 42}, ...}
    /json-charset         the same with "application/json; charset=utf-8"
    /malformed-json       application/json whose body is not JSON
    /deep-json/<n>        application/json: <n> nested arrays
    /form                 text/plain "a=1&b=2&x.y=3"
    /status/<code>        that status with a short text body
    /bytes/<n>            <n> bytes of "x" (application/octet-stream)
    /slow/<ms>            waits <ms> milliseconds, then answers "slow"
    /counter              text/plain: how many times it was asked, from 1
    /truncated/<n>        announces <n> + 100 bytes, sends <n>, closes
    /redirect?to=URL&code=302
                          redirect (301, 302, 303, 307 or 308) to URL, which
                          may be absolute or a path on the same server
    /redirect-chain/<n>   <n> redirects in a row (to /redirect-chain/<n - 1>), then
                          the answer of /json
    /echo                 application/json {"method", "path", "query", "body",
                          "headers": {lower-case name: value}}

Control routes, for a test to script the server:
    PUT    /_control/reply?path=/some/path   body: JSON {"status": 200,
           "contentType": "text/plain", "body": "...", "headers": {...},
           "delayMs": 0}; later requests to that path (any method, any query)
           get this reply instead of the route's.
    DELETE /_control/reply?path=/some/path   drops that scripted reply.
    GET    /_control/requests                application/json {"requests": [
           {"method", "path", "query", "headers", "body"}, ...]}: every request
           to a non-control path, oldest first.
    DELETE /_control/requests                forgets the recorded requests.

Adding routes: decorate a function with @route(pattern) in this file or in a
--routes file (which sees `route`, `Reply` and `json_reply`). The pattern is a
regular expression matched against the whole path; the function gets the
Request and the match and returns a Reply; Reply(raw=function) hands the
connection's output file to the function, which writes the whole response
itself (status line included, for replies no HTTP server would send), and the
connection closes after it. Example:

    @route(r"/hello/(\\w+)", methods=("GET",))
    def hello(request, match):
        return Reply(200, "hello " + match.group(1), "text/plain")
"""

import argparse
import http.server
import json
import os
import re
import shutil
import signal
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

ROUTES = []  # (compiled pattern, methods or None, function), in registration order


class Reply:
    def __init__(self, status=200, body=b"", content_type="text/plain", headers=None,
                 delay_ms=0, declared_length=None, raw=None):
        self.status = status
        self.body = body.encode() if isinstance(body, str) else body
        self.content_type = content_type
        self.headers = dict(headers or {})
        self.delay_ms = delay_ms
        # A Content-Length other than the body's makes a truncated reply.
        self.declared_length = declared_length
        # A function that writes the whole response itself, status line included,
        # to the connection's file (for replies no HTTP server would send); the
        # connection closes after it.
        self.raw = raw


class Request:
    def __init__(self, method, path, query, headers, body):
        self.method = method
        self.path = path
        self.query = query  # dict: name -> last value
        self.headers = headers  # dict: lower-case name -> value
        self.body = body  # bytes

    def as_record(self):
        return {"method": self.method, "path": self.path, "query": self.query,
                "headers": self.headers, "body": self.body.decode("utf-8", "replace")}


def route(pattern, methods=None):
    def register(function):
        ROUTES.append((re.compile(pattern), methods, function))
        return function
    return register


def json_reply(document, status=200, content_type="application/json"):
    return Reply(status, json.dumps(document), content_type)


class State:
    lock = threading.Lock()
    counter = 0  # guarded by lock
    scripted = {}  # path -> Reply, guarded by lock
    requests = []  # recorded Request records, guarded by lock
    ports = {}  # "http", "https", "https-wrong-name" -> port, written before serving


# --- built-in routes --------------------------------------------------------

JSON_DOCUMENT = {"name": "tachymark", "nested": {"value": 42}, "list": [1, 2, 3]}


@route(r"/json")
def json_route(request, match):
    return json_reply(JSON_DOCUMENT)


@route(r"/json-charset")
def json_charset_route(request, match):
    return json_reply(JSON_DOCUMENT, content_type="application/json; charset=utf-8")


@route(r"/malformed-json")
def malformed_json_route(request, match):
    return Reply(200, '{"name": "tachymark", ', "application/json")


@route(r"/deep-json/(\d+)")
def deep_json_route(request, match):
    depth = int(match.group(1))
    return Reply(200, "[" * depth + "]" * depth, "application/json")


@route(r"/form")
def form_route(request, match):
    return Reply(200, "a=1&b=2&x.y=3", "text/plain")


@route(r"/status/(\d{3})")
def status_route(request, match):
    return Reply(int(match.group(1)), "status " + match.group(1), "text/plain")


@route(r"/bytes/(\d+)")
def bytes_route(request, match):
    return Reply(200, b"x" * int(match.group(1)), "application/octet-stream")


@route(r"/slow/(\d+)")
def slow_route(request, match):
    return Reply(200, "slow", "text/plain", delay_ms=int(match.group(1)))


@route(r"/counter")
def counter_route(request, match):
    with State.lock:
        State.counter += 1
        value = State.counter
    return Reply(200, str(value), "text/plain")


@route(r"/truncated/(\d+)")
def truncated_route(request, match):
    size = int(match.group(1))
    return Reply(200, b"x" * size, "application/octet-stream", declared_length=size + 100)


@route(r"/redirect")
def redirect_route(request, match):
    code = int(request.query.get("code", "302"))
    return Reply(code, "", "text/plain", headers={"Location": request.query.get("to", "/json")})


@route(r"/redirect-chain/(\d+)")
def redirect_chain_route(request, match):
    left = int(match.group(1))
    if left == 0:
        return json_reply(JSON_DOCUMENT)
    return Reply(302, "", "text/plain", headers={"Location": "/redirect-chain/%d" % (left - 1)})


@route(r"/echo")
def echo_route(request, match):
    return json_reply(request.as_record())


# --- control routes ---------------------------------------------------------

def control(request):
    if request.path == "/_control/reply":
        path = request.query.get("path", "")
        if request.method == "PUT":
            spec = json.loads(request.body.decode() or "{}")
            reply = Reply(int(spec.get("status", 200)), spec.get("body", ""),
                          spec.get("contentType", "text/plain"), spec.get("headers"),
                          int(spec.get("delayMs", 0)))
            with State.lock:
                State.scripted[path] = reply
            return Reply(204)
        if request.method == "DELETE":
            with State.lock:
                State.scripted.pop(path, None)
            return Reply(204)
    if request.path == "/_control/requests":
        if request.method == "GET":
            with State.lock:
                records = [r.as_record() for r in State.requests]
            return json_reply({"requests": records})
        if request.method == "DELETE":
            with State.lock:
                State.requests.clear()
            return Reply(204)
    return Reply(404, "no such control route")


def dispatch(request):
    if request.path.startswith("/_control/"):
        return control(request)
    with State.lock:
        State.requests.append(request)
        scripted = State.scripted.get(request.path)
    if scripted is not None:
        return scripted
    for pattern, methods, function in ROUTES:
        match = pattern.fullmatch(request.path)
        if match and (methods is None or request.method in methods):
            return function(request, match)
    return Reply(404, "not found", "text/plain")


# --- server -----------------------------------------------------------------

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive, so requests can reuse connections
    server_version = "tachymark-test-server"
    disable_nagle_algorithm = True  # headers and body go out as separate writes
    sys_version = ""

    def handle_any(self):
        parts = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(parts.query, keep_blank_values=True))
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        headers = {name.lower(): value for name, value in self.headers.items()}
        reply = dispatch(Request(self.command, parts.path, query, headers, body))
        if reply.delay_ms:
            time.sleep(reply.delay_ms / 1000.0)
        if reply.raw is not None:
            self.close_connection = True
            reply.raw(self.wfile)
            return
        self.send_response(reply.status)
        if reply.status != 204:
            self.send_header("Content-Type", reply.content_type)
        for name, value in reply.headers.items():
            self.send_header(name, value)
        declared = reply.declared_length if reply.declared_length is not None else len(reply.body)
        if reply.status != 204:
            self.send_header("Content-Length", str(declared))
        if reply.declared_length is not None:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(reply.body)
        self.wfile.flush()

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = handle_any

    def version_string(self):
        return self.server_version

    def log_message(self, format, *args):  # quiet: tests read their own output
        pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, tls_context=None, port=0):
        self.tls_context = tls_context
        super().__init__(("127.0.0.1", port), Handler)

    def finish_request(self, request, client_address):
        # The TLS handshake runs here, on the connection's own thread, so a
        # client that stalls or fails verification never blocks the accept loop.
        if self.tls_context is not None:
            try:
                request = self.tls_context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        error = sys.exc_info()[1]
        if isinstance(error, (ConnectionError, ssl.SSLError, TimeoutError)):
            return  # clients that hang up or reject the certificate are part of the tests
        super().handle_error(request, client_address)


def openssl(*arguments):
    subprocess.run(["openssl"] + list(arguments), check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


CURVE = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]


def make_ca(directory):
    """A throw-away CA: (certificate, key)."""
    ca_key = os.path.join(directory, "ca.key")
    ca_pem = os.path.join(directory, "ca.pem")
    openssl("req", "-x509", *CURVE, "-keyout", ca_key, "-out", ca_pem, "-days", "2",
            "-subj", "/CN=tachymark test CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    return ca_pem, ca_key


def make_server_certificate(directory, name, ca_pem, ca_key, common_name, alt_names):
    """A server certificate signed by the CA: (certificate, key)."""
    key = os.path.join(directory, name + ".key")
    csr = os.path.join(directory, name + ".csr")
    pem = os.path.join(directory, name + ".pem")
    extensions = os.path.join(directory, name + ".ext")
    openssl("req", "-new", *CURVE, "-keyout", key, "-out", csr, "-subj", "/CN=" + common_name)
    with open(extensions, "w") as out:
        out.write("basicConstraints=CA:FALSE\n"
                  "keyUsage=critical,digitalSignature\n"
                  "extendedKeyUsage=serverAuth\n"
                  "subjectAltName=" + alt_names + "\n")
    openssl("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
            "-out", pem, "-days", "2", "-extfile", extensions)
    return pem, key


def tls_context(certificate):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(*certificate)
    return context


def serve_in_background(server):
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1},
                              daemon=True)
    thread.start()
    return thread


def main():
    parser = argparse.ArgumentParser(description="tachymark HTTP(S) test server (loopback)")
    parser.add_argument("--tls-dir")
    parser.add_argument("--routes", action="append", default=[])
    parser.add_argument("--http-port", type=int, default=0,
                        help="port of the plain HTTP server (0: the kernel chooses)")
    options = parser.parse_args()

    for path in options.routes:
        with open(path) as source:
            code = compile(source.read(), path, "exec")
        exec(code, {"route": route, "Reply": Reply, "json_reply": json_reply, "State": State,
                    "__name__": "routes"})

    owned_dir = None
    tls_dir = options.tls_dir
    if tls_dir is None:
        tls_dir = owned_dir = tempfile.mkdtemp(prefix="tachymark-tls-")
    else:
        os.makedirs(tls_dir, exist_ok=True)

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())

    try:
        ca_pem, ca_key = make_ca(tls_dir)
        loopback = make_server_certificate(tls_dir, "server", ca_pem, ca_key, "127.0.0.1",
                                           "IP:127.0.0.1,DNS:localhost")
        other = make_server_certificate(tls_dir, "wrong-name", ca_pem, ca_key,
                                        "wrong-name.test", "DNS:wrong-name.test")
        servers = {"http": Server(port=options.http_port), "https": Server(tls_context(loopback)),
                   "https-wrong-name": Server(tls_context(other))}
        State.ports = {kind: server.server_address[1] for kind, server in servers.items()}
        for server in servers.values():
            serve_in_background(server)

        def watch_stdin():
            try:
                while sys.stdin.buffer.read(4096):
                    pass
            except (OSError, ValueError):
                pass
            stop.set()

        threading.Thread(target=watch_stdin, daemon=True).start()

        print("READY http=%d https=%d https-wrong-name=%d ca=%s"
              % (State.ports["http"], State.ports["https"], State.ports["https-wrong-name"],
                 ca_pem), flush=True)
        while not stop.wait(0.5):
            pass
    finally:
        if owned_dir is not None:
            shutil.rmtree(owned_dir, ignore_errors=True)
    # Daemon threads may still sit in blocking calls (a client's connection,
    # the stdin watcher holding stdin's lock); the interpreter's shutdown would
    # wait on them or abort over them, so the server ends without it.
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(0)


if __name__ == "__main__":
    main()
