"""A test-only desktop portal: RemoteDesktop and ScreenCast on the session
bus as org.freedesktop.portal.Desktop, carried out by mutter's own D-Bus
interfaces (org.gnome.Mutter.RemoteDesktop and .ScreenCast) with no
dialog. The consent the user would give is this program's argument:

    portal_standin.py grant      every session is granted with pointer and keyboard
    portal_standin.py cancel     the user cancels the dialog
    portal_standin.py no-input   the screen is shared without remote interaction

It prints one JSON line per event the tests look at ("ready" once it owns
the name; {"start": {...}} with the restore token a session was started
with), and keeps the sessions' requests as the real portal's interface
describes them: a Request object per call whose Response signal carries
the results.
"""

import json
import os
import socket
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

PORTAL = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
RD = "org.freedesktop.portal.RemoteDesktop"
SC = "org.freedesktop.portal.ScreenCast"
REQUEST = "org.freedesktop.portal.Request"
SESSION = "org.freedesktop.portal.Session"
MUTTER_RD = "org.gnome.Mutter.RemoteDesktop"
MUTTER_SC = "org.gnome.Mutter.ScreenCast"
# The portal's cursor modes (1 hidden, 2 embedded, 4 metadata) as mutter's.
MUTTER_CURSOR = {1: 0, 2: 1, 4: 2}


def emit(record):
    print(json.dumps(record), flush=True)


def sender_part(sender: str) -> str:
    return sender.lstrip(":").replace(".", "_")


class Request(dbus.service.Object):
    def __init__(self, bus, path):
        super().__init__(bus, path)

    @dbus.service.signal(REQUEST, signature="ua{sv}")
    def Response(self, code, results):
        pass

    @dbus.service.method(REQUEST, in_signature="", out_signature="")
    def Close(self):
        self.remove_from_connection()


class Session(dbus.service.Object):
    def __init__(self, portal, path):
        super().__init__(portal.bus, path)
        self.portal = portal
        self.path = path
        rd = portal.bus.get_object(MUTTER_RD, "/org/gnome/Mutter/RemoteDesktop")
        self.rd_path = dbus.Interface(rd, MUTTER_RD).CreateSession()
        self.rd = dbus.Interface(portal.bus.get_object(MUTTER_RD, self.rd_path),
                                 MUTTER_RD + ".Session")
        session_id = portal.bus.get_object(MUTTER_RD, self.rd_path).Get(
            MUTTER_RD + ".Session", "SessionId", dbus_interface=dbus.PROPERTIES_IFACE)
        sc = portal.bus.get_object(MUTTER_SC, "/org/gnome/Mutter/ScreenCast")
        self.sc_path = dbus.Interface(sc, MUTTER_SC).CreateSession(
            {"remote-desktop-session-id": session_id})
        self.sc = dbus.Interface(portal.bus.get_object(MUTTER_SC, self.sc_path),
                                 MUTTER_SC + ".Session")
        self.cursor_mode = 1
        self.devices = 0
        self.streams = []  # (mutter stream path, node, position, size)
        self.closed = False

    @dbus.service.method(SESSION, in_signature="", out_signature="")
    def Close(self):
        self.end()

    @dbus.service.signal(SESSION, signature="a{sv}")
    def Closed(self, details):
        pass

    def end(self):
        if self.closed:
            return
        self.closed = True
        try:
            self.rd.Stop()
        except dbus.DBusException:
            pass
        self.remove_from_connection()


