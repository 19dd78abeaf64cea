#!/usr/bin/python3
"""A fake orbrandd on a Unix socket, for the tests of the daemon's clients.

It listens on --socket, else where the daemon would (ORBRAND_SOCKET, else run/orbrandd.sock in
ORBRAND_HOME or ~/.orbrand), prints the socket path as the first line of standard
output, records what happens as JSON lines in a record file and answers from a script.

Started by a test: /usr/bin/python3 tests/fakes/fake_daemon.py [--socket S] [--script F]
[--record R]. A copy of this file can also stand in for the daemon program beside the app, which
starts it with no arguments: then ORBRAND_FAKE_DAEMON_SCRIPT and ORBRAND_FAKE_DAEMON_RECORD name
the script and the record, and ORBRAND_FAKE_DAEMON_SAY writes that text to standard output and
standard error at start (to see where they went). Started so, it also locks orbrandd.lock beside
the socket as the daemon does: when another copy holds it, it records {"left": pid} and ends
with status 0, leaving the socket to the one that serves.

Record lines (one JSON object each, flushed at once):
  {"started": {"argv": [...], "pid": n, "ppid": n, "pgid": n, "sid": n, "stdin": "/dev/null"}}
  {"conn": c, "accepted": true}          a client connected (c counts from 1)
  {"conn": c, "line": "..."}             one request line as received, without its line feed
  {"conn": c, "eof": true}               the client closed its side
  {"conn": c, "mark": "..."}             a script step "mark" ran

The script (a JSON object; every key optional):
  "replies": {"<method>": <reply>}  what a request of that method gets: {"result": {...}} or
      {"error": "..."}, written as {"kind":"reply","id":<id>,...}; null for no reply. `hello` gets
      the hello result unless the script says otherwise; other methods get no reply.
  "after": {"<method>": [steps]}    run after the reply to each request of that method
  "on_connect": [steps]             run when a client connects
  "when": [{"method": m, "params": {...}, "steps": [steps]}]   run after "after" for each request
      of the method whose params hold the given members (nested objects compared member by member)
Steps:
  {"line": "text"}                  the text and a line feed; with "repeat": n, n lines, "{n}" in
                                    the text replaced by 1..n; with "every": seconds, one line
                                    at a time that far apart, sent beside the later steps and
                                    replies (a stream)
  {"raw": "text"} / {"raw_hex": "ff0a"}   bytes as they stand
  {"sleep": seconds}
  {"wait_for": "path"}              wait until the path exists (a test's go-ahead), at most 60 s
  {"close": true}                   shut the connection down both ways and stop serving it
  {"mark": "name"}                  write a mark to the record
"""

import argparse
import fcntl
import json
import os
import socket
import sys
import threading
import time

HELLO = {"result": {"type": "hello", "data": {"version": 1, "daemon_version": "0.38.2"}}}


class Record:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

    def write(self, entry):
        if not self.path:
            return
        with self.lock:
            with open(self.path, "a", encoding="utf-8") as out:
                out.write(json.dumps(entry, ensure_ascii=False) + "\n")
                out.flush()


def holds(value, wanted):
    """Whether the value has the wanted members (objects) or equals it (anything else)."""
    if isinstance(wanted, dict):
        return isinstance(value, dict) and all(k in value and holds(value[k], v) for k, v in wanted.items())
    return value == wanted


