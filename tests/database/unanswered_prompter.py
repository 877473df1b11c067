#!/usr/bin/python3
"""A stand-in for the keyring's system prompter that shows a prompt nobody
answers: it owns org.gnome.keyring.SystemPrompter on the session bus, says it
is ready when the keyring begins prompting, and then never answers the
prompt. Prints "ready" once it owns the name; runs until the bus goes.
"""
from gi.repository import Gio, GLib

INTERFACE = """<node><interface name="org.gnome.keyring.internal.Prompter">
<method name="BeginPrompting"><arg type="o" name="callback" direction="in"/></method>
<method name="PerformPrompt"><arg type="o" name="callback" direction="in"/><arg type="s" name="type" direction="in"/>
<arg type="a{sv}" name="properties" direction="in"/><arg type="s" name="exchange" direction="in"/></method>
<method name="StopPrompting"><arg type="o" name="callback" direction="in"/></method>
</interface></node>"""


def on_call(connection, sender, path, interface, method, parameters, invocation):
    invocation.return_value(None)


bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
info = Gio.DBusNodeInfo.new_for_xml(INTERFACE)
bus.register_object("/org/gnome/keyring/Prompter", info.interfaces[0], on_call, None, None)
loop = GLib.MainLoop()
Gio.bus_own_name_on_connection(bus, "org.gnome.keyring.SystemPrompter", Gio.BusNameOwnerFlags.NONE,
                               lambda *_: print("ready", flush=True), lambda *_: loop.quit())
bus.connect("closed", lambda *_: loop.quit())
loop.run()
