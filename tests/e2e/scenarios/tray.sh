# The tray item of the installed app under a tray host (the fake one, on this run's session bus).
# The daemon (the fake one, started by the app) has twelve proposals waiting: the watcher's count
# shows on the item; its first entry opens the approval queue; "Quit Orbrand" ends the app with
# status 0, sending nothing more to the daemon.

cp "$here/../fakes/fake_daemon.py" "$APP/bin/orbrandd"
chmod 0755 "$APP/bin/orbrandd"
export ORBRAND_FAKE_DAEMON_RECORD="$work/daemon.jsonl"
/usr/bin/python3 - "$work/daemon-script.json" <<'PY'
import json, sys
def action(n):
    return {"id": f"p{n}", "bot": "b1", "run": None, "tool": "gmail_send", "class": "send", "payload": {},
            "proposal": {"title": "Send mail", "recipients": ["kari@example.no"], "subject": "Hei", "body": "Takk!"},
            "status": "pending", "result": None, "created_at": "2025-03-01T10:00:00Z",
            "decided_at": None, "executed_at": None, "execute_at": None}
json.dump({"replies": {"actions": {"result": {"type": "actions", "data": [action(n) for n in range(12)]}}}},
          open(sys.argv[1], "w"))
PY
export ORBRAND_FAKE_DAEMON_SCRIPT="$work/daemon-script.json"

/usr/bin/python3 "$here/../fakes/tray_host.py" --socket "$work/tray-host.sock" > "$work/tray-host.log" 2>&1 &
started_pids+=($!)
for _ in $(seq 1 1200); do [ -S "$work/tray-host.sock" ] && break; sleep 0.1; done

# Asks the tray host: tray item | tray click LABEL | tray wait FIRST-ENTRY.
tray() {
  /usr/bin/python3 - "$work/tray-host.sock" "$@" <<'PY'
import json, socket, sys, time
def ask(request):
    s = socket.socket(socket.AF_UNIX)
    s.connect(sys.argv[1])
    f = s.makefile("rwb")
    f.write(json.dumps(request).encode() + b"\n")
    f.flush()
    return json.loads(f.readline())
command = sys.argv[2]
if command == "click":
    answer = ask({"op": "click", "label": sys.argv[3]})
    sys.exit(0 if answer.get("ok") else 1)
deadline = time.monotonic() + 120
while time.monotonic() < deadline:
    shown = ask({"op": "item"})
    entries = shown.get("menu", {}).get("children", [])
    if entries and entries[0].get("label") == sys.argv[3] and shown["tooltip"]["title"] == sys.argv[3]:
        sys.exit(0)
    time.sleep(0.2)
print(f"tray: the first entry never read {sys.argv[3]!r}: {shown}", file=sys.stderr)
sys.exit(1)
PY
}

start_app
user wait "Welcome to Orbrand" 120 || fail "the connected page did not show"
tray wait "12 approvals waiting" || fail "the tray does not show the twelve waiting proposals"
shot connected

tray click "12 approvals waiting" || fail "the tray's first entry could not be clicked"
# The queue shows the waiting proposals' cards.
user wait "Send mail" 120 || fail "the tray's first entry did not show the queue"
shot queue

/usr/bin/python3 -c 'import json,sys; print(sum(1 for l in open(sys.argv[1]) if "line" in json.loads(l)))' \
  "$work/daemon.jsonl" > "$work/lines-before-quit"
tray click "Quit Orbrand" || fail "the tray's quit entry could not be clicked"
status=0
app_status 120 || status=$?
[ "$status" -eq 0 ] || fail "the app ended with status $status"
after=$(/usr/bin/python3 -c 'import json,sys; print(sum(1 for l in open(sys.argv[1]) if "line" in json.loads(l)))' \
  "$work/daemon.jsonl")
[ "$after" = "$(cat "$work/lines-before-quit")" ] || fail "the app sent the daemon something when it quit"
