"""The bots' browsers over the socket: watching, taking over, mouse and keys, opening and going
back, against a real daemon driving Debian's headless Chromium on fixture pages served on
127.0.0.1."""

import atexit
import base64
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import harness  # noqa: E402
from harness import Connection, check, equal  # noqa: E402

SOURCE = os.path.dirname(os.path.dirname(HERE))
CHROMIUM = "/usr/lib/chromium/chromium"


class Pages:
    """tests/fakes/pages.py on a port of its own, stopped and reaped at the end."""

    def __init__(self):
        self.process = subprocess.Popen(["/usr/bin/python3", os.path.join(SOURCE, "tests/fakes/pages.py")],
                                        stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.url = f"http://127.0.0.1:{int(self.process.stdout.readline())}"

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=harness.WAIT)


def family(daemon, options):
    have_browser = harness.require_program(CHROMIUM)
    pages = Pages() if have_browser else None
    ids = iter(range(1, 100000))
    made = {}

    def bot():
        if "bot" not in made:
            conn = Connection(daemon)
            created = conn.result(next(ids), "create_bot", {"name": "Ada", "role": "Answers mail",
                                                            "instructions": "Be brief.", "agent": "grok",
                                                            "model": "grok-4"})
            made["bot"] = created["data"]["id"]
            conn.result(next(ids), "update_bot", {"id": made["bot"], "patch": {"browser_domains": ["127.0.0.1"]}})
            conn.close()
        return made["bot"]

    def browser(conn, command, who=None):
        got = conn.result(next(ids), "browser", {"bot": who or bot(), "command": command})
        equal(got["type"], "browser", "reply kind")
        return got["data"]

    def until(condition, what, wait=harness.WAIT):
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            if condition():
                return
            time.sleep(0.1)
        raise harness.RowFailed(f"never: {what}")

    def frames(conn, wait):
        conn.settle(wait)
        got = [e for e in conn.events if e["event"] == "frame"]
        conn.events = [e for e in conn.events if e["event"] != "frame"]
        return got

    def unknown_bot_is_named():
        conn = Connection(daemon)
        for n, command in enumerate([{"do": "watch", "on": True}, {"do": "back"}, {"do": "open", "url": "x"}]):
            equal(conn.error(n + 1, "browser", {"bot": "no-such-bot", "command": command}),
                  "no bot no-such-bot", f"{command}")

    def watching_sends_frames_to_every_watcher_until_one_stops():
        first, second = Connection(daemon), Connection(daemon)
        for conn in (first, second):
            conn.result(next(ids), "subscribe")
        # Off for a bot without a running browser starts one.
        state = browser(first, {"do": "watch", "on": False})
        check(state["open"], f"watch off did not start the browser: {state}")
        browser(first, {"do": "open", "url": pages.url + "/demo"})
        browser(first, {"do": "watch", "on": True})
        browser(second, {"do": "watch", "on": True})
        # Moving the mouse in control makes the page paint, so pictures keep coming.
        browser(first, {"do": "control", "user": True})
        for x in range(5):
            browser(first, {"do": "mouse", "kind": "mouseMoved", "x": 100 + x * 50, "y": 100, "button": ""})
        got = []
        deadline = time.monotonic() + harness.WAIT
        while not got and time.monotonic() < deadline:
            got = frames(first, 0.5) + frames(second, 0.1)
        check(got, "no frame came")
        for frame in got:
            equal(frame["bot"], bot(), "frame bot")
            jpeg = base64.b64decode(frame["jpeg"], validate=True)
            check(jpeg.startswith(b"\xff\xd8") and jpeg.endswith(b"\xff\xd9"), "not a JPEG")
            check(frame["width"] > 0 and frame["height"] > 0, f"size {frame['width']}x{frame['height']}")
        browser(second, {"do": "watch", "on": False})
        # The frames already under way come first: read until half a second passes without one.
        deadline = time.monotonic() + harness.WAIT
        while frames(first, 0.5) + frames(second, 0.5) and time.monotonic() < deadline:
            pass
        for x in range(5):
            browser(first, {"do": "mouse", "kind": "mouseMoved", "x": 300, "y": 100 + x * 50, "button": ""})
        equal(frames(first, 2.0) + frames(second, 0.2), [], "frames after watch off")
        browser(first, {"do": "control", "user": False})

    def keys_and_clicks_reach_the_page_only_in_control():
        conn = Connection(daemon)
        conn.result(next(ids), "subscribe")
        browser(conn, {"do": "open", "url": pages.url + "/demo"})
        conn.settle(0.3)
        conn.events = []
        # Not in control: the state comes back, an event goes out, the page sees nothing.
        state = browser(conn, {"do": "mouse", "kind": "mousePressed", "x": 110, "y": 30, "button": "left",
                               "clicks": 1})
        browser(conn, {"do": "mouse", "kind": "mouseReleased", "x": 110, "y": 30, "button": "left", "clicks": 1})
        equal(state["user_in_control"], False, "in control")
        time.sleep(1.0)
        equal(browser(conn, {"do": "key", "key": "x", "text": "x", "modifiers": 0})["url"], pages.url + "/demo",
              "address after an ignored click")
        until(lambda: conn.settle(0.1) or [e for e in conn.events if e["event"] == "browser"],
              "a browser event for an ignored command")

        state = browser(conn, {"do": "control", "user": True})
        equal(state["user_in_control"], True, "in control")
        # Typing fills the field whose input becomes the page's title.
        browser(conn, {"do": "mouse", "kind": "mousePressed", "x": 200, "y": 335, "button": "left", "clicks": 1})
        browser(conn, {"do": "mouse", "kind": "mouseReleased", "x": 200, "y": 335, "button": "left", "clicks": 1})
        for c in "ok":
            browser(conn, {"do": "key", "key": c, "text": c, "modifiers": 0})
        until(lambda: browser(conn, {"do": "key", "key": "Shift", "modifiers": 8})["title"] == "ok", "typed title")
        # A click follows the link.
        browser(conn, {"do": "mouse", "kind": "mousePressed", "x": 110, "y": 30, "button": "left", "clicks": 1})
        browser(conn, {"do": "mouse", "kind": "mouseReleased", "x": 110, "y": 30, "button": "left", "clicks": 1})
        until(lambda: browser(conn, {"do": "mouse", "kind": "mouseMoved", "x": 1, "y": 1})["url"] ==
              pages.url + "/", "link followed")
        state = browser(conn, {"do": "control", "user": False})
        equal(state["user_in_control"], False, "given back")

    def open_checks_the_sites_and_back_goes_back():
        conn = Connection(daemon)
        unlisted = "http://unlisted.invalid/page"
        equal(conn.error(next(ids), "browser", {"bot": bot(), "command": {"do": "open", "url": unlisted}}),
              f"{unlisted} is not on the list of sites the bot may use", "unlisted")
        equal(browser(conn, {"do": "open", "url": pages.url + "/"})["title"], "fixture", "fixture page")
        equal(browser(conn, {"do": "open", "url": pages.url + "/demo"})["title"], "demo", "demo page")
        browser(conn, {"do": "back"})
        until(lambda: browser(conn, {"do": "mouse", "kind": "mouseMoved", "x": 1, "y": 1})["url"] ==
              pages.url + "/", "went back")
        # A page that never finishes loading is answered once the load wait ends.
        started = time.monotonic()
        state = browser(conn, {"do": "open", "url": pages.url + "/hang"})
        check(time.monotonic() - started < 60, "the hanging page held the reply")
        equal(state["open"], True, "open")

    rows = [("a command for an unknown bot names it", unknown_bot_is_named)]
    if have_browser:
        rows += [
            ("watching sends frames to every watcher until one stops",
             watching_sends_frames_to_every_watcher_until_one_stops),
            ("keys and clicks reach the page only in control", keys_and_clicks_reach_the_page_only_in_control),
            ("open checks the sites and back goes back", open_checks_the_sites_and_back_goes_back),
        ]
    rows.append(harness.golden_row(options))

    if pages is not None:
        atexit.register(pages.close)
    return rows

def main():
    """As the harness's own, with the daemon starting browsers through the project's wrapper."""
    options = harness.arguments()
    harness.SQLITE3 = options.sqlite3
    daemon = harness.Daemon(options.daemon, env={
        "ORBRAND_CHROME": os.path.join(SOURCE, "tests/peers/chromium"),
        "ORBRAND_BROWSER_START_SECONDS": "120",  # a busy machine starts Chromium slowly
        "FONTCONFIG_PATH": "/etc/fonts",
    })
    try:
        daemon.start()
        good = harness.run_rows(family(daemon, options))
    finally:
        daemon.close()
    sys.exit(0 if good else 1)


if __name__ == "__main__":
    main()
