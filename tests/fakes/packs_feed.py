"""A fake pack feed host on 127.0.0.1, on the scriptable HTTP fake (http_fake.py).

Arguments, beside http_fake's --scenario and --log:
  --root DIR   GET /a/b answers the bytes of DIR/a/b as they are when asked (the test writes
               "orbrand/packs.json" and the pack files there), byte for byte, or 404.

Chosen statuses, bodies and stalls come from http_fake's scripting (/__fake__/script), which is
asked first; every request is recorded, listed at /__fake__/requests and written to --log.
"""

import argparse
import os
import sys
import threading
import urllib.parse

import http_fake

# The bytes of the file being answered, handed from the default answer to the handler on the
# same thread: http_fake encodes text bodies as UTF-8, and a pack file may be any bytes.
raw = threading.local()
root = None


def default(request):
    path = urllib.parse.urlsplit(request["path"]).path.lstrip("/")
    full = os.path.realpath(os.path.join(root, path))
    if request["method"] != "GET" or not full.startswith(os.path.realpath(root) + os.sep) or not os.path.isfile(full):
        return None
    with open(full, "rb") as f:
        raw.body = f.read()
    return {"status": 200, "body": ""}


def handler():
    base = http_fake.make_handler(default)

    class Handler(base):
        def answer(self, status, body=b"", headers=None):
            kept = getattr(raw, "body", None)
            raw.body = None
            super().answer(status, kept if kept is not None else body, headers)

    return Handler


def main():
    global root
    parser = argparse.ArgumentParser()
    http_fake.add_arguments(parser)
    parser.add_argument("--root", required=True)
    args = parser.parse_args()
    root = args.root
    if args.scenario:
        http_fake.load_scenario(args.scenario)
    http_fake.log_path = args.log
    with http_fake.Server(("127.0.0.1", 0), handler()) as server:
        print(server.server_address[1], flush=True)
        server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
