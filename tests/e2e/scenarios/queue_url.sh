# An orbrand:// URL opened on the desktop: the desktop file hands it to a second start of the
# app, which passes it over the session bus to the running app and ends; the running app shows
# the approval queue. The daemon (the fake one) is started by the runner.

cp "$here/../fakes/fake_daemon.py" "$APP/bin/orbrandd"
chmod 0755 "$APP/bin/orbrandd"
export ORBRAND_FAKE_DAEMON_RECORD="$work/daemon.jsonl"
start_daemon
for _ in $(seq 1 100); do [ -S "$ORBRAND_HOME/run/orbrandd.sock" ] && break; sleep 0.1; done

# The desktop knows the app as the handler of orbrand:// URLs, as after installing its file.
mkdir -p "$XDG_DATA_HOME/applications"
cp "$APP/share/applications/no.orbrand.Orbrand.desktop" "$XDG_DATA_HOME/applications/"
printf '[Default Applications]\nx-scheme-handler/orbrand=no.orbrand.Orbrand.desktop\n' > "$XDG_CONFIG_HOME/mimeapps.list"
export XDG_DATA_DIRS="$XDG_DATA_HOME"

start_app
user wait "Welcome to Orbrand" 60 || fail "the connected page did not show"
shot connected

QT_QPA_PLATFORM=xcb timeout 60 /usr/bin/xdg-open "orbrand://queue/" > "$work/xdg-open.log" 2>&1 ||
  fail "xdg-open did not hand the URL over"
user wait "Nothing is waiting for you." 30 || fail "the approval queue did not show"
shot queue

quit_app
