#!/usr/bin/python3
"""A panel for tests: the StatusNotifierWatcher on the session bus that DBUS_SESSION_BUS_ADDRESS
names, with a host registered, so status items register with it as with a desktop panel.

Runs on Debian's python3 (python3-dbus, python3-gi). With --hold it is a slow panel: each
registration waits, unanswered, until the command "accept". It prints one JSON line per event:
  {"event": "ready"}                                   the watcher name is owned
  {"event": "held", "service": ...}                     a registration waits (--hold)
  {"event": "registered", "service": ..., "path": ...}  an item registered
  {"event": "unregistered", "service": ...}             its owner left the bus
and answers one command a line on standard input, each with one JSON line:
  inspect         the first item's properties, its icon file and its menu labels
  click LABEL     sends "clicked" to the menu entry with that label
  activate        the item's SecondaryActivate (a middle click)
  accept          answers the registrations held so far
End of input ends it.
"""
import json
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


def say(obj):
    sys.stdout.write(json.dumps(obj, ensure_ascii=False) + "\n")
    sys.stdout.flush()


class Watcher(dbus.service.Object):
    def __init__(self, bus, hold):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.bus = bus
        self.items = []  # (service, path)
        self.hold = hold
        self.held = []  # registrations not answered yet
        bus.add_signal_receiver(self.owner_changed, "NameOwnerChanged", "org.freedesktop.DBus")

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender",
                         async_callbacks=("answer", "refuse"))
    def RegisterStatusNotifierItem(self, name, sender=None, answer=None, refuse=None):
        if name.startswith("/"):
            service, path = sender, name
        else:
            service, path = name, "/StatusNotifierItem"

        def register():
            self.items.append((service, path))
            say({"event": "registered", "service": service, "path": path})
            self.StatusNotifierItemRegistered(service + path)
            answer()

        if self.hold:
            self.held.append(register)
            say({"event": "held", "service": service})
        else:
            register()

    def accept(self):
        held, self.held = self.held, []
        for register in held:
            register()
        return {"accepted": len(held)}

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, name):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, name):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemUnregistered(self, name):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array([s + p for s, p in self.items], signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }

    def owner_changed(self, name, old, new):
        for service, path in list(self.items):
            if service == name and not new:
                self.items.remove((service, path))
                say({"event": "unregistered", "service": service})
                self.StatusNotifierItemUnregistered(service + path)


def labels(layout):
    _id, props, children = layout
    out = []
    if "label" in props:
        out.append({"id": int(_id), "label": str(props["label"])})
    for child in children:
        out.extend(labels(child))
    return out


def inspect(watcher):
    if not watcher.items:
        return {"error": "no item"}
    service, path = watcher.items[0]
    item = watcher.bus.get_object(service, path)
    props = item.GetAll(ITEM, dbus_interface=dbus.PROPERTIES_IFACE)
    theme, name = str(props.get("IconThemePath", "")), str(props.get("IconName", ""))
    icon = os.path.join(theme, name + ".png") if theme and name else ""
    head = b""
    if icon and os.path.exists(icon):
        with open(icon, "rb") as f:
            head = f.read(8)
    menu_path = str(props.get("Menu", ""))
    entries = []
    if menu_path:
        menu = watcher.bus.get_object(service, menu_path)
        _rev, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU)
        entries = labels(layout)
    return {
        "id": str(props.get("Id", "")),
        "title": str(props.get("Title", "")),
        "status": str(props.get("Status", "")),
        "icon": icon,
        "png": head == b"\x89PNG\r\n\x1a\n",
        "menu": entries,
    }


def click(watcher, label):
    info = inspect(watcher)
    for entry in info.get("menu", []):
        if entry["label"] == label:
            service, path = watcher.items[0]
            item = watcher.bus.get_object(service, path)
            menu_path = str(item.Get(ITEM, "Menu", dbus_interface=dbus.PROPERTIES_IFACE))
            menu = watcher.bus.get_object(service, menu_path)
            # Sent as a panel sends it, without waiting: "完全退出" ends the studio, which may
            # leave the bus before it answers.
            menu.Event(dbus.Int32(entry["id"]), "clicked", dbus.String("", variant_level=1), dbus.UInt32(0),
                       dbus_interface=MENU, ignore_reply=True)
            return {"clicked": label}
    return {"error": "no entry " + label}


def activate(watcher):
    if not watcher.items:
        return {"error": "no item"}
    service, path = watcher.items[0]
    watcher.bus.get_object(service, path).SecondaryActivate(dbus.Int32(0), dbus.Int32(0), dbus_interface=ITEM)
    return {"activated": True}


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus, "--hold" in sys.argv[1:])
    owned = dbus.service.BusName(WATCHER, bus, do_not_queue=True)  # released when collected
    loop = GLib.MainLoop()
    say({"event": "ready"})

    def on_input(source, _condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        cmd, _, arg = line.strip().partition(" ")
        try:
            if cmd == "inspect":
                say(inspect(watcher))
            elif cmd == "click":
                say(click(watcher, arg))
            elif cmd == "activate":
                say(activate(watcher))
            elif cmd == "accept":
                say(watcher.accept())
            else:
                say({"error": "unknown command " + cmd})
        except dbus.DBusException as e:
            say({"error": str(e)})
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_input)
    loop.run()
    del owned


if __name__ == "__main__":
    main()
