#!/usr/bin/python3
"""A stand-in for the desktop portal on a private session bus.

Owns org.freedesktop.portal.Desktop on the bus DBUS_SESSION_BUS_ADDRESS names
and serves the parts of GlobalShortcuts, RemoteDesktop, Clipboard, Session and
the host Registry that the client uses, answering requests through Request
objects and Response signals as the real portal does. It records every call;
the test reads the record and drives the "desktop" through the
net.hushbeacon.FakePortal interface (press a shortcut, copy in another
program, paste in a target).

Behaviour switches (environment):
  FAKE_PORTAL_NO_REGISTRY=1  the host Registry is missing, so no app id is known
                             and GlobalShortcuts refuses to create sessions
  FAKE_PORTAL_CONSENT=N      Start answers with response code N (1 cancelled, 2 refused)
  FAKE_PORTAL_START_MS=N     Start answers after N ms (the user reading the consent dialog)
  FAKE_PORTAL_PASTE_ON_KEY=1 Shift+Insert through the remote keyboard makes a
                             target read CLIPBOARD text, as a focused text field would
  FAKE_PORTAL_TRICKLE_MS=N   SelectionRead hands out the bytes one every N ms, as a
                             slow or hostile clipboard owner would
"""
import json
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

PATH = "/org/freedesktop/portal/desktop"
GS = "org.freedesktop.portal.GlobalShortcuts"
RD = "org.freedesktop.portal.RemoteDesktop"
CB = "org.freedesktop.portal.Clipboard"
REG = "org.freedesktop.host.portal.Registry"
TEST = "net.hushbeacon.FakePortal"
TEXT = "text/plain;charset=utf-8"
KEY_LEFTSHIFT, KEY_INSERT = 42, 110

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
no_registry = os.environ.get("FAKE_PORTAL_NO_REGISTRY") == "1"
consent = int(os.environ.get("FAKE_PORTAL_CONSENT", "0"))
paste_on_key = os.environ.get("FAKE_PORTAL_PASTE_ON_KEY") == "1"
start_ms = int(os.environ.get("FAKE_PORTAL_START_MS", "0"))
trickle_ms = int(os.environ.get("FAKE_PORTAL_TRICKLE_MS", "0"))


def plain(v):
    if isinstance(v, dbus.Boolean):
        return bool(v)
    if isinstance(v, (int, dbus.Int32, dbus.UInt32, dbus.UInt64)):
        return int(v)
    if isinstance(v, (dbus.String, dbus.ObjectPath, str)):
        return str(v)
    if isinstance(v, dict):
        return {str(k): plain(x) for k, x in v.items()}
    if isinstance(v, (list, tuple)):
        return [plain(x) for x in v]
    return str(v)


def sender_part(sender):
    return sender[1:].replace(".", "_")


class Request(dbus.service.Object):
    @dbus.service.signal("org.freedesktop.portal.Request", signature="ua{sv}")
    def Response(self, code, results):
        pass


class Session(dbus.service.Object):
    def __init__(self, portal, path):
        super().__init__(bus, path)
        self.portal = portal
        self.path = path

    @dbus.service.method("org.freedesktop.portal.Session", in_signature="", out_signature="")
    def Close(self):
        self.portal.record("Close", self.path)
        self.portal.sessions.pop(self.path, None)
        self.remove_from_connection()


