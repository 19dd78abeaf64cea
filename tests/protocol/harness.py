"""Runs one family of protocol rows against a real daemon on its socket.

Only `socket` and `json` speak to the daemon: the client is written here from the wire format,
not from the project's own code. A family script builds a `Daemon` (one per family), opens as
many `Connection`s as its rows need, and hands its rows to `run_rows`, which prints one line
per row and the closing count, and exits non-zero when a row failed.

Every wait is bounded, so a line the daemon never answers fails its row instead of hanging,
and the daemon and every child are stopped and reaped whatever happens.
"""

import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import traceback

WAIT = 30.0  # seconds for one reply; generous, since the machine may be loaded
QUIET = 1.5  # seconds a refused line is given to show a reply it must not get


class RowFailed(Exception):
    pass


def check(condition, message):
    if not condition:
        raise RowFailed(message)


def equal(got, want, what=""):
    if got != want:
        raise RowFailed(f"{what}: got {got!r}, want {want!r}" if what else f"got {got!r}, want {want!r}")


def arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("--daemon", required=True, help="the orbrandd-testing program")
    parser.add_argument("--version", required=True, help="the version the daemon reports")
    parser.add_argument("--golden", required=True, help="the wire model's golden request lines")
    parser.add_argument("--sqlite3", default="/usr/bin/sqlite3")
    parser.add_argument("--socat", default="/usr/bin/socat")
    return parser.parse_args()


def require_program(path):
    """A peer that is missing fails under CI=true and skips the rows that need it elsewhere."""
    if os.access(path, os.X_OK):
        return True
    if os.environ.get("CI") == "true":
        raise RowFailed(f"{path} is missing (CI=true: a missing peer fails)")
    print(f"skipping: {path} is missing")
    return False


# ---- wire format


def encode(id_, method, params=None):
    """A request line as the project's encoder writes it: compact, keys in this order,
    `params` left out when there are none, text not escaped beyond JSON's needs."""
    message = {"id": id_, "method": method}
    if params is not None:
        message["params"] = params
    return json.dumps(message, separators=(",", ":"), ensure_ascii=False)


def pairs(line):
    """A written line read with every key kept in order: repeated keys stay visible."""
    return json.loads(line, object_pairs_hook=list)


def keys_of(value):
    return [key for key, _ in value] if isinstance(value, list) and all(
        isinstance(p, tuple) for p in value) else None


def check_line_shape(line):
    """Every line the daemon writes: one JSON object, no repeated key, envelope keys in order."""
    read = pairs(line)
    keys = keys_of(read)
    check(keys is not None, f"not an object: {line!r}")

    def no_repeats(value):
        if isinstance(value, list):
            if value and all(isinstance(p, tuple) for p in value):
                names = [k for k, _ in value]
                check(len(names) == len(set(names)), f"repeated key in {line!r}")
                for _, inner in value:
                    no_repeats(inner)
            else:
                for inner in value:
                    no_repeats(inner)

    no_repeats(read)
    check(keys[0] == "kind", f"kind is not first: {line!r}")
    fields = dict(read)
    if fields["kind"] == "reply":
        check(keys[1] == "id", f"id is not second: {line!r}")
        rest = keys[2:]
        check(rest in (["result"], ["error"]), f"a reply carries {rest}: {line!r}")
        if rest == ["result"]:
            result_keys = keys_of(fields["result"])
            check(result_keys in (["type"], ["type", "data"]), f"result keys {result_keys}: {line!r}")
    else:
        equal(fields["kind"], "event", "kind")
        check(keys[1] == "event", f"event is not second: {line!r}")


# ---- the daemon


