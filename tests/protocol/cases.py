"""Cases: the user's case requests, the `case` event and an exported case package, against a real
daemon."""

import os
import sys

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

    return [
        ("case operations and their events", operations_and_events),
        harness.golden_row(options),
    ]


if __name__ == "__main__":
    harness.main(family)
