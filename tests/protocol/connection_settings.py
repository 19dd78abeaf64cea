"""Connection, settings and switches: the connection's own requests, the reader's refusals, the
language and keep-awake switches, and the Vendra link's requests, against a real daemon."""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from harness import Connection, RowFailed, check, equal  # noqa: E402

MARKER = "mrk7Q2xZsecret"


def family(daemon, options):
    version = options.version
    counter = iter(range(1000, 10**9))

    def next_id():
        return next(counter)

    # ---- subsystem 10: the connection

    def hello_replies_the_versions():
        conn = Connection(daemon)
        equal(conn.result(1, "hello", {"version": 1}),
              {"type": "hello", "data": {"version": 1, "daemon_version": version}}, "hello 1")

    def hello_of_another_version_fails_and_the_connection_goes_on():
        conn = Connection(daemon)
        equal(conn.error(1, "hello", {"version": 2}),
              "the app speaks protocol 2, this daemon 1; update the older one", "hello 2")
        equal(conn.result(2, "vendra_status")["type"], "vendra", "the next request")

    def requests_without_hello_are_served():
        conn = Connection(daemon)
        equal(conn.result(7, "vendra_status")["type"], "vendra", "vendra_status first")

    def subscribe_twice_replies_ok_twice():
        conn = Connection(daemon)
        equal(conn.result(1, "subscribe"), {"type": "ok"}, "first subscribe")
        equal(conn.result(2, "subscribe"), {"type": "ok"}, "second subscribe")
        equal(conn.result(3, "vendra_status")["type"], "vendra", "after subscribing")

    def presence_replies_ok_however_often_it_is_sent():
        # Whether a banner shows comes with the notifier; here the replies and the connection's life.
        present = Connection(daemon)
        for n, active in enumerate([True, True, False, False, True]):
            equal(present.result(n + 1, "presence", {"active": active}), {"type": "ok"}, f"presence {active}")
        fresh = Connection(daemon)
        equal(fresh.result(1, "presence", {"active": False}), {"type": "ok"}, "presence false on a fresh connection")
        present.close()
        equal(fresh.result(2, "vendra_status")["type"], "vendra", "after the present connection closed")
        equal(daemon.banners(), [], "banners with nothing waiting")

    def requests_written_at_once_are_answered_in_order():
        conn = Connection(daemon)
        methods = ["vendra_status", "hello", "subscribe", "presence", "keep_awake"] * 8
        params = {"hello": {"version": 1}, "presence": {"active": False}, "keep_awake": {"on": False}}
        ids = list(range(500, 500 + len(methods)))
        conn.send_raw("".join(harness.encode(i, m, params.get(m)) + "\n" for i, m in zip(ids, methods)))
        conn.reply(ids[-1])
        replies = [line for line in conn.lines if '"kind":"reply"' in line]
        equal([harness.json.loads(line)["id"] for line in replies], ids, "reply order")

    def cr_lf_line_ends_are_accepted():
        conn = Connection(daemon)
        conn.send_raw('{"id":5,"method":"vendra_status"}\r\n')
        equal(conn.reply(5)["result"]["type"], "vendra", "CR LF line")
        conn.send_raw('{"id":6,"method":"hello","params":{"version":1}}\r\n{"id":7,"method":"subscribe"}\r\n')
        equal(conn.reply(6)["result"]["type"], "hello", "first of two CR LF lines")
        equal(conn.reply(7)["result"], {"type": "ok"}, "second of two CR LF lines")

    # A refused line is never answered; the request after it on the same connection is.
    refusals = [
        ("params {} on subscribe", '{"id":%d,"method":"subscribe","params":{}}'),
        ("hello without params", '{"id":%d,"method":"hello"}'),
        ("hello version as text", '{"id":%d,"method":"hello","params":{"version":"1"}}'),
        ("hello version below range", '{"id":%d,"method":"hello","params":{"version":-1}}'),
        ("hello version above range", '{"id":%d,"method":"hello","params":{"version":18446744073709551616}}'),
        ("set_language lang null", '{"id":%d,"method":"set_language","params":{"lang":null}}'),
        ("set_language lang missing", '{"id":%d,"method":"set_language","params":{}}'),
        ("set_language lang twice", '{"id":%d,"method":"set_language","params":{"lang":"nb","lang":"en"}}'),
        ("set_language lang a number", '{"id":%d,"method":"set_language","params":{"lang":1}}'),
        ("presence without active", '{"id":%d,"method":"presence","params":{}}'),
        ("presence active as text", '{"id":%d,"method":"presence","params":{"active":"yes"}}'),
        ("presence active null", '{"id":%d,"method":"presence","params":{"active":null}}'),
        ("keep_awake params null", '{"id":%d,"method":"keep_awake","params":null}'),
        ("keep_awake on as text", '{"id":%d,"method":"keep_awake","params":{"on":"true"}}'),
        ("send with the bot id as a number", '{"id":%d,"method":"send","params":{"bot":9,"text":"hi","files":[]}}'),
        ("send without text", '{"id":%d,"method":"send","params":{"bot":"b9","files":[]}}'),
        ("proof with the action id as a number", '{"id":%d,"method":"proof","params":{"action":9}}'),
        ("vendra_connect without token", '{"id":%d,"method":"vendra_connect","params":{"server":"https://v.example"}}'),
        ("an unknown method", '{"id":%d,"method":"no_such_method"}'),
        ("method twice", '{"id":%d,"method":"vendra_status","method":"vendra_status"}'),
        ("the id as text", '{"id":"%d","method":"vendra_status"}'),
        ("not JSON", '{"id":%d,"method":'),
        ("a JSON array", '[%d,"vendra_status"]'),
    ]

    def reader_refusals_get_no_reply():
        conn = Connection(daemon)
        bad = []
        for name, template in refusals:
            refused = next_id()
            try:
                conn.unanswered(template % refused, refused, next_id())
            except RowFailed as error:
                bad.append(f"{name}: {error}")
        check(not bad, "; ".join(bad))

    def invalid_utf8_ends_reading_on_that_connection_only():
        if not harness.require_program(options.socat):
            return
        other = Connection(daemon)
        equal(other.result(1, "hello", {"version": 1})["type"], "hello", "the other connection")
        line = b'{"id":1,"method":"set_language","params":{"lang":"\xff\xfe"}}\n{"id":2,"method":"vendra_status"}\n'
        ran = subprocess.run([options.socat, "-t", "5", "-", "UNIX-CONNECT:" + daemon.socket_path], input=line,
                             capture_output=True, timeout=harness.WAIT)
        equal(ran.returncode, 0, f"socat: {ran.stderr!r}")
        equal(ran.stdout, b"", "what the daemon wrote after the invalid line")
        equal(other.result(2, "vendra_status")["type"], "vendra", "the other connection afterwards")

    def an_overlong_line_closes_only_its_own_connection():
        other = Connection(daemon)
        long = Connection(daemon)
        piece = b"a" * (1 << 20)
        try:
            for _ in range(66):  # a little over 64 MiB, never a line feed
                long.send_raw(piece)
        except (BrokenPipeError, ConnectionResetError):
            pass  # closed while we were still writing: what the row expects
        check(long.ended(), "the connection with the long line is still open")
        equal(other.result(1, "vendra_status")["type"], "vendra", "the other connection")

    # ---- subsystem 6: switches of the engine

    def set_language_stores_the_language_code():
        conn = Connection(daemon)
        for given, stored in [(" NORSK ", "nb"), ("en", "en"), ("nb-NO", "nb"), ("klingon", "en"), ("NO", "nb"),
                              ("", "en")]:
            equal(conn.result(next_id(), "set_language", {"lang": given}), {"type": "ok"}, f"set_language {given!r}")
            equal(daemon.setting("language"), stored, f"language row after {given!r}")

    def the_language_applies_to_replies_and_survives_a_restart():
        conn = Connection(daemon)
        equal(conn.result(1, "set_language", {"lang": "nb"}), {"type": "ok"}, "set_language nb")
        equal(conn.error(2, "send", {"bot": "b9", "text": "  ", "files": []}), "tom melding", "in Norwegian")
        conn.close()
        daemon.restart()
        conn = Connection(daemon)
        equal(conn.error(3, "send", {"bot": "b9", "text": "  ", "files": []}), "tom melding", "after the restart")
        equal(conn.result(4, "set_language", {"lang": "en"}), {"type": "ok"}, "set_language en")
        equal(conn.error(5, "send", {"bot": "b9", "text": "  ", "files": []}), "empty message", "in English")

    def inhibit_works():
        """Whether systemd-inhibit can take a lock here; without a login manager (as in CI) it cannot."""
        try:
            ran = subprocess.run(["/usr/bin/systemd-inhibit", "--what=sleep:idle", "--who=probe", "--why=probe",
                                  "--mode=block", "/bin/true"], capture_output=True, timeout=harness.WAIT)
        except (OSError, subprocess.TimeoutExpired):
            return False
        return ran.returncode == 0

    def keep_awake_is_stored_and_read_back():
        works = inhibit_works()
        conn = Connection(daemon)

        if works:
            equal(conn.result(1, "keep_awake", {"on": True}), {"type": "keep_awake", "data": True}, "on")
            equal(daemon.setting("keep_awake"), "1", "stored after on")
        else:
            # The child that would hold the lock says why it cannot, and a refused "yes" is not kept.
            text = conn.error(1, "keep_awake", {"on": True})
            check("systemd-inhibit" in text and ("did not keep the machine awake" in text or "could not start" in text),
                  f"on: want the keep-awake child's failure, got {text!r}")
            equal(daemon.setting("keep_awake"), None, "not stored after a refused on")
        want = {"type": "keep_awake", "data": works}
        equal(conn.result(2, "keep_awake", {"on": None}), want, "read with null")
        equal(conn.result(3, "keep_awake", {}), want, "read with on absent")
        conn.close()
        daemon.restart()
        conn = Connection(daemon)
        equal(daemon.setting("keep_awake"), "1" if works else None, "stored after the restart")
        equal(conn.result(4, "keep_awake", {"on": None}), want, "read after the restart")
        equal(conn.result(5, "keep_awake", {"on": False}), {"type": "keep_awake", "data": False}, "off")
        equal(daemon.setting("keep_awake"), None, "stored after off")
        equal(conn.result(6, "keep_awake", {"on": None}), {"type": "keep_awake", "data": False}, "read with null")
        equal(conn.result(7, "keep_awake", {}), {"type": "keep_awake", "data": False}, "read with on absent")
        equal(conn.result(8, "keep_awake", {"on": False}), {"type": "keep_awake", "data": False}, "off twice")

    # ---- phone pushes: the ntfy settings (the pushes themselves are the notifier's own tests)

    def ntfy_turns_pushes_on_and_off_and_never_gives_the_token():
        import json
        import re
        conn = Connection(daemon)
        off = {"type": "ntfy", "data": {"server": None, "topic": None}}
        equal(conn.result(1, "ntfy", {}), off, "read while off")
        on = conn.result(2, "ntfy", {"enable": True, "server": "http://127.0.0.1:9//"})
        equal(list(on["data"].keys()), ["server", "topic"], "the reply's keys")
        equal(on["data"]["server"], "http://127.0.0.1:9", "the server without its slashes")
        check(re.fullmatch(r"orbrand-[A-Za-z0-9]{32}", on["data"]["topic"] or ""), f"topic {on['data']['topic']!r}")
        equal(json.loads(daemon.setting("ntfy")), on["data"], "the stored setting")
        equal(conn.result(3, "ntfy", {"enable": True, "server": "http://127.0.0.1:9"}), on, "the same server again")
        other = conn.result(4, "ntfy", {"enable": True, "server": "http://127.0.0.1:10"})
        check(other["data"]["topic"] != on["data"]["topic"], "another server kept the topic")
        # A token in the stored setting is used for pushes but never leaves the daemon.
        conn.close()
        daemon.stop()
        with_token = dict(other["data"], token="tk_" + MARKER)
        ran = subprocess.run([harness.SQLITE3, daemon.database, "UPDATE settings SET value = '%s' WHERE key = 'ntfy'"
                              % json.dumps(with_token, separators=(",", ":"))], capture_output=True, text=True)
        check(ran.returncode == 0, ran.stderr)
        daemon.start()
        conn = Connection(daemon)
        equal(conn.result(5, "ntfy", {}), other, "read after a restart")
        equal(conn.result(6, "ntfy", {"enable": True, "server": "http://127.0.0.1:10"}), other, "on again, same server")
        check("tk_" + MARKER in daemon.setting("ntfy"), "the token was dropped with the same server")
        equal(conn.result(7, "ntfy", {"enable": False}), off, "off")
        equal(daemon.setting("ntfy"), None, "the setting after off")
        check(MARKER not in "".join(conn.lines) and MARKER not in daemon.whole_log(), "the token left the daemon")

    # ---- subsystem 16: the Vendra link (status, disconnect and refused tokens; linking to the fake
    # Vendra through the socket is the link's own test)

    never_connected = {"type": "vendra",
                       "data": {"server": None, "workspace": None, "connected": False, "error": None, "tasks": 0}}

    def vendra_status_and_disconnect_when_never_connected():
        conn = Connection(daemon)
        equal(conn.result(1, "vendra_status"), never_connected, "status")
        equal(conn.result(2, "vendra_disconnect"), never_connected, "disconnect")
        equal(conn.result(3, "vendra_disconnect"), never_connected, "disconnect twice")

    def vendra_connect_refuses_a_token_that_is_not_a_daemon_token():
        conn = Connection(daemon)
        for token in ["vd_" + MARKER, "", "  ", "VDT_" + MARKER]:
            equal(conn.error(next_id(), "vendra_connect", {"server": "http://127.0.0.1:9", "token": token}),
                  "That is not a daemon token from Vendra: a daemon token begins with vdt_", f"token {token!r}")
        equal(conn.result(next_id(), "vendra_status"), never_connected, "status afterwards")
        check(MARKER not in daemon.whole_log(), "the refused token is in the daemon's log")

    def malformed_secret_lines_leave_no_trace_in_the_log():
        conn = Connection(daemon)
        lines = [
            '{"id":%d,"method":"claude_token","params":{"token":"sk-ant-oat01-' + MARKER + '","token":"x"}}',
            '{"id":%d,"method":"claude_token","params":{"token":["sk-ant-oat01-' + MARKER + '"]}}',
            '{"id":%d,"method":"connect_token","params":{"bot":"b9","connector":"github","token":"ghp_' + MARKER +
            '","extra":1,"token":2}}',
            '{"id":%d,"method":"connect_token","params":{"bot":9,"connector":"github","token":"ghp_' + MARKER + '"}}',
            '{"id":%d,"method":"vendra_connect","params":{"server":9,"token":"vdt_' + MARKER + '"}}',
            '{"id":%d,"method":"vendra_connect","params":{"token":"vdt_' + MARKER + '"',
        ]
        for line in lines:
            refused = next_id()
            conn.unanswered(line % refused, refused, next_id())
        check(MARKER not in daemon.whole_log(), "a refused line's secret is in the daemon's log")

    # ---- social posts: the Mastodon server and X Premium settings

    def mastodon_server_is_cleaned_stored_and_removed():
        conn = Connection(daemon)
        unset = {"type": "mastodon_server", "data": None}
        equal(conn.result(1, "mastodon_server", {}), unset, "read while unset")
        equal(conn.result(2, "mastodon_server", {"server": None}), unset, "read with null")
        for n, (given, stored) in enumerate([("https://Mastodon.Example/@someone/123", "mastodon.example"),
                                              ("@someone@Social.Example", "social.example")]):
            equal(conn.result(10 + n, "mastodon_server", {"server": given}),
                  {"type": "mastodon_server", "data": stored}, f"set {given!r}")
            equal(daemon.setting("social_mastodon_server"), stored, f"row after {given!r}")
        for n, given in enumerate(["no dot", "a b.example"]):
            equal(conn.error(20 + n, "mastodon_server", {"server": given}),
                  f"\u00ab{given}\u00bb is not a Mastodon server: write it like mastodon.social", f"refused {given!r}")
            equal(daemon.setting("social_mastodon_server"), "social.example", f"row kept after {given!r}")
        conn.close()
        daemon.restart()
        conn = Connection(daemon)
        equal(conn.result(30, "mastodon_server", {}), {"type": "mastodon_server", "data": "social.example"},
              "read after the restart")
        equal(conn.result(31, "mastodon_server", {"server": "  "}), unset, "blank removes it")
        equal(daemon.setting("social_mastodon_server"), None, "row after removing")

    def x_premium_is_stored_and_removed():
        conn = Connection(daemon)
        for n, (params, want, row) in enumerate([({}, False, None), ({"on": True}, True, "1"), ({"on": None}, True, "1"),
                                                 ({"on": True}, True, "1"), ({"on": False}, False, None),
                                                 ({"on": None}, False, None)]):
            equal(conn.result(n + 1, "x_premium", params), {"type": "x_premium", "data": want}, f"x_premium {params}")
            equal(daemon.setting("social_x_premium"), row, f"row after {params}")

    return [
        ("hello 1 replies version 1 and the daemon's version", hello_replies_the_versions),
        ("hello 2 fails with the versions and the connection goes on",
         hello_of_another_version_fails_and_the_connection_goes_on),
        ("requests without hello are served", requests_without_hello_are_served),
        ("subscribe twice replies ok twice", subscribe_twice_replies_ok_twice),
        ("presence replies ok however often it is sent", presence_replies_ok_however_often_it_is_sent),
        ("requests written at once are answered in order", requests_written_at_once_are_answered_in_order),
        ("CR LF line ends are accepted", cr_lf_line_ends_are_accepted),
        ("reader refusals get no reply", reader_refusals_get_no_reply),
        ("invalid UTF-8 ends reading on that connection only", invalid_utf8_ends_reading_on_that_connection_only),
        ("a line over 64 MiB closes only its own connection", an_overlong_line_closes_only_its_own_connection),
        ("ntfy turns pushes on and off and never gives the token", ntfy_turns_pushes_on_and_off_and_never_gives_the_token),
        ("set_language stores the language code", set_language_stores_the_language_code),
        ("the language applies to replies and survives a restart",
         the_language_applies_to_replies_and_survives_a_restart),
        ("keep_awake is stored and read back", keep_awake_is_stored_and_read_back),
        ("mastodon_server is cleaned, stored and removed", mastodon_server_is_cleaned_stored_and_removed),
        ("x_premium is stored and removed", x_premium_is_stored_and_removed),
        ("vendra_status and vendra_disconnect when never connected",
         vendra_status_and_disconnect_when_never_connected),
        ("vendra_connect refuses a token that is not a daemon token",
         vendra_connect_refuses_a_token_that_is_not_a_daemon_token),
        ("malformed secret lines leave no trace in the log", malformed_secret_lines_leave_no_trace_in_the_log),
        harness.golden_row(options),
    ]


if __name__ == "__main__":
    harness.main(family)