class Portal(dbus.service.Object):
    def __init__(self, bus, answer):
        super().__init__(bus, PATH)
        self.bus = bus
        self.answer = answer
        self.sessions = {}
        self.tokens = 0

    # ---- properties ----
    PROPS = {RD: {"version": dbus.UInt32(2), "AvailableDeviceTypes": dbus.UInt32(3)},
             SC: {"version": dbus.UInt32(4), "AvailableSourceTypes": dbus.UInt32(1),
                  "AvailableCursorModes": dbus.UInt32(7)}}

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, iface, name):
        try:
            return self.PROPS[iface][name]
        except KeyError:
            raise dbus.DBusException("no such property",
                                     name="org.freedesktop.DBus.Error.InvalidArgs")

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        return self.PROPS.get(iface, {})

    # ---- requests ----
    def request(self, sender, options, results_fn):
        path = f"{PATH}/request/{sender_part(sender)}/{options['handle_token']}"
        req = Request(self.bus, path)

        def answer():
            try:
                code, results = results_fn()
            except Exception as e:  # noqa: BLE001 (reported as the portal would)
                emit({"error": str(e)})
                code, results = 2, {}
            req.Response(dbus.UInt32(code), dbus.Dictionary(results, signature="sv"))
            req.remove_from_connection()
            return False

        GLib.idle_add(answer)
        return dbus.ObjectPath(path)

    def session(self, handle):
        return self.sessions[str(handle)]

    @dbus.service.method(RD, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        path = f"{PATH}/session/{sender_part(sender)}/{options['session_handle_token']}"

        def results():
            self.sessions[path] = Session(self, path)
            return 0, {"session_handle": dbus.String(path)}

        return self.request(sender, options, results)

    @dbus.service.method(RD, in_signature="oa{sv}", out_signature="o", sender_keyword="sender")
    def SelectDevices(self, handle, options, sender=None):
        s = self.session(handle)
        s.devices = int(options.get("types", 3))
        s.persist = int(options.get("persist_mode", 0))
        s.restore = str(options.get("restore_token", ""))
        return self.request(sender, options, lambda: (0, {}))

    @dbus.service.method(SC, in_signature="oa{sv}", out_signature="o", sender_keyword="sender")
    def SelectSources(self, handle, options, sender=None):
        s = self.session(handle)
        s.cursor_mode = int(options.get("cursor_mode", 1))
        return self.request(sender, options, lambda: (0, {}))

    @dbus.service.method(RD, in_signature="osa{sv}", out_signature="o", sender_keyword="sender")
    def Start(self, handle, parent, options, sender=None):
        s = self.session(handle)

        def results():
            emit({"start": {"restore_token": s.restore}})
            if self.answer == "cancel":
                return 1, {}
            display = dbus.Interface(
                self.bus.get_object("org.gnome.Mutter.DisplayConfig",
                                    "/org/gnome/Mutter/DisplayConfig"),
                "org.gnome.Mutter.DisplayConfig")
            _, monitors, logical, _ = display.GetCurrentState()
            nodes = {}
            for m in monitors:
                connector = str(m[0][0])
                stream_path = s.sc.RecordMonitor(
                    connector, {"cursor-mode": dbus.UInt32(MUTTER_CURSOR.get(s.cursor_mode, 0))})
                stream = self.bus.get_object(MUTTER_SC, stream_path)
                stream.connect_to_signal(
                    "PipeWireStreamAdded",
                    lambda node, p=str(stream_path): nodes.__setitem__(p, int(node)),
                    dbus_interface=MUTTER_SC + ".Stream")
                s.streams.append(str(stream_path))
            s.rd.Start()
            loop = GLib.MainContext.default()
            deadline = GLib.get_monotonic_time() + 10_000_000
            while len(nodes) < len(s.streams) and GLib.get_monotonic_time() < deadline:
                loop.iteration(True)
            streams = []
            for p in s.streams:
                params = self.bus.get_object(MUTTER_SC, p).Get(
                    MUTTER_SC + ".Stream", "Parameters", dbus_interface=dbus.PROPERTIES_IFACE)
                s.node_path = getattr(s, "node_path", {})
                s.node_path[nodes[p]] = p
                streams.append(dbus.Struct((dbus.UInt32(nodes[p]), dbus.Dictionary({
                    "position": dbus.Struct(params["position"], signature="ii"),
                    "size": dbus.Struct(params["size"], signature="ii"),
                    "source_type": dbus.UInt32(1)}, signature="sv")), signature="ua{sv}"))
            devices = 0 if self.answer == "no-input" else s.devices
            out = {"devices": dbus.UInt32(devices),
                   "streams": dbus.Array(streams, signature="(ua{sv})")}
            if s.persist == 2:
                self.tokens += 1
                out["restore_token"] = dbus.String(f"standin-token-{os.getpid()}-{self.tokens}")
            return 0, out

        return self.request(sender, options, results)

    @dbus.service.method(SC, in_signature="oa{sv}", out_signature="h")
    def OpenPipeWireRemote(self, handle, options):
        self.session(handle)
        runtime = os.environ["XDG_RUNTIME_DIR"]
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.connect(os.path.join(runtime, "pipewire-0"))
        fd = dbus.types.UnixFd(sock.fileno())
        sock.close()
        return fd

    # ---- input, forwarded ----
    @dbus.service.method(RD, in_signature="oa{sv}udd", out_signature="")
    def NotifyPointerMotionAbsolute(self, handle, options, node, x, y):
        s = self.session(handle)
        s.rd.NotifyPointerMotionAbsolute(s.node_path[int(node)], x, y)

    @dbus.service.method(RD, in_signature="oa{sv}dd", out_signature="")
    def NotifyPointerMotion(self, handle, options, dx, dy):
        self.session(handle).rd.NotifyPointerMotionRelative(dx, dy)

    @dbus.service.method(RD, in_signature="oa{sv}iu", out_signature="")
    def NotifyPointerButton(self, handle, options, button, state):
        self.session(handle).rd.NotifyPointerButton(button, bool(state))

    @dbus.service.method(RD, in_signature="oa{sv}ui", out_signature="")
    def NotifyPointerAxisDiscrete(self, handle, options, axis, steps):
        self.session(handle).rd.NotifyPointerAxisDiscrete(axis, steps)

    @dbus.service.method(RD, in_signature="oa{sv}iu", out_signature="")
    def NotifyKeyboardKeysym(self, handle, options, keysym, state):
        self.session(handle).rd.NotifyKeyboardKeysym(dbus.UInt32(keysym), bool(state))

    @dbus.service.method(RD, in_signature="oa{sv}iu", out_signature="")
    def NotifyKeyboardKeycode(self, handle, options, keycode, state):
        self.session(handle).rd.NotifyKeyboardKeycode(dbus.UInt32(keycode), bool(state))


def main(answer: str) -> None:
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    portal = Portal(bus, answer)
    name = dbus.service.BusName(PORTAL, bus, do_not_queue=True)
    emit("ready")
    try:
        GLib.MainLoop().run()
    finally:
        del name, portal


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "grant")
