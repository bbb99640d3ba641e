#!/usr/bin/python3
"""The program's tray item as a StatusNotifierItem host sees it on the session bus, for the
Wayland tests (tests/e2e/lib/wayland.sh): the watcher's registered items, the item of one process,
the com.canonical.dbusmenu menu it exports, and a click on an entry of that menu, sent the way a
host sends it (AboutToShow on the root, then Event "clicked").

Usage:
  status_notifier.py host-ready        exit 0 when the watcher reports a registered host
  status_notifier.py item PID          prints "SERVICE OBJECT_PATH" of the item PID registered
  status_notifier.py menu SERVICE PATH prints each entry: "label<TAB>enabled<TAB>toggle-state"
  status_notifier.py click SERVICE PATH LABEL
                                       clicks the visible, enabled entry with that label
Exit status 1 with a message on standard error when what is asked for is not there.
"""
import sys
import time

from gi.repository import Gio, GLib

WATCHER = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
TIMEOUT_MS = 5000


def fail(message):
    print(message, file=sys.stderr)
    sys.exit(1)


def call(bus, service, path, interface, method, arguments, reply):
    result = bus.call_sync(service, path, interface, method, arguments,
                           GLib.VariantType(reply) if reply else None,
                           Gio.DBusCallFlags.NONE, TIMEOUT_MS, None)
    return result.unpack() if result is not None else None


def get_property(bus, service, path, interface, name):
    return call(bus, service, path, "org.freedesktop.DBus.Properties", "Get",
                GLib.Variant("(ss)", (interface, name)), "(v)")[0]


def owner_pid(bus, service):
    return call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "GetConnectionUnixProcessID", GLib.Variant("(s)", (service,)), "(u)")[0]


def registered_items(bus):
    """Each entry as the watcher lists it: "SERVICE/PATH", or a bare service (path /StatusNotifierItem)."""
    entries = get_property(bus, WATCHER, WATCHER_PATH, WATCHER, "RegisteredStatusNotifierItems")
    for entry in entries:
        service, slash, path = entry.partition("/")
        yield service, ("/" + path) if slash else "/StatusNotifierItem"


def item_of(bus, pid):
    for service, path in registered_items(bus):
        try:
            if owner_pid(bus, service) == pid:
                return service, path
        except GLib.Error:
            continue  # an item whose owner has just left
    fail(f"no StatusNotifierItem of PID {pid} is registered with the watcher")


def menu_entries(bus, service, path):
    """(id, properties) of the menu's top-level entries, separators left out."""
    menu_path = get_property(bus, service, path, ITEM, "Menu")
    _, (_, _, children) = call(bus, service, menu_path, MENU, "GetLayout",
                               GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
    entries = []
    for child in children:
        entry_id, properties, _ = child
        if properties.get("type") == "separator":
            continue
        entries.append((entry_id, properties))
    return menu_path, entries


def main(argv):
    if len(argv) < 2:
        fail(__doc__)
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    command = argv[1]
    try:
        if command == "host-ready":
            sys.exit(0 if get_property(bus, WATCHER, WATCHER_PATH, WATCHER, "IsStatusNotifierHostRegistered") else 1)
        if command == "item" and len(argv) == 3:
            print(*item_of(bus, int(argv[2])))
            return
        if command == "menu" and len(argv) == 4:
            _, entries = menu_entries(bus, argv[2], argv[3])
            for _, properties in entries:
                print(f"{properties.get('label', '')}\t{str(properties.get('enabled', True)).lower()}"
                      f"\t{properties.get('toggle-state', '')}")
            return
        if command == "click" and len(argv) == 5:
            menu_path, entries = menu_entries(bus, argv[2], argv[3])
            for entry_id, properties in entries:
                if (properties.get("label") == argv[4] and properties.get("visible", True)
                        and properties.get("enabled", True)):
                    call(bus, argv[2], menu_path, MENU, "AboutToShow", GLib.Variant("(i)", (0,)), "(b)")
                    call(bus, argv[2], menu_path, MENU, "Event",
                         GLib.Variant("(isvu)", (entry_id, "clicked", GLib.Variant("i", 0), int(time.time()))), None)
                    return
            fail(f"the menu has no enabled entry \"{argv[4]}\": "
                 + ", ".join(repr(p.get("label")) for _, p in entries))
    except GLib.Error as error:
        fail(f"{command}: {error.message}")
    fail(__doc__)


if __name__ == "__main__":
    main(sys.argv)
