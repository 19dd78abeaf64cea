#!/usr/bin/python3
"""A fake desktop settings portal on the session bus, for the tests of the app's light or dark
appearance.

It owns org.freedesktop.portal.Desktop and serves, at /org/freedesktop/portal/desktop, the
interface org.freedesktop.portal.Settings with Read(namespace, key) for
"org.freedesktop.appearance" "color-scheme" (a uint32 wrapped in two variants, as the portal sends
it) and the signal SettingChanged. Tests change the value through org.orbrand.test.FakePortal:
  SetScheme(u)    the new value; SettingChanged is sent with it
  SetText(s)      a value of the wrong type (a string); SettingChanged is sent with it
Printed first on standard output once the name is owned: the object path it serves.

Started by a test: /usr/bin/python3 tests/fakes/fake_portal.py [initial-scheme]
"""

import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

PATH = "/org/freedesktop/portal/desktop"
SETTINGS = "org.freedesktop.portal.Settings"
CONTROL = "org.orbrand.test.FakePortal"
GROUP = "org.freedesktop.appearance"
KEY = "color-scheme"


class Portal(dbus.service.Object):
    def __init__(self, bus, scheme):
        super().__init__(bus, PATH)
        self.value = dbus.UInt32(scheme)

    @dbus.service.method(SETTINGS, in_signature="ss", out_signature="v")
    def Read(self, namespace, key):
        if namespace != GROUP or key != KEY:
            raise dbus.exceptions.DBusException("not found", name="org.freedesktop.portal.Error.NotFound")
        return self.wrapped(2)

    def wrapped(self, level):
        if isinstance(self.value, dbus.String):
            return dbus.String(self.value, variant_level=level)
        return dbus.UInt32(self.value, variant_level=level)

    @dbus.service.signal(SETTINGS, signature="ssv")
    def SettingChanged(self, namespace, key, value):
        pass

    @dbus.service.method(CONTROL, in_signature="u", out_signature="")
    def SetScheme(self, scheme):
        self.value = dbus.UInt32(scheme)
        self.SettingChanged(GROUP, KEY, self.wrapped(1))

    @dbus.service.method(CONTROL, in_signature="s", out_signature="")
    def SetText(self, text):
        self.value = dbus.String(text)
        self.SettingChanged(GROUP, KEY, self.wrapped(1))


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    scheme = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    portal = Portal(bus, scheme)
    name = dbus.service.BusName("org.freedesktop.portal.Desktop", bus, do_not_queue=True)
    print(PATH, flush=True)
    loop = GLib.MainLoop()
    loop.run()
    del portal, name


if __name__ == "__main__":
    main()
