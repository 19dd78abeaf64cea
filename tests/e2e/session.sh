#!/bin/bash
# Runs a test program under a virtual display and a session bus of its own, for tests of what
# only a desktop session offers (the tray): tests/e2e/session.sh <program> [arguments...].
# Inside a reaper that reaps whatever the program leaves behind. Listing a program's tests needs
# neither and runs it directly. A missing program skips (exit 77), or fails under CI=true.

set -euo pipefail

for arg in "$@"; do
  [ "$arg" = "--gtest_list_tests" ] && exec "$@"
done

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
for program in /usr/bin/Xvfb /usr/bin/xauth /usr/bin/dbus-run-session /usr/bin/python3; do
  if [ ! -x "$program" ]; then
    if [ "${CI:-}" = "true" ]; then
      echo "session: missing program $program (packages.txt lists its package)" >&2
      exit 1
    fi
    echo "skipped: missing program $program"
    exit 77
  fi
done
exec /usr/bin/python3 "$here/reaper.py" /usr/bin/python3 "$here/xvfb.py" 1440x900x24 \
  /usr/bin/dbus-run-session -- "$@"
