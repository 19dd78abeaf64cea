#!/usr/bin/python3
"""A fake desktop notification service (org.freedesktop.Notifications) on a private session bus.

Started by a test: /usr/bin/python3 tests/fakes/notifications.py --log FILE. It starts its own
bus with dbus-run-session (a configuration that starts no service by itself, its socket in a new
folder beside FILE), takes the name org.freedesktop.Notifications there (python3-dbus on a GLib loop), and
prints the bus socket's absolute path as its first line of standard output; a client reaches the
bus as "unix:path=<that path>". Every Notify call is appended to FILE as one JSON line:
{"app_name", "replaces_id", "app_icon", "summary", "body", "actions", "expire_timeout"}.
The bus and the service end when the process group is killed.
"""

import argparse
import json
import os
import shutil
import sys
import tempfile

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"

CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def outer(args):
    # Beside the log, in the test's own folder, so it goes with that folder.
    folder = tempfile.mkdtemp(prefix="bus-", dir=os.path.dirname(os.path.abspath(args.log)))
    config = os.path.join(folder, "bus.conf")
    with open(config, "w", encoding="utf-8") as f:
        f.write(CONFIG % folder)
    os.execv("/usr/bin/dbus-run-session",
             ["dbus-run-session", "--config-file=" + config, "--", sys.executable, os.path.abspath(__file__),
              "--inner", "--folder", folder, "--log", args.log])


def inner(args):
    import dbus
    import dbus.service
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib

    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()

    class Service(dbus.service.Object):
        def __init__(self):
            self.next_id = 0
            super().__init__(bus, PATH)

        @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u")
        def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout):
            self.next_id += 1
            line = {"app_name": str(app_name), "replaces_id": int(replaces_id), "app_icon": str(app_icon),
                    "summary": str(summary), "body": str(body), "actions": [str(a) for a in actions],
                    "expire_timeout": int(expire_timeout)}
            with open(args.log, "a", encoding="utf-8") as f:
                f.write(json.dumps(line) + "\n")
            return dbus.UInt32(self.next_id)

        @dbus.service.method(NAME, in_signature="", out_signature="as")
        def GetCapabilities(self):
            return dbus.Array(["body", "actions"], signature="s")

        @dbus.service.method(NAME, in_signature="", out_signature="ssss")
        def GetServerInformation(self):
            return ("orbrand-test", "orbrand", "1", "1.2")

        @dbus.service.method(NAME, in_signature="u", out_signature="")
        def CloseNotification(self, ident):
            pass

    # Both are kept: the name is given up when its object goes.
    service = Service()  # noqa: F841
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)  # noqa: F841
    address = os.environ["DBUS_SESSION_BUS_ADDRESS"]
    path = next(part[len("path="):] for part in address.split(":", 1)[1].split(",") if part.startswith("path="))
    print(path, flush=True)
    try:
        GLib.MainLoop().run()
    finally:
        shutil.rmtree(args.folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--inner", action="store_true")
    parser.add_argument("--folder")
    args = parser.parse_args()
    if args.inner:
        inner(args)
    else:
        outer(args)


if __name__ == "__main__":
    sys.exit(main())
