"""Cases: the user's case requests, the `case` event and an exported case package, against a real
daemon."""

import os
import subprocess
import sys
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from harness import Connection, check, equal  # noqa: E402


def family(daemon, options):
    def events_of(conn, kind):
        conn.settle()
        found = [event for event in conn.events if event.get("event") == kind]
        conn.events = [event for event in conn.events if event.get("event") != kind]
        return found

    def texts(detail):
        return [entry["text"] for entry in detail["entries"]]

    def operations_and_events():
        conn = Connection(daemon)
        equal(conn.result(1, "subscribe"), {"type": "ok"}, "subscribe")
        bot = conn.result(2, "create_bot", {"name": "Ada", "role": "", "instructions": "", "agent": "claude"})["data"]
        events_of(conn, "case")
        equal(conn.error(3, "new_case", {"title": "   "}), "a case needs a title", "blank title")
        equal(events_of(conn, "case"), [], "no event for a refused case")

        made = conn.result(4, "new_case", {"title": " Storgata 12: varmekabler "})
        equal(made["type"], "case", "reply type")
        case = made["data"]["case"]
        equal([case["title"], case["members"], case["status"], made["data"]["entries"], made["data"]["actions"]],
              ["Storgata 12: varmekabler", [], "open", [], []], "a new case")
        sent = events_of(conn, "case")
        equal([event["case"]["id"] for event in sent], [case["id"]], "case event")
        id_ = case["id"]

        equal(conn.error(5, "update_case", {"id": id_, "add_member": "ghost"}), "no bot ghost", "unknown bot")
        equal(events_of(conn, "case"), [], "no event for a failure")
        steps = [
            ({"add_member": bot["id"]}, ["Added Ada to the case."]),
            ({"note": "   "}, []),
            ({"note": "Paid on 3 March."}, ["Paid on 3 March."]),
            ({"status": "closed"}, ["Closed the case."]),
            ({"status": "closed"}, ["Closed the case."]),
            ({"status": "open", "remove_member": bot["id"]}, ["Took Ada out of the case.", "Opened the case again."]),
        ]
        want = []
        for n, (change, added) in enumerate(steps):
            want += added
            detail = conn.result(10 + n, "update_case", dict(change, id=id_))["data"]
            equal(texts(detail), want, f"entries after {change}")
            equal(len(events_of(conn, "case")), 1, f"one event after {change}")
        equal(texts(conn.result(20, "case", {"id": id_})["data"]), want, "case detail")
        equal(conn.error(21, "case", {"id": "nope"}), "no case nope", "unknown case")

        second = conn.result(22, "new_case", {"title": "Second"})["data"]["case"]["id"]
        conn.result(23, "update_case", {"id": second, "status": "closed"})
        equal([c["id"] for c in conn.result(24, "cases", {})["data"]], [id_], "open cases")
        equal([c["id"] for c in conn.result(25, "cases", {"all": True})["data"]], [second, id_], "all cases")

        equal(len(events_of(conn, "case")), 2, "events of the second case")
        exported = conn.result(26, "export_case", {"id": id_})
        folder = os.path.join(daemon.user, "Orbrand", "Cases", "Storgata 12 - varmekabler")
        equal(exported, {"type": "exported", "data": {"path": folder}}, "exported")
        check(os.path.isfile(os.path.join(folder, "Case.pdf")), "no Case.pdf")
        check(os.path.isfile(folder + ".zip"), "no zip")
        detail = conn.result(27, "case", {"id": id_})["data"]
        equal(texts(detail)[-1], f"The case package was exported: {folder}", "export entry")
        equal(len(events_of(conn, "case")), 1, "one event for the export")

    def sql(statement):
        ran = subprocess.run([harness.SQLITE3, daemon.database, statement], capture_output=True, text=True,
                             timeout=harness.WAIT)
        check(ran.returncode == 0, f"sqlite3 failed: {ran.stderr}")

    def decided_proposals_give_a_record_that_verifies():
        conn = Connection(daemon)
        bot = conn.result(1, "create_bot", {"name": "Rec", "role": "", "instructions": "", "agent": "claude"})["data"]
        id_ = conn.result(2, "new_case", {"title": "Acme: accounts"})["data"]["case"]["id"]
        action = str(uuid.uuid4())
        sql("INSERT INTO actions (id, bot_id, run_id, tool, class, payload, proposal, content_hash, status, result, "
            "created_at, decided_at, executed_at, case_id) VALUES "
            f"('{action}', '{bot['id']}', NULL, 'testpost_send', 'send', '{{}}', "
            "'{\"title\":\"Mail to Kari\",\"recipients\":[],\"subject\":null,\"body\":\"\",\"attachments\":[],"
            "\"flags\":[]}', 'h1', 'rejected', NULL, '2026-03-01T10:00:00Z', '2026-03-01T11:00:00Z', NULL, "
            f"'{id_}')")
        equal([a["id"] for a in conn.result(3, "case", {"id": id_})["data"]["actions"]], [action], "attached")
        folder = conn.result(4, "export_case", {"id": id_})["data"]["path"]
        records = [name for name in os.listdir(folder) if name.endswith(".json")]
        equal(len(records), 1, f"one record in {os.listdir(folder)}")
        ran = subprocess.run([options.daemon, "verify-proof", os.path.join(folder, records[0])], env=dict(daemon.env),
                             capture_output=True, text=True, timeout=harness.WAIT)
        equal(ran.returncode, 0, f"verify-proof: {ran.stdout} {ran.stderr}")
        check(ran.stdout.startswith("The signature checks out"), f"verify-proof output: {ran.stdout}")
        with open(os.path.join(folder, records[0]), encoding="utf-8") as record:
            text = record.read()
        check(id_ in text and action in text, "the record names the case and its proposal")

    return [
        ("case operations and their events", operations_and_events),
        ("decided proposals give a record that verifies", decided_proposals_give_a_record_that_verifies),
        harness.golden_row(options),
    ]


if __name__ == "__main__":
    harness.main(family)
