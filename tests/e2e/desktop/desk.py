"""A desk for driving the desktop application as a person would: a private X server
(Xvfb, 1920 x 1080) with a window manager (openbox) and an XEmbed tray (trayer), inside
the private session bus that dbus-run-session gives this script (the accessibility bus
starts on it when Qt asks). Pointer and keys go through xdotool, screenshots through
ImageMagick's import. Every process started here is ended by its PID.

Waits are bounded polls for a condition, never fixed sleeps standing in for an event.
"""

import ctypes
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

GUARD = 30.0  # seconds: the longest any one condition may take
WM_CLASS = '"ostrel" "Corvane"'  # as xwininfo shows the class of every window of ostrel


class DeskError(AssertionError):
    pass


def _end_with_us():
    """In each child before it runs: SIGTERM when this script dies, however it dies (a test
    runner's SIGKILL included), so no X server or tray outlives the test."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def end_child(child, sig=signal.SIGTERM, guard=GUARD):
    """Ends one child by its PID (SIGKILL after `guard` seconds) and reaps it."""
    if child.poll() is None:
        child.send_signal(sig)
        try:
            child.wait(timeout=guard)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()


def wait_for(condition, what, guard=GUARD, step=0.05):
    """Polls `condition` until it returns something true; fails with `what` after `guard`."""
    until = time.monotonic() + guard
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > until:
            raise DeskError("timed out waiting for " + what)
        time.sleep(step)


class Desk:
    def __init__(self, screenshots, name):
        self.screenshots = os.path.join(screenshots, name)
        os.makedirs(self.screenshots, exist_ok=True)
        for old in os.listdir(self.screenshots):
            if old.endswith(".png"):
                os.remove(os.path.join(self.screenshots, old))
        self.home = tempfile.mkdtemp(prefix="corvane-desk-")
        self.runtime = os.path.join(self.home, "runtime")
        os.mkdir(self.runtime, 0o700)
        self.env = dict(os.environ)
        for key in ("WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "QT_QPA_PLATFORM",
                    "XDG_CURRENT_DESKTOP", "DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"):
            self.env.pop(key, None)
        self.env.update({
            "XDG_RUNTIME_DIR": self.runtime,
            "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
            "XDG_DATA_HOME": os.path.join(self.home, "data"),
            "XDG_CACHE_HOME": os.path.join(self.home, "cache"),
            "HOME": self.home,
            # Widgets are found through the accessibility bus, as screen readers find them.
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
            "QT_ACCESSIBILITY": "1",
            "NO_AT_BRIDGE": "0",
        })
        self.children = []  # (name, Popen), ended in reverse order
        self.logs = os.path.join(self.home, "logs")
        os.mkdir(self.logs)
        self.shot_number = 0
        self.tray = None
        self.classes = {}  # window id -> WM_CLASS text, as xwininfo last showed it

    # --- processes -------------------------------------------------------------------

    def spawn(self, name, argv, stdout=None):
        log = open(os.path.join(self.logs, name + ".log"), "ab")
        child = subprocess.Popen(argv, env=self.env, stdout=stdout or log, stderr=log,
                                 stdin=subprocess.DEVNULL, preexec_fn=_end_with_us)
        self.children.append((name, child))
        return child

    def log(self, name):
        try:
            with open(os.path.join(self.logs, name + ".log"), "r", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def end(self, child, sig=signal.SIGTERM, guard=GUARD):
        """Ends one child by its PID; returns its exit status."""
        end_child(child, sig, guard)
        self.children = [(n, c) for (n, c) in self.children if c is not child]
        return child.returncode

    def start(self):
        # A test runner that gives up on us sends SIGTERM: end our children on the way out.
        signal.signal(signal.SIGTERM, lambda *_: sys.exit("terminated"))
        # Xvfb picks a free display number and writes it to the pipe we hand it.
        read_end, write_end = os.pipe()
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1920x1080x24",
             "-nolisten", "tcp", "-noreset"],
            env=self.env, pass_fds=(write_end,), stdout=subprocess.DEVNULL,
            preexec_fn=_end_with_us,
            stderr=open(os.path.join(self.logs, "xvfb.log"), "ab"))
        self.children.append(("xvfb", xvfb))
        os.close(write_end)
        number = b""
        with os.fdopen(read_end, "rb") as pipe:
            while not number.endswith(b"\n"):
                byte = pipe.read(1)
                if not byte:
                    raise DeskError("Xvfb did not start: " + self.log("xvfb"))
                number += byte
        self.env["DISPLAY"] = ":" + number.decode().strip()
        # What the session bus starts on demand (the accessibility bus above all) gets this
        # desk's display and folders, not those of whoever started the bus: with those,
        # every desk on the machine put its accessibility bus at one path
        # (~/.cache/at-spi/bus), and a desk starting or ending beside this one took it away.
        self.run(["dbus-update-activation-environment", "DISPLAY", "HOME", "XDG_RUNTIME_DIR",
                  "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"])
        self.spawn("openbox", ["openbox", "--config-file", self._openbox_config()])
        wait_for(lambda: "Openbox" in self.run(["wmctrl", "-m"], check=False),
                 "the window manager")
        self.start_tray()
        return self

    def start_tray(self):
        self.tray = self.spawn("trayer", [
            "trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
            "--width", "120", "--height", "28", "--SetDockType", "true",
            "--SetPartialStrut", "true"])
        wait_for(lambda: self.find_window("panel") is not None, "the tray")

    def stop_tray(self):
        if self.tray is not None:
            self.end(self.tray)
            self.tray = None

    def keep_failure(self, notes):
        """Copies this run's screenshots and the logs of everything it started into a folder
        of the run's own, failures/<UTC time>-<pid>/ beside the screenshots, which later runs
        leave alone, with `notes` (the error, what the script saw) as notes.txt. Returns the
        folder."""
        kept = os.path.join(self.screenshots, "failures",
                            time.strftime("%Y%m%dT%H%M%SZ", time.gmtime()) + "-%d" % os.getpid())
        os.makedirs(kept, exist_ok=True)
        for name in sorted(os.listdir(self.screenshots)):
            if name.endswith(".png"):
                shutil.copy2(os.path.join(self.screenshots, name), kept)
        shutil.copytree(self.logs, os.path.join(kept, "logs"), dirs_exist_ok=True)
        with open(os.path.join(kept, "notes.txt"), "w") as f:
            f.write(notes)
        with open(os.path.join(kept, "windows.txt"), "w") as f:
            for name, child in self.children:
                state = child.poll()
                f.write("%s (pid %d): %s\n" % (name, child.pid,
                                               "running" if state is None else "ended %d" % state))
            f.write("active: %s\n" % self.active_window_name())
            f.write(self.run(["xprop", "-root", "_NET_CLIENT_LIST", "_NET_ACTIVE_WINDOW"],
                             check=False))
            f.write(self.run(["xwininfo", "-root", "-tree"], check=False))
        return kept

    def close(self):
        for _, child in reversed(list(self.children)):
            self.end(child, guard=10)
        shutil.rmtree(self.home, ignore_errors=True)

    def _openbox_config(self):
        # openbox's defaults, except that new windows get the focus (a person's click
        # would give it) and no desktop margins.
        path = os.path.join(self.home, "openbox-rc.xml")
        with open(path, "w") as f:
            f.write("""<?xml version="1.0"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>
  <placement><policy>Smart</policy><center>yes</center></placement>
  <desktops><number>1</number></desktops>
