"""Routines and the webhook server: the four routine requests, the `routine` and
`routine_deleted` events, the command line's list, and webhook calls by curl and by raw bytes
through socat, against a real daemon in Oslo's zone whose webhook port the system chose."""

import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from harness import Connection, RowFailed, check, equal  # noqa: E402

CURL = "/usr/bin/curl"
SOCAT = "/usr/bin/socat"
ADDRESS = re.compile(r" \(webhook: POST http://127\.0\.0\.1:(\d+)/hooks/([0-9a-f]{32})\)$")


def answer(status, body):
    return (f"HTTP/1.1 {status}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {len(body)}\r\n"
            f"Connection: close\r\n\r\n{body}").encode()


def family(daemon, options):
    counter = iter(range(1000, 10**9))
    state = {}

    def next_id():
        return next(counter)

    def events_of(conn, kind, count=1, wait=harness.WAIT):
        """Reads until `count` events of the kind have come (bounded), and takes every one of them."""
        deadline = time.monotonic() + wait
        while sum(event["event"] == kind for event in conn.events) < count:
            if not conn._read_one(deadline):
                raise RowFailed(f"no {kind} event; lines: {conn.lines}")
        found = [event for event in conn.events if event["event"] == kind]
        conn.events = [event for event in conn.events if event["event"] != kind]
        return found

    def notices(conn):
        """The notice texts of the next item events (at least one)."""
        items = events_of(conn, "item")
        return [event["item"]["content"]["text"] for event in items if event["item"]["content"]["kind"] == "notice"]

    def setup():
        conn = Connection(daemon)
        bot = conn.result(next_id(), "create_bot", {"name": "Ada", "role": "Answers mail", "instructions": "Be brief.",
                                                    "agent": "grok", "model": "grok-4"})
        state["bot"] = bot["data"]["id"]
        watcher = Connection(daemon)
        equal(watcher.result(next_id(), "subscribe"), {"type": "ok"}, "subscribe")
        state["watcher"] = watcher

    def create(conn, name, schedule, condition=None):
        params = {"bot": state["bot"], "name": name, "prompt": "Do it", "schedule": schedule}
        if condition is not None:
            params["condition"] = condition
        return conn.ask(next_id(), "create_routine", params)

    # ---- subsystem 12: making routines

    def an_empty_zone_is_stored_as_the_machines_and_a_second_connection_hears_of_it():
        conn = Connection(daemon)
        reply = create(conn, "Morning", {"kind": "daily", "time": "07:00", "tz": ""}, {"kind": "new_mail"})
        check("error" not in reply, f"create_routine failed: {reply}")
        routine = reply["result"]["data"]
        equal(reply["result"]["type"], "routine", "reply kind")
        equal(routine["schedule"], {"kind": "daily", "time": "07:00", "tz": "Europe/Oslo"}, "schedule")
        equal(routine["created_by"], "user", "created_by")
        heard = events_of(state["watcher"], "routine")
        equal([event["routine"] for event in heard], [routine], "the routine event")
        texts = notices(state["watcher"])
        equal(texts[-1:], ["⏱ Created routine «Morning» – every day at 07:00 when new mail has come"], "the notice")
        state["morning"] = routine

    def a_store_refusal_is_the_reply_unchanged():
        conn = Connection(daemon)
        rows = [
            ({"kind": "once", "at": "2001-01-01T00:00:00Z"}, None, "the schedule never runs"),
            ({"kind": "interval", "minutes": 10}, {"kind": "run_finished", "bot": state["bot"]},
             "a bot cannot wait for itself to finish"),
        ]
        for schedule, condition, text in rows:
            reply = create(conn, "Never", schedule, condition)
            equal(reply.get("error"), text, f"{schedule} {condition}")
        blank = conn.ask(next_id(), "create_routine", {"bot": state["bot"], "name": "  ", "prompt": "p",
                                                       "schedule": {"kind": "interval", "minutes": 5}})
        equal(blank.get("error"), "a routine needs a name and a prompt", "a blank name")

    def a_webhook_routine_gets_a_token_and_its_address_on_the_bound_port():
        conn = Connection(daemon)
        reply = create(conn, "Hook", {"kind": "interval", "minutes": 600}, {"kind": "webhook", "token": ""})
        routine = reply["result"]["data"]
        token = routine["condition"]["token"]
        check(re.fullmatch(r"[0-9a-f]{32}", token), f"token {token!r}")
        events_of(state["watcher"], "routine")
        texts = notices(state["watcher"])
        check(texts, "no notice")
        prefix = "⏱ Created routine «Hook» – when the webhook is called"
        check(texts[-1].startswith(prefix), f"notice {texts[-1]!r}")
        found = ADDRESS.search(texts[-1][len(prefix):])
        check(found and found.start() == 0, f"notice {texts[-1]!r}")
        port, named = int(found.group(1)), found.group(2)
        check(port != 0, "the address names port 0")
        equal(named, token, "the token in the address")
        check("webhooks on http://127.0.0.1:0/hooks/…" in daemon.log(), "the info line names the port as set")
        state["hook"], state["port"], state["token"] = routine, port, token

    def a_new_files_routine_makes_its_folder_or_says_why_not():
        conn = Connection(daemon)
        root = os.path.join(daemon.user, "Orbrand")
        reply = create(conn, "Receipts", {"kind": "interval", "minutes": 15}, {"kind": "new_files", "folder": "Utlegg"})
        check("error" not in reply, f"create_routine failed: {reply}")
        check(os.path.isdir(os.path.join(root, "Utlegg")), "the folder was not made")
        events_of(state["watcher"], "routine")
        notices(state["watcher"])

        refused = create(conn, "Out", {"kind": "interval", "minutes": 15}, {"kind": "new_files", "folder": "../out"})
        equal(refused.get("error"), "«../out» cannot be a folder's name: one plain name, like \"Utlegg\"", "a path")

        shutil.rmtree(root)
        with open(root, "w", encoding="utf-8") as blocker:
            blocker.write("a file where the folders go")
        try:
            failed = create(conn, "Blocked", {"kind": "interval", "minutes": 15},
                            {"kind": "new_files", "folder": "Reiser"})
            check("Not a directory" in failed.get("error", ""), f"the file system's error: {failed}")
        finally:
            os.remove(root)
        state["watcher"].settle()
        equal([e["event"] for e in state["watcher"].events if e["event"] in ("routine", "item")], [],
              "events of a routine whose folder failed")
        # An error means nothing was made: asking again once the folder can be made makes one routine.
        listed = conn.result(next_id(), "routines", {"bot": state["bot"]})["data"]
        check(not any(routine["name"] == "Blocked" for routine in listed), "a routine whose folder failed was stored")
        check(not any(routine["name"] == "Out" for routine in listed), "a refused routine was stored")

    # ---- the webhook server

    def curl_makes_the_routine_due_and_the_apps_hear_of_it():
        if not harness.require_program(CURL):
            return
        url = f"http://127.0.0.1:{state['port']}/hooks/{state['token']}"
        ran = subprocess.run([CURL, "-sS", "-i", "--data-binary", "@-", url], input=b"build 42 passed\n",
                             capture_output=True, timeout=harness.WAIT)
        equal(ran.stdout, answer("202 Accepted", "Received\n"), "curl's answer")
        heard = events_of(state["watcher"], "routine")
        equal([event["routine"]["id"] for event in heard], [state["hook"]["id"]], "the routine event")
        check(heard[0]["routine"]["next_run_at"] < state["hook"]["next_run_at"], "the routine is due now")
        check(f"webhook for routine {state['hook']['id']}" in daemon.log(), "the info line")
        stored = subprocess.run([harness.SQLITE3, "-readonly", daemon.database,
                                 "SELECT body FROM webhook_calls"], capture_output=True, timeout=harness.WAIT)
        equal(stored.stdout, b"build 42 passed\n\n", "the stored body")

    def raw_requests_get_their_answers():
        if not harness.require_program(SOCAT):
            return
        path = f"/hooks/{state['token']}"
        usage = answer("404 Not Found", "POST /hooks/<token>\n")
        unknown = answer("404 Not Found", "No routine has this webhook\n")
        rows = [
            ("GET", f"GET {path} HTTP/1.1\r\n\r\n".encode(), usage),
            ("another path", b"POST /hook/abc HTTP/1.1\r\nContent-Length: 0\r\n\r\n", usage),
            ("lower-case post", f"post {path} HTTP/1.1\r\n\r\n".encode(), usage),
            ("no token", b"POST /hooks/ HTTP/1.1\r\nContent-Length: 0\r\n\r\n", unknown),
            ("too large", f"POST {path} HTTP/1.1\r\nContent-Length: 65537\r\n\r\n".encode(),
             answer("413 Payload Too Large", "Too large\n")),
            ("a short body", f"POST {path} HTTP/1.1\r\nCONTENT-LENGTH:  2 \r\n\r\nhi".encode(),
             answer("202 Accepted", "Received\n")),
            ("a body that ends early", f"POST {path} HTTP/1.1\r\nContent-Length: 20\r\n\r\n0123456789".encode(), b""),
        ]
        for name, request, want in rows:
            ran = subprocess.run([SOCAT, "-t", "5", "-", f"TCP:127.0.0.1:{state['port']}"], input=request,
                                 capture_output=True, timeout=harness.WAIT)
            equal(ran.stdout, want, name)
        # The one stored call was told to the apps.
        equal([event["routine"]["id"] for event in events_of(state["watcher"], "routine")], [state["hook"]["id"]],
              "the routine event")

    def a_failing_store_is_answered_500_and_logged():
        if not harness.require_program(CURL):
            return
        dropped = subprocess.run([harness.SQLITE3, daemon.database, "DROP TABLE webhook_calls"], capture_output=True,
                                 timeout=harness.WAIT)
        equal(dropped.returncode, 0, f"sqlite3: {dropped.stderr}")
        ran = subprocess.run([CURL, "-sS", "-i", "-d", "x", f"http://127.0.0.1:{state['port']}/hooks/{state['token']}"],
                             capture_output=True, timeout=harness.WAIT)
        equal(ran.stdout, answer("500 Internal Server Error", "Error\n"), "the answer")
        check(re.search(r"error.*webhook: .*webhook_calls", daemon.log()), "the error line")

    # ---- switching, deleting, listing

    def switching_and_deleting_tell_the_apps():
        conn = Connection(daemon)
        morning = state["morning"]
        # The webhook call made «Hook» due and the tick gave it its turn: those events are not this row's.
        state["watcher"].settle()
        state["watcher"].events = []
        off = conn.result(next_id(), "set_routine_enabled", {"id": morning["id"], "enabled": False})["data"]
        equal(off["enabled"], False, "enabled")
        heard = events_of(state["watcher"], "routine")
        equal([event["routine"] for event in heard], [off], "the routine event")
        state["watcher"].settle()
        equal([e["event"] for e in state["watcher"].events if e["event"] == "item"], [], "no notice for switching")

        equal(conn.result(next_id(), "delete_routine", {"id": morning["id"]}), {"type": "ok"}, "delete")
        gone = events_of(state["watcher"], "routine_deleted")
        equal(gone, [{"kind": "event", "event": "routine_deleted", "id": morning["id"], "bot": state["bot"]}],
              "the routine_deleted event")
        equal(notices(state["watcher"])[-1:], ["⏱ Deleted routine «Morning»"], "the notice")
        for method, params in [("delete_routine", {"id": "nope"}), ("set_routine_enabled", {"id": "nope", "enabled": True})]:
            equal(conn.error(next_id(), method, params), "no routine nope", method)

    def the_command_line_lists_what_was_made():
        listed = subprocess.run([daemon.program, "routines"], env=daemon.env, capture_output=True, text=True,
                                timeout=harness.WAIT)
        equal(listed.returncode, 0, f"orbrandd routines: {listed.stderr}")
        for name in ("«Hook»", "«Receipts»"):
            check(name in listed.stdout, f"{name} not in {listed.stdout!r}")
        check("«Morning»" not in listed.stdout, "a deleted routine is listed")
        conn = Connection(daemon)
        every = conn.result(next_id(), "routines", {})["data"]
        equal(sorted(routine["name"] for routine in every), ["Hook", "Receipts"], "every routine")

    return [
        ("set up a bot and a subscribed connection", setup),
        ("an empty zone is stored as the machine's and a second connection hears of it",
         an_empty_zone_is_stored_as_the_machines_and_a_second_connection_hears_of_it),
        ("a store refusal is the reply unchanged", a_store_refusal_is_the_reply_unchanged),
        ("a webhook routine gets a token and its address on the bound port",
         a_webhook_routine_gets_a_token_and_its_address_on_the_bound_port),
        ("a new_files routine makes its folder or says why not", a_new_files_routine_makes_its_folder_or_says_why_not),
        ("curl makes the routine due and the apps hear of it", curl_makes_the_routine_due_and_the_apps_hear_of_it),
        ("raw requests get their answers", raw_requests_get_their_answers),
        ("switching and deleting tell the apps", switching_and_deleting_tell_the_apps),
        ("the command line lists what was made", the_command_line_lists_what_was_made),
        ("a failing store is answered 500 and logged", a_failing_store_is_answered_500_and_logged),
        harness.golden_row(options),
    ]


if __name__ == "__main__":
    harness.main(family, {"TZ": "Europe/Oslo", "ORBRAND_WEBHOOK_PORT": "0"})
