"""Replays and instruction tests: the refusals of `replay` and `test_instructions` against a real
daemon, each changing nothing, and the requests' golden lines."""

import os
import subprocess
import sys
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from harness import Connection, check, equal  # noqa: E402


def family(daemon, options):
    def sql(statement):
        ran = subprocess.run([harness.SQLITE3, daemon.database, statement], capture_output=True, text=True,
                             timeout=harness.WAIT)
        check(ran.returncode == 0, f"sqlite3 failed: {ran.stderr}")
        return ran.stdout

    def run(bot, trigger, ended=True):
        id_ = str(uuid.uuid4())
        end = "'2026-03-01T10:05:00Z'" if ended else "NULL"
        sql("INSERT INTO runs (id, bot_id, trigger, status, agent, started_at, ended_at) VALUES "
            f"('{id_}', '{bot}', '{trigger}', 'completed', 'claude', '2026-03-01T10:00:00Z', {end})")
        return id_

    def proposal(bot, run_id, tool, payload="{}"):
        id_ = str(uuid.uuid4())
        run_value = f"'{run_id}'" if run_id else "NULL"
        sql("INSERT INTO actions (id, bot_id, run_id, tool, class, payload, proposal, content_hash, status, result, "
            "created_at, decided_at, executed_at) VALUES "
            f"('{id_}', '{bot}', {run_value}, '{tool}', 'internal', '{payload}', "
            "'{\"title\":\"t\",\"recipients\":[],\"subject\":null,\"body\":\"\",\"attachments\":[],"
            "\"flags\":[]}', " f"'{id_}', 'pending', NULL, '2026-03-01T10:01:00Z', NULL, NULL)")
        return id_

    def replay_refusals():
        conn = Connection(daemon)
        bot = conn.result(1, "create_bot", {"name": "Rita", "role": "", "instructions": "", "agent": "claude"})["data"]
        bot = bot["id"]
        running = run(bot, "manual", ended=False)
        replayed = run(bot, "replay:" + running)
        skill = run(bot, "skill-test:s1")
        via_proposal = proposal(bot, skill, "testpost_send")
        before = sql("SELECT count(*) FROM runs; SELECT count(*) FROM transcript_items;")
        rows = [
            ({"of": "x1"}, "No run or proposal x1."),
            ({"of": ""}, "No run or proposal ."),
            ({"of": running}, "That run has not finished yet."),
            ({"of": replayed, "instructions": "Be brief.", "model": "m"}, "A replay cannot itself be replayed."),
            ({"of": skill}, "This run cannot be replayed: Orbrand no longer knows what started it."),
            ({"of": via_proposal}, "This run cannot be replayed: Orbrand no longer knows what started it."),
        ]
        for n, (params, want) in enumerate(rows):
            equal(conn.error(10 + n, "replay", params), want, f"replay {params}")
        equal(sql("SELECT count(*) FROM runs; SELECT count(*) FROM transcript_items;"), before, "nothing changed")
        equal(sql(f"SELECT status FROM bots WHERE id = '{bot}'"), "idle\n", "the bot is still idle")

    def test_refusals():
        conn = Connection(daemon)
        bot = conn.result(1, "create_bot", {"name": "Tess", "role": "", "instructions": "", "agent": "claude"})["data"]
        bot = bot["id"]
        other = proposal(bot, None, "testpost_send")
        change = proposal(bot, None, "instructions_propose", '{"instructions":"Be brief.","why":"shorter"}')
        equal(conn.error(2, "test_instructions", {"action": "nope"}), "no proposal nope", "unknown proposal")
        equal(conn.error(3, "test_instructions", {"action": other}),
              "Only a change to instructions can be tested this way.", "another tool")
        equal(conn.error(4, "test_instructions", {"action": change}),
              "There is no earlier run to test the instructions against yet.", "no earlier run")
        # Its own run is never tested, and a replay run is no earlier run.
        own = run(bot, "manual")
        run(bot, "replay:" + own)
        proposed_in = proposal(bot, own, "instructions_propose", '{"instructions":"Be brief."}')
        equal(conn.error(5, "test_instructions", {"action": proposed_in}),
              "There is no earlier run to test the instructions against yet.", "only its own run")
        equal(sql("SELECT count(*) FROM transcript_items WHERE content LIKE '%Testing the new instructions%'"), "0\n",
              "no test started")

    return [
        ("replay refuses and changes nothing", replay_refusals),
        ("test_instructions refuses and changes nothing", test_refusals),
        harness.golden_row(options),
    ]


if __name__ == "__main__":
    harness.main(family)
