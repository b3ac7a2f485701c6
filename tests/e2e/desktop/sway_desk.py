"""The desktop application on Wayland with a real StatusNotifierItem tray: sway's headless
backend and waybar's tray on a private session bus. The tray starts after Corvane (the
"Corvane" window gives way to the icon), the icon's pixels are checked against a black bar
and, after the tray restarts, a white one; the tray's Activate opens the panel, the menu the
tray shows has Corvane's two items, a ContextMenu call shows the menu, and "Quit Corvane"
from the tray's menu ends the process. The headless seat has no pointer, so clicks are made
as the tray makes them: over D-Bus. Screenshots (1x and 2x) in build/screenshots/sway-desk/.

sway refuses to run as root, so run as root everything on this desk runs as an unprivileged
user made for the test ("corvane-desk"); run as anyone else, as that user. Every process
started here is ended by its PID.

Usage: /usr/bin/python3 sway_desk.py BIN_DIR SOURCE_DIR SCREENSHOT_DIR
"""

import json
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desk import DeskError, _end_with_us, end_child, wait_for  # noqa: E402

DESK_USER = "corvane-desk"
BAR_HEIGHT = 28
WIDTH, HEIGHT = 1600, 1000
WATCHER = ("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
           "org.kde.StatusNotifierWatcher")
ITEM_INTERFACE = "org.kde.StatusNotifierItem"


def check(condition, message):
    if not condition:
        raise DeskError(message)


def desk_user():
    """(uid, gid) to run the desk as: ours, or, for root, the test's own user."""
    if os.geteuid() != 0:
        return None
    try:
        entry = pwd.getpwnam(DESK_USER)
    except KeyError:
        subprocess.run(["useradd", "--system", "--user-group", "--no-create-home",
                        "--home-dir", "/nonexistent", "--shell", "/usr/sbin/nologin", DESK_USER],
                       check=True)
        entry = pwd.getpwnam(DESK_USER)
    return entry.pw_uid, entry.pw_gid


