"""Finding the application's widgets on the accessibility bus, by role and accessible name,
as screen readers and GUI test tools find them. Import after the desk has started (the
display and the session bus must be set)."""

import os

import desk as desk_module


def connect(env):
    # libatspi finds the accessibility bus through the session bus (or the display).
    for key in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
        if key in env:
            os.environ[key] = env[key]
    import pyatspi  # noqa: E402  (needs the environment above)
    return pyatspi


class Accessible:
    def __init__(self, env, application="Corvane"):
        self.pyatspi = connect(env)
        self.application = application

    def pump(self):
        """Lets libatspi read what the bus said meanwhile (applications that came or went),
        which it keeps in a cache; nothing else runs its main loop here."""
        from gi.repository import GLib
        context = GLib.MainContext.default()
        while context.pending():
            context.iteration(False)

    def app(self, guard=2 * desk_module.GUARD):
        def look():
            self.pump()
            desktop = self.pyatspi.Registry.getDesktop(0)
            desktop.clearCache()
            for i in range(desktop.childCount):
                child = desktop.getChildAtIndex(i)
                if child is not None and child.name == self.application:
                    return child
            return None
        return desk_module.wait_for(look, "%s on the accessibility bus" % self.application, guard)

    def find_all(self, role, name=None, root=None, showing=True):
        root = root or self.app()
        states = self.pyatspi.STATE_SHOWING

        def match(node):
            try:
                return (node.getRoleName() == role and (name is None or node.name == name) and
                        (not showing or node.getState().contains(states)))
            except Exception:  # a node that went away while we looked
                return False
        return self.pyatspi.findAllDescendants(root, match)

    def find(self, role, name=None, guard=desk_module.GUARD, root=None):
        def look():
            nodes = self.find_all(role, name, root)
            return nodes[0] if nodes else None
        return desk_module.wait_for(look, "a showing %s %r" % (role, name), guard)

    def extents(self, node):
        e = node.queryComponent().getExtents(self.pyatspi.DESKTOP_COORDS)
        return (e.x, e.y, e.width, e.height)

    def centre(self, node):
        x, y, w, h = self.extents(node)
        return (x + w // 2, y + h // 2)

    def value(self, node):
        return node.queryValue().currentValue

    def value_text(self, node):
        """The value as its text ("6500 K"), where the accessibility bus carries it (the
        Value interface's text, at-spi 2.46 and later); None where it does not."""
        try:
            from gi.repository import Atspi
            text = Atspi.Value.get_text(node.get_value_iface())
            return text or None
        except Exception:
            return None

    def is_enabled(self, node):
        return node.getState().contains(self.pyatspi.STATE_ENABLED)

    def is_checked(self, node):
        states = node.getState()
        return states.contains(self.pyatspi.STATE_CHECKED) or states.contains(
            self.pyatspi.STATE_PRESSED)

    def names(self, root=None):
        """Every showing node's role and name under `root` (for failure messages)."""
        root = root or self.app()
        out = []

        def walk(node, depth):
            try:
                out.append("  " * depth + "%s %r" % (node.getRoleName(), node.name))
                for i in range(node.childCount):
                    walk(node.getChildAtIndex(i), depth + 1)
            except Exception:
                pass
        walk(root, 0)
        return "\n".join(out)