class Connection:
    def __init__(self, number, sock, script, record):
        self.number = number
        self.sock = sock
        self.script = script
        self.record = record
        self.closed = False
        self.sending = threading.Lock()
        self.streams = []

    def send(self, data):
        with self.sending:
            if not self.closed:
                self.sock.sendall(data)

    def stream(self, text, repeat, every):
        try:
            for n in range(1, repeat + 1):
                if self.closed:
                    return
                self.send(text.replace("{n}", str(n)).encode("utf-8") + b"\n")
                time.sleep(every)
        except OSError:
            pass

    def run_steps(self, steps):
        for step in steps:
            if self.closed:
                return
            if "line" in step:
                text = step["line"]
                repeat = step.get("repeat")
                if repeat is None:
                    self.send(text.encode("utf-8") + b"\n")
                elif "every" in step:
                    stream = threading.Thread(target=self.stream, args=(text, repeat, step["every"]), daemon=True)
                    self.streams.append(stream)
                    stream.start()
                else:
                    batch = []
                    for n in range(1, repeat + 1):
                        batch.append(text.replace("{n}", str(n)).encode("utf-8") + b"\n")
                        if len(batch) == 256:
                            self.send(b"".join(batch))
                            batch = []
                    if batch:
                        self.send(b"".join(batch))
            elif "raw" in step:
                self.send(step["raw"].encode("utf-8"))
            elif "raw_hex" in step:
                self.send(bytes.fromhex(step["raw_hex"]))
            elif "sleep" in step:
                time.sleep(step["sleep"])
            elif "wait_for" in step:
                deadline = time.monotonic() + 60
                while not os.path.exists(step["wait_for"]) and time.monotonic() < deadline:
                    time.sleep(0.01)
            elif "mark" in step:
                self.record.write({"conn": self.number, "mark": step["mark"]})
            elif step.get("close"):
                self.close()

    def close(self):
        if self.closed:
            return
        self.closed = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def reply(self, request):
        method = request.get("method")
        replies = self.script.get("replies", {})
        answer = replies.get(method, HELLO if method == "hello" else None)
        if answer is not None and "id" in request:
            line = {"kind": "reply", "id": request["id"]}
            line.update(answer)
            self.send(json.dumps(line, ensure_ascii=False, separators=(",", ":")).encode("utf-8") + b"\n")
        self.run_steps(self.script.get("after", {}).get(method, []))
        for rule in self.script.get("when", []):
            if rule.get("method") == method and holds(request.get("params"), rule.get("params", {})):
                self.run_steps(rule.get("steps", []))

    def serve(self):
        self.record.write({"conn": self.number, "accepted": True})
        try:
            self.run_steps(self.script.get("on_connect", []))
            pending = b""
            while not self.closed:
                data = self.sock.recv(65536)
                if not data:
                    self.record.write({"conn": self.number, "eof": True})
                    return
                pending += data
                while b"\n" in pending and not self.closed:
                    raw, pending = pending.split(b"\n", 1)
                    text = raw.decode("utf-8", errors="replace")
                    self.record.write({"conn": self.number, "line": text})
                    try:
                        request = json.loads(text)
                    except ValueError:
                        continue
                    if isinstance(request, dict):
                        self.reply(request)
        except OSError:
            self.record.write({"conn": self.number, "eof": True})
        finally:
            with self.sending:
                self.closed = True
                self.sock.close()


def stdin_target():
    try:
        return os.readlink("/proc/self/fd/0")
    except OSError:
        return None


def default_socket():
    if "ORBRAND_SOCKET" in os.environ:
        return os.environ["ORBRAND_SOCKET"]
    home = os.environ.get("ORBRAND_HOME") or os.path.join(os.path.expanduser("~"), ".orbrand")
    return os.path.join(home, "run", "orbrandd.sock")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--socket")
    parser.add_argument("--script", default=os.environ.get("ORBRAND_FAKE_DAEMON_SCRIPT"))
    parser.add_argument("--record", default=os.environ.get("ORBRAND_FAKE_DAEMON_RECORD"))
    args = parser.parse_args()
    as_daemon = args.socket is None
    if as_daemon:
        args.socket = default_socket()
    record = Record(args.record)
    record.write({"started": {"argv": sys.argv, "pid": os.getpid(), "ppid": os.getppid(),
                              "pgid": os.getpgid(0), "sid": os.getsid(0), "stdin": stdin_target()}})
    if as_daemon:
        # One daemon a home, as with the real one: two clients may start two copies at once.
        os.makedirs(os.path.dirname(args.socket) or ".", exist_ok=True)
        lock = open(os.path.join(os.path.dirname(args.socket) or ".", "orbrandd.lock"), "a")
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            record.write({"left": os.getpid()})
            return 0
    say = os.environ.get("ORBRAND_FAKE_DAEMON_SAY")
    if say:
        print(say + " (standard output)", flush=True)
        print(say + " (standard error)", file=sys.stderr, flush=True)

    script = {}
    if args.script:
        with open(args.script, encoding="utf-8") as source:
            script = json.load(source)

    if os.path.exists(args.socket):
        os.unlink(args.socket)
    os.makedirs(os.path.dirname(args.socket) or ".", exist_ok=True)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(args.socket)
    server.listen(64)
    print(args.socket, flush=True)

    number = 0
    while True:
        sock, _ = server.accept()
        number += 1
        connection = Connection(number, sock, script, record)
        threading.Thread(target=connection.serve, daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
