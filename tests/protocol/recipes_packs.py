"""Recipes and packs: export_bot, import_bot, install_pack, packs, update_pack and remove_pack
against a real daemon that trusts one test key (ORBRAND_TEST_PACK_KEY), packs signed here with
PyNaCl, and the `bot`, `routine`, `item` and `packs` events a subscribed connection hears."""

import base64
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from harness import Connection, check, equal  # noqa: E402

import nacl.signing  # noqa: E402

KEY = nacl.signing.SigningKey(bytes(range(32)))
PUBLIC = KEY.verify_key.encode().hex()
PACK_ID = "no.acme.regnskap"


def pack_text(version, bots, files=None, signed=True):
    payload = json.dumps({"id": PACK_ID, "version": version, "name": "Regnskap", "publisher": "Acme",
                          "recipes": [{"orbrand_recipe": 1, "name": bot} for bot in bots],
                          "files": files or {}}, ensure_ascii=False)
    document = {"orbrand_pack": 1, "payload": payload}
    if signed:
        sig = base64.b64encode(KEY.sign(payload.encode("utf-8")).signature).decode()
        document["signature"] = {"publisher": "Acme", "key": PUBLIC, "sig": sig}
    return json.dumps(document, ensure_ascii=False)


def family(daemon, options):
    counter = iter(range(1000, 10**9))
    state = {}

    def next_id():
        return next(counter)

    def setup():
        conn = Connection(daemon)
        bot = conn.result(next_id(), "create_bot", {"name": "mybot", "role": "Answers mail",
                                                    "instructions": "Be brief.", "agent": "claude", "model": None})
        state["bot"] = bot["data"]["id"]
        watcher = Connection(daemon)
        equal(watcher.result(next_id(), "subscribe"), {"type": "ok"}, "subscribe")
        state["watcher"] = watcher

    def export_and_import_make_a_second_bot_and_the_apps_hear_of_it():
        conn = Connection(daemon)
        conn.result(next_id(), "create_routine", {"bot": state["bot"], "name": "Hook", "prompt": "Take it",
                                                  "schedule": {"kind": "interval", "minutes": 30},
                                                  "condition": {"kind": "webhook", "token": ""}})
        recipe = conn.result(next_id(), "export_bot", {"bot": state["bot"]})
        equal(recipe["type"], "recipe", "reply type")
        equal(recipe["data"]["routines"][0]["condition"], {"kind": "webhook", "token": ""}, "no key travels")
        check("id" not in recipe["data"], "the id travelled")
        state["watcher"].settle()
        state["watcher"].events = []
        made = conn.result(next_id(), "import_bot", {"recipe": recipe["data"]})
        equal(made["type"], "bot", "reply type")
        equal(made["data"]["name"], "mybot 2", "name")
        equal(made["data"]["rehearsal"], True, "a missing rehearsal reads as true")
        state["watcher"].settle()
        kinds = {event["event"] for event in state["watcher"].events}
        for kind in ("bot", "routine", "item"):
            check(kind in kinds, f"no {kind} event: {sorted(kinds)}")
        equal(conn.error(next_id(), "export_bot", {"bot": "x"}), "no bot x", "unknown bot")

    def bad_recipes_make_nothing():
        conn = Connection(daemon)
        before = len(conn.result(next_id(), "list_bots")["data"])
        error = conn.error(next_id(), "import_bot", {"recipe": {"orbrand_recipe": 2, "name": "V"}})
        check(error != "", "no message")
        too_big = conn.error(next_id(), "import_bot",
                             {"recipe": {"orbrand_recipe": 1, "name": "Big", "run_token_budget": 9223372036854775808}})
        check(too_big != "", "no message")
        equal(len(conn.result(next_id(), "list_bots")["data"]), before, "bots after refusals")
        refused = next_id()
        conn.unanswered('{"id":%d,"method":"import_bot","params":{"recipe":{"orbrand_recipe":1,"name":"A","name":"B"}}}'
                        % refused, refused, next_id())

    def a_signed_pack_is_installed_listed_and_removed():
        conn = Connection(daemon)
        equal(conn.result(next_id(), "packs"), {"type": "packs", "data": []}, "no packs yet")
        state["watcher"].settle()
        state["watcher"].events = []
        info = conn.result(next_id(), "install_pack", {"pack": pack_text("1.0", ["Bokfører", "Assistent"],
                                                                         {"knowledge/a.md": "a"})})
        equal(info["type"], "pack", "reply type")
        equal(info["data"]["verified"], "Test publisher", "verified")
        equal(info["data"]["bot_names"], ["Assistent", "Bokfører"], "bot names")
        equal(info["data"]["files"], 1, "files")
        state["watcher"].settle()
        equal(sum(event["event"] == "packs" for event in state["watcher"].events), 1, "packs events")
        equal(len(conn.result(next_id(), "packs")["data"]), 1, "listed")
        equal(conn.error(next_id(), "update_pack", {"id": PACK_ID}),
              f"no newer version of «{PACK_ID}» is waiting", "nothing waiting")
        equal(conn.error(next_id(), "update_pack", {"id": "../x"}), "no newer version of «../x» is waiting", "a path")
        equal(conn.error(next_id(), "remove_pack", {"id": "no.acme.Regnskap"}),
              "no pack «no.acme.Regnskap» is installed", "another case")
        check(conn.error(next_id(), "install_pack", {"pack": "{"}) != "", "a pack that does not open")
        bots = len(conn.result(next_id(), "list_bots")["data"])
        equal(conn.result(next_id(), "remove_pack", {"id": PACK_ID}), {"type": "packs", "data": []}, "removed")
        equal(len(conn.result(next_id(), "list_bots")["data"]), bots, "the bots stay")

    return [
        ("set up a bot and a subscribed connection", setup),
        ("export and import make a second bot and the apps hear of it",
         export_and_import_make_a_second_bot_and_the_apps_hear_of_it),
        ("bad recipes make nothing", bad_recipes_make_nothing),
        ("a signed pack is installed, listed and removed", a_signed_pack_is_installed_listed_and_removed),
        harness.golden_row(options),
    ]


if __name__ == "__main__":
    harness.main(family, {"ORBRAND_TEST_PACK_KEY": PUBLIC})
