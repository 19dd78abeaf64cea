# A conversation with a claude bot on the installed daemon, the app as the user sees it: the app
# starts bin/orbrandd beside itself; the bot's agent is the scripted stand-in, which acts on the
# steps of a line "emit: [...]" in the message. A raw create_bot line makes the bot; two files
# pasted as a file list (xclip) and a typed message go out with Enter; the agent lists the test
# inbox and fails to read a message that does not exist, saves a report and answers with a table;
# the tool rows' marks read "done" and "failed" on the accessibility bus, the words for their signs
# ✓ and ✗.

export ORBRAND_VAULT=memory ORBRAND_LOGIN_PATH=off ORBRAND_UNDO_SECONDS=0 ORBRAND_LOCAL_MODEL=off
export ORBRAND_WEBHOOK_PORT=0
export ORBRAND_AGENT_CLAUDE="$here/../../src/orbrandd/tests/fixtures/scripted_claude.py"
[ -x /usr/bin/xclip ] || skip_or_fail "missing program /usr/bin/xclip (packages.txt lists its package)"

start_app
user wait "Welcome to Orbrand" 120 || fail "the connected page did not show"
made=$(daemon_ask '{"method":"create_bot","params":{"name":"Scout","role":"","instructions":"","agent":"claude"}}') ||
  fail "create_bot failed"
user click "Scout" 120 || fail "the new bot did not show in the sidebar"
shot bot-selected

# Two files on the clipboard as a file list; xclip serves them until the run ends.
mkdir -p "$HOME/papers"
printf 'Invoice A-1: 120 kr\n' > "$HOME/papers/invoice.txt"
printf 'Pay before Friday\n' > "$HOME/papers/notes.txt"
printf 'file://%s\r\nfile://%s\r\n' "$HOME/papers/invoice.txt" "$HOME/papers/notes.txt" |
  /usr/bin/xclip -quiet -selection clipboard -t text/uri-list -i > "$work/xclip.log" 2>&1 &
started_pids+=($!)
for _ in $(seq 1 1200); do
  /usr/bin/xclip -selection clipboard -t TARGETS -o 2>/dev/null | grep -q text/uri-list && break
  sleep 0.1
done
user click "Write a message…" 120 || fail "no composer"
key ctrl+v
user wait "invoice.txt" 120 || fail "the pasted files did not become chips"
user wait "notes.txt" 120 || fail "the second pasted file is missing"
shot pasted

steps='[{"call":"testpost_list_inbox"},{"call":"testpost_read_message","arguments":{"id":"no-such-message"}},'
steps+='{"call":"documents_save","arguments":{"name":"report.txt","content":"Invoice A-1: 120 kr"}},'
steps+='{"line":{"type":"assistant","message":{"id":"m9","role":"assistant","content":[{"type":"text",'
steps+='"text":"| Invoice | Sum |\n|---|---|\n| A-1 | 120 |"}]},"parent_tool_use_id":null}},{"end":true}]'
/usr/bin/xdotool type --delay 5 "Look at these"
key shift+Return
/usr/bin/xdotool type --delay 5 "emit: $steps"
key Return
user wait "Look at these
emit: $steps" 120 || fail "the user item did not come back"
user wait "done" 120 || fail "no tool row's mark reads done"
user wait "failed" 120 || fail "no tool row's mark reads failed"
shot tool-rows

quit_app
