#!/bin/bash
# The files the install step writes with the install's own paths: the daemon's systemd user unit,
# checked by `systemd-analyze --user verify` (which also finds a missing ExecStart program), and
# the desktop file, checked by desktop-file-validate, with its Exec read back by GLib's parser.
# Into a plain folder, and into folders whose paths need quoting and escaping in both files.
# A missing program skips (exit 77), or fails under CI=true. Needs ORBRAND_BUILD_DIR.

set -euo pipefail

build_dir=${ORBRAND_BUILD_DIR:?ORBRAND_BUILD_DIR names the build folder}

skip_or_fail() {
  if [ "${CI:-}" = "true" ]; then
    echo "install files: $1" >&2
    exit 1
  fi
  echo "skipped: install files: $1"
  exit 77
}
for program in /usr/bin/cmake /usr/bin/systemd-analyze /usr/bin/desktop-file-validate /usr/bin/python3; do
  [ -x "$program" ] || skip_or_fail "missing program $program (packages.txt lists its package)"
done
/usr/bin/python3 -c 'import gi; gi.require_version("Gio", "2.0"); from gi.repository import Gio' 2>/dev/null ||
  skip_or_fail "missing python3 module gi with Gio (python3-gi)"

work=$(mktemp -d "${TMPDIR:-/tmp}/orbrand-install-files.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
  echo "install files: $*" >&2
  exit 1
}

# systemd-analyze runs a manager of its own for the check, which needs a runtime folder.
export XDG_RUNTIME_DIR="$work/runtime" HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config"
mkdir -m 0700 -p "$XDG_RUNTIME_DIR"
mkdir -p "$HOME"

check_install() {
  local prefix=$1
  local app="$prefix/Orbrand.app"
  /usr/bin/cmake --install "$build_dir" --prefix "$prefix" --strip > "$work/install.log" ||
    fail "the install into $prefix failed"
  local unit="$app/share/systemd/user/no.orbrand.orbrandd.service"
  local desktop="$app/share/applications/no.orbrand.Orbrand.desktop"
  [ -f "$unit" ] || fail "no unit at $unit"
  [ -f "$desktop" ] || fail "no desktop file at $desktop"
  grep -qx "Restart=on-failure" "$unit" || fail "the unit does not restart the daemon on failure"
  grep -qx "WantedBy=default.target" "$unit" || fail "the unit is not wanted by default.target"

  /usr/bin/systemd-analyze --user verify "$unit" > "$work/verify.log" 2>&1 ||
    fail "systemd-analyze refused the unit: $(cat "$work/verify.log")"
  /usr/bin/desktop-file-validate "$desktop" > "$work/validate.log" 2>&1 ||
    fail "desktop-file-validate refused the desktop file: $(cat "$work/validate.log")"
  # GLib reads Exec as a desktop does: the program is the installed app, the link its argument.
  # (GLib looks the program up before it undoes "%%", so a path with "%" is left to the validator.)
  [[ "$prefix" == *%* ]] || /usr/bin/python3 - "$desktop" "$app/bin/orbrand" <<'PY' || fail "the desktop file's Exec names another program"
import sys
import gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib
info = Gio.DesktopAppInfo.new_from_filename(sys.argv[1])
assert info is not None, "GLib cannot read the desktop file"
line = info.get_commandline()
assert line.endswith(" %u"), f"command line {line!r}"
ok, argv = GLib.shell_parse_argv(line[:-3])
argv = [word.replace("%%", "%") for word in argv]
assert argv == [sys.argv[2]], f"command line {line!r} runs {argv!r}"
assert "x-scheme-handler/orbrand" in info.get_supported_types(), f"types {info.get_supported_types()!r}"
PY
  # The unit's program must exist: without it the check fails.
  mv "$app/bin/orbrandd" "$app/bin/orbrandd.away"
  if /usr/bin/systemd-analyze --user verify "$unit" > "$work/verify.log" 2>&1; then
    fail "systemd-analyze accepted a unit whose program is missing"
  fi
  grep -q "is not executable" "$work/verify.log" || fail "unexpected complaint: $(cat "$work/verify.log")"
  mv "$app/bin/orbrandd.away" "$app/bin/orbrandd"
}

check_install "$work/plain"
grep -qx "ExecStart=$work/plain/Orbrand.app/bin/orbrandd serve" "$work/plain/Orbrand.app/share/systemd/user/no.orbrand.orbrandd.service" ||
  fail "ExecStart does not name the installed orbrandd"
check_install "$work/with space, #1 and \$HOME"
check_install "$work/100%"
# systemd cannot name a program whose path holds a quote: the install says so and writes no unit.
if /usr/bin/cmake --install "$build_dir" --prefix "$work/with \"quotes\"" > "$work/install.log" 2>&1; then
  fail "an install into a folder with quotes went through"
fi
grep -q "holds a quote or a backslash" "$work/install.log" || fail "unexpected install failure: $(cat "$work/install.log")"
[ ! -e "$work/with \"quotes\"/Orbrand.app/share/systemd/user/no.orbrand.orbrandd.service" ] ||
  fail "a unit was written for a folder with quotes"

# Without a runtime folder the check itself cannot run: the verification above is real.
if env -u XDG_RUNTIME_DIR /usr/bin/systemd-analyze --user verify \
  "$work/plain/Orbrand.app/share/systemd/user/no.orbrand.orbrandd.service" > /dev/null 2>&1; then
  fail "systemd-analyze --user verify ran without a runtime folder"
fi
echo "install files: the unit and the desktop file are accepted"
