#!/usr/bin/python3
"""Drives a program's tray icon as a StatusNotifierItem host does, over the session bus.

  sni.py host-ready          exit 0 when the watcher reports a registered host, else 1
  sni.py item PID            the item of process PID registered with the watcher ("bus-name object-path")
  sni.py activate PID        org.kde.StatusNotifierItem.Activate, the host's left click
  sni.py menu PID            the exported menu (com.canonical.dbusmenu GetLayout): one line an item,
                             "label|enabled|toggle-type|toggle-state"; a separator is "-"
  sni.py click PID LABEL     com.canonical.dbusmenu AboutToShow on the root, then Event "clicked" on
                             the enabled item with that label, as a host sends them
Exits 1 with a message on standard error when the item or the menu entry is not there.
"""
import sys

from gi.repository import Gio, GLib

WATCHER = "org.kde.StatusNotifierWatcher"


def bus():
    return Gio.bus_get_sync(Gio.BusType.SESSION, None)


def call(connection, name, path, interface, method, args, reply_type):
    return connection.call_sync(name, path, interface, method, args, GLib.VariantType.new(reply_type),
                                Gio.DBusCallFlags.NONE, 10000, None).unpack()


def get_property(connection, name, path, interface, prop):
    return call(connection, name, path, "org.freedesktop.DBus.Properties", "Get",
                GLib.Variant("(ss)", (interface, prop)), "(v)")[0]


def item_of(connection, pid):
    registered = get_property(connection, WATCHER, "/StatusNotifierWatcher", WATCHER,
                              "RegisteredStatusNotifierItems")
    for entry in registered:
        name, slash, path = entry.partition("/")
        path = "/" + path if slash else "/StatusNotifierItem"
        try:
            owner_pid = call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "GetConnectionUnixProcessID", GLib.Variant("(s)", (name,)), "(u)")[0]
        except GLib.Error:
            continue  # an item whose owner has just left
        if owner_pid == pid:
            return name, path
    sys.exit(f"no StatusNotifierItem of PID {pid} among {list(registered)}")


def menu_entries(connection, name, path):
    menu_path = get_property(connection, name, path, "org.kde.StatusNotifierItem", "Menu")
    _, layout = call(connection, name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                     GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
    entries = []
    for child in layout[2]:
        item_id, props, _ = child
        entries.append((item_id, props))
    return menu_path, entries


def describe(props):
    if props.get("type") == "separator":
        return "-"
    return "|".join([props.get("label", "").replace("_", ""), str(props.get("enabled", True)).lower(),
                     props.get("toggle-type", ""), str(props.get("toggle-state", ""))])


def main():
    command = sys.argv[1]
    connection = bus()
    if command == "host-ready":
        registered = get_property(connection, WATCHER, "/StatusNotifierWatcher", WATCHER,
                                  "IsStatusNotifierHostRegistered")
        sys.exit(0 if registered else 1)
    pid = int(sys.argv[2])
    name, path = item_of(connection, pid)
    if command == "item":
        print(name, path)
    elif command == "activate":
        call(connection, name, path, "org.kde.StatusNotifierItem", "Activate", GLib.Variant("(ii)", (0, 0)), "()")
    elif command == "menu":
        for _, props in menu_entries(connection, name, path)[1]:
            print(describe(props))
    elif command == "click":
        menu_path, entries = menu_entries(connection, name, path)
        for item_id, props in entries:
            if props.get("label", "").replace("_", "") == sys.argv[3] and props.get("enabled", True):
                call(connection, name, menu_path, "com.canonical.dbusmenu", "AboutToShow", GLib.Variant("(i)", (0,)),
                     "(b)")
                call(connection, name, menu_path, "com.canonical.dbusmenu", "Event",
                     GLib.Variant("(isvu)", (item_id, "clicked", GLib.Variant("i", 0), 0)), "()")
                return
        sys.exit(f"no menu item {sys.argv[3]!r} in {[describe(p) for _, p in entries]}")
    else:
        sys.exit(f"unknown command {command}")


if __name__ == "__main__":
    try:
        main()
    except GLib.Error as error:
        sys.exit(f"{sys.argv[1]}: {error.message}")
