#!/usr/bin/python3
"""A stand-in for avahi-daemon's D-Bus interface, on a private bus.

Owns org.freedesktop.Avahi on the bus that DBUS_SYSTEM_BUS_ADDRESS names and
appends one JSON list per call to the file given as the first argument:
["ready", its unique name] once the name is owned, then [method, group
path, arguments...]; EntryGroupNew also records the caller's unique name.
TXT strings are written as text. It never touches the network.
FAKE_AVAHI_COLLIDE=NAME answers the first Commit of a service called NAME
with the COLLISION state instead of ESTABLISHED, as avahi does when another
responder holds the name.
"""
import json
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

SERVER = "org.freedesktop.Avahi.Server"
GROUP = "org.freedesktop.Avahi.EntryGroup"

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SystemBus()
record_file = open(sys.argv[1], "a", buffering=1)
collide = {n for n in os.environ.get("FAKE_AVAHI_COLLIDE", "").split(",") if n}


def plain(v):
    if isinstance(v, (bytes, bytearray)):
        return bytes(v).decode("utf-8", "replace")
    if isinstance(v, (list, tuple)):
        return [plain(x) for x in v]
    if isinstance(v, (dbus.String, dbus.ObjectPath)):
        return str(v)
    if isinstance(v, (int, dbus.Int32, dbus.UInt32, dbus.UInt16, dbus.Boolean)):
        return int(v)
    return str(v)


def record(*fields):
    record_file.write(json.dumps([plain(f) for f in fields]) + "\n")


class Group(dbus.service.Object):
    def __init__(self, path):
        super().__init__(bus, path)
        self.path = path
        self.name = None

    @dbus.service.method(GROUP, in_signature="iiussssqaay", out_signature="", byte_arrays=True)
    def AddService(self, iface, proto, flags, name, stype, domain, host, port, txt):
        self.name = str(name)
        record("AddService", self.path, iface, proto, flags, name, stype, domain, host, port, list(txt))

    @dbus.service.method(GROUP, in_signature="iiusssaay", out_signature="", byte_arrays=True)
    def UpdateServiceTxt(self, iface, proto, flags, name, stype, domain, txt):
        record("UpdateServiceTxt", self.path, iface, proto, flags, name, stype, domain, list(txt))

    @dbus.service.method(GROUP, in_signature="", out_signature="")
    def Commit(self):
        record("Commit", self.path)
        state = 2
        if self.name in collide:
            collide.discard(self.name)
            state = 3
        GLib.idle_add(lambda: self.StateChanged(state, "") and False)

    @dbus.service.method(GROUP, in_signature="", out_signature="")
    def Reset(self):
        record("Reset", self.path)

    @dbus.service.method(GROUP, in_signature="", out_signature="")
    def Free(self):
        record("Free", self.path)
        self.remove_from_connection()

    @dbus.service.signal(GROUP, signature="is")
    def StateChanged(self, state, error):
        pass


class Server(dbus.service.Object):
    def __init__(self):
        super().__init__(bus, "/")
        self.groups = 0

    @dbus.service.method(SERVER, in_signature="", out_signature="s")
    def GetVersionString(self):
        return "avahi 0.8-fake"

    @dbus.service.method(SERVER, in_signature="", out_signature="o", sender_keyword="sender")
    def EntryGroupNew(self, sender=None):
        self.groups += 1
        path = f"/Client1/EntryGroup{self.groups}"
        Group(path)
        record("EntryGroupNew", path, sender)
        return dbus.ObjectPath(path)

    @dbus.service.method(SERVER, in_signature="s", out_signature="s")
    def GetAlternativeServiceName(self, name):
        return str(name) + " #2"


server = Server()
name = dbus.service.BusName("org.freedesktop.Avahi", bus, do_not_queue=True)
record("ready", bus.get_unique_name())
GLib.MainLoop().run()
