"""Threads, runs and browser: the requests of a bot's thread that the daemon serves, against a
real daemon."""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from harness import Connection, check, equal  # noqa: E402


def family(daemon, options):
    # ---- subsystem 6: sending a message to a bot

    def send_without_text_or_files_is_an_empty_message():
        conn = Connection(daemon)
        # White space of every kind counts as no text, and it is refused before the bot is looked up.
        for n, text in enumerate(["", " ", "   ", "\t\r\n", "\u3000\u00a0", "\u2028"]):
            equal(conn.error(n + 1, "send", {"bot": "b9", "text": text, "files": []}), "empty message", repr(text))

    def send_to_a_missing_bot_names_it():
        conn = Connection(daemon)
        rows = [
            ("b9", "hello", []),
            ("b9", "  hello  ", []),
            ("0190a5c2-7f3e-7b1a-9c4d-2e5f6a7b8c9d", "Line one\nline two\t«æøå» 🎉", []),
            ("b9", "", ["/tmp/nothing-here.pdf"]),
        ]
        for n, (bot, text, files) in enumerate(rows):
            equal(conn.error(n + 1, "send", {"bot": bot, "text": text, "files": files}), f"no bot {bot}",
                  f"send {text!r} with {files}")

    # ---- subsystem 6: the app's read-only queries

    def queries_on_a_home_without_bots_answer_empty():
        conn = Connection(daemon)
        rows = [
            ("list_bots", None, "bots"),
            ("actions", {"bot": None, "all": True}, "actions"),
            ("search", {"query": "invoice \"4711\""}, "search_hits"),
            ("stats", {"days": 0}, "stats"),
            ("stats", {"days": 1000}, "stats"),
            ("items", {"bot": "0190a5c2-7f3e-7b1a-9c4d-2e5f6a7b8c9d", "limit": 5000}, "items"),
            ("away", {"since": "2025-03-01T00:00:00Z"}, "away"),
        ]
        for n, (method, params, kind) in enumerate(rows):
            equal(conn.result(n + 1, method, params), {"type": kind, "data": []}, f"{method} {params}")
        equal(conn.result(20, "status"), {"type": "spoken", "data": "Nothing is waiting for you."}, "status")
        summary = conn.result(21, "summary", {"from": "2025-03-01T00:00:00Z", "to": "2025-04-01T00:00:00Z"})
        equal(summary["type"], "summary", "summary kind")
        counts = {key: value for key, value in summary["data"].items() if key not in ("from", "to")}
        equal(len(counts), 17, "summary figures")
        equal(sorted(set(counts.values())), [0], "summary of an empty period")

    def items_come_at_most_a_thousand_at_a_time():
        conn = Connection(daemon)
        bot = conn.result(1, "create_bot", {"name": "Long", "role": "", "instructions": ""})["data"]["id"]
        # 1,200 items written straight into the store (1,200 sends would start 1,200 runs).
        statement = (
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) "
            "INSERT INTO transcript_items (id, thread_id, seq, content, created_at) "
            f"SELECT printf('00000000-0000-7000-8000-%012d', i), '{bot}', i, "
            "json_object('kind', 'user', 'text', 'message ' || i), '2030-01-01T00:00:00+00:00' FROM n")
        ran = subprocess.run([harness.SQLITE3, daemon.database, statement], capture_output=True, text=True,
                             timeout=harness.WAIT)
        check(ran.returncode == 0, f"sqlite3 failed: {ran.stderr}")
        rows = [({"bot": bot, "limit": 5000}, 1000, 1200), ({"bot": bot, "limit": 3}, 3, 1200),
                ({"bot": bot, "limit": 0}, 0, None), ({"bot": bot, "limit": 5, "before": 3}, 2, 2)]
        for n, (params, count, last) in enumerate(rows):
            got = conn.result(10 + n, "items", params)["data"]
            equal(len(got), count, f"items {params}")
            if last is not None:
                equal(got[-1]["seq"], last, f"the newest of {params}")

    # ---- subsystem 6 with the notifier: banners only while no client is present

    def banners_wait_while_a_client_is_present():
        conn = Connection(daemon)
        equal(conn.result(1, "subscribe"), {"type": "ok"}, "subscribe")
        # A Claude Code bot whose program cannot start: each message ends in the notice
        # "The agent stopped: …", which the user is told of.
        bot = conn.result(2, "create_bot", {"name": "Nora", "role": "", "instructions": "",
                                             "agent": "claude"})["data"]["id"]
        asked = [10]

        def stopped_once():
            asked[0] += 1
            conn.events = []
            equal(conn.result(asked[0], "send", {"bot": bot, "text": "hello", "files": []}), {"type": "ok"}, "send")
            deadline = time.monotonic() + harness.WAIT
            while time.monotonic() < deadline:
                conn.settle(0.2)
                if any(e["event"] == "bot" and e["bot"]["status"] == "failed" for e in conn.events):
                    return
            raise harness.RowFailed("the bot never failed")

        def banners_after(count, wait=harness.WAIT):
            # The banner program runs beside the event: wait for the banner that must come, then
            # count. Where none may come, `wait` is the room a wrong one is given to show.
            deadline = time.monotonic() + wait
            while len(daemon.banners()) < count and time.monotonic() < deadline:
                time.sleep(0.05)
            time.sleep(0.3)
            return len(daemon.banners())

        stopped_once()
        equal(banners_after(1), 1, "a banner with no client present")
        shown = daemon.banners()[0]
        equal(shown[-2], "Nora", "titled with the bot's name")
        check(shown[-1].startswith("The agent stopped: "), shown[-1])

        present = Connection(daemon)
        for n in range(2):
            equal(present.result(1 + n, "presence", {"active": True}), {"type": "ok"}, "present")
        stopped_once()
        equal(banners_after(2, wait=5), 1, "no banner while a client is present")

        present.close()
        fresh = Connection(daemon)
        equal(fresh.result(1, "presence", {"active": False}), {"type": "ok"}, "false on a fresh connection")
        stopped_once()
        equal(banners_after(2), 2, "a banner again once the present client has gone")

    return [
        ("queries on a home without bots answer empty", queries_on_a_home_without_bots_answer_empty),
        ("banners wait while a client is present", banners_wait_while_a_client_is_present),
        ("items come at most a thousand at a time", items_come_at_most_a_thousand_at_a_time),
        ("send without text or files is an empty message", send_without_text_or_files_is_an_empty_message),
        ("send to a missing bot names it", send_to_a_missing_bot_names_it),
        harness.golden_row(options),
    ]


if __name__ == "__main__":
    harness.main(family, {"ORBRAND_AGENT_CLAUDE": "/nonexistent/claude"})
