#!/usr/bin/env python3
"""A stand-in for the desktop's GlobalShortcuts and RemoteDesktop portals on a private bus.

Usage: fake_portal.py [VERSION [REMOTE_DESKTOP_VERSION]]

Starts a private dbus-daemon, prints its address, then owns org.freedesktop.portal.Desktop and serves the GlobalShortcuts methods
the program uses (CreateSession, BindShortcuts, ListShortcuts, the version
property, Session.Close), answering each request with a Request::Response
signal, and the RemoteDesktop ones (CreateSession, SelectDevices, Start,
NotifyKeyboardKeycode, the version and AvailableDeviceTypes properties;
REMOTE_DESKTOP_VERSION 0 leaves that interface out). Tests steer it through
org.tiloma.test.FakePortal on the same object: the answer code of the next
requests, Activated/Deactivated of a bound shortcut, closing the sessions
from the portal's side, what was bound, the keys received and the dialogs
the remote desktop would have shown. Prints "ready" once it owns its name.
The fake and its bus end with the test that started them, also when the
test is killed.
"""

import ctypes
import os
import signal
import subprocess
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

PORTAL_NAME = "org.freedesktop.portal.Desktop"
PORTAL_PATH = "/org/freedesktop/portal/desktop"
SHORTCUTS = "org.freedesktop.portal.GlobalShortcuts"
REMOTE = "org.freedesktop.portal.RemoteDesktop"
REQUEST = "org.freedesktop.portal.Request"
SESSION = "org.freedesktop.portal.Session"
CONTROL = "org.tiloma.test.FakePortal"


def sender_element(sender):
    return sender.lstrip(":").replace(".", "_")


class Request(dbus.service.Object):
    def __init__(self, bus, path):
        super().__init__(bus, path)

    @dbus.service.signal(REQUEST, signature="ua{sv}")
    def Response(self, code, results):
        pass

    @dbus.service.method(REQUEST)
    def Close(self):
        pass


class Session(dbus.service.Object):
    def __init__(self, bus, path, portal):
        super().__init__(bus, path)
        self.path = path
        self.portal = portal

    @dbus.service.method(SESSION)
    def Close(self):
        self.portal.closed.append(self.path)
        self.portal.sessions.pop(self.path, None)
        self.portal.session_objects.pop(self.path, None)
        self.remove_from_connection()

    @dbus.service.signal(SESSION, signature="a{sv}")
    def Closed(self, details):
        pass


