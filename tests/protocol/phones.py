"""The paired phone: pair_phone, phones, remove_phone and phone_chat with the `phones` event,
against a real daemon, the fake ntfy server and node's Web Crypto as the phone page."""

import json
import os
import re
import subprocess
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from harness import Connection, RowFailed, check, equal  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
PHONE = os.path.join(ROOT, "src", "orbrand-engine", "tests", "fixtures", "phone.mjs")
NTFY = os.path.join(ROOT, "tests", "fakes", "ntfy.py")
NODE = "/usr/bin/node"
PAGE = "https://phone.test/orbrand/phone?x=1#old"


class FakeNtfy:
    def __init__(self):
        self.process = subprocess.Popen(["/usr/bin/python3", NTFY], stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)
        port = self.process.stdout.readline().strip()
        check(port.isdigit(), f"the fake ntfy server gave no port: {port!r}")
        self.url = "http://127.0.0.1:" + port

    def close(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def family(daemon, options):
    def events_of(conn, kind, wait=harness.QUIET):
        conn.settle(wait)
        found = [event for event in conn.events if event.get("event") == kind]
        conn.events = [event for event in conn.events if event.get("event") != kind]
        return found

    def pairing_needs_pushes_and_carries_the_settings():
        conn = Connection(daemon)
        equal(conn.result(1, "ntfy", {"enable": False}), {"type": "ntfy", "data": {"server": None, "topic": None}},
              "pushes off")
        equal(conn.error(2, "pair_phone"), "Turn phone notifications on first: pairing goes through them.",
              "pairing with pushes off")
        on = conn.result(3, "ntfy", {"enable": True, "server": "http://127.0.0.1:9/a b&c"})["data"]
        before = time.time()
        first = conn.result(4, "pair_phone")
        equal(first["type"], "phone_pairing", "reply type")
        url = first["data"]["url"]
        check(url.startswith("https://phone.test/orbrand/phone?x=1#"), f"the link {url!r}")
        fragment = url.split("#", 1)[1]
        pairs = urllib.parse.parse_qsl(fragment, keep_blank_values=True)
        equal([name for name, _ in pairs], ["s", "t", "p"], "the pairs")
        equal(pairs[0][1], on["server"], "the server")
        equal(pairs[1][1], on["topic"], "the topic")
        check(re.fullmatch(r"[A-Za-z0-9_-]{43}", pairs[2][1]), f"the secret {pairs[2][1]!r}")
        equal(fragment, urllib.parse.urlencode(pairs), "form-encoded")
        until = time.mktime(time.strptime(first["data"]["until"][:19], "%Y-%m-%dT%H:%M:%S")) - time.timezone
        check(abs(until - (before + 600)) < 30, f"until {first['data']['until']}")
        second = conn.result(5, "pair_phone")["data"]["url"]
        check(second != url, "a second pairing gave the same link")

    def a_phone_pairs_is_listed_announced_and_removed():
        if not harness.require_program(NODE):
            return
        ntfy = FakeNtfy()
        try:
            conn = Connection(daemon)
            equal(conn.result(1, "subscribe"), {"type": "ok"}, "subscribe")
            conn.result(2, "ntfy", {"enable": True, "server": ntfy.url})
            equal(conn.result(3, "phones"), {"type": "phones", "data": []}, "no phones")
            equal(conn.error(4, "remove_phone", {"id": "x"}), "no phone x", "an unknown phone")
            link = conn.result(5, "pair_phone")["data"]["url"]
            state = os.path.join(daemon.root, "phone.json")
            ran = subprocess.run([NODE, PHONE, "pair", link, "Kari's Pixel", state], capture_output=True, text=True,
                                 timeout=harness.WAIT)
            equal(ran.returncode, 0, f"the phone: {ran.stderr}")
            phone_id = ran.stdout.splitlines()[1]
            deadline = time.monotonic() + harness.WAIT
            announced = []
            while not announced and time.monotonic() < deadline:
                announced = events_of(conn, "phones", 0.2)
            check(announced, f"no phones event; log: {daemon.log()}")
            phones = announced[0]["phones"]
            equal([[p["id"], p["name"]] for p in phones], [[phone_id, "Kari's Pixel"]], "the phones event")
            equal(conn.result(6, "phones")["data"], phones, "listed")
            stored = json.loads(daemon.setting("phone_keys"))
            equal(list(stored[0].keys()), ["id", "name", "key", "paired_at"], "the stored keys")
            check("phone: paired «Kari's Pixel»" in daemon.log(), "the pairing was not logged")
            equal(conn.result(7, "remove_phone", {"id": phone_id}), {"type": "phones", "data": []}, "removed")
            equal([e["phones"] for e in events_of(conn, "phones")], [[]], "the phones event after removing")
            equal(daemon.setting("phone_keys"), None, "the setting after removing the last phone")
        finally:
            ntfy.close()

    def phone_chat_switches_and_reads():
        conn = Connection(daemon)
        equal(conn.result(1, "phone_chat", {}), {"type": "phone_chat", "data": False}, "read while off")
        equal(conn.result(2, "phone_chat", {"on": True}), {"type": "phone_chat", "data": True}, "on")
        equal(daemon.setting("phone_chat"), "1", "stored")
        equal(conn.result(3, "phone_chat", {"on": None}), {"type": "phone_chat", "data": True}, "read with null")
        equal(conn.result(4, "phone_chat", {"on": False}), {"type": "phone_chat", "data": False}, "off")
        equal(daemon.setting("phone_chat"), None, "deleted")

    return [
        ("pairing needs pushes and its link carries the settings", pairing_needs_pushes_and_carries_the_settings),
        ("a phone pairs, is listed, announced and removed", a_phone_pairs_is_listed_announced_and_removed),
        ("phone_chat switches and reads", phone_chat_switches_and_reads),
        harness.golden_row(options),
    ]


if __name__ == "__main__":
    harness.main(family, {"ORBRAND_PHONE_PAGE": PAGE, "ORBRAND_NOTIFY": "off"})
