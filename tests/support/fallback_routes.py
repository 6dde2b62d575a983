"""Routes of a plain-HTTP fallback test server, for http_test_server.py --routes.

A server URL such as http://127.0.0.1:<port>/dl/65536/upload.php gives the
fallback test its three documents below the same directory:

    <dir>/latency.txt           GET: text/plain "test=test"
    <dir>/upload.php            POST: text/plain "size=<bytes of the request body>"
    <dir>/random4000x4000.jpg   GET: image/jpeg of <n> bytes when <dir> holds
                                "/dl/<n>", 65536 otherwise; with "Connection:
                                close" (and the connection closed after it) when
                                <dir> holds "/close/"
"""

import re


@route(r"(.*)/latency\.txt", methods=("GET",))
def fallback_latency(request, match):
    return Reply(200, "test=test", "text/plain")


@route(r"(.*)/upload\.php", methods=("POST",))
def fallback_upload(request, match):
    return Reply(200, "size=%d" % len(request.body), "text/plain")


@route(r"(.*)/random4000x4000\.jpg", methods=("GET",))
def fallback_download(request, match):
    directory = match.group(1) + "/"
    sized = re.search(r"/dl/(\d+)/", directory)
    size = int(sized.group(1)) if sized else 65536
    headers = {"Connection": "close"} if "/close/" in directory else {}
    return Reply(200, b"j" * size, "image/jpeg", headers=headers)
