"""A fake release host for the app's updater: the feed document and the release archives.

Binds port 0 on 127.0.0.1, prints the port first, logs to standard error. `--root DIR` is the
folder served: GET /a/b answers the bytes of DIR/a/b as they are when asked (the test writes the
feed and the archives there), or 404. Besides:

  GET /__fake__/requests   the paths asked so far, oldest first, as a JSON array
  GET /stall               a 200 head promising a body of 1 MB, a few bytes, then nothing more
  GET /silent              no answer at all
  GET /redirect?to=URL     302 to URL
  GET /a/b?delay=S         the file, after S seconds
  GET /a/b?after=NAME      the file (or 404), once DIR/NAME exists; a test holds a download so
                           for as long as it needs, and lets it go by writing NAME
"""

import argparse
import http.server
import json
import os
import sys
import threading
import time
import urllib.parse

lock = threading.Lock()
asked = []


def make_handler(root):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *args):
            sys.stderr.write("update_feed: " + (fmt % args) + "\n")

        def answer(self, status, body, headers=None):
            self.send_response(status)
            for name, value in (headers or {}).items():
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            parsed = urllib.parse.urlsplit(self.path)
            if parsed.path == "/__fake__/requests":
                with lock:
                    return self.answer(200, json.dumps(asked).encode(), {"Content-Type": "application/json"})
            with lock:
                asked.append(self.path)
            if parsed.path == "/stall":
                self.send_response(200)
                self.send_header("Content-Length", "1000000")
                self.end_headers()
                self.wfile.write(b"{\"version\"")
                self.wfile.flush()
                time.sleep(3600)
                return None
            if parsed.path == "/silent":
                time.sleep(3600)
                return None
            if parsed.path == "/redirect":
                target = urllib.parse.parse_qs(parsed.query).get("to", [""])[0]
                return self.answer(302, b"", {"Location": target})
            query = urllib.parse.parse_qs(parsed.query)
            time.sleep(float(query.get("delay", ["0"])[0]))
            if "after" in query:
                gate = os.path.join(root, os.path.basename(query["after"][0]))
                for _ in range(36000):
                    if os.path.exists(gate):
                        break
                    time.sleep(0.1)
            relative = os.path.normpath(urllib.parse.unquote(parsed.path)).lstrip("/")
            full = os.path.join(root, relative)
            if relative.startswith("..") or not os.path.isfile(full):
                return self.answer(404, b"not found")
            with open(full, "rb") as handle:
                return self.answer(200, handle.read(), {"Content-Type": "application/octet-stream"})

    return Handler


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    args = parser.parse_args()
    with Server(("127.0.0.1", 0), make_handler(args.root)) as server:
        print(server.server_address[1], flush=True)
        server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
