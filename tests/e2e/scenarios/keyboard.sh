# The app by keyboard alone and through the accessibility bus, on the installed daemon (which the
# app starts beside itself), in English and then in Norwegian: every page of the main window (a
# bot's thread and settings, the approvals, the cases and a case, the designer) and every pane of
# the Settings window is walked by Tab until the focus comes round, and every interactive element
# the bus lists must have been reached, be named, name no other element's name, and in Norwegian
# not be English (user.py walk). Between the two, the user, with the keyboard only, opens a search
# hit (Ctrl+F, Down, Down, Enter), makes a bot from a recipe outside rehearsal, approves a
# proposal on its card and switches the language in the Settings window. The bot's agent is the
# scripted stand-in: one message makes two answers the search finds and one proposal.

export ORBRAND_VAULT=memory ORBRAND_LOGIN_PATH=off ORBRAND_UNDO_SECONDS=0 ORBRAND_LOCAL_MODEL=off
export ORBRAND_WEBHOOK_PORT=0
export ORBRAND_AGENT_CLAUDE="$here/../../src/orbrandd/tests/fixtures/scripted_claude.py"

# A failed step leaves the screen and the app's tree on the bus beside the pictures.
fail() {
  shot failed || true
  user dump > "$SHOTS/failed-tree.txt" 2>&1 || true
  echo "e2e $scenario: $*" >&2
  exit 1
}

# Waits (bounded) until the python condition on `result`, the reply to the request, holds.
daemon_until() {
  local request=$1 condition=$2
  for _ in $(seq 1 600); do
    local answer
    answer=$(daemon_ask "$request" 2>/dev/null) || answer=null
    /usr/bin/python3 -c "import json,sys; result=json.loads(sys.argv[1]); sys.exit(0 if ($condition) else 1)" \
      "$answer" && return 0
    sleep 0.2
  done
  echo "e2e: the daemon never answered $request so that $condition" >&2
  return 1
}

# Walks the window the keyboard is in, and saves its picture.
walk() {
  local language=$1 what=$2
  focus_app
  if ! user walk "$language" > "$work/walk.txt"; then
    cat "$work/walk.txt" >&2
    fail "$what ($language): see above, and the app's tree in $SHOTS"
  fi
  shot "$language-$what"
}

# The window the keys go to: the main window, or the Settings window while it is open (without a
# window manager, a new window does not take the keyboard by itself). It stands in for run.sh's
# focus_app, which knows the main window alone, so that `key` presses keys in either.
in_settings=0
focus_app() {
  local settings='^(Settings|Innstillinger)$' found=""
  for _ in $(seq 1 1200); do
    for each in $(/usr/bin/xdotool search --onlyvisible --pid "$APP_PID" 2>/dev/null || true); do
      local name
      name=$(/usr/bin/xdotool getwindowname "$each" 2>/dev/null || true)
      if [ "$in_settings" = 1 ] && [[ "$name" =~ $settings ]]; then found=$each; fi
      if [ "$in_settings" = 0 ] && ! [[ "$name" =~ $settings ]]; then found=$each; fi
    done
    [ -n "$found" ] && break
    sleep 0.1
  done
  [ -n "$found" ] || fail "no window to give the keys to"
  timeout 60 /usr/bin/xdotool windowfocus --sync "$found"
}

