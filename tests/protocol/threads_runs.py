"""Threads, runs and browser: the requests of a bot's thread that the daemon serves, against a
real daemon."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from harness import Connection, equal  # noqa: E402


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

    return [
        ("send without text or files is an empty message", send_without_text_or_files_is_an_empty_message),
        ("send to a missing bot names it", send_to_a_missing_bot_names_it),
        harness.golden_row(options),
    ]


if __name__ == "__main__":
    harness.main(family)