</openbox_config>
""")
        return path

    # --- looking -----------------------------------------------------------------------

    def run(self, argv, check=True):
        done = subprocess.run(argv, env=self.env, capture_output=True, text=True)
        if check and done.returncode != 0:
            raise DeskError(" ".join(argv) + " failed: " + done.stderr)
        return done.stdout

    def windows(self):
        """Every window in the X tree: (id, name, width, height, x, y) in screen space."""
        tree = self.run(["xwininfo", "-root", "-tree"], check=False)
        found = []
        pattern = re.compile(
            r'^\s*(0x[0-9a-f]+) (?:"(.*)"|\(has no name\)): \((.*)\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)')
        for line in tree.splitlines():
            m = pattern.match(line)
            if m:
                self.classes[m.group(1)] = m.group(3)
                found.append((m.group(1), m.group(2) or "", int(m.group(4)), int(m.group(5)),
                              int(m.group(6)), int(m.group(7))))
        return found

    def find_window(self, name, visible_only=True):
        for window in self.windows():
            if window[1] == name and (not visible_only or self.is_viewable(window[0])):
                return window
        return None

    def is_viewable(self, window_id):
        info = self.run(["xwininfo", "-id", window_id], check=False)
        return "IsViewable" in info

    def visible_window_named(self, title):
        """The geometry of the viewable top-level window titled `title`, or None. Menus,
        whose windows Qt names after the application too, are not counted: they are small."""
        ids = self.run(["xdotool", "search", "--onlyvisible", "--name", "^" + re.escape(title) + "$"],
                       check=False).split()
        for window_id in ids:
            geometry = self.run(["xdotool", "getwindowgeometry", window_id], check=False)
            m = re.search(r"Position: (-?\d+),(-?\d+).*?Geometry: (\d+)x(\d+)", geometry, re.S)
            if m and self.is_viewable(hex(int(window_id))):
                x, y, w, h = map(int, m.groups())
                if h < 220:
                    continue
                return (window_id, x, y, w, h)
        return None

    def tray_icon(self):
        """The embedded icon of ostrel inside the tray, once the tray has put it in its place:
        (x, y, width, height). Before that the icon's window shows at the screen's top-left
        corner, and then at the tray's left end: a click there reaches nothing, so neither
        counts. The tray packs icons from its right end (--align right)."""
        tray = self.find_window("panel")
        if tray is None:
            return None
        _, _, tw, th, tx, ty = tray
        for window_id, name, w, h, x, y in self.windows():
            if self.classes.get(window_id) == WM_CLASS and 1 < w <= 64 and \
                    1 < h <= 64 and tx <= x and x + w <= tx + tw and ty <= y and \
                    y + h <= ty + th and tx + tw - (x + w) <= 4 and self.is_viewable(window_id):
                return (x, y, w, h)
        return None

    def active_window_name(self):
        return self.run(["xdotool", "getactivewindow", "getwindowname"], check=False).strip()

    def wait_active(self, title):
        """Waits until the window manager has given `title` the focus: a window that is
        activated later would take it from a panel opened before."""
        wait_for(lambda: self.active_window_name() == title, "%r to be active" % title)

    def menu_near(self, icon):
        """A small viewable override-redirect window just below the icon: its menu."""
        for window_id, name, w, h, x, y in self.windows():
            if 40 <= w <= 400 and 20 <= h <= 200 and abs(y - (icon[1] + icon[3])) < 40 and \
                    self.classes.get(window_id) == WM_CLASS and \
                    self.is_viewable(window_id):
                return (x, y, w, h)
        return None

    def menu_near_point(self, px, py):
        """A small viewable window of ostrel's that opened around (px, py): a menu."""
        for window_id, name, w, h, x, y in self.windows():
            if 40 <= w <= 400 and 15 <= h <= 200 and abs(x - px) < 300 and abs(y - py) < 200 and \
                    self.classes.get(window_id) == WM_CLASS and \
                    name != "Corvane Preview" and self.is_viewable(window_id):
                return (x, y, w, h)
        return None

    def shot(self, label, crop=None):
        """Keeps a screenshot of the whole screen (or `crop` = (x, y, w, h) of it)."""
        self.shot_number += 1
        path = os.path.join(self.screenshots, "%02d-%s.png" % (self.shot_number, label))
        argv = ["import", "-window", "root"]
        if crop:
            argv += ["-crop", "%dx%d+%d+%d" % (crop[2], crop[3], crop[0], crop[1])]
        self.run(argv + [path])
        return path

    def pixels(self, crop):
        """Mean red, green and blue of a region of the screen, 0..255."""
        out = self.run(["import", "-window", "root", "-crop",
                        "%dx%d+%d+%d" % (crop[2], crop[3], crop[0], crop[1]),
                        "-resize", "1x1!", "-depth", "8", "txt:-"])
        m = re.search(r"\((\d+),(\d+),(\d+)", out.splitlines()[-1])
        return tuple(int(v) for v in m.groups())

    def distinct_colours(self, crop):
        out = self.run(["import", "-window", "root", "-crop",
                        "%dx%d+%d+%d" % (crop[2], crop[3], crop[0], crop[1]),
                        "-format", "%k", "info:"])
        return int(out.strip())

    # --- acting ------------------------------------------------------------------------

    def click(self, x, y, button=1):
        self.run(["xdotool", "mousemove", str(int(x)), str(int(y)), "click", str(button)])

    def drag(self, start, end, steps=12):
        self.run(["xdotool", "mousemove", str(int(start[0])), str(int(start[1])), "mousedown", "1"])
        for i in range(1, steps + 1):
            x = start[0] + (end[0] - start[0]) * i / steps
            y = start[1] + (end[1] - start[1]) * i / steps
            self.run(["xdotool", "mousemove", str(int(x)), str(int(y))])
        self.run(["xdotool", "mouseup", "1"])

    def key(self, name):
        self.run(["xdotool", "key", name])