class RemoteDesktopSessions(dbus.service.Object):
    """RemoteDesktop's CreateSession: dbus-python finds one method of a name
    per class, so the second interface's comes from a base class."""

    @dbus.service.method(REMOTE, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        return self.create_session(options, sender)


class Portal(RemoteDesktopSessions):
    def __init__(self, bus, version, remote_version):
        super().__init__(bus, PORTAL_PATH)
        self.bus = bus
        self.version = version
        self.remote_version = remote_version
        self.answer = 0  # the response code of the next requests
        self.remote_answer = 0  # the response code of the next remote-desktop Start
        self.remote_sessions = {}  # path -> {"started": bool, "token": str given in SelectDevices}
        self.issued = set()  # restore tokens handed out and not yet used
        self.keys = []  # (keycode, state) of NotifyKeyboardKeycode, in order
        self.selects = []  # (types, persist_mode, restore_token) of each SelectDevices
        self.dialogs = 0  # Starts that would have shown the dialog
        self.sessions = {}  # path -> bound [(id, trigger, description)]
        self.session_objects = {}  # path -> Session
        self.closed = []
        self.binds = []  # every BindShortcuts: [(session, [(id, trigger, description)])]

    def respond(self, sender, token, code, results):
        path = "%s/request/%s/%s" % (PORTAL_PATH, sender_element(sender), token)
        request = Request(self.bus, path)

        def send():
            request.Response(dbus.UInt32(code), dbus.Dictionary(results, signature="sv"))
            request.remove_from_connection()
            return False

        # The answer follows the method's reply, as a real portal's does.
        GLib.timeout_add(5, send)
        return dbus.ObjectPath(path)

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if interface == SHORTCUTS and name == "version":
            return dbus.UInt32(self.version)
        if interface == REMOTE and self.remote_version > 0:
            if name == "version":
                return dbus.UInt32(self.remote_version)
            if name == "AvailableDeviceTypes":
                return dbus.UInt32(7)
        raise dbus.exceptions.DBusException("no such property", name="org.freedesktop.DBus.Error.InvalidArgs")

    @dbus.service.method(SHORTCUTS, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        return self.create_session(options, sender)

    def create_session(self, options, sender):
        token = str(options["handle_token"])
        session_path = "%s/session/%s/%s" % (PORTAL_PATH, sender_element(sender), options["session_handle_token"])
        if self.answer == 0:
            self.sessions[session_path] = []
            self.remote_sessions[session_path] = {"started": False, "token": ""}
            self.session_objects[session_path] = Session(self.bus, session_path, self)
            return self.respond(sender, token, 0, {"session_handle": dbus.String(session_path)})
        return self.respond(sender, token, self.answer, {})

    @dbus.service.method(SHORTCUTS, in_signature="oa(sa{sv})sa{sv}", out_signature="o", sender_keyword="sender")
    def BindShortcuts(self, session, shortcuts, parent_window, options, sender=None):
        token = str(options["handle_token"])
        asked = [(str(i), str(d.get("preferred_trigger", "")), str(d.get("description", ""))) for i, d in shortcuts]
        self.binds.append((str(session), asked))
        if self.answer != 0 or str(session) not in self.sessions:
            return self.respond(sender, token, self.answer or 2, {})
        self.sessions[str(session)] = asked
        bound = dbus.Array(
            [dbus.Struct((i, dbus.Dictionary({"description": d, "trigger_description": t or "unset"},
                                             signature="sv"))) for i, t, d in asked],
            signature="(sa{sv})")
        return self.respond(sender, token, 0, {"shortcuts": bound})

    @dbus.service.method(SHORTCUTS, in_signature="oa{sv}", out_signature="o", sender_keyword="sender")
    def ListShortcuts(self, session, options, sender=None):
        listed = dbus.Array([dbus.Struct((i, dbus.Dictionary({"description": d}, signature="sv")))
                             for i, t, d in self.sessions.get(str(session), [])], signature="(sa{sv})")
        return self.respond(sender, str(options["handle_token"]), 0, {"shortcuts": listed})

    @dbus.service.method(REMOTE, in_signature="oa{sv}", out_signature="o", sender_keyword="sender")
    def SelectDevices(self, session, options, sender=None):
        token = str(options["handle_token"])
        restore = str(options.get("restore_token", ""))
        self.selects.append((int(options.get("types", 0)), int(options.get("persist_mode", 0)), restore))
        if str(session) not in self.remote_sessions:
            return self.respond(sender, token, 2, {})
        self.remote_sessions[str(session)]["token"] = restore
        self.remote_sessions[str(session)]["persist"] = int(options.get("persist_mode", 0))
        return self.respond(sender, token, 0, {})

    @dbus.service.method(REMOTE, in_signature="osa{sv}", out_signature="o", sender_keyword="sender")
    def Start(self, session, parent_window, options, sender=None):
        token = str(options["handle_token"])
        state = self.remote_sessions.get(str(session))
        if state is None:
            return self.respond(sender, token, 2, {})
        restored = state["token"] in self.issued
        self.issued.discard(state["token"])
        if not restored:
            self.dialogs += 1
        if not restored and self.remote_answer != 0:
            return self.respond(sender, token, self.remote_answer, {})
        state["started"] = True
        results = {"devices": dbus.UInt32(1)}
        if self.remote_version >= 2 and state.get("persist", 0) != 0:
            new_token = "restore-%d" % (len(self.selects))
            self.issued.add(new_token)
            results["restore_token"] = dbus.String(new_token)
        return self.respond(sender, token, 0, results)

    @dbus.service.method(REMOTE, in_signature="oa{sv}iu")
    def NotifyKeyboardKeycode(self, session, options, keycode, state):
        if not self.remote_sessions.get(str(session), {}).get("started"):
            raise dbus.exceptions.DBusException("the session is not started",
                                                name="org.freedesktop.DBus.Error.AccessDenied")
        self.keys.append((int(keycode), int(state)))

    @dbus.service.signal(SHORTCUTS, signature="osta{sv}")
    def Activated(self, session, shortcut_id, timestamp, options):
        pass

    @dbus.service.signal(SHORTCUTS, signature="osta{sv}")
    def Deactivated(self, session, shortcut_id, timestamp, options):
        pass

    def live_session_with(self, shortcut_id):
        for path, bound in self.sessions.items():
            if any(i == shortcut_id for i, _, _ in bound):
                return path
        return None

    # The test's controls.
    @dbus.service.method(CONTROL, in_signature="u")
    def SetAnswer(self, code):
        self.answer = int(code)

    @dbus.service.method(CONTROL, in_signature="sb", out_signature="b")
    def Press(self, shortcut_id, down):
        session = self.live_session_with(str(shortcut_id))
        if session is None:
            return False
        signal = self.Activated if down else self.Deactivated
        signal(dbus.ObjectPath(session), shortcut_id, dbus.UInt64(0), dbus.Dictionary({}, signature="sv"))
        return True

    @dbus.service.method(CONTROL, in_signature="s", out_signature="b")
    def PressTwice(self, shortcut_id):
        """Two presses and releases back to back (a double tap)."""
        session = self.live_session_with(str(shortcut_id))
        if session is None:
            return False
        for signal in (self.Activated, self.Deactivated, self.Activated, self.Deactivated):
            signal(dbus.ObjectPath(session), shortcut_id, dbus.UInt64(0), dbus.Dictionary({}, signature="sv"))
        return True

    @dbus.service.method(CONTROL, out_signature="a(ss)")
    def Bound(self):
        """The shortcuts of the live sessions: (id, preferred trigger)."""
        return [(i, t) for bound in self.sessions.values() for i, t, _ in bound]

    @dbus.service.method(CONTROL, out_signature="uu")
    def Counts(self):
        """BindShortcuts calls so far, sessions closed by the client."""
        return (len(self.binds), len(self.closed))

    @dbus.service.method(CONTROL)
    def CloseSessions(self):
        """The portal ends every session on its own (its backend went away)."""
        for path in list(self.sessions):
            self.sessions.pop(path)
            self.remote_sessions.pop(path, None)
            session = self.session_objects.pop(path)
            session.Closed(dbus.Dictionary({}, signature="sv"))
            session.remove_from_connection()

    @dbus.service.method(CONTROL, in_signature="u")
    def SetRemoteAnswer(self, code):
        """The response code of the next remote-desktop Starts that show the dialog."""
        self.remote_answer = int(code)

    # Signed numbers only: gdbus prints them without a type annotation.
    @dbus.service.method(CONTROL, out_signature="a(ii)")
    def Keys(self):
        """The keys received: (evdev keycode, 1 pressed / 0 released), in order."""
        return [(dbus.Int32(k), dbus.Int32(s)) for k, s in self.keys]

    @dbus.service.method(CONTROL, out_signature="a(iis)")
    def Selects(self):
        """Each SelectDevices: (device types, persist mode, restore token given)."""
        return [(dbus.Int32(t), dbus.Int32(p), r) for t, p, r in self.selects]

    @dbus.service.method(CONTROL, out_signature="u")
    def Dialogs(self):
        """The remote-desktop Starts that would have shown the desktop's dialog."""
        return dbus.UInt32(self.dialogs)


PR_SET_PDEATHSIG = 1


def die_with_parent():
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def main():
    die_with_parent()
    daemon = subprocess.Popen(
        ["dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf", "--nofork", "--nopidfile",
         "--print-address=1"],
        stdout=subprocess.PIPE, text=True, preexec_fn=die_with_parent)
    address = daemon.stdout.readline().strip()
    print(address, flush=True)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    try:
        DBusGMainLoop(set_as_default=True)
        bus = dbus.bus.BusConnection(address)
        version = int(sys.argv[1]) if len(sys.argv) > 1 else 2
        remote_version = int(sys.argv[2]) if len(sys.argv) > 2 else 2
        portal = Portal(bus, version, remote_version)
        name = dbus.service.BusName(PORTAL_NAME, bus)
        print("ready", flush=True)
        loop.run()
    finally:
        daemon.terminate()
        daemon.wait()
    # Skips releasing the name on a bus that is gone.
    os._exit(0)


if __name__ == "__main__":
    main()
