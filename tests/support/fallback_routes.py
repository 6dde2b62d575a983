"""Routes of a plain-HTTP fallback test server, for http_test_server.py --routes.

A server URL such as http://127.0.0.1:<port>/dl/65536/upload.php gives the
fallback test its three documents below the same directory:

    <dir>/latency.txt           GET: text/plain "test=test"; after 14 s when
                                <dir> holds "/slow-latency/"
    <dir>/upload.php            POST: text/plain "size=<bytes of the request body>";
                                "size=2147483647" whatever was sent when <dir>
                                holds "/size-max/", "size=1" when it holds
                                "/size-one/"
    <dir>/random4000x4000.jpg   GET: image/jpeg of <n> bytes when <dir> holds
                                "/dl/<n>", 65536 otherwise; with "Connection:
                                close" (and the connection closed after it) when
                                <dir> holds "/close/"; a 404 or 500 error page
                                of 1 MB, with its Content-Length, when <dir>
                                holds "/status-404/" or "/status-500/"

Download replies no server should send, chosen by a part of <dir>:

    /chunked/          a chunked body without Content-Length
    /nul-header/       a header line that starts with a NUL byte, before the
                       Content-Length line
    /endless-headers/  header lines without end
    /trickle/          the status line, then a header line one byte a second
"""

import re
import time

NUL_HEADER_BODY_BYTES = 65536


def send_chunked(out):
    out.write(b"HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nTransfer-Encoding: chunked\r\n\r\n")
    chunk = b"j" * 4096
    for _ in range(16):
        out.write(b"%x\r\n" % len(chunk) + chunk + b"\r\n")
    out.write(b"0\r\n\r\n")
    out.flush()


def send_nul_header(out):
    out.write(b"HTTP/1.1 200 OK\r\n\0X-Padding: y\r\nContent-Length: %d\r\n\r\n"
              % NUL_HEADER_BODY_BYTES)
    out.write(b"j" * NUL_HEADER_BODY_BYTES)
    out.flush()


def send_endless_headers(out):
    out.write(b"HTTP/1.1 200 OK\r\n")
    line = b"X-Padding: " + b"y" * 64 + b"\r\n"
    while True:  # until the client hangs up
        out.write(line * 64)
        out.flush()


def send_trickle(out):
    out.write(b"HTTP/1.1 200 OK\r\n")
    out.flush()
    for byte in b"X-Slow: " + b"y" * 3600:  # an hour, unless the client hangs up
        out.write(bytes([byte]))
        out.flush()
        time.sleep(1)


HOSTILE_DOWNLOADS = {"/chunked/": send_chunked, "/nul-header/": send_nul_header,
                     "/endless-headers/": send_endless_headers, "/trickle/": send_trickle}


SLOW_LATENCY_MS = 14000
ERROR_PAGE_BYTES = 1000000


@route(r"(.*)/latency\.txt", methods=("GET",))
def fallback_latency(request, match):
    slow = "/slow-latency/" in match.group(1) + "/"
    return Reply(200, "test=test", "text/plain", delay_ms=SLOW_LATENCY_MS if slow else 0)


@route(r"(.*)/upload\.php", methods=("POST",))
def fallback_upload(request, match):
    directory = match.group(1) + "/"
    if "/size-max/" in directory:
        return Reply(200, "size=2147483647", "text/plain")
    if "/size-one/" in directory:
        return Reply(200, "size=1", "text/plain")
    return Reply(200, "size=%d" % len(request.body), "text/plain")


@route(r"(.*)/random4000x4000\.jpg", methods=("GET",))
def fallback_download(request, match):
    directory = match.group(1) + "/"
    for part, send in HOSTILE_DOWNLOADS.items():
        if part in directory:
            return Reply(raw=send)
    status = re.search(r"/status-(\d{3})/", directory)
    if status:
        return Reply(int(status.group(1)), b"e" * ERROR_PAGE_BYTES, "text/html")
    sized = re.search(r"/dl/(\d+)/", directory)
    size = int(sized.group(1)) if sized else 65536
    headers = {"Connection": "close"} if "/close/" in directory else {}
    return Reply(200, b"j" * size, "image/jpeg", headers=headers)
