"""Bots: listing, creating, changing, removing, exporting and importing bots, and designing one,
against a real daemon, with the `bot` and `bot_deleted` events a second connection receives."""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from harness import Connection, check, equal  # noqa: E402

MISSING = "0190a5c2-7f3e-7b1a-9c4d-2e5f6a7b8c9d"


def family(daemon, options):
    watcher = Connection(daemon)
    equal(watcher.result(1, "subscribe"), {"type": "ok"}, "subscribe")

    def events(kind):
        watcher.settle()
        found = [event for event in watcher.events if event["event"] == kind]
        watcher.events = [event for event in watcher.events if event["event"] != kind]
        return found

    def sql(statement):
        ran = subprocess.run([harness.SQLITE3, daemon.database, statement], capture_output=True, text=True,
                             timeout=harness.WAIT)
        check(ran.returncode == 0, f"sqlite3 failed: {ran.stderr}")
        return ran.stdout.strip()

    # ---- subsystem 6: making bots

    def create_bot_stores_the_bot_and_announces_it():
        conn = Connection(daemon)
        made = conn.result(1, "create_bot", {"name": "Ada", "role": "r", "instructions": "i"})
        equal(made["type"], "bot", "reply kind")
        bot = made["data"]
        equal([bot["name"], bot["role"], bot["instructions"], bot["model"], bot["status"], bot["pending"]],
              ["Ada", "r", "i", None, "idle", 0], "the stored bot")
        sent = events("bot")
        equal([event["bot"] for event in sent], [bot], "one bot event with the stored record")
        listed = conn.result(2, "list_bots")["data"]
        check(bot["id"] in [b["id"] for b in listed], "the new bot is listed")
        chosen = conn.result(3, "create_bot", {"name": "Grim", "role": "r", "instructions": "i", "agent": "grok",
                                               "model": "grok-4"})["data"]
        equal([chosen["agent"], chosen["model"]], ["grok", "grok-4"], "agent and model chosen")
        events("bot")

    def create_bot_refuses_a_name_of_white_space():
        conn = Connection(daemon)
        for n, name in enumerate(["", " ", "\t\n", "\u3000"]):
            equal(conn.error(n + 1, "create_bot", {"name": name, "role": "r", "instructions": "i"}),
                  "a bot needs a name", repr(name))
        equal(events("bot"), [], "no event for a refused bot")

    def list_bots_puts_the_most_recently_active_first():
        conn = Connection(daemon)
        first = conn.result(1, "create_bot", {"name": "First", "role": "", "instructions": ""})["data"]["id"]
        second = conn.result(2, "create_bot", {"name": "Second", "role": "", "instructions": ""})["data"]["id"]
        listed = [b["id"] for b in conn.result(3, "list_bots")["data"]]
        check(listed.index(second) < listed.index(first), f"the newer bot comes first: {listed}")
        # Activity counts over creation: the older bot, active now, moves to the top.
        sql(f"UPDATE bots SET last_activity_at = '2099-01-01T00:00:00Z' WHERE id = '{first}'")
        listed = [b["id"] for b in conn.result(4, "list_bots")["data"]]
        equal(listed[0], first, "the bot active last is first")
        events("bot")

    # ---- subsystem 6: changing bots

    def update_bot_applies_the_patch_as_given():
        conn = Connection(daemon)
        bot = conn.result(1, "create_bot", {"name": "Pat", "role": "Books", "instructions": "Be brief.",
                                             "agent": "claude", "model": "claude-sonnet-4"})["data"]
        events("bot")
        same = conn.result(2, "update_bot", {"id": bot["id"], "patch": {}})["data"]
        equal(same, bot, "an empty patch changes nothing")
        events("bot")
        rows = [
            # (patch, the fields it must leave as given)
            ({"role": None}, {"role": "Books", "model": "claude-sonnet-4"}),
            ({"model": None}, {"model": None, "role": "Books"}),
            ({"model": "claude-opus-4"}, {"model": "claude-opus-4"}),
            ({"model": "   "}, {"model": None}),
            ({"name": "  Pat Two \n", "role": " Ledger ", "instructions": "\tShort.  "},
             {"name": "Pat Two", "role": "Ledger", "instructions": "Short."}),
            ({"mail_alias": "  Pat.Books@Example.COM "}, {"mail_alias": "pat.books@example.com"}),
            ({"mail_alias": "  "}, {"mail_alias": None}),
            ({"mail_alias": "pat@example.com"}, {"mail_alias": "pat@example.com"}),
            ({"mail_alias": None}, {"mail_alias": None}),
            ({"run_token_budget": 2000, "daily_budget_usd": 1.5}, {"run_token_budget": 2000,
                                                                  "daily_budget_usd": 1.5}),
            ({"run_token_budget": None, "daily_budget_usd": None}, {"run_token_budget": None,
                                                                    "daily_budget_usd": None}),
            ({"delegates": True, "rehearsal": True, "redact_ids": False, "confidential": ["Storgata 12"]},
             {"delegates": True, "rehearsal": True, "redact_ids": False, "confidential": ["Storgata 12"]}),
            ({"name": None, "instructions": None, "agent": None, "policy": None, "delegates": None},
             {"name": "Pat Two", "instructions": "Short.", "agent": "claude", "delegates": True}),
        ]
        for n, (patch, want) in enumerate(rows):
            got = conn.result(10 + n, "update_bot", {"id": bot["id"], "patch": patch})["data"]
            equal({key: got[key] for key in want}, want, f"patch {patch}")
            sent = events("bot")
            equal([event["bot"] for event in sent], [got], f"the event of patch {patch}")

    def update_bot_refusals():
        conn = Connection(daemon)
        claude = conn.result(1, "create_bot", {"name": "Cl", "role": "", "instructions": "",
                                                "agent": "claude"})["data"]["id"]
        grok = conn.result(2, "create_bot", {"name": "Gr", "role": "", "instructions": "",
                                              "agent": "grok"})["data"]["id"]
        events("bot")
        rows = [
            (claude, {"model": "xai/grok-4"}, "Claude Code can only use Anthropic's models, not xai/grok-4"),
            (grok, {"model": "anthropic/claude-opus-4"},
             "Grok Build can only use xAI's models, not anthropic/claude-opus-4"),
            (claude, {"agent": "grok", "model": "anthropic/claude-opus-4"},
             "Grok Build can only use xAI's models, not anthropic/claude-opus-4"),
            (claude, {"name": " \t "}, "a bot needs a name"),
            (MISSING, {}, f"no bot {MISSING}"),
            ("b9", {"role": "x"}, "no bot b9"),
        ]
        for n, (bot, patch, want) in enumerate(rows):
            equal(conn.error(10 + n, "update_bot", {"id": bot, "patch": patch}), want, f"{bot} {patch}")
        equal(events("bot"), [], "no event for a refused change")
        allowed = conn.result(20, "update_bot", {"id": claude, "patch": {"model": "anthropic/claude-opus-4"}})
        equal(allowed["data"]["model"], "anthropic/claude-opus-4", "the agent's own provider")
        events("bot")

    # ---- subsystem 6: removing bots

    def delete_bot_archives_and_announces():
        conn = Connection(daemon)
        bot = conn.result(1, "create_bot", {"name": "Gone", "role": "", "instructions": ""})["data"]["id"]
        conn.result(2, "create_routine", {"bot": bot, "name": "Daily", "prompt": "Look at the mail.",
                                          "schedule": {"kind": "daily", "time": "07:00", "tz": "Europe/Oslo"},
                                          "condition": None})
        events("bot")
        equal(conn.result(3, "delete_bot", {"bot": bot}), {"type": "ok"}, "delete")
        equal([event["bot"] for event in events("bot_deleted")], [bot], "one bot_deleted event")
        check(bot not in [b["id"] for b in conn.result(4, "list_bots")["data"]], "gone from list_bots")
        # Archived, not erased: the row stays, its routines off.
        equal(sql(f"SELECT archived FROM bots WHERE id = '{bot}'"), "1", "archived in the store")
        equal(sql(f"SELECT count(*) FROM routines WHERE bot_id = '{bot}' AND enabled = 1"), "0", "routines off")
        equal(conn.error(5, "delete_bot", {"bot": "b9"}), "no bot b9", "an unknown bot")

    # ---- subsystem 22: exporting and importing bots

    def export_and_import_carry_the_bot_over():
        conn = Connection(daemon)
        bot = conn.result(1, "create_bot", {"name": "Kari", "role": "Accounts", "instructions": "Pay on time.",
                                             "agent": "claude", "model": "claude-sonnet-4"})["data"]["id"]
        conn.result(2, "create_routine", {"bot": bot, "name": "Monday", "prompt": "Sum up the week.",
                                          "schedule": {"kind": "interval", "minutes": 60},
                                          "condition": None})
        recipe = conn.result(3, "export_bot", {"bot": bot})
        equal(recipe["type"], "recipe", "reply kind")
        data = recipe["data"]
        equal([data["name"], data["role"], data["instructions"], data["agent"], data["model"]],
              ["Kari", "Accounts", "Pay on time.", "claude", "claude-sonnet-4"], "the recipe's bot")
        equal([r["name"] for r in data["routines"]], ["Monday"], "the recipe's routines")
        equal(conn.error(4, "export_bot", {"bot": "b9"}), "no bot b9", "an unknown bot")

        rows = [({"recipe": data}, True), ({"recipe": data, "rehearsal": True}, True),
                ({"recipe": data, "rehearsal": False}, False)]
        for n, (params, rehearsing) in enumerate(rows):
            made = conn.result(10 + n, "import_bot", params)
            equal(made["type"], "bot", "reply kind")
            # The recipe's name, made unique beside the bots already there ("Kari 2", …).
            equal([made["data"]["name"], made["data"]["rehearsal"]], [f"Kari {n + 2}", rehearsing],
                  f"import {list(params)}")
            routines = sql(f"SELECT name FROM routines WHERE bot_id = '{made['data']['id']}'")
            equal(routines, "Monday", "the routine came along")
        events("bot")

    def designing_a_bot_needs_a_description():
        conn = Connection(daemon)
        for n, text in enumerate(["", "   ", "\n\t"]):
            equal(conn.error(n + 1, "suggest_bot", {"description": text}), "describe the role first", repr(text))

    # ---- the reader: lines refused without a reply

    def reader_refusals_get_no_reply():
        conn = Connection(daemon)
        rows = [
            '{"id":1,"method":"create_bot","params":{"name":"Ada","role":"r"}}',
            '{"id":2,"method":"create_bot","params":{"name":5,"role":"r","instructions":"i"}}',
            '{"id":3,"method":"create_bot","params":{"name":"A","role":"r","instructions":"i","agent":"gpt"}}',
            '{"id":4,"method":"update_bot","params":{"id":"b1"}}',
            '{"id":5,"method":"update_bot","params":{"id":"b1","patch":{"run_token_budget":-1}}}',
            '{"id":6,"method":"update_bot","params":{"id":"b1","patch":{"delegates":"yes"}}}',
            '{"id":7,"method":"delete_bot","params":{}}',
            '{"id":8,"method":"delete_bot","params":{"bot":7}}',
            '{"id":9,"method":"export_bot","params":{"bot":null}}',
            '{"id":10,"method":"import_bot","params":{"recipe":{},"rehearsal":null}}',
            '{"id":11,"method":"import_bot","params":{"rehearsal":true}}',
            '{"id":12,"method":"suggest_bot","params":{}}',
            '{"id":13,"method":"delete_bot","params":{"bot":"a","bot":"b"}}',
            '{"id":"14","method":"list_bots"}',
        ]
        for n, line in enumerate(rows):
            refused = n + 1 if n + 1 != 14 else "14"
            conn.unanswered(line, refused, 100 + n)
        equal(events("bot"), [], "no bot was made or changed by a refused line")

    return [
        ("create_bot stores the bot and announces it", create_bot_stores_the_bot_and_announces_it),
        ("create_bot refuses a name of white space", create_bot_refuses_a_name_of_white_space),
        ("list_bots puts the most recently active first", list_bots_puts_the_most_recently_active_first),
        ("update_bot applies the patch as given", update_bot_applies_the_patch_as_given),
        ("update_bot refusals", update_bot_refusals),
        ("delete_bot archives and announces", delete_bot_archives_and_announces),
        ("export and import carry the bot over", export_and_import_carry_the_bot_over),
        ("designing a bot needs a description", designing_a_bot_needs_a_description),
        ("reader refusals get no reply", reader_refusals_get_no_reply),
        harness.golden_row(options),
    ]


if __name__ == "__main__":
    harness.main(family)
