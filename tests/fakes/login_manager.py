#!/usr/bin/python3
"""A fake login manager on a bus of its own, for tests of what takes inhibitor locks
(systemd-inhibit): it starts a private dbus-daemon listening on --socket, owns
org.freedesktop.login1 there and answers the two Manager methods systemd-inhibit calls.

  Inhibit(what, who, why, mode) -> h   a pipe's read end, kept open by the caller for as long as
                                       the lock is held; the lock shows until the caller closes it
  ListInhibitors() -> a(ssssuu)        the locks whose caller still holds its end

A test points DBUS_SYSTEM_BUS_ADDRESS at "unix:path=<socket>". Started as
/usr/bin/python3 tests/fakes/login_manager.py --socket S; it prints the socket's absolute path as
its first line of standard output once the name is taken. The bus goes with it (same process
group).
"""

import argparse
import os
import select
import signal
import subprocess
import sys
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.login1"
PATH = "/org/freedesktop/login1"
MANAGER = "org.freedesktop.login1.Manager"

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""


class Manager(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.locks = []  # (what, who, why, mode, the write end's fd)

    def held(self):
        kept = []
        for lock in self.locks:
            try:
                # The caller's end closed: the pipe's write end now reports an error on poll.
                poller = select.poll()
                poller.register(lock[4], select.POLLERR)
                if any(event & (select.POLLERR | select.POLLHUP) for _, event in poller.poll(0)):
                    os.close(lock[4])
                    continue
            except OSError:
                continue
            kept.append(lock)
        self.locks = kept
        return kept

    @dbus.service.method(MANAGER, in_signature="ssss", out_signature="h", sender_keyword="sender")
    def Inhibit(self, what, who, why, mode, sender=None):
        read_end, write_end = os.pipe()
        self.locks.append((str(what), str(who), str(why), str(mode), write_end))
        fd = dbus.types.UnixFd(read_end)
        os.close(read_end)
        print("login_manager: %s holds %s (%s)" % (who, what, why), file=sys.stderr, flush=True)
        return fd

    @dbus.service.method(MANAGER, in_signature="", out_signature="a(ssssuu)")
    def ListInhibitors(self):
        return dbus.Array([dbus.Struct((what, who, why, mode, dbus.UInt32(os.getuid()), dbus.UInt32(os.getpid())))
                           for what, who, why, mode, _ in self.held()], signature="(ssssuu)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--socket", required=True)
    args = parser.parse_args()
    socket_path = os.path.abspath(args.socket)
    config = socket_path + ".conf"
    with open(config, "w", encoding="utf-8") as out:
        out.write(BUS_CONFIG % socket_path)
    bus_daemon = subprocess.Popen(["/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile"],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    deadline = time.monotonic() + 60
    while not os.path.exists(socket_path):
        if bus_daemon.poll() is not None or time.monotonic() > deadline:
            print("login_manager: the bus did not start", file=sys.stderr)
            return 1
        time.sleep(0.02)
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection("unix:path=" + socket_path)
    name = dbus.service.BusName(NAME, bus)
    manager = Manager(bus)
    loop = GLib.MainLoop()
    signal.signal(signal.SIGTERM, lambda *_: loop.quit())
    print(socket_path, flush=True)
    try:
        loop.run()
    finally:
        del name, manager
        bus_daemon.kill()
        bus_daemon.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
