#!/bin/bash
# Runs one end-to-end scenario of the desktop app: tests/e2e/run.sh <scenario>.
#
# Re-runs itself under a virtual display and a session bus of its own
# (xvfb.py 1440x900x24 dbus-run-session -- run.sh <scenario>), inside a reaper
# that is the subreaper of everything started, so that nothing outlives the run unreaped. Inside,
# it installs the build into a temporary folder (Orbrand.app), starts the accessibility bus, and
# sources tests/e2e/scenarios/<scenario>.sh, whose steps use the helpers below: the app runs on
# the X11 platform with accessibility on, a pyatspi script (user.py) acts as the user, xdotool
# presses keys, and `import -window root` saves a picture per step under
# <build>/test-artifacts/e2e/<scenario>/, listed at the end.
#
# A missing program skips the scenario (exit 77) with a message, or fails it under CI=true.
# Needs ORBRAND_BUILD_DIR (ctest sets it).

set -euo pipefail

scenario=${1:?usage: run.sh <scenario>}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build_dir=${ORBRAND_BUILD_DIR:?ORBRAND_BUILD_DIR names the build folder}

skip_or_fail() {
  if [ "${CI:-}" = "true" ]; then
    echo "e2e $scenario: $1" >&2
    exit 1
  fi
  echo "skipped: e2e $scenario: $1"
  exit 77
}

if [ -z "${ORBRAND_E2E_INSIDE:-}" ]; then
  [ -f "$here/scenarios/$scenario.sh" ] || { echo "e2e: no scenario $scenario" >&2; exit 2; }
  for program in /usr/bin/Xvfb /usr/bin/xauth /usr/bin/dbus-run-session /usr/bin/xdotool /usr/bin/import \
                 /usr/bin/python3 /usr/libexec/at-spi-bus-launcher /usr/bin/cmake; do
    [ -x "$program" ] || skip_or_fail "missing program $program (packages.txt lists its package)"
  done
  /usr/bin/python3 -c 'import pyatspi, dbus, gi' 2>/dev/null ||
    skip_or_fail "missing python3 modules pyatspi, dbus or gi (python3-pyatspi, python3-dbus, python3-gi)"
  export ORBRAND_E2E_INSIDE=1
  exec /usr/bin/python3 "$here/reaper.py" /usr/bin/python3 "$here/xvfb.py" 1440x900x24 \
    /usr/bin/dbus-run-session -- "$here/run.sh" "$scenario"
fi

# Inside the display and the session bus.
work=$(mktemp -d "${TMPDIR:-/tmp}/orbrand-e2e-$scenario.XXXXXX")
export HOME="$work/user"
export XDG_RUNTIME_DIR="$work/runtime"
export XDG_CONFIG_HOME="$work/user/.config"
export XDG_DATA_HOME="$work/user/.local/share"
export ORBRAND_HOME="$work/home"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$ORBRAND_HOME"
mkdir -m 0700 -p "$XDG_RUNTIME_DIR"
unset ORBRAND_SOCKET XDG_CURRENT_DESKTOP DESKTOP_SESSION
# The app looks for updates at its start and on the About pane: at a port of this machine where
# nothing answers, never the default feed outside it.
export ORBRAND_UPDATE_URL=http://127.0.0.1:1/latest.json

SHOTS="$build_dir/test-artifacts/e2e/$scenario"
rm -rf "$SHOTS"
mkdir -p "$SHOTS"
shot_count=0
APP="$work/install/Orbrand.app"
APP_PID=
started_pids=()