class SwayDesk:
    def __init__(self, bin_dir, source_dir, screenshots):
        self.bin = bin_dir
        self.source = source_dir
        self.screenshots = os.path.join(screenshots, "sway-desk")
        os.makedirs(self.screenshots, exist_ok=True)
        for old in os.listdir(self.screenshots):
            if old.endswith(".png"):
                os.remove(os.path.join(self.screenshots, old))
        self.user = desk_user()
        self.home = tempfile.mkdtemp(prefix="corvane-sway-")
        os.chmod(self.home, 0o755)
        self.runtime = os.path.join(self.home, "runtime")
        self.logs = os.path.join(self.home, "logs")
        for folder in (self.runtime, self.logs, os.path.join(self.home, "config")):
            os.mkdir(folder, 0o700)
            if self.user:
                os.chown(folder, *self.user)
        # Corvane's symbolic icon in a data folder of the session, as an install puts it.
        icons = os.path.join(self.home, "share", "icons", "hicolor", "symbolic", "apps")
        os.makedirs(icons)
        shutil.copy(os.path.join(source_dir, "packaging", "desktop",
                                 "app.corvane.Ostrel-symbolic.svg"), icons)
        os.chmod(os.path.join(self.home, "share"), 0o755)
        self.env = {
            "PATH": "/usr/local/bin:/usr/bin:/bin",
            "HOME": self.home,
            "XDG_RUNTIME_DIR": self.runtime,
            "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
            "XDG_DATA_HOME": os.path.join(self.home, "data"),
            "XDG_CACHE_HOME": os.path.join(self.home, "cache"),
            "XDG_DATA_DIRS": os.path.join(self.home, "share") + ":/usr/local/share:/usr/share",
            "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(self.runtime, "bus"),
            "LANG": "C.UTF-8",
        }
        self.children = []
        self.shot_number = 0
        self.waybar = None

    # --- processes -------------------------------------------------------------------

    def _as_desk_user(self):
        _end_with_us()
        if self.user:
            os.setgroups([])
            os.setgid(self.user[1])
            os.setuid(self.user[0])

    def spawn(self, name, argv, extra_env=None, stdout=None):
        log = open(os.path.join(self.logs, name + ".log"), "ab")
        env = dict(self.env, **(extra_env or {}))
        child = subprocess.Popen(argv, env=env, stdout=stdout or log, stderr=log,
                                 stdin=subprocess.DEVNULL, preexec_fn=self._as_desk_user)
        self.children.append((name, child))
        return child

    def run(self, argv, check_rc=True):
        done = subprocess.run(argv, env=self.env, capture_output=True, text=True,
                              preexec_fn=self._as_desk_user, timeout=60)
        if check_rc and done.returncode != 0:
            raise DeskError(" ".join(argv) + " failed: " + done.stderr)
        return done.stdout

    def log(self, name):
        try:
            with open(os.path.join(self.logs, name + ".log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def end(self, child, guard=20):
        end_child(child, guard=guard)
        self.children = [(n, c) for (n, c) in self.children if c is not child]
        return child.returncode

    def start(self):
        signal.signal(signal.SIGTERM, lambda *_: sys.exit("terminated"))
        bus = os.path.join(self.runtime, "bus")
        self.spawn("dbus", ["dbus-daemon", "--session", "--nofork", "--nopidfile",
                            "--address=unix:path=" + bus])
        wait_for(lambda: os.path.exists(bus), "the session bus")
        config = os.path.join(self.home, "sway.conf")
        with open(config, "w") as f:
            f.write("output HEADLESS-1 resolution %dx%d\n" % (WIDTH, HEIGHT))
        self.spawn("sway", ["sway", "-c", config], {
            "WLR_BACKENDS": "headless", "WLR_LIBINPUT_NO_DEVICES": "1",
            "WLR_RENDERER": "pixman"})
        wait_for(lambda: os.path.exists(os.path.join(self.runtime, "wayland-1")),
                 "sway's Wayland socket")
        self.env["WAYLAND_DISPLAY"] = "wayland-1"
        sockets = wait_for(lambda: [n for n in os.listdir(self.runtime)
                                    if n.startswith("sway-ipc.")], "sway's IPC socket")
        self.env["SWAYSOCK"] = os.path.join(self.runtime, sockets[0])
        return self

    def start_tray(self, bar_colour):
        """waybar with its tray module, its bar in one colour (the tray drawn on it)."""
        config = os.path.join(self.home, "waybar.json")
        with open(config, "w") as f:
            json.dump({"layer": "top", "position": "top", "height": BAR_HEIGHT,
                       "modules-right": ["tray"], "tray": {"icon-size": 22, "spacing": 8}}, f)
        style = os.path.join(self.home, "waybar-%s.css" % bar_colour.strip("#"))
        with open(style, "w") as f:
            f.write("* { border: none; border-radius: 0; min-height: 0; }\n"
                    "window#waybar { background: %s; }\n#tray { background: transparent; "
                    "padding: 0 8px; }\n" % bar_colour)
        self.waybar = self.spawn("waybar", ["waybar", "-c", config, "-s", style])

    def stop_tray(self):
        self.end(self.waybar)
        self.waybar = None

    def close(self):
        for _, child in reversed(list(self.children)):
            self.end(child, guard=10)
        # Processes the session bus started for the desk (portals, the accessibility bus)
        # belong to its user; with our own user, leave them to their session's end.
        if self.user:
            for pid in self.desk_user_pids():
                try:
                    os.kill(pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        shutil.rmtree(self.home, ignore_errors=True)

    def desk_user_pids(self):
        """Processes of the desk's user that run in this desk's session (its runtime folder)."""
        pids = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                if os.stat("/proc/" + pid).st_uid != self.user[0]:
                    continue
                with open("/proc/%s/environ" % pid, "rb") as f:
                    if ("XDG_RUNTIME_DIR=" + self.runtime).encode() in f.read().split(b"\0"):
                        pids.append(int(pid))
            except OSError:
                pass
        return pids

    # --- the bus and the compositor ----------------------------------------------------

    def bus(self, *args, check_rc=True):
        return self.run(["busctl", "--user", "--json=short", "--"] + list(args), check_rc)

    def registered_items(self):
        try:
            out = self.bus("get-property", *WATCHER[:3], "RegisteredStatusNotifierItems")
        except DeskError:
            return []
        return json.loads(out)["data"]

    def item(self):
        """(service, path) of the one item registered with the watcher."""
        items = wait_for(self.registered_items, "an item registered with the tray")
        check(len(items) == 1, "items registered: %r" % items)
        service, _, path = items[0].partition("/")
        return service, "/" + path

    def item_property(self, item, name):
        return json.loads(self.bus("get-property", item[0], item[1], ITEM_INTERFACE,
                                   name))["data"]

    def windows(self):
        """Every window on the desk: (title, app_id, rect)."""
        tree = json.loads(self.run(["swaymsg", "-t", "get_tree", "-r"]))
        found = []

        def walk(node):
            if node.get("type") in ("con", "floating_con") and node.get("pid"):
                found.append((node.get("name") or "", node.get("app_id"), node.get("rect")))
            for child in node.get("nodes", []) + node.get("floating_nodes", []):
                walk(child)
        walk(tree)
        return found

    def window(self, title):
        for name, app_id, rect in self.windows():
            if name == title:
                return rect
        return None

    def shot(self, label):
        self.shot_number += 1
        path = os.path.join(self.runtime, "shot.png")
        self.run(["grim", path])
        kept = os.path.join(self.screenshots, "%02d-%s.png" % (self.shot_number, label))
        shutil.copy(path, kept)
        return kept

    def shot_of(self, label, rect):
        """A screenshot once the window at `rect` shows its content (more than a few
        colours), not the frame before the compositor drew it."""
        def drawn():
            path = self.shot(label)
            scale = 2 if "scale-2" in label else 1
            colours = subprocess.run(
                ["convert", path, "-crop", "%dx%d+%d+%d" % (rect["width"] * scale,
                                                            rect["height"] * scale,
                                                            rect["x"] * scale, rect["y"] * scale),
                 "-format", "%k", "info:"], capture_output=True, text=True).stdout.strip()
            if colours.isdigit() and int(colours) > 12:
                return path
            os.remove(path)
            self.shot_number -= 1
            return None
        return wait_for(drawn, "the window to be drawn for %s" % label)

    def bar_pixels(self, png):
        """The bar's strip as rows of (r, g, b), read through ImageMagick."""
        out = subprocess.run(["convert", png, "-crop", "%dx%d+0+0" % (WIDTH, BAR_HEIGHT),
                              "-depth", "8", "txt:-"], capture_output=True, text=True,
                             check=True).stdout
        pixels = {}
        for line in out.splitlines()[1:]:
            m = re.match(r"(\d+),(\d+): \((\d+),(\d+),(\d+)", line)
            if m:
                x, y, r, g, b = map(int, m.groups())
                pixels[(x, y)] = (r, g, b)
        return pixels


def luminance(rgb):
    r, g, b = rgb
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def icon_contrast(desk, png, bar_rgb):
    """How many pixels of the bar stand out from its colour (the icon is all there is on
    it), and how far the most distant one stands."""
    pixels = desk.bar_pixels(png)
    bar = luminance(bar_rgb)
    standing = [abs(luminance(rgb) - bar) for rgb in pixels.values()]
    strong = sum(1 for d in standing if d > 100)
    return strong, max(standing)


def main(bin_dir, source_dir, screenshots):
    ostrel = os.path.join(bin_dir, "ostrel")
    desk = SwayDesk(bin_dir, source_dir, screenshots).start()
    host = None
    try:
        # Corvane first: no tray yet, so its panel is in the window "Corvane".
        host = desk.spawn("host", [ostrel, "--camera-backend=synthetic", "--virtual-camera=off"],
                          {"QT_QPA_PLATFORM": "wayland"})
        wait_for(lambda: desk.window("Corvane"), "the Corvane window without a tray")
        wait_for(lambda: desk.window("Corvane Preview"), "the preview window")
        check("no tray on this desktop" in desk.log("host"), desk.log("host"))
        desk.shot("no-tray-corvane-window")

        # 1. The tray starts after Corvane: the icon registers with it at once and the
        #    window gives way.
        desk.start_tray("#000000")
        item = desk.item()
        wait_for(lambda: desk.window("Corvane") is None, "the Corvane window to go")
        print("1. the late tray lists %r" % (item,))

        # 3. What the tray lists.
        for name, value in (("Title", "Corvane"), ("Id", "Corvane"),
                            ("IconName", "app.corvane.Ostrel-symbolic"), ("Menu", "/MenuBar")):
            got = desk.item_property(item, name)
            check(got == value, "%s is %r, not %r" % (name, got, value))
        check(all(app_id == "app.corvane.Ostrel" for _, app_id, _ in desk.windows()),
              "windows without Corvane's application ID: %r" % desk.windows())

        # 2. The icon reads on a black bar...
        png = wait_for(lambda: (lambda p: p if icon_contrast(desk, p, (0, 0, 0))[0] > 20 else None)(
            desk.shot("tray-icon-on-black")), "the icon to stand out on the black bar")
        on_black = icon_contrast(desk, png, (0, 0, 0))

        # 4. The tray's click (Activate, as waybar sends it) opens the panel; again closes it.
        desk.bus("call", item[0], item[1], ITEM_INTERFACE, "Activate", "ii", "10", "12")
        panel = wait_for(lambda: desk.window("Corvane"), "the panel after Activate")
        desk.shot_of("panel-after-activate", panel)
        desk.bus("call", item[0], item[1], ITEM_INTERFACE, "Activate", "ii", "10", "12")
        wait_for(lambda: desk.window("Corvane") is None, "the panel to close on a second Activate")
        print("4. Activate opened the panel at %r and closed it" % (panel,))

        # The menu the tray draws: Corvane's two items.
        layout = json.loads(desk.bus("call", item[0], "/MenuBar", "com.canonical.dbusmenu",
                                     "GetLayout", "iias", "0", "-1", "0"))["data"]
        labels = [child["data"][1]["label"]["data"] for child in layout[1][2]]
        check(labels == ["Open Corvane", "Quit Corvane"], "menu items %r" % labels)
        # A tray that asks the application to show its menu (ContextMenu).
        before = len(desk.windows())
        desk.bus("call", item[0], item[1], ITEM_INTERFACE, "ContextMenu", "ii", "10", "12")
        wait_for(lambda: len(desk.windows()) > before, "the menu after ContextMenu")
        desk.shot("menu-after-contextmenu")
        desk.run(["wtype", "-k", "Escape"])
        print("   menu %r; ContextMenu showed it" % labels)

        # ... and after the tray restarts (a panel restarting), on a white bar.
        desk.stop_tray()
        desk.start_tray("#ffffff")
        item = desk.item()
        png = wait_for(lambda: (lambda p: p if icon_contrast(desk, p, (255, 255, 255))[0] > 20 else None)(
            desk.shot("tray-icon-on-white")), "the icon to stand out on the white bar")
        on_white = icon_contrast(desk, png, (255, 255, 255))
        print("2. icon pixels standing out: %d on black (most %.0f), %d on white (most %.0f)" %
              (on_black[0], on_black[1], on_white[0], on_white[1]))

        # At twice the scale, as on a HiDPI screen.
        desk.run(["swaymsg", "output HEADLESS-1 scale 2"])
        desk.bus("call", item[0], item[1], ITEM_INTERFACE, "Activate", "ii", "0", "0")
        panel = wait_for(lambda: desk.window("Corvane"), "the panel at scale 2")
        desk.shot_of("panel-at-scale-2", panel)

        # Quit from the tray's menu: the host ends, status 0 (it may be gone before its
        # answer to the click leaves; trays send the click without waiting for one).
        quit_id = layout[1][2][1]["data"][0]
        started = time.monotonic()
        desk.bus("call", item[0], "/MenuBar", "com.canonical.dbusmenu", "Event", "isvu",
                 str(quit_id), "clicked", "s", "", "0", check_rc=False)
        status = host.wait(timeout=30)
        took = time.monotonic() - started
        check(status == 0, "Quit Corvane ended with %r:\n%s" % (status, desk.log("host")))
        # Tens of milliseconds; the bound is only generous (it once took 1.1-1.9 s more).
        check(took < 1.0, "Quit Corvane took %.3f s to end the process" % took)
        print("   Quit Corvane from the tray's menu: exit 0 after %.3f s" % took)
    except Exception:
        sys.stderr.write("--- host\n%s\n--- waybar\n%s\n" % (desk.log("host")[-3000:],
                                                            desk.log("waybar")[-2000:]))
        try:
            desk.shot("failure")
            sys.stderr.write("--- windows\n%r\n" % (desk.windows(),))
        except Exception as e:
            sys.stderr.write("(no screenshot: %r)\n" % e)
        raise
    finally:
        desk.close()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3])
