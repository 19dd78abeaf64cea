#!/usr/bin/python3
"""A fake tray host on the session bus, for the tests of the app's tray item.

It owns org.kde.StatusNotifierWatcher (python3-dbus), says that a host is registered, and keeps
the items that register with it. A test asks it, over a Unix socket of its own, what the last
item shows and clicks its menu entries the way a panel does, through com.canonical.dbusmenu.

Started by a test: /usr/bin/python3 tests/fakes/tray_host.py [--socket S]. It prints the command
socket's absolute path as its first line of standard output once the watcher's name is taken.

Commands, one JSON object a line; each gets one JSON line back:
  {"op": "item"}                    what the last registered item shows:
      {"service": ..., "tooltip": {"title": ..., "text": ...}, "icons": [...], "menu": {...}}
      an icon is {"width", "height", "opaque", "red", "white", "ink": ["rrggbb", ...], "sha": ...}
      (opaque: pixels with alpha >= 128; red and white: opaque pixels of the badge's colours;
      ink: the distinct colours of the opaque pixels that are not red, at most 16); the menu is the
      layout as {"id", "label", "type", "shortcut", "enabled", "visible", "children"}.
      {"error": "no item"} while none has registered.
  {"op": "click", "label": "..."}   Event(id, "clicked", 0, 0) on the entry with that label
"""

import argparse
import hashlib
import json
import os
import socket
import sys
import tempfile

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
PROPERTIES = "org.freedesktop.DBus.Properties"

# dbus-python lists no properties when introspected; Qt reads IsStatusNotifierHostRegistered
# through an interface built from the introspection, so it is written out here.
INTROSPECTION = """<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <method name="GetAll"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect"><arg type="s" direction="out"/></method>
  </interface>
</node>
"""


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        self.bus = bus
        self.items = []  # (service, path), the last registered last
        super().__init__(bus, WATCHER_PATH)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # An item names its bus name (its path is the usual one) or its path on the sender.
        if service.startswith("/"):
            entry = (str(sender), str(service))
        else:
            entry = (str(service), "/StatusNotifierItem")
        self.items.append(entry)
        self.StatusNotifierItemRegistered(entry[0] + entry[1])

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemUnregistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    def properties(self):
        return {
            "RegisteredStatusNotifierItems": dbus.Array([s + p for s, p in self.items], signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.properties()[str(name)]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.properties()

    @dbus.service.method("org.freedesktop.DBus.Introspectable", in_signature="", out_signature="s")
    def Introspect(self):
        return INTROSPECTION


def icon_summary(width, height, data):
    data = bytes(data)
    opaque = red = white = 0
    ink = []
    for i in range(0, len(data) - 3, 4):
        a, r, g, b = data[i], data[i + 1], data[i + 2], data[i + 3]
        if a < 128:
            continue
        opaque += 1
        if r > 180 and g < 110 and b < 110:
            red += 1
            continue
        if r > 230 and g > 230 and b > 230:
            white += 1
        colour = "%02x%02x%02x" % (r, g, b)
        if colour not in ink and len(ink) < 16:
            ink.append(colour)
    return {"width": int(width), "height": int(height), "opaque": opaque, "red": red, "white": white,
            "ink": ink, "sha": hashlib.sha256(data).hexdigest()}


def plain(value):
    """dbus values as JSON values."""
    if isinstance(value, (dbus.Boolean, bool)):
        return bool(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath, str)):
        return str(value)
    if isinstance(value, (dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32, dbus.UInt64, dbus.Byte, int)):
        return int(value)
    if isinstance(value, (dbus.Double, float)):
        return float(value)
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    return str(value)


def layout_entry(node):
    ident, props, children = node
    entry = {"id": int(ident)}
    for key in ("label", "type", "enabled", "visible"):
        if key in props:
            entry[key] = plain(props[key])
    entry["shortcut"] = plain(props["shortcut"]) if "shortcut" in props else []
    entry["children"] = [layout_entry(child) for child in children]
    return entry


class Host:
    def __init__(self, bus, watcher):
        self.bus = bus
        self.watcher = watcher

    def item(self):
        if not self.watcher.items:
            return {"error": "no item"}
        service, path = self.watcher.items[-1]
        obj = self.bus.get_object(service, path, introspect=False)
        props = dbus.Interface(obj, PROPERTIES)
        tooltip = props.Get(ITEM, "ToolTip", timeout=60)
        pixmaps = props.Get(ITEM, "IconPixmap", timeout=60)
        menu_path = props.Get(ITEM, "Menu", timeout=60)
        menu = dbus.Interface(self.bus.get_object(service, menu_path, introspect=False), MENU)
        _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"), timeout=60)
        return {
            "service": service,
            "tooltip": {"title": str(tooltip[2]), "text": str(tooltip[3])},
            "icons": [icon_summary(w, h, d) for (w, h, d) in pixmaps],
            "menu": layout_entry(layout),
        }

    def click(self, label):
        found = self.item()
        if "error" in found:
            return found
        service, path = self.watcher.items[-1]
        obj = self.bus.get_object(service, path, introspect=False)
        menu_path = dbus.Interface(obj, PROPERTIES).Get(ITEM, "Menu", timeout=60)
        menu = dbus.Interface(self.bus.get_object(service, menu_path, introspect=False), MENU)
        for entry in found["menu"]["children"]:
            if entry.get("label") == label:
                menu.Event(dbus.Int32(entry["id"]), "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                           timeout=60)
                return {"ok": True}
        return {"error": "no entry " + label}

    def answer(self, request):
        try:
            if request.get("op") == "item":
                return self.item()
            if request.get("op") == "click":
                return self.click(request.get("label", ""))
            return {"error": "unknown op"}
        except dbus.exceptions.DBusException as error:
            return {"error": error.get_dbus_name() or "", "message": error.get_dbus_message() or ""}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--socket")
    args = parser.parse_args()
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus)
    name = dbus.service.BusName(WATCHER, bus, do_not_queue=True)
    host = Host(bus, watcher)

    path = args.socket or os.path.join(tempfile.mkdtemp(prefix="tray-host-"), "host.sock")
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen(8)
    pending = {}

    def on_client(sock, _condition):
        data = sock.recv(65536)
        if not data:
            pending.pop(sock.fileno(), None)
            sock.close()
            return False
        buffer = pending.get(sock.fileno(), b"") + data
        while b"\n" in buffer:
            line, buffer = buffer.split(b"\n", 1)
            try:
                request = json.loads(line.decode("utf-8"))
            except ValueError:
                request = {}
            sock.sendall(json.dumps(host.answer(request)).encode("utf-8") + b"\n")
        pending[sock.fileno()] = buffer
        return True

    def on_accept(_source, _condition):
        sock, _ = server.accept()
        GLib.io_add_watch(sock, GLib.IO_IN | GLib.IO_HUP, on_client)
        return True

    GLib.io_add_watch(server, GLib.IO_IN, on_accept)
    print(os.path.abspath(path), flush=True)
    GLib.MainLoop().run()
    del name  # held until here: dropping it gives the watcher's name up


if __name__ == "__main__":
    sys.exit(main())
