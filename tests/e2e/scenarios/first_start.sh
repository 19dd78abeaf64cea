# First start: no daemon runs, and the installed orbrandd is the fake daemon. The app starts it,
# shows the connected state, and Ctrl+Q ends the app with status 0; the daemon was asked the
# main window's start-up requests after hello, nothing else.

cp "$here/../fakes/fake_daemon.py" "$APP/bin/orbrandd"
chmod 0755 "$APP/bin/orbrandd"
export ORBRAND_FAKE_DAEMON_RECORD="$work/daemon.jsonl"
export ORBRAND_FAKE_DAEMON_SAY="the fake daemon speaks"

start_app
user wait "Welcome to Orbrand" 60 || fail "the connected page did not show"
shot connected

quit_app
shot after-quit

/usr/bin/python3 - "$work/daemon.jsonl" "$APP/bin/orbrandd" <<'PY' || fail "the daemon's record is not as expected"
import json, os, signal, sys
entries = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8")]
started = [e["started"] for e in entries if "started" in e]
assert len(started) == 1, f"started {len(started)} times"
assert started[0]["argv"] == [sys.argv[2]], f"arguments: {started[0]['argv']}"
assert started[0]["pgid"] == started[0]["pid"], "not in a process group of its own"
assert started[0]["stdin"] == "/dev/null", f"standard input: {started[0]['stdin']}"
lines = [e["line"] for e in entries if "line" in e]
assert lines == [
    '{"id":1,"method":"hello","params":{"version":1}}',
    '{"id":2,"method":"subscribe"}',
    '{"id":3,"method":"set_language","params":{"lang":"en"}}',
    '{"id":4,"method":"list_bots"}',
    '{"id":5,"method":"agents"}',
    '{"id":6,"method":"routines","params":{"bot":null}}',
    '{"id":7,"method":"cases","params":{"all":false}}',
    '{"id":8,"method":"presence","params":{"active":true}}',
    '{"id":9,"method":"ntfy","params":{"enable":null,"server":null}}',
    '{"id":10,"method":"phone_chat","params":{"on":null}}',
    '{"id":11,"method":"phones"}',
    '{"id":12,"method":"packs"}',
    '{"id":13,"method":"actions","params":{"bot":null,"all":true}}',
], f"asked: {lines}"
os.kill(started[0]["pid"], signal.SIGTERM)
PY
# Both of the daemon's outputs went to its log in the home folder.
grep -q "the fake daemon speaks (standard output)" "$ORBRAND_HOME/logs/orbrandd.log" &&
  grep -q "the fake daemon speaks (standard error)" "$ORBRAND_HOME/logs/orbrandd.log" ||
  fail "the daemon's output is not in logs/orbrandd.log"
