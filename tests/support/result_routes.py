# A stand-in for the result service, for http_test_server.py --routes.
#
# Every request is recorded by the server itself (GET /_control/requests gives
# method, path, headers and body); these routes only answer. Each reply kind
# has a path of its own, so that a test picks the answer by the URL it
# configures:
#
#   /result/save      application/json: the stored result's "guid" and, under
#                     "save.shareUrl", its share URL (both fixed, below)
#   /result/form      form pairs: "resultid" only
#   /result/both      application/json with "guid" and "resultid"
#   /result/neither   application/json with a share URL but no identifier
#   /result/close     reads the request, then closes the connection unanswered
#   /result/deep-form form pairs: "resultid" 7 and its share URL beside a key of
#                     31,500 dotted steps (62 KB, under the client's reply cap)
#   /result/<id>/save like /result/save, with <id> as the identifier
#   /result/saved     GET: what /result/save answers; the page a 303 after a save names
#
# Status replies (/status/404, /status/500) and /malformed-json are built in.

import json

SAVED_GUID = "7c1e9a52-3f4d-4b8e-9a21-5d0c6e8f1a37"
SHARE_URL_BASE = "https://share.tachymark.test/result/"


def _saved(identifier):
    return json_reply({"guid": identifier, "save": {"shareUrl": SHARE_URL_BASE + identifier}})


@route(r"/result/save", methods=("POST",))
def result_save(request, match):
    return _saved(SAVED_GUID)


@route(r"/result/saved", methods=("GET",))
def result_saved(request, match):
    return _saved(SAVED_GUID)


@route(r"/result/([A-Za-z0-9-]+)/save", methods=("POST",))
def result_save_as(request, match):
    return _saved(match.group(1))


@route(r"/result/form", methods=("POST",))
def result_form(request, match):
    return Reply(200, "resultid=42", "text/plain")


@route(r"/result/deep-form", methods=("POST",))
def result_deep_form(request, match):
    key = ".".join(["a"] * 31500)
    return Reply(200, key + "=1&resultid=7&save.shareUrl=" + SHARE_URL_BASE + "7", "text/plain")


@route(r"/result/both", methods=("POST",))
def result_both(request, match):
    return json_reply({"resultid": "r-1", "guid": "g-1",
                       "save": {"shareUrl": SHARE_URL_BASE + "g-1"}})


@route(r"/result/neither", methods=("POST",))
def result_neither(request, match):
    return json_reply({"save": {"shareUrl": SHARE_URL_BASE + "nobody"}})


@route(r"/result/close", methods=("POST",))
def result_close(request, match):
    # The server drops a connection whose handler fails this way, without a reply.
    raise ConnectionResetError("closed by the result service stand-in")
