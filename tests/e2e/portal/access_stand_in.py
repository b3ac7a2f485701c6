# The desktop's access dialog for the end-to-end test: answers every request "Allow", as the
# user would, and prints what it was asked. Runs on the session bus until it is killed.
import sys

from gi.repository import Gio, GLib

XML = """<node><interface name='org.freedesktop.impl.portal.Access'>
<method name='AccessDialog'>
<arg type='o' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>
<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>
<arg type='a{sv}' direction='in'/><arg type='u' direction='out'/><arg type='a{sv}' direction='out'/>
</method></interface></node>"""
INTERFACE = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]


def call(connection, sender, path, interface, method, parameters, invocation):
    print("asked:", parameters.unpack()[3], file=sys.stderr, flush=True)
    invocation.return_value(GLib.Variant("(ua{sv})", (0, {})))


def acquired(connection, name):
    connection.register_object("/org/freedesktop/portal/desktop", INTERFACE, call, None, None)


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.impl.portal.desktop.corvanetest", 0,
                 acquired, lambda *a: print("ready", file=sys.stderr, flush=True), lambda *a: print("lost", file=sys.stderr, flush=True))
GLib.MainLoop().run()
