# Routes of the configuration download test, for http_test_server.py --routes.

import json


def _config_document():
    return json.dumps({
        "app": {"ispName": "Loopback ISP", "customerName": "integration"},
        "suite": {},
        "servers": [{"id": 11, "host": "127.0.0.1:8080", "name": "Loopback",
                     "sponsor": "Test", "country": "Nowhere"}],
    })


# A configuration document padded with blanks to exactly <n> bytes.
@route(r"/config/document/(\d+)", methods=("GET",))
def config_document(request, match):
    body = _config_document()
    size = int(match.group(1))
    return Reply(200, body + " " * max(0, size - len(body)), "application/json")
