"""Agents, connections and services: the agent programs' models, states and sign-ins, the kept
Claude Code token and the on-device model's switch, and a bot's connections to outside
services, against a real daemon. Stand-ins for `tavik` and `grok` sit first on the daemon's
PATH; the paired phones' rows come with phone pairing."""

import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from harness import Connection, check, equal  # noqa: E402

# `tavik --list-models` prints a table; rows before the header are not models.
TAVIK = """#!/bin/sh
if [ "$1" = "--list-models" ]; then
  echo "Loading models..."
  echo "provider   model            context"
  echo "anthropic  claude-sonnet-4  200k"
  echo "openai     gpt-5            400k"
  echo "lonely"
  exit 0
fi
exit 2
"""

# `grok login` signs in by writing auth.json into the folder it is given.
GROK = """#!/bin/sh
if [ "$1" = "login" ]; then
  printf '{"token":"x"}' > "$GROK_HOME/auth.json"
  exit 0
fi
exit 2
"""


def family(daemon, options):
    bin_folder = os.path.join(daemon.root, "bin")
    for name, script in (("tavik", TAVIK), ("grok", GROK)):
        path = os.path.join(bin_folder, name)
        with open(path, "w", encoding="utf-8") as out:
            out.write(script)
        os.chmod(path, 0o700)

    watcher = Connection(daemon)
    equal(watcher.result(1, "subscribe"), {"type": "ok"}, "subscribe")

    def events(kind, wait=harness.QUIET):
        watcher.settle(wait)
        found = [event for event in watcher.events if event["event"] == kind]
        watcher.events = [event for event in watcher.events if event["event"] != kind]
        return found

    def setting(key):
        return daemon.setting(key)

    # ---- subsystem 7: agent programs

    def models_of_each_family():
        conn = Connection(daemon)
        equal(conn.result(1, "models", {"agent": "tavik"})["data"],
              [{"provider": "anthropic", "id": "claude-sonnet-4"}, {"provider": "openai", "id": "gpt-5"}],
              "tavik's table")
        for n, (agent, provider) in enumerate((("claude", "anthropic"), ("grok", "xai"))):
            listed = conn.result(2 + n, "models", {"agent": agent})["data"]
            check(listed, f"{agent} offers models")
            equal({row["provider"] for row in listed}, {provider}, f"{agent}'s provider")
        for n, line in enumerate(['{"id":10,"method":"models","params":{"agent":"gpt"}}',
                                  '{"id":11,"method":"models","params":{}}',
                                  '{"id":12,"method":"models","params":{"agent":null}}',
                                  '{"id":13,"method":"agent_login","params":{"agent":"Claude"}}']):
            conn.unanswered(line, 10 + n, 20 + n)

    def agents_in_order_and_grok_signing_in():
        conn = Connection(daemon)
        listed = conn.result(1, "agents")["data"]
        equal([a["kind"] for a in listed], ["tavik", "claude", "grok"], "every family, in order")
        grok = listed[2]
        equal([grok["installed"], grok["logged_in"]], [True, False], "grok is there, not signed in")
        equal(conn.error(2, "agent_login", {"agent": "tavik"}), "Tavik uses your own login: run `tavik` and /login",
              "tavik's own login")
        # The reply comes at once; the signed-in states follow as an `agents` event.
        equal(conn.result(3, "agent_login", {"agent": "grok"}), {"type": "ok"}, "grok login started")
        deadline = time.monotonic() + harness.WAIT
        sent = []
        while not sent and time.monotonic() < deadline:
            sent = events("agents", 0.2)
        check(sent, "no agents event after grok login")
        equal([a["logged_in"] for a in sent[-1]["agents"] if a["kind"] == "grok"], [True], "grok signed in")
        check(os.path.isfile(os.path.join(daemon.home, "agents", "grok", "auth.json")), "grok's own folder")
        equal([a["logged_in"] for a in conn.result(4, "agents")["data"] if a["kind"] == "grok"], [True], "read again")

    def a_pasted_claude_token_is_kept_in_the_vault_only():
        conn = Connection(daemon)
        for n, pasted in enumerate(["", "hello", "sk-ant-oat01-short"]):
            equal(conn.error(1 + n, "claude_token", {"token": pasted}),
                  "That is not a token from claude setup-token: it begins sk-ant-oat", repr(pasted))
        equal(setting("claude_token_kept"), None, "nothing kept for a bad token")
        token = "sk-ant-oat01-" + "Zq7_" * 16
        # A terminal wraps the long token over two lines; the text around it is not the token.
        pasted = "Your token:\n  " + token[:40] + "\n" + token[40:] + "\nStore it safely."
        reply = conn.result(10, "claude_token", {"token": pasted})
        equal(reply["type"], "agents", "the fresh states")
        equal([a["kind"] for a in reply["data"]], ["tavik", "claude", "grok"], "every family")
        check(events("agents"), "the states were sent to clients")
        equal(setting("claude_token_kept"), "1", "the setting")
        check(token not in daemon.whole_log() and token[:40] not in daemon.whole_log(), "the token is in the log")
        ran = subprocess.run([harness.SQLITE3, "-readonly", daemon.database, ".dump"], capture_output=True,
                             text=True, timeout=harness.WAIT)
        check(token[:40] not in ran.stdout, "the token is in the store")

    def the_on_device_model_switch():
        conn = Connection(daemon)
        # The project's orbrand-local answers that Linux has no on-device model: never available, so
        # never on; the user's choice is kept all the same.
        rows = [(None, None), (False, "1"), (None, "1"), (True, None), (False, "1")]
        for n, (on, stored) in enumerate(rows):
            equal(conn.result(1 + n, "local_model", {"on": on}),
                  {"type": "local_model", "data": {"available": False, "on": False}}, f"on {on}")
            equal(setting("local_model_off"), stored, f"the setting after {on}")
        daemon.restart()
        equal(setting("local_model_off"), "1", "kept over a restart")

    # ---- subsystem 6: a bot's connections

    def connections_of_a_bot():
        conn = Connection(daemon)
        bot = conn.result(1, "create_bot", {"name": "Links", "role": "", "instructions": ""})["data"]["id"]
        events("bot")
        equal(conn.result(2, "connections", {"bot": bot}), {"type": "connections", "data": []}, "none yet")
        opened = conn.result(3, "connect", {"bot": bot, "connector": "github"})
        equal(opened["type"], "open_url", "github hands out its token page")
        check(opened["data"]["url"].startswith("https://github.com/settings/personal-access-tokens/new?"),
              opened["data"]["url"])
        services = "(applemail, github, gmail, outlook, teams, vendra, workspace)"
        errors = [
            ("connect", {"bot": bot, "connector": "fax"}, f"connect: \u00abfax\u00bb is not a service {services}"),
            ("connect", {"bot": bot, "connector": "Gmail"}, f"connect: \u00abGmail\u00bb is not a service {services}"),
            ("connect", {"bot": bot, "connector": "vendra"}, "paste what Vendra's API token page gives you: the "
             "VENDRA_URL and VENDRA_TOKEN lines, or the token alone"),
            ("connect", {"bot": "b9", "connector": "github"}, "no bot b9"),
            ("connect_token", {"bot": bot, "connector": "gmail", "token": "x"},
             "connect_token: \u00abgmail\u00bb is not a service that takes a token (github, vendra, workspace)"),
            ("connect_token", {"bot": "b9", "connector": "github", "token": "ghp_x"}, "no bot b9"),
            ("connect_token", {"bot": bot, "connector": "workspace", "token": "nothing"},
             "The Tavik Workspace connection failed: paste the client Tavik Workspace paired (Settings \u2192 "
             "Agents & MCP): the token of 64 characters, or the configuration it copies"),
            ("connect_token", {"bot": bot, "connector": "vendra", "token": "nothing"},
             "The Vendra connection failed: paste what Vendra's API token page gives you: the VENDRA_URL and "
             "VENDRA_TOKEN lines, or the token alone"),
        ]
        for n, (method, params, want) in enumerate(errors):
            equal(conn.error(10 + n, method, params), want, f"{method} {params}")
        for n, service in enumerate(("gmail", "outlook", "teams")):
            error = conn.error(20 + n, "connect", {"bot": bot, "connector": service})
            wanted = "google.json" if service == "gmail" else "microsoft.json"
            check(wanted in error and "is not set up" in error, f"{service}: {error}")
        equal(events("connections"), [], "no connections event for a refusal")
        # Disconnecting what the bot does not have changes nothing, and still tells the clients.
        equal(conn.result(30, "disconnect", {"bot": bot, "connector": "github"}), {"type": "ok"}, "disconnect")
        sent = events("connections")
        equal([[event["bot"], event["connections"]] for event in sent], [[bot, []]], "the connections event")
        equal(conn.result(31, "check", {"bot": bot}), {"type": "checked", "data": []}, "nothing to check")
        # A bot that is not there has no connections, and checking it names it as connecting does.
        equal(conn.result(32, "connections", {"bot": "b9"}), {"type": "connections", "data": []}, "connections b9")
        equal(conn.error(33, "check", {"bot": "b9"}), "no bot b9", "check b9")

    return [
        ("models of each family", models_of_each_family),
        ("agents in order, and grok signing in", agents_in_order_and_grok_signing_in),
        ("a pasted Claude Code token is kept in the vault only", a_pasted_claude_token_is_kept_in_the_vault_only),
        ("connections of a bot", connections_of_a_bot),
        # Last: it restarts the daemon, which ends the watching connection.
        ("the on-device model switch", the_on_device_model_switch),
        harness.golden_row(options),
    ]


if __name__ == "__main__":
    harness.main(family)