class Daemon:
    """orbrandd-testing serving on a short temporary home, started and stopped by the family."""

    def __init__(self, program, env=None):
        self.program = program
        self.root = tempfile.mkdtemp(prefix="obp", dir="/tmp")
        self.home = os.path.join(self.root, "h")
        self.user = os.path.join(self.root, "u")
        os.makedirs(self.user)
        connector = os.path.join(self.root, "connector.json")
        with open(connector, "w", encoding="utf-8") as out:
            json.dump({"id": "testpost", "label": "Test mail", "tools": [
                {"name": "testpost_send", "class": "send", "description": "Sends a test mail",
                 "schema": {"type": "object", "properties": {"to": {"type": "string"}}}}]}, out)
        # A notify-send stand-in first on the daemon's PATH: banners are recorded, never shown.
        bin_folder = os.path.join(self.root, "bin")
        os.makedirs(bin_folder)
        self.banners_path = os.path.join(self.root, "banners.txt")
        stand_in = os.path.join(bin_folder, "notify-send")
        with open(stand_in, "w", encoding="utf-8") as out:
            out.write("#!/usr/bin/python3\nimport json, sys\n"
                      "with open(%r, 'a', encoding='utf-8', errors='surrogateescape') as f:\n"
                      "    f.write(json.dumps(sys.argv[1:]) + '\\n')\n" % self.banners_path)
        os.chmod(stand_in, 0o700)
        self.env = {
            "PATH": bin_folder + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.user,
            "ORBRAND_HOME": self.home,
            "ORBRAND_VAULT": "memory",
            "ORBRAND_LOGIN_PATH": "off",
            "ORBRAND_TEST_CONNECTOR": connector,
            "SPDLOG_LEVEL": "debug",
            "TZ": "UTC",
        }
        self.env.update(env or {})
        self.process = None
        self.log_path = os.path.join(self.root, "daemon.log")
        self.log_offset = 0

    @property
    def socket_path(self):
        return os.path.join(self.home, "run", "orbrandd.sock")

    @property
    def database(self):
        return os.path.join(self.home, "orbrand.db")

    def start(self):
        with open(self.log_path, "ab") as log:
            self.log_offset = log.tell()
            self.process = subprocess.Popen([self.program, "serve"], env=self.env, stdin=subprocess.DEVNULL,
                                            stdout=log, stderr=log)
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            if "listening on" in self.log():
                return
            if self.process.poll() is not None:
                raise RowFailed(f"the daemon ended with {self.process.returncode}: {self.log()}")
            time.sleep(0.05)
        raise RowFailed(f"the daemon never said it was listening: {self.log()}")

    def log(self):
        """What this start of the daemon has logged so far."""
        with open(self.log_path, "rb") as log:
            log.seek(self.log_offset)
            return log.read().decode("utf-8", "replace")

    def whole_log(self):
        with open(self.log_path, "rb") as log:
            return log.read().decode("utf-8", "replace")

    def stop(self):
        if self.process is None:
            return None
        process, self.process = self.process, None
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        return process.returncode

    def restart(self):
        code = self.stop()
        check(code == 0, f"the daemon stopped with {code}: {self.log()}")
        self.start()

    def banners(self):
        """The banners the daemon showed, oldest first, each the list of notify-send's arguments."""
        try:
            with open(self.banners_path, encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def setting(self, key):
        """A row of the settings table as the sqlite3 CLI reads it, opened read-only."""
        ran = subprocess.run([SQLITE3, "-readonly", "-json", self.database,
                              f"SELECT key, value FROM settings WHERE key = '{key}'"],
                             capture_output=True, text=True, timeout=WAIT)
        check(ran.returncode == 0, f"sqlite3 failed: {ran.stderr}")
        rows = json.loads(ran.stdout) if ran.stdout.strip() else []
        return rows[0]["value"] if rows else None

    def close(self):
        self.stop()
        shutil.rmtree(self.root, ignore_errors=True)


SQLITE3 = "/usr/bin/sqlite3"


class Connection:
    """One client connection: raw lines out, replies by id and events collected as they come."""

    def __init__(self, daemon):
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.socket.settimeout(WAIT)
        self.socket.connect(daemon.socket_path)
        self.buffer = b""
        self.replies = {}
        self.events = []
        self.lines = []
        self.closed = False

    def send_raw(self, data):
        self.socket.sendall(data if isinstance(data, bytes) else data.encode("utf-8"))

    def send(self, id_, method, params=None):
        SENT.add(method)
        self.send_raw(encode(id_, method, params) + "\n")

    def _read_one(self, deadline):
        """Reads until one more line is held, or the deadline; False when none came."""
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or self.closed:
                return False
            self.socket.settimeout(left)
            try:
                chunk = self.socket.recv(65536)
            except socket.timeout:
                return False
            except ConnectionResetError:
                chunk = b""  # closed with unread input left behind: closed all the same
            if not chunk:
                self.closed = True
                return False
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        text = line.decode("utf-8")
        check_line_shape(text)
        self.lines.append(text)
        message = json.loads(text)
        if message["kind"] == "reply":
            check(message["id"] not in self.replies, f"reply {message['id']} came twice")
            self.replies[message["id"]] = message
        else:
            self.events.append(message)
        return True

    def reply(self, id_, wait=WAIT):
        deadline = time.monotonic() + wait
        while id_ not in self.replies:
            if not self._read_one(deadline):
                raise RowFailed(f"no reply to {id_} (closed: {self.closed}); lines: {self.lines}")
        return self.replies[id_]

    def ask(self, id_, method, params=None):
        self.send(id_, method, params)
        return self.reply(id_)

    def result(self, id_, method, params=None):
        """The request's result: a reply with an error fails the row."""
        got = self.ask(id_, method, params)
        check("error" not in got, f"{method} failed: {got}")
        return got["result"]

    def error(self, id_, method, params=None):
        got = self.ask(id_, method, params)
        check("error" in got, f"{method} did not fail: {got}")
        return got["error"]

    def settle(self, wait=QUIET):
        """Reads whatever arrives within `wait`."""
        deadline = time.monotonic() + wait
        while self._read_one(deadline):
            pass

    def unanswered(self, line, refused_id, next_id):
        """A refused line gets no reply: the next request on the connection is answered and
        the refused id never."""
        self.send_raw(line if line.endswith("\n") else line + "\n")
        self.ask(next_id, "vendra_status")
        self.settle()
        check(refused_id not in self.replies, f"the refused line was answered: {self.replies.get(refused_id)}")

    def ended(self, wait=WAIT):
        """True once the daemon has closed the connection."""
        deadline = time.monotonic() + wait
        while not self.closed and time.monotonic() < deadline:
            self._read_one(deadline)
        return self.closed

    def close(self):
        self.socket.close()


SENT = set()  # the methods this run has sent through `encode`


def golden_row(options):
    """The lines a family writes are the ones the project's encoder writes for the same request:
    each method sent is compared with its golden line. Run last, once every row has sent."""

    def row():
        golden = {}
        with open(options.golden, encoding="utf-8") as lines:
            for line in lines:
                line = line.rstrip("\n")
                golden[json.loads(line)["method"]] = line
        check(SENT, "no request was sent")
        for method in sorted(SENT):
            check(method in golden, f"no golden line for {method}")
            request = json.loads(golden[method])
            equal(encode(request["id"], method, request.get("params")), golden[method], f"encoded {method}")

    return ("every request sent encodes as its golden line", row)


def run_rows(rows):
    """Runs (name, function) rows in order and prints the outcome of each and the count."""
    passed = failed = 0
    for name, row in rows:
        try:
            row()
        except Exception as error:  # a row that fails in any way is a failed row
            failed += 1
            print(f"FAIL {name}: {error}")
            if not isinstance(error, RowFailed):
                traceback.print_exc()
        else:
            passed += 1
            print(f"ok   {name}")
        sys.stdout.flush()
    print(f"{passed} passed, {failed} failed")
    return failed == 0


def main(family, env=None):
    """Starts the family's daemon (with `env` added to its environment), runs its rows, always
    stops the daemon and cleans up."""
    global SQLITE3
    options = arguments()
    SQLITE3 = options.sqlite3
    daemon = Daemon(options.daemon, env)
    try:
        daemon.start()
        good = run_rows(family(daemon, options))
    finally:
        daemon.close()
    sys.exit(0 if good else 1)
