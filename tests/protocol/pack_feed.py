"""The pack feed: check_packs against a real daemon that trusts one test key
(ORBRAND_TEST_PACK_KEY) and reads its feed from the fake feed host (tests/fakes/packs_feed.py,
ORBRAND_PACKS_URL), packs signed here with PyNaCl and their SHA-256 from hashlib."""

import base64
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from harness import Connection, check, equal  # noqa: E402

import nacl.signing  # noqa: E402

KEY = nacl.signing.SigningKey(bytes(range(32)))
PUBLIC = KEY.verify_key.encode().hex()
PACK_ID = "no.acme.regnskap"
FAKES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fakes")


def pack_text(version):
    payload = json.dumps({"id": PACK_ID, "version": version, "name": "Regnskap", "publisher": "Acme",
                          "recipes": [{"orbrand_recipe": 1, "name": "Bokfører"}],
                          "files": {"knowledge/a.md": "a " + version}}, ensure_ascii=False)
    sig = base64.b64encode(KEY.sign(payload.encode("utf-8")).signature).decode()
    return json.dumps({"orbrand_pack": 1, "payload": payload,
                       "signature": {"publisher": "Acme", "key": PUBLIC, "sig": sig}}, ensure_ascii=False)


class Feed:
    """The fake feed host on a folder of its own; what it was asked is read from its log."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="obfeed", dir="/tmp")
        self.log = os.path.join(self.root, "requests.jsonl")
        os.makedirs(os.path.join(self.root, "served", "orbrand"))
        self.process = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(FAKES, "packs_feed.py"), "--root", os.path.join(self.root, "served"),
             "--log", self.log], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.url = "http://127.0.0.1:%d" % int(self.process.stdout.readline())

    def offer(self, version):
        text = pack_text(version).encode("utf-8")
        name = "regnskap-%s.orbrandpack" % version
        with open(os.path.join(self.root, "served", name), "wb") as out:
            out.write(text)
        feed = {"packs": [{"id": PACK_ID, "version": version, "url": self.url + "/" + name,
                           "sha256": hashlib.sha256(text).hexdigest()}]}
        with open(os.path.join(self.root, "served", "orbrand", "packs.json"), "w", encoding="utf-8") as out:
            json.dump(feed, out)

    def asked(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log, encoding="utf-8") as lines:
            return [json.loads(line)["path"] for line in lines]

    def close(self):
        self.process.kill()
        self.process.wait()
        shutil.rmtree(self.root, ignore_errors=True)


def family(feed):
    def rows(daemon, options):
        counter = iter(range(1000, 10**9))
        state = {}

        def next_id():
            return next(counter)

        def nothing_verified_asks_nothing():
            conn = Connection(daemon)
            equal(conn.result(next_id(), "check_packs"), {"type": "packs", "data": []}, "no packs")
            equal(feed.asked(), [], "requests")

        def a_newer_version_waits_and_the_apps_hear_of_it():
            conn = Connection(daemon)
            watcher = Connection(daemon)
            equal(watcher.result(next_id(), "subscribe"), {"type": "ok"}, "subscribe")
            conn.result(next_id(), "install_pack", {"pack": pack_text("1.0")})
            feed.offer("1.1")
            watcher.settle()
            watcher.events = []
            checked = conn.result(next_id(), "check_packs")
            equal(checked["type"], "packs", "reply type")
            equal(len(checked["data"]), 1, "listed")
            update = checked["data"][0]["update"]
            equal((update["from"], update["version"]), ("1.0", "1.1"), "the waiting update")
            watcher.settle()
            announced = [event for event in watcher.events if event["event"] == "packs"]
            equal(len(announced), 1, "packs events")
            equal(announced[0]["packs"], checked["data"], "the event's list")
            equal(feed.asked(), ["/orbrand/packs.json", "/regnskap-1.1.orbrandpack"], "requests")
            state["watcher"] = watcher

        def the_same_feed_again_downloads_nothing_and_tells_nothing():
            conn = Connection(daemon)
            state["watcher"].events = []
            equal(conn.result(next_id(), "check_packs")["data"][0]["update"]["version"], "1.1", "still waiting")
            state["watcher"].settle()
            equal([e for e in state["watcher"].events if e["event"] == "packs"], [], "packs events")
            equal(feed.asked()[-1], "/orbrand/packs.json", "the last request")
            after = conn.result(next_id(), "update_pack", {"id": PACK_ID})
            equal(after["data"][0]["version"], "1.1", "installed")
            check("update" not in after["data"][0] or after["data"][0]["update"] is None, "still waiting")

        def a_feed_that_cannot_be_read_fails_with_the_makers_name():
            conn = Connection(daemon)
            feed.offer("1.2")
            with open(os.path.join(feed.root, "served", "orbrand", "packs.json"), "w", encoding="utf-8") as out:
                out.write("{")
            error = conn.error(next_id(), "check_packs")
            check(error.startswith("orbrand.no: "), error)

        return [
            ("with nothing verified installed, nothing is asked", nothing_verified_asks_nothing),
            ("a newer version waits and the apps hear of it", a_newer_version_waits_and_the_apps_hear_of_it),
            ("the same feed again downloads nothing and tells nothing",
             the_same_feed_again_downloads_nothing_and_tells_nothing),
            ("a feed that cannot be read fails with the maker's name",
             a_feed_that_cannot_be_read_fails_with_the_makers_name),
            harness.golden_row(options),
        ]

    return rows


if __name__ == "__main__":
    feed = Feed()
    try:
        harness.main(family(feed), {"ORBRAND_TEST_PACK_KEY": PUBLIC,
                                    "ORBRAND_PACKS_URL": feed.url + "/orbrand/packs.json"})
    finally:
        feed.close()