class RemoteDesktopCreate(dbus.service.Object):
    """RemoteDesktop's CreateSession: GlobalShortcuts has a method of the same
    name, and dbus-python finds a method by interface along the class chain,
    so each lives in a class of its own."""

    @dbus.service.method(RD, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        self.record("RemoteDesktop.CreateSession")
        path = self.new_session(sender, options, "remote")
        return self.answer(sender, options, 0, {"session_handle": dbus.String(path)})


class Portal(RemoteDesktopCreate):
    def __init__(self):
        super().__init__(bus, PATH)
        self.calls = []
        self.app_ids = {}
        self.sessions = {}  # path -> kind
        self.tokens_given = 0
        self.clipboard_sessions = set()
        self.clipboard = {"owner": None, "mimes": [], "data": {}}
        self.serial = 0
        self.pending_reads = {}  # serial -> (read fd, mime)
        self.pasted = []

    def record(self, *fields):
        self.calls.append([plain(f) for f in fields])

    def answer(self, sender, options, code, results, delay_ms=0):
        path = "%s/request/%s/%s" % (PATH, sender_part(sender), options["handle_token"])
        req = Request(bus, path)

        def send():
            req.Response(dbus.UInt32(code), dbus.Dictionary(results, signature="sv"))
            req.remove_from_connection()
            return False

        if delay_ms:
            GLib.timeout_add(delay_ms, send)
        else:
            GLib.idle_add(send)
        return dbus.ObjectPath(path)

    def new_session(self, sender, options, kind):
        path = "%s/session/%s/%s" % (PATH, sender_part(sender), options["session_handle_token"])
        Session(self, path)
        self.sessions[path] = kind
        return path

    # ---- host Registry ----
    @dbus.service.method(REG, in_signature="sa{sv}", out_signature="", sender_keyword="sender")
    def Register(self, app_id, options, sender=None):
        if no_registry:
            raise dbus.exceptions.DBusException("No such interface", name="org.freedesktop.DBus.Error.UnknownMethod")
        self.record("Register", app_id)
        self.app_ids[sender] = str(app_id)

    # ---- GlobalShortcuts ----
    @dbus.service.method(GS, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        self.record("GlobalShortcuts.CreateSession")
        if sender not in self.app_ids:
            raise dbus.exceptions.DBusException("An app id is required", name="org.freedesktop.portal.Error.NotAllowed")
        path = self.new_session(sender, options, "shortcuts")
        return self.answer(sender, options, 0, {"session_handle": dbus.String(path)})

    @dbus.service.method(GS, in_signature="oa(sa{sv})sa{sv}", out_signature="o", sender_keyword="sender")
    def BindShortcuts(self, session, shortcuts, parent, options, sender=None):
        self.record("BindShortcuts", session, shortcuts)
        return self.answer(sender, options, 0, {"shortcuts": dbus.Array(shortcuts, signature="(sa{sv})")})

    @dbus.service.signal(GS, signature="osta{sv}")
    def Activated(self, session, shortcut, timestamp, options):
        pass

    @dbus.service.signal(GS, signature="osta{sv}")
    def Deactivated(self, session, shortcut, timestamp, options):
        pass

    # ---- RemoteDesktop ----
    @dbus.service.method(RD, in_signature="oa{sv}", out_signature="o", sender_keyword="sender")
    def SelectDevices(self, session, options, sender=None):
        self.record("SelectDevices", session, {k: v for k, v in options.items() if k != "handle_token"})
        return self.answer(sender, options, 0, {})

    @dbus.service.method(RD, in_signature="osa{sv}", out_signature="o", sender_keyword="sender")
    def Start(self, session, parent, options, sender=None):
        self.record("Start", session)
        if consent != 0:
            return self.answer(sender, options, consent, {})
        self.tokens_given += 1
        # The desktop tells a session with the clipboard who owns it now, as soon as it runs.
        if session in self.clipboard_sessions:
            GLib.idle_add(lambda: self.announce() and False)
        return self.answer(sender, options, 0, {
            "devices": dbus.UInt32(1),
            "clipboard_enabled": dbus.Boolean(session in self.clipboard_sessions),
            "restore_token": dbus.String("token-%d" % self.tokens_given),
        }, start_ms)

    @dbus.service.method(RD, in_signature="oa{sv}iu", out_signature="")
    def NotifyKeyboardKeycode(self, session, options, keycode, state):
        self.record("NotifyKeyboardKeycode", session, keycode, state)
        if paste_on_key and keycode == KEY_INSERT and state == 1:
            GLib.idle_add(lambda: self.Paste(TEXT) and False)

    # ---- Clipboard ----
    @dbus.service.method(CB, in_signature="oa{sv}", out_signature="")
    def RequestClipboard(self, session, options):
        self.record("RequestClipboard", session)
        self.clipboard_sessions.add(str(session))

    @dbus.service.method(CB, in_signature="oa{sv}", out_signature="")
    def SetSelection(self, session, options):
        mimes = [str(m) for m in options.get("mime_types", [])]
        self.record("SetSelection", session, mimes)
        self.clipboard = {"owner": str(session), "mimes": mimes, "data": {}}
        GLib.idle_add(lambda: self.announce() and False)

    @dbus.service.method(CB, in_signature="ou", out_signature="h")
    def SelectionWrite(self, session, serial):
        r, w = os.pipe()
        self.pending_reads[int(serial)] = r
        fd = dbus.types.UnixFd(w)
        os.close(w)
        return fd

    @dbus.service.method(CB, in_signature="oub", out_signature="")
    def SelectionWriteDone(self, session, serial, success):
        self.record("SelectionWriteDone", serial, bool(success))
        r = self.pending_reads.pop(int(serial), None)
        if r is None:
            return
        data = b""
        if success:
            while True:
                chunk = os.read(r, 65536)
                if not chunk:
                    break
                data += chunk
        os.close(r)
        self.pasted.append(data.decode("utf-8", "replace") if success else None)

    @dbus.service.method(CB, in_signature="os", out_signature="h")
    def SelectionRead(self, session, mime):
        self.record("SelectionRead", mime)
        data = self.clipboard["data"].get(str(mime))
        if data is None:
            raise dbus.exceptions.DBusException("No such type", name="org.freedesktop.portal.Error.Failed")
        r, w = os.pipe()
        if trickle_ms:
            left = bytearray(data)

            def step():
                if not left:
                    os.close(w)
                    return False
                try:
                    os.write(w, bytes(left[:1]))
                except OSError:
                    os.close(w)
                    return False
                del left[:1]
                return True

            GLib.timeout_add(trickle_ms, step)
        else:
            os.write(w, data)
            os.close(w)
        fd = dbus.types.UnixFd(r)
        os.close(r)
        return fd

    @dbus.service.signal(CB, signature="oa{sv}")
    def SelectionOwnerChanged(self, session, options):
        pass

    @dbus.service.signal(CB, signature="osu")
    def SelectionTransfer(self, session, mime, serial):
        pass

    def announce(self):
        for s in list(self.clipboard_sessions):
            if s in self.sessions:
                self.SelectionOwnerChanged(dbus.ObjectPath(s), dbus.Dictionary({
                    "mime_types": dbus.Array(self.clipboard["mimes"], signature="s"),
                    "session_is_owner": dbus.Boolean(self.clipboard["owner"] == s),
                }, signature="sv"))

    # ---- properties ----
    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        versions = {GS: 1, RD: 2, CB: 1}
        if name != "version" or interface not in versions:
            raise dbus.exceptions.DBusException("No such property", name="org.freedesktop.DBus.Error.InvalidArgs")
        return dbus.UInt32(versions[interface], variant_level=1)

    # ---- the test's controls ----
    @dbus.service.method(TEST, in_signature="", out_signature="s")
    def Calls(self):
        return json.dumps(self.calls)

    @dbus.service.method(TEST, in_signature="sb", out_signature="")
    def Shortcut(self, shortcut, down):
        """Sends the edge to every GlobalShortcuts session, and once more to a stranger's and to none."""
        signal = self.Activated if down else self.Deactivated
        signal(dbus.ObjectPath(PATH + "/session/1_999/someone_else"), shortcut, dbus.UInt64(0), {})
        signal(dbus.ObjectPath("/"), shortcut, dbus.UInt64(0), {})
        for path, kind in self.sessions.items():
            if kind == "shortcuts":
                signal(dbus.ObjectPath(path), shortcut, dbus.UInt64(0), {})

    @dbus.service.method(TEST, in_signature="s", out_signature="")
    def Repeat(self, shortcut):
        """A held key as some desktops report it: released and pressed again at once."""
        self.Shortcut(shortcut, False)
        self.Shortcut(shortcut, True)

    @dbus.service.method(TEST, in_signature="ss", out_signature="")
    def Copy(self, mime, text):
        """Another program copies `text`."""
        self.clipboard = {"owner": "other", "mimes": [str(mime)], "data": {str(mime): text.encode("utf-8")}}
        self.announce()

    @dbus.service.method(TEST, in_signature="s", out_signature="")
    def Paste(self, mime):
        """A target reads the clipboard: from the other program, or from the owning session."""
        owner = self.clipboard["owner"]
        if owner == "other":
            self.pasted.append(self.clipboard["data"].get(str(mime), b"").decode("utf-8", "replace"))
            return
        if owner in self.sessions:
            self.serial += 1
            self.SelectionTransfer(dbus.ObjectPath(owner), mime, dbus.UInt32(self.serial))

    @dbus.service.method(TEST, in_signature="", out_signature="as")
    def Pasted(self):
        return dbus.Array([p if p is not None else "<failed>" for p in self.pasted], signature="s")


portal = Portal()
bus.request_name("org.freedesktop.portal.Desktop")
print("ready", flush=True)
GLib.MainLoop().run()