finish() {
  local status=$?
  for pid in "${started_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  echo "e2e $scenario: pictures in $SHOTS:"
  ls -1 "$SHOTS" | sed 's/^/  /'
  if [ "$status" -ne 0 ]; then
    for log in "$work"/*.log; do
      [ -f "$log" ] || continue
      echo "---- $(basename "$log")"
      tail -n 40 "$log"
    done
  fi
  rm -rf "$work"
  exit "$status"
}
trap finish EXIT

# The test install: what `cmake --install` makes, in a folder of this run (stripped: the debug
# information of a build is large and not needed here).
/usr/bin/cmake --install "$build_dir" --prefix "$work/install" --strip > "$work/install.log"

# The accessibility bus, on which the app shows its elements and user.py finds them.
/usr/libexec/at-spi-bus-launcher --launch-immediately > "$work/at-spi.log" 2>&1 &
started_pids+=($!)

# Saves a picture of the whole screen as the next step.
shot() {
  shot_count=$((shot_count + 1))
  /usr/bin/import -window root "$SHOTS/$(printf '%02d' "$shot_count")-$1.png"
}

# The user, through the accessibility bus (see user.py).
user() {
  /usr/bin/python3 "$here/user.py" "$@"
}

# An app built with AddressSanitizer (`make sanitize`) draws in software, as the in-process UI
# tests do, and so never loads Mesa's GL driver: the driver keeps a heap for the whole process in
# one of its own statics and is unloaded when the app closes its display, which leaves that heap
# for LeakSanitizer to report as two leaks in a module no longer there, with no name to suppress.
app_env=()
if /usr/bin/ldd "$APP/bin/orbrand" | grep -q '^[[:space:]]*libasan\.so'; then
  app_env=(QT_QUICK_BACKEND=software)
fi

# Starts the installed app on the X11 platform with accessibility on.
start_app() {
  /usr/bin/env "${app_env[@]}" QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 ORBRAND_LOG_STYLE=never \
    SPDLOG_LEVEL=debug "$APP/bin/orbrand" "$@" > "$work/app.log" 2>&1 &
  APP_PID=$!
  started_pids+=("$APP_PID")
}

# Starts the installed daemon program with the given arguments.
start_daemon() {
  "$APP/bin/orbrandd" "$@" > "$work/daemon.log" 2>&1 &
  started_pids+=($!)
}

# Prints the X window id of the app's window once it shows one.
app_window() {
  local window=""
  for _ in $(seq 1 1200); do
    window=$(/usr/bin/xdotool search --onlyvisible --pid "$APP_PID" --name 'Orbrand' 2>/dev/null | head -n 1 || true)
    [ -n "$window" ] && break
    sleep 0.1
  done
  [ -n "$window" ] || { echo "e2e: the app shows no window" >&2; return 1; }
  echo "$window"
}

# Gives the app's window the keyboard focus.
focus_app() {
  local window
  window=$(app_window) || return 1
  timeout 60 /usr/bin/xdotool windowfocus --sync "$window"
}

# Gives the app's window the keyboard focus and presses the keys (xdotool's names: ctrl+q).
key() {
  focus_app
  /usr/bin/xdotool key --clearmodifiers "$@"
}

# Waits at most the given seconds for the app to end and returns its status.
app_status() {
  local seconds=$1
  for _ in $(seq 1 $((seconds * 10))); do
    if ! kill -0 "$APP_PID" 2>/dev/null; then
      local status=0
      wait "$APP_PID" || status=$?
      return "$status"
    fi
    sleep 0.1
  done
  echo "e2e: the app still runs after $seconds s" >&2
  return 124
}

# Sends one request line to the daemon (the run's own, at ORBRAND_HOME) after hello and prints its reply's result as JSON.
daemon_ask() {
  /usr/bin/python3 - "$ORBRAND_HOME/run/orbrandd.sock" "$1" <<'PY'
import json, socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(120)
s.connect(sys.argv[1])
request = json.loads(sys.argv[2])
request["id"] = 2
s.sendall(b'{"id":1,"method":"hello","params":{"version":1}}\n' + json.dumps(request).encode() + b"\n")
stream = s.makefile("rb")
for line in stream:
    message = json.loads(line)
    if message.get("kind") == "reply" and message.get("id") == 2:
        if "result" not in message:
            sys.exit("daemon: " + json.dumps(message))
        print(json.dumps(message["result"]))
        break
PY
}

fail() {
  echo "e2e $scenario: $*" >&2
  exit 1
}

# Quits the app with its key, Ctrl+Q, and checks that it ended with status 0.
quit_app() {
  key ctrl+q
  local status=0
  app_status 120 || status=$?
  [ "$status" -eq 0 ] || fail "the app ended with status $status"
}

source "$here/scenarios/$scenario.sh"
