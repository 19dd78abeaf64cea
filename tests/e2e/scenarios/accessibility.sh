# The app's buttons pressed through the accessibility bus, as a screen reader presses them: Close
# on the away card, a bot's row in the sidebar, the sidebar's New bot, a recipe button, the
# designer's Cancel and Create each do what a click does. The daemon is the fake one, which the app
# starts; the away card comes once the window lost the focus to another X window and got it back.

cp "$here/../fakes/fake_daemon.py" "$APP/bin/orbrandd"
chmod 0755 "$APP/bin/orbrandd"
export ORBRAND_FAKE_DAEMON_RECORD="$work/daemon.jsonl"
export ORBRAND_FAKE_DAEMON_SCRIPT="$work/script.json"
export ORBRAND_AWAY_SECONDS=0
cat > "$ORBRAND_FAKE_DAEMON_SCRIPT" <<'JSON'
{"replies": {
  "list_bots": {"result": {"type": "bots", "data": [
    {"id": "a", "name": "Innboks", "role": "", "instructions": "", "agent": "tavik", "color": 1, "status": "idle",
     "created_at": "2025-03-01T08:00:00Z"},
    {"id": "b", "name": "Regnskap", "role": "", "instructions": "", "agent": "tavik", "color": 2, "status": "idle",
     "created_at": "2025-03-01T08:00:00Z"}]}},
  "items": {"result": {"type": "items", "data": []}},
  "away": {"result": {"type": "away", "data": [
    {"bot": "b", "state": "finished", "line": "Filed the receipts", "runs": 1, "cost_usd": 0.25, "pending": 0}]}},
  "create_bot": {"result": {"type": "bot", "data":
    {"id": "n1", "name": "Scout", "role": "", "instructions": "", "agent": "tavik", "color": 3, "status": "idle",
     "created_at": "2025-03-01T08:00:00Z"}}}
}}
JSON
[ -x /usr/bin/xmessage ] || skip_or_fail "missing program /usr/bin/xmessage (packages.txt lists its package)"

# Waits at most the seconds (120 by default) for the app to have sent the daemon a request whose
# line holds the text.
sent() {
  local seconds=${2:-120}
  for _ in $(seq 1 $((seconds * 10))); do
    /usr/bin/python3 - "$ORBRAND_FAKE_DAEMON_RECORD" "$1" <<'PY' && return 0
import json, sys
try:
    entries = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8")]
except FileNotFoundError:
    sys.exit(1)
sys.exit(0 if any(sys.argv[2] in entry.get("line", "") for entry in entries) else 1)
PY
    sleep 0.1
  done
  echo "e2e: no request holding $1 within $seconds s" >&2
  return 1
}

start_app
user wait "Regnskap" 120 || fail "the bots did not show"
# The whole screen, so the designer's buttons show without scrolling: the bus calls what is
# scrolled out of view hidden, as it calls a page's hidden screens.
window=$(app_window) || fail "the app shows no window"
timeout 60 /usr/bin/xdotool windowmove --sync "$window" 0 0
timeout 60 /usr/bin/xdotool windowsize --sync "$window" 1440 900
focus_app

# Another X window takes the focus, and the app's window gets it back: the away card.
/usr/bin/xmessage -name orbrand-elsewhere -geometry +900+600 elsewhere > "$work/xmessage.log" 2>&1 &
started_pids+=($!)
other=""
for _ in $(seq 1 1200); do
  other=$(/usr/bin/xdotool search --onlyvisible --classname orbrand-elsewhere 2>/dev/null | head -n 1 || true)
  [ -n "$other" ] && break
  sleep 0.1
done
[ -n "$other" ] || fail "the other window did not show"
timeout 60 /usr/bin/xdotool windowfocus --sync "$other"
sent '"method":"presence","params":{"active":false}' || fail "the window did not tell the daemon it lost the focus"
focus_app
user wait "While you were away (0 min)" 120 || fail "the away card did not show"
shot away
user press "Close" || fail "no Close on the away card"
user gone "While you were away (0 min)" 120 || fail "Close on the away card did nothing"
shot away-closed

# A bot's row in the sidebar opens its thread.
user press "Regnskap" || fail "no row for Regnskap"
sent '"method":"items","params":{"bot":"b"' || fail "pressing Regnskap's row did not open its thread"

# The designer from the sidebar's button; a recipe button shows its recipe, and Cancel goes back.
user press "New bot (Ctrl+N)" || fail "no New bot button"
user wait "Create" 120 || fail "New bot did not open the designer"
user press "Recipe: Inbox Manager" || fail "no recipe button"
user wait "Make the bot" 120 || fail "the recipe button did not show its recipe"
shot recipe
user press "Cancel" || fail "no Cancel on the recipe"
user wait "Create" 120 || fail "the recipe's Cancel did not go back to the designer"
user press "Cancel" || fail "no Cancel in the designer"
user gone "Create" 120 || fail "the designer's Cancel did not close it"
shot designer-closed

# Create makes the bot named in the designer, whose thread then opens.
user press "New bot (Ctrl+N)" || fail "no New bot button"
user click "Name, like Inbox Manager" || fail "no name field in the designer"
/usr/bin/xdotool type --delay 5 "Scout"
user press "Create" || fail "no Create in the designer"
sent '"method":"create_bot","params":{"name":"Scout"' || fail "Create did not ask the daemon for the bot"
user gone "Create" 120 || fail "the new bot's thread did not open"
shot created

quit_app