# Presses Tab until the element named (its name's beginning) has the focus, then the keys.
on() {
  local name=$1
  shift
  focus_app
  user tab-to "$name" || fail "Tab does not reach $name"
  [ $# -eq 0 ] || /usr/bin/xdotool key --clearmodifiers "$@"
}

# Opens the Settings window with its key, and closes it with Escape.
open_settings() {
  key ctrl+comma
  in_settings=1
  focus_app
}
close_settings() {
  key Escape
  in_settings=0
}

start_app
user wait "Welcome to Orbrand" 120 || fail "the connected page did not show"
window=$(app_window) || fail "the app shows no window"
timeout 60 /usr/bin/xdotool windowmove --sync "$window" 0 0
timeout 60 /usr/bin/xdotool windowsize --sync "$window" 1100 720

made=$(daemon_ask '{"method":"create_bot","params":{"name":"Regnskap","role":"","instructions":"","agent":"claude"}}') ||
  fail "create_bot failed"
bot=$(/usr/bin/python3 -c 'import json,sys; print(json.loads(sys.argv[1])["data"]["id"])' "$made")
steps='[{"ack":"Kvitteringen fra Rema er ført"},{"ack":"Kvitteringen fra Kiwi er ført"},'
steps+='{"call":"testpost_send","arguments":{"to":["kari@example.no"],"subject":"Bilag mars","body":"Hei Kari"}},'
steps+='{"end":true}]'
request=$(/usr/bin/python3 -c 'import json,sys; print(json.dumps({"method":"send","params":{"bot":sys.argv[1],"text":"Før bilagene\nemit: "+sys.argv[2]}}))' "$bot" "$steps")
daemon_ask "$request" > /dev/null || fail "send failed"
daemon_until '{"method":"actions","params":{"bot":null,"all":true}}' \
  'any(a["status"] == "pending" for a in result["data"])' || fail "no proposal waits"

# Every page and window in one language, each opened from the keyboard.
walk_everything() {
  local language=$1 settings=$2 cases=$3 new_case=$4 cancel=$5 message=$6
  shift 6
  local panes=("$@")
  on "Regnskap" Return
  walk "$language" thread
  on "$settings" Return
  walk "$language" bot-settings
  on "$cancel" Return
  user wait "$message" 120 || fail "Cancel did not close the bot's settings"
  key ctrl+shift+a
  walk "$language" approvals
  on "$cases" Return
  on "$new_case"
  /usr/bin/xdotool type --delay 5 "Storgata 12 $language"
  key Return
  user wait "Storgata 12 $language" 120 || fail "the new case did not open"
  walk "$language" a-case
  key ctrl+n
  walk "$language" designer
  on "$cancel" Return
  key ctrl+k
  walk "$language" palette
  key Escape
  open_settings
  for pane in "${panes[@]}"; do
    on "$pane" Return
    walk "$language" "settings-$pane"
  done
  close_settings
}

# Before any bot: the welcome page.
walk en welcome

walk_everything en "Settings" "Cases" "New case: Storgata" "Cancel" "Write a message…" \
  "Appearance" "General" "Statistics" "Industry packs" "About Orbrand"

# A search hit from the keyboard: the approvals are shown, and the hit opens the bot's thread.
key ctrl+shift+a
user gone "Write a message…" 120 || fail "the approvals did not replace the thread"
key ctrl+f
/usr/bin/xdotool type --delay 5 "Kvitteringen"
user wait "Messages" 120 || fail "the search found no message"
key Down Down Return
user wait "Write a message…" 120 || fail "Down, Down, Enter did not open the hit"
shot search-hit
# The search emptied again, so that the sidebar lists every bot.
key ctrl+f ctrl+a BackSpace

# A recipe's bot outside rehearsal: the tick row is unticked with Space before Make.
key ctrl+n
on "Recipe: Inbox Manager" Return
user wait "Make the bot" 120 || fail "the recipe did not open"
on "Start in rehearsal" space
on "Make the bot" Return
daemon_until '{"method":"list_bots"}' \
  'any(b["name"] == "Inbox Manager" and not b.get("rehearsal", False) for b in result["data"])' ||
  fail "the recipe's bot was not made outside rehearsal"
shot recipe-bot

# The proposal approved on its card.
key ctrl+shift+a
on "Approve: " Return
daemon_until '{"method":"actions","params":{"bot":null,"all":true}}' \
  'all(a["status"] != "pending" for a in result["data"])' || fail "Approve did not decide the proposal"
shot decided

# The language, in the Settings window.
open_settings
on "Appearance" Return
on "Language: Norsk" space
user wait "Innstillinger" 120 || fail "the Settings window did not turn Norwegian"
shot norwegian
close_settings

walk_everything nb "Innstillinger" "Saker" "Ny sak: Storgata" "Avbryt" "Skriv en melding…" \
  "Utseende" "Generelt" "Statistikk" "Bransjepakker" "Om Orbrand"

# Ctrl+Q ends the app with status 0, also after a screen reader listened to the keyboard's focus.
quit_app
