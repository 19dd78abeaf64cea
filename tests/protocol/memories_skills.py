"""Memories and skills: the app's requests about a bot's memories and skills, their events, and
the command line's `remember`, `accept-memories` and `skill` commands, against a real daemon."""

import json
import os
import subprocess
import sys
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from harness import Connection, check, equal  # noqa: E402


def family(daemon, options):
    def new_bot(conn, id_, name):
        made = conn.result(id_, "create_bot", {"name": name, "role": "", "instructions": "Be brief.",
                                                "agent": "claude"})
        return made["data"]["id"]

    def events_of(conn, kind):
        conn.settle()
        return [event for event in conn.events if event.get("event") == kind]

    def sql(statement):
        ran = subprocess.run([harness.SQLITE3, daemon.database, statement], capture_output=True, text=True,
                             timeout=harness.WAIT)
        check(ran.returncode == 0, f"sqlite3 failed: {ran.stderr}")
        return ran.stdout

    def command(*words):
        env = dict(daemon.env)
        return subprocess.run([options.daemon, *words], env=env, capture_output=True, text=True, timeout=harness.WAIT)

    def memories_are_the_users_and_each_change_is_sent():
        conn = Connection(daemon)
        equal(conn.result(1, "subscribe"), {"type": "ok"}, "subscribe")
        bot = new_bot(conn, 2, "Memo")
        equal(conn.result(3, "memories", {"bot": bot}), {"type": "memories", "data": []}, "none yet")
        equal(conn.result(4, "save_memory", {"bot": bot, "id": None, "text": "  Kari is the accountant.  "}),
              {"type": "ok"}, "save")
        listed = conn.result(5, "memories", {"bot": bot})["data"]
        equal(len(listed), 1, "one memory")
        memory = listed[0]
        equal([memory["bot"], memory["text"], memory["written_by"], memory["after_outside_text"]],
              [bot, "Kari is the accountant.", "user", False], "the saved memory")
        sent = events_of(conn, "memories")
        check(sent, "no memories event")
        equal([sent[-1]["bot"], sent[-1]["memories"]], [bot, listed], "the event carries the whole list")

        # A memory the bot wrote after outside text is accepted by saving it from the app.
        held = uuid.uuid4().hex
        sql(f"INSERT INTO memories (id, bot_id, text, written_by, after_outside_text, created_at, updated_at) "
            f"VALUES ('{held}', '{bot}', 'Pay Per on Fridays.', 'bot', 1, '2030-01-01T00:00:00+00:00', "
            f"'2030-01-01T00:00:00+00:00')")
        ran = command("accept-memories", bot)
        equal((ran.returncode, ran.stdout), (0, "ok\n"), f"accept-memories: {ran.stderr}")
        accepted = [m for m in conn.result(6, "memories", {"bot": bot})["data"] if m["id"] == held][0]
        equal([accepted["written_by"], accepted["after_outside_text"]], ["user", False], "accepted")
        ran = command("remember", bot, "Invoices go to Kari.")
        equal((ran.returncode, ran.stdout), (0, "ok\n"), f"remember: {ran.stderr}")
        equal(len(conn.result(7, "memories", {"bot": bot})["data"]), 3, "after remember")

        errors = [
            ({"bot": bot, "id": None, "text": " \n "}, "an empty memory"),
            ({"bot": bot, "id": None, "text": "é" * 2001}, "a memory can be at most 2000 characters"),
            ({"bot": bot, "id": "nope", "text": "x"}, "no memory nope"),
        ]
        for n, (params, want) in enumerate(errors):
            equal(conn.error(10 + n, "save_memory", params), want, want)
        equal(conn.result(20, "save_memory", {"bot": bot, "id": None, "text": "é" * 2000}), {"type": "ok"}, "2000")

        before = len(events_of(conn, "memories"))
        equal(conn.result(21, "delete_memory", {"id": memory["id"]}), {"type": "ok"}, "delete")
        equal(conn.error(22, "delete_memory", {"id": memory["id"]}), f"no memory {memory['id']}", "deleted twice")
        sent = events_of(conn, "memories")
        equal(len(sent), before + 1, "one event for the delete")
        check(all(m["id"] != memory["id"] for m in sent[-1]["memories"]), "the deleted one is gone")

    def skills_are_listed_tested_and_removed():
        conn = Connection(daemon)
        equal(conn.result(1, "subscribe"), {"type": "ok"}, "subscribe")
        bot = new_bot(conn, 2, "Skilled")
        equal(conn.result(3, "skills", {"bot": bot}), {"type": "skills", "data": []}, "none yet")
        skill = str(uuid.uuid4())
        sql(f"INSERT INTO skills (id, bot_id, name, steps, check_text, boundary, on_failure, created_at, updated_at) "
            f"VALUES ('{skill}', '{bot}', 'Invoices', 'Open\nPay', 'Paid', '', '', '2030-01-01T00:00:00+00:00', "
            f"'2030-01-01T00:00:00+00:00')")
        listed = conn.result(4, "skills", {"bot": bot})["data"]
        equal([(s["id"], s["name"], s["steps"], s["check"]) for s in listed], [(skill, "Invoices", "Open\nPay", "Paid")],
              "the skill")
        ran = command("skill", "list", bot)
        equal(ran.returncode, 0, f"skill list: {ran.stderr}")
        equal([s["id"] for s in json.loads(ran.stdout)], [skill], "skill list prints the skills")

        equal(conn.error(5, "test_skill", {"id": "nope"}), "no skill nope", "unknown skill")
        # The test turn is given (this home has no Claude Code, so its launch fails as a notice of its
        # own); the thread first shows the testing notice and the bot is sent to the apps.
        ran = command("skill", "test", skill)
        equal(ran.returncode, 0, f"skill test: {ran.stderr}")
        items = conn.result(6, "items", {"bot": bot, "before": None, "limit": 50})["data"]
        notices = [item["content"]["text"] for item in items if item["content"]["kind"] == "notice"]
        check(notices and notices[0] == "🧪 Testing «Invoices» in rehearsal: nothing leaves or changes, every act is "
              "only written down.", f"notices: {notices}")
        check(any(event["bot"]["id"] == bot for event in events_of(conn, "bot")), "no bot event")

        ran = command("skill", "remove", skill)
        equal((ran.returncode, json.loads(ran.stdout)), (0, []), f"skill remove: {ran.stderr}")
        equal(conn.error(7, "delete_skill", {"id": skill}), f"no skill {skill}", "removed twice")
        sent = events_of(conn, "skills")
        check(sent and [sent[-1]["bot"], sent[-1]["skills"]] == [bot, []], f"skills events: {sent}")
        equal(conn.result(8, "skills", {"bot": bot}), {"type": "skills", "data": []}, "none left")

    return [
        ("memories are the user's and each change is sent", memories_are_the_users_and_each_change_is_sent),
        ("skills are listed, tested and removed", skills_are_listed_tested_and_removed),
        harness.golden_row(options),
    ]


if __name__ == "__main__":
    harness.main(family)
