# First start: no daemon runs, and the installed orbrandd is the fake daemon. The app starts it,
# shows the connected state, and Ctrl+Q ends the app with status 0. The main window asked its
# start-up requests after hello, nothing else; the waiting-count watcher, on a connection of its
# own, subscribed and asked for the waiting proposals.

cp "$here/../fakes/fake_daemon.py" "$APP/bin/orbrandd"
chmod 0755 "$APP/bin/orbrandd"
export ORBRAND_FAKE_DAEMON_RECORD="$work/daemon.jsonl"
export ORBRAND_FAKE_DAEMON_SAY="the fake daemon speaks"

start_app
user wait "Welcome to Orbrand" 120 || fail "the connected page did not show"
shot connected

quit_app
shot after-quit

/usr/bin/python3 - "$work/daemon.jsonl" "$APP/bin/orbrandd" <<'PY' || fail "the daemon's record is not as expected"
import json, os, signal, sys
entries = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8")]
started = [e["started"] for e in entries if "started" in e]
left = [e["left"] for e in entries if "left" in e]
# The two connections may each have started a copy; one serves, any other left at once.
assert 1 <= len(started) <= 2 and len(left) == len(started) - 1, f"started {len(started)}, left {len(left)}"
for one in started:
    assert one["argv"] == [sys.argv[2]], f"arguments: {one['argv']}"
    assert one["pgid"] == one["pid"], "not in a process group of its own"
    assert one["stdin"] == "/dev/null", f"standard input: {one['stdin']}"
lines = {}
for e in entries:
    if "line" in e:
        lines.setdefault(e["conn"], []).append(e["line"])
hello = '{"id":1,"method":"hello","params":{"version":1}}'
watcher = [hello, '{"id":2,"method":"subscribe"}', '{"id":3,"method":"actions","params":{"bot":null,"all":false}}']
window = [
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
]
assert sorted(lines.values()) == sorted([window, watcher]), f"asked: {lines}"
for one in started:
    if one["pid"] not in left:
        os.kill(one["pid"], signal.SIGTERM)
PY
# Both of the daemon's outputs went to its log in the home folder.
grep -q "the fake daemon speaks (standard output)" "$ORBRAND_HOME/logs/orbrandd.log" &&
  grep -q "the fake daemon speaks (standard error)" "$ORBRAND_HOME/logs/orbrandd.log" ||
  fail "the daemon's output is not in logs/orbrandd.log"
