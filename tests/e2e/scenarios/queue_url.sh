# orbrand:// links opened on the desktop. The app's start from its install links its desktop
# file into the user's applications folder and makes it the links' handler; xdg-open (its
# generic path) then starts a second `orbrand` with the link, which hands it to the running app
# through the app's socket and ends. "orbrand://queue/" shows the approval queue; a link with
# more after it, or in other letters, only brings the window forward. A killed app leaves its
# socket behind, and the next start takes its place. The daemon (the fake one) is started by the
# runner.

cp "$here/../fakes/fake_daemon.py" "$APP/bin/orbrandd"
chmod 0755 "$APP/bin/orbrandd"
export ORBRAND_FAKE_DAEMON_RECORD="$work/daemon.jsonl"
start_daemon
for _ in $(seq 1 1200); do [ -S "$ORBRAND_HOME/run/orbrandd.sock" ] && break; sleep 0.1; done
export XDG_DATA_DIRS="$work/no-data"

start_app
user wait "Welcome to Orbrand" 120 || fail "the connected page did not show"
shot connected
[ -L "$XDG_DATA_HOME/applications/no.orbrand.Orbrand.desktop" ] || fail "the desktop file was not linked"
[ "$(/usr/bin/xdg-mime query default x-scheme-handler/orbrand)" = "no.orbrand.Orbrand.desktop" ] ||
  fail "the app is not the handler of orbrand:// links"
grep -q "x-scheme-handler/orbrand=no.orbrand.Orbrand.desktop" "$XDG_CONFIG_HOME/mimeapps.list" ||
  fail "the handler was not chosen"
[ "$(stat -c %a "$ORBRAND_HOME/run/orbrand-app.sock")" = 600 ] || fail "the app's socket is not 0600"

# Opens a link as the desktop does; the second start ends with status 0 once it handed it over.
open_link() {
  QT_QPA_PLATFORM=xcb timeout 120 /usr/bin/xdg-open "$1" >> "$work/xdg-open.log" 2>&1 ||
    fail "xdg-open did not hand $1 over"
}
# The number of links the app has routed so far (its debug log says so for each).
routed() { grep -c "routing a link" "$work/app.log" || true; }

open_link "orbrand://queue/"
user wait "Nothing is waiting for you." 120 || fail "the approval queue did not show"
shot queue

user click "Cases" || fail "the cases view could not be opened"
user wait "Pick a case to see what the bots have written in it." 120 || fail "the cases view did not show"
before=$(routed)
open_link "orbrand://queue?x"
# xdg-utils looks the handler up by the scheme as written (and falls back to a browser), so the
# desktop that matches schemes in any case is played by the handler's own command line.
QT_QPA_PLATFORM=xcb timeout 120 "$APP/bin/orbrand" "ORBRAND://queue" >> "$work/xdg-open.log" 2>&1 ||
  fail "a second start did not hand ORBRAND://queue over"
for _ in $(seq 1 1200); do [ "$(routed)" -ge $((before + 2)) ] && break; sleep 0.1; done
[ "$(routed)" -ge $((before + 2)) ] || fail "the app did not take the two links"
user wait "Pick a case to see what the bots have written in it." 120 || fail "a link that is not the queue changed the view"
shot other-links

# A killed app leaves its socket; the next start replaces it.
kill -KILL "$APP_PID"
wait "$APP_PID" 2>/dev/null || true
[ -S "$ORBRAND_HOME/run/orbrand-app.sock" ] || fail "the killed app left no socket to replace"
mv "$work/app.log" "$work/app-killed.log"
start_app
user wait "Welcome to Orbrand" 120 || fail "the connected page did not show after the restart"
open_link "orbrand://queue"
user wait "Nothing is waiting for you." 120 || fail "the restarted app did not take the link"
shot queue-after-restart

quit_app
