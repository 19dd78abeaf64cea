"""A scriptable HTTP service on 127.0.0.1 that records every request, for tests of HTTP clients.

Binds port 0, prints the port on the first line of standard output and logs to standard error.
Other fakes build on it (`serve(default)`); run alone it answers only what is scripted.

Arguments (every fake built on this one takes them too):
  --scenario FILE   routes read at start, a JSON array of objects:
                    {"method": "POST", "path": "^/token$", "status": 400, "json": VALUE or
                     "body": "raw text", "headers": {...}, "delay": seconds,
                     "fail": {"call": N, "status": 503, "body": "..."}}
                    "method" (optional) must equal the request's; "path" is a regular expression
                    searched in the full target (path and query). "fail" answers the Nth call that
                    matched the route (counted from 1) with its own status, headers and body.
  --log FILE        every recorded request is appended as one JSON line {"method", "path" (the
                    full target), "headers", "body", "status" (what it was answered)}, written
                    before the answer goes out.

Control routes, under /__fake__/ (never recorded):
  POST /__fake__/script    a JSON array of answers, queued after those already waiting. An answer:
                           {"status": 200, "json": VALUE} or {"status": 502, "body": "raw text"},
                           optional "headers": {name: value}, "delay": seconds before answering,
                           "path": answer only a request for this path (others pass it by),
                           "hold": a name: the answer waits until that name is released (at
                           most 120 s), so a test decides when a client's request ends,
                           "cut": "before_answer" (the request is read and recorded, then the
                           connection closed with no answer) or "mid_body" (the status, the
                           headers with the whole body's length and half the body, then the
                           connection closed): a peer that ends at the worst moment.
  POST /__fake__/release   a JSON text, the name of a hold: answers held by it go out, and later
                           ones with that name are not held
  GET  /__fake__/requests  the recorded requests, oldest first: {"method", "path", "headers":
                           [[name, value], ...] in the order sent, "body": text}
  POST /__fake__/reset     forget the recorded requests and the queued answers

Every other request is recorded, then answered by the first queued answer for it, else by the
first scenario route that matches, else by the default answer of the fake built on this one,
else with 404 {"message": "nothing scripted"}.
"""

import argparse
import http.server
import json
import re
import socket
import sys
import threading
import time

lock = threading.Lock()
released = threading.Condition(lock)
released_names = set()
recorded = []
queued = []
routes = []  # [route, compiled path pattern, calls so far]
log_path = None


def load_scenario(path):
    with open(path, encoding="utf-8") as f:
        for route in json.load(f):
            routes.append([route, re.compile(route.get("path", "")), 0])


def route_answer(method, target):
    with lock:
        for entry in routes:
            route, pattern, _ = entry
            if route.get("method", method) != method or not pattern.search(target):
                continue
            entry[2] += 1
            fail = route.get("fail")
            if fail is not None and int(fail.get("call", 0)) == entry[2]:
                return dict(fail, status=int(fail.get("status", 500)))
            return route
    return None


def write_log(request, status):
    if log_path is None:
        return
    line = json.dumps(dict(request, status=status)) + "\n"
    with lock:
        with open(log_path, "a", encoding="utf-8") as f:
            f.write(line)


def take_answer(path):
    with lock:
        for index, answer in enumerate(queued):
            if answer.get("path") in (None, path):
                return queued.pop(index)
    return None


def make_handler(default):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        disable_nagle_algorithm = True  # headers and body go out as separate writes

        def log_message(self, fmt, *args):
            sys.stderr.write("http_fake: " + (fmt % args) + "\n")

        def read_body(self):
            length = int(self.headers.get("Content-Length") or 0)
            return self.rfile.read(length) if length > 0 else b""

        def answer(self, status, body=b"", headers=None):
            self.send_response(status)
            for name, value in (headers or {}).items():
                self.send_header(name, value)
            if status != 204 and status >= 200:
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if status != 204 and body:
                self.wfile.write(body)

        def answer_json(self, status, value):
            self.answer(status, json.dumps(value).encode(), {"Content-Type": "application/json"})

        def control(self, body):
            if self.command == "POST" and self.path == "/__fake__/script":
                with lock:
                    queued.extend(json.loads(body or b"[]"))
                return self.answer(204)
            if self.command == "GET" and self.path == "/__fake__/requests":
                with lock:
                    return self.answer_json(200, list(recorded))
            if self.command == "POST" and self.path == "/__fake__/release":
                with lock:
                    released_names.add(json.loads(body or b'""'))
                    released.notify_all()
                return self.answer(204)
            if self.command == "POST" and self.path == "/__fake__/reset":
                with lock:
                    recorded.clear()
                    queued.clear()
                return self.answer(204)
            return self.answer_json(404, {"message": "no such control route"})

        def handle_any(self):
            body = self.read_body()
            # The target as sent: http.server folds a leading "//" into "/", which would hide a
            # client's doubled slash.
            self.path = self.requestline.split(" ")[1] if self.requestline.count(" ") == 2 else self.path
            if self.path.startswith("/__fake__/"):
                return self.control(body)
            request = {
                "method": self.command,
                "path": self.path,
                "headers": [[name, value] for name, value in self.headers.items()],
                "body": body.decode("utf-8", "replace"),
            }
            with lock:
                recorded.append(request)
            scripted = take_answer(self.path)
            if scripted is None:
                scripted = route_answer(self.command, self.path)
            if scripted is None and default is not None:
                scripted = default(request)
            if scripted is None:
                scripted = {"status": 404, "json": {"message": "nothing scripted"}}
            write_log(request, int(scripted.get("status", 200)))
            time.sleep(float(scripted.get("delay", 0)))
            if "hold" in scripted:
                with lock:
                    released.wait_for(lambda: scripted["hold"] in released_names, timeout=120)
            headers = dict(scripted.get("headers", {}))
            if "json" in scripted:
                payload = json.dumps(scripted["json"]).encode()
                headers.setdefault("Content-Type", "application/json")
            else:
                payload = scripted.get("body", "").encode()
            cut = scripted.get("cut")
            if cut == "before_answer":
                return self.cut_off()
            if cut == "mid_body":
                self.send_response(int(scripted.get("status", 200)))
                for name, value in headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload[: len(payload) // 2])
                self.wfile.flush()
                return self.cut_off()
            self.answer(int(scripted.get("status", 200)), payload, headers)

        def cut_off(self):
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

        do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = handle_any

    return Handler


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def header(request, name):
    """The first value of the request's header of that name (any case), or None."""
    for key, value in request["headers"]:
        if key.lower() == name.lower():
            return value
    return None


def add_arguments(parser):
    """The scenario and log arguments, for fakes that parse arguments of their own."""
    parser.add_argument("--scenario")
    parser.add_argument("--log")


def serve(default=None, args=None):
    """Serves until killed; `default(request)` gives an answer dict for what nothing scripted.
    `args` are the parsed arguments of add_arguments; none: they are read from the command line."""
    global log_path
    if args is None:
        parser = argparse.ArgumentParser()
        add_arguments(parser)
        args = parser.parse_args()
    if args.scenario:
        load_scenario(args.scenario)
    log_path = args.log
    with Server(("127.0.0.1", 0), make_handler(default)) as server:
        print(server.server_address[1], flush=True)
        server.serve_forever()


if __name__ == "__main__":
    sys.exit(serve())
