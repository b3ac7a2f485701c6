"""The desktop application end to end, used as a person would: ostrel on the still
synthetic camera with fresh preferences, the camera extension installed by its direct
start, the panel and the preview window driven with the pointer and keys, widgets found
on the accessibility bus by role and name, and what other applications receive read with
corvane-view. One screenshot per step in build/screenshots/e2e/.

Usage: dbus-run-session -- /usr/bin/python3 desktop_walk.py BIN_DIR SCREENSHOT_DIR
"""

import json
import os
import re
import signal
import subprocess
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from a11y import Accessible  # noqa: E402
from desk import Desk, DeskError, wait_for  # noqa: E402

CAMERA_ID = "synthetic:test-pattern"
KNOB_RADIUS = 8.5      # the sliders' knob diameter is 17
IDLE_AFTER = 0.5       # seconds without a host frame before the idle picture
FRAME = 1 / 30
# corvane-view is started anew for each look, so each look costs a process start; this is
# the allowance for it on a loaded machine (the exact idle timing is the host e2e's).
LOOK_SLACK = 0.75
# Quit and SIGTERM end the process in tens of milliseconds (nothing is torn down); it once
# lived 1.1-1.9 s longer. Only a generous bound, for a loaded machine.
QUIT_BOUND = 1.0


def check(condition, message):
    if not condition:
        raise DeskError(message)


class Walk:
    def __init__(self, bin_dir, screenshots):
        self.bin = bin_dir
        self.ostrel = os.path.join(bin_dir, "ostrel")
        self.desk = Desk(screenshots, "e2e")
        self.host = None
        self.host_log = None
        self.access = None
        self.looks = 0

    # --- helpers -------------------------------------------------------------------------

    def start_host(self, name, extra=()):
        self.host_log = name
        self.host = self.desk.spawn(name, [self.ostrel, "--camera-backend=synthetic",
                                           "--synthetic-still", *extra])
        return self.host

    def printed_status_lines(self):
        return [l for l in self.desk.log(self.host_log).splitlines() if l.startswith("camera=")]

    def status_lines(self):
        """The status lines so far, after asking for one more (SIGUSR1: the desktop
        application prints none by itself when its output is not a terminal)."""
        before = len(self.printed_status_lines())
        # Not before it has said it runs: until it takes SIGUSR1, the signal ends it.
        wait_for(lambda: "ostrel: " in self.desk.log(self.host_log), "ostrel to start")
        if self.host.poll() is None:
            self.host.send_signal(signal.SIGUSR1)
            wait_for(lambda: len(self.printed_status_lines()) > before, "a status line")
        return self.printed_status_lines()

    def frames_in(self):
        lines = self.status_lines()
        if not lines:
            return None
        return int(re.search(r"frames-in=(\d+)", lines[-1]).group(1))

    def look(self, count=3):
        """What an application watching "Corvane" gets: the mean colour of the last of
        `count` frames."""
        self.looks += 1
        png = os.path.join(self.desk.home, "look-%d.png" % self.looks)
        done = subprocess.run([os.path.join(self.bin, "corvane-view"), "--count", str(count),
                               "--png", png], env=self.desk.env, capture_output=True, text=True,
                              timeout=60)
        check(done.returncode == 0, "corvane-view failed: " + done.stderr)
        return png_mean(self.desk, png)

    def panel_root(self):
        return self.access.find("filler", "Corvane")

    def in_panel(self, role, name):
        return self.access.find(role, name, root=self.panel_root())

    def click_node(self, node):
        self.desk.click(*self.access.centre(node))

    def open_panel(self):
        icon = wait_for(self.desk.tray_icon, "the tray icon")
        if self.desk.visible_window_named("Corvane") is None:
            self.desk.click(icon[0] + icon[2] // 2, icon[1] + icon[3] // 2)
        return icon, wait_for(lambda: self.desk.visible_window_named("Corvane"), "the panel")

    def saved_warmth(self):
        path = os.path.join(self.desk.env["XDG_CONFIG_HOME"], "app.corvane.Ostrel",
                            "preferences.json")
        try:
            with open(path) as f:
                prefs = json.load(f)
        except (OSError, ValueError):
            return None
        blob = prefs.get("ColorSettingsByCamera")
        if not isinstance(blob, dict) or "utf8" not in blob:
            return None
        return json.loads(blob["utf8"]).get(CAMERA_ID, {}).get("warmth")

    def slider_values(self, root):
        return {name: self.access.value(self.access.find("slider", name, root=root))
                for name in ("Brightness", "Contrast", "Temp", "Tint")}

    def daemon_pids(self):
        """The camera extension that the install started for this desk (its own session,
        found by its program and our runtime folder, then ended by PID)."""
        pids = []
        daemon = os.path.realpath(os.path.join(self.bin, "ostrel-camera-extension"))
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                if os.path.realpath("/proc/%s/exe" % pid) != daemon:
                    continue
                with open("/proc/%s/environ" % pid, "rb") as f:
                    if ("XDG_RUNTIME_DIR=" + self.desk.runtime).encode() in f.read().split(b"\0"):
                        pids.append(int(pid))
            except OSError:
                pass
        return pids

    # --- the walk ----------------------------------------------------------------------

    def run(self):
        desk = self.desk
        try:
            desk.start()
            self.access = Accessible(desk.env)
            self.steps()
        except Exception:
            notes = [traceback.format_exc(), "--- host\n%s\n" % "\n".join(
                desk.log(self.host_log or "").splitlines()[-40:])]
            try:
                desk.shot("failure")
                notes.append("--- accessibility tree\n%s\n" %
                             (self.access.names() if self.access else "(none)"))
            except Exception as e:
                notes.append("(no screenshot or tree: %r)\n" % e)
            sys.stderr.write("".join(notes))
            sys.stderr.write("screenshots and logs kept in %s\n" %
                             desk.keep_failure("".join(notes)))
            raise
        finally:
            for pid in self.daemon_pids():
                os.kill(pid, 15)
            desk.close()

    def steps(self):
        desk = self.desk

        # 1. Start: the icon appears, and about 0.4 s later the preview window opens and
        #    shows the test pattern.
        self.start_host("host", ["--install-extension", "--virtual-camera=on"])
        icon = wait_for(desk.tray_icon, "the tray icon")
        icon_seen = time.monotonic()
        window = wait_for(lambda: desk.visible_window_named("Corvane Preview"),
                          "the preview window", step=0.02)
        opened_after = time.monotonic() - icon_seen
        check(opened_after < 5, "the preview window took %.2f s" % opened_after)
        _, wx, wy, ww, wh = window
        picture = (wx + ww // 4, wy + 20, ww // 2, wh // 3)  # the middle of the live preview
        wait_for(lambda: desk.distinct_colours(picture) > 6, "the test pattern in the window")
        mean = desk.pixels(picture)
        check(max(mean) > 60, "the preview shows only its background: %r" % (mean,))
        desk.shot("1-preview-window-opens")
        print("1. icon, then the preview window %.2f s later; its picture's mean %r" %
              (opened_after, mean))

        # 2. The extension is installed (direct start) and the virtual camera comes on; a
        #    click on the icon drops the panel down next to it with the snapshot and the
        #    switch on.
        wait_for(lambda: any("virtual-camera=on" in l for l in self.status_lines()),
                 "the virtual camera to come on after the install")
        desk.wait_active("Corvane Preview")
        icon, panel = self.open_panel()
        _, px, py, pw, ph = panel
        check(0 <= px and px + pw <= 1920 and 0 <= py and py + ph <= 1080,
              "panel outside the screen: %r" % (panel,))
        check(icon[1] + icon[3] <= py <= icon[1] + icon[3] + 12 and
              px <= icon[0] + icon[2] and px + pw >= icon[0],
              "panel not next to the icon: %r, icon %r" % (panel, icon))
        switch = self.in_panel("check box", "Virtual Camera")
        wait_for(lambda: self.access.is_checked(switch), "the switch to show on")
        self.in_panel("label", "Virtual Camera")
        snapshot = (px + 20, py + 50, pw - 40, 120)
        wait_for(lambda: desk.distinct_colours(snapshot) > 6, "the snapshot in the panel")
        desk.shot("2-panel-next-to-the-icon")
        print("2. panel at %r below the icon at %r, switch on" % (panel[1:], icon))

        # 3. Drag the Temp knob to three quarters of its track: the value text changes, the
        #    virtual camera's picture turns warmer, and the preferences hold the new warmth
        #    0.4 s after the last move.
        before = self.look()
        temp = self.in_panel("slider", "Temp")
        text_before = self.access.value_text(temp)
        x, y, w, h = self.access.extents(temp)
        knob_y = y + h - KNOB_RADIUS
        start = (x + w / 2, knob_y)
        end = (x + KNOB_RADIUS + 0.75 * (w - 2 * KNOB_RADIUS), knob_y)
        desk.drag(start, end)
        moved = time.monotonic()
        value = wait_for(lambda: abs(self.access.value(temp) - 0.5) < 0.05 and
                         self.access.value(temp), "Temp to follow the drag")
        after = wait_for(lambda: (lambda m: m if m[0] > before[0] and m[2] < before[2] else None)(
            self.look()), "a warmer picture in the virtual camera")
        saved = wait_for(lambda: self.saved_warmth() is not None and
                         abs(self.saved_warmth() - value) < 1e-6 and time.monotonic(),
                         "the new warmth in the preferences file")
        check(saved - moved >= 0.35, "saved %.2f s after the move, before the debounce" %
              (saved - moved))
        text_after = self.access.value_text(temp)
        check(text_before != text_after or text_before is None,
              "the value text stayed %r" % text_before)
        desk.shot("3-temp-dragged-warmer")
        print("3. Temp %.3f (value text %r -> %r); viewer mean %r -> %r; saved %.2f s after "
              "the move" % (value, text_before, text_after, before, after, saved - moved))

        # 3b. Auto on the warm picture: the still pattern's white and black bars are neutral,
        #     so Temp goes back to about neutral, the virtual camera's picture towards grey
        #     (red and blue closer together), and the new warmth is saved.
        auto = self.in_panel("push button", "Auto")
        check(self.access.is_enabled(auto), "Auto disabled while the camera's picture is shown")
        self.click_node(auto)
        auto_value = wait_for(lambda: (lambda v: v if abs(v) < 0.1 else None)(
            self.access.value(temp)), "Temp to follow Auto")
        warm_cast = after[0] - after[2]
        greyer = wait_for(lambda: (lambda m: m if abs(m[0] - m[2]) < warm_cast / 2 else None)(
            self.look()), "a picture nearer grey in the virtual camera")
        wait_for(lambda: self.saved_warmth() is not None and
                 abs(self.saved_warmth() - auto_value) < 1e-6, "Auto's warmth in the preferences")
        desk.shot("3b-auto")
        print("3b. Auto: Temp %.3f; viewer mean %r -> %r (red minus blue %d -> %d)" %
              (auto_value, after, greyer, warm_cast, greyer[0] - greyer[2]))

        # 4. Reset: the four values neutral, the button disabled.
        reset = self.in_panel("push button", "Reset")
        check(self.access.is_enabled(reset), "Reset disabled while the settings are off neutral")
        self.click_node(reset)
        root = self.panel_root()
        wait_for(lambda: all(abs(v) < 1e-9 for v in self.slider_values(root).values()),
                 "the four values back at neutral")
        wait_for(lambda: not self.access.is_enabled(reset), "Reset to become disabled")
        desk.shot("4-reset")
        print("4. values %r, Reset disabled" % self.slider_values(root))

        # 5. The expand button: the preview window comes to the front, the panel closes.
        self.click_node(self.in_panel("push button", "Expand to window"))
        wait_for(lambda: desk.visible_window_named("Corvane") is None, "the panel to close")
        desk.wait_active("Corvane Preview")
        desk.shot("5-expanded-to-the-window")
        print("5. the preview window is active, the panel closed")

        # 6. The window manager's close: the application and its icon stay; frames keep
        #    flowing to the virtual camera.
        desk.run(["wmctrl", "-c", "Corvane Preview"])
        wait_for(lambda: desk.visible_window_named("Corvane Preview") is None,
                 "the preview window to close")
        check(self.host.poll() is None, "the application ended with its window")
        wait_for(desk.tray_icon, "the tray icon to stay")
        flowing = self.look()
        check(max(flowing) > 60, "no host frames after the window closed: %r" % (flowing,))
        desk.shot("6-window-closed-app-runs")
        print("6. window closed; still running; viewer mean %r" % (flowing,))

        # 7. The switch off from the panel: viewers get the idle picture; with the panel and
        #    the window closed, capture stops.
        self.open_panel()
        switch = self.in_panel("check box", "Virtual Camera")
        self.click_node(switch)
        off_at = time.monotonic()
        wait_for(lambda: not self.access.is_checked(switch), "the switch to show off")
        idle = wait_for(lambda: (lambda m: m if max(m) < 40 else None)(self.look(count=1)),
                        "the idle picture")
        idle_after = time.monotonic() - off_at
        check(idle_after <= IDLE_AFTER + FRAME + LOOK_SLACK,
              "the idle picture came %.2f s after the switch" % idle_after)
        desk.shot("7-virtual-camera-off")
        desk.key("Escape")
        wait_for(lambda: desk.visible_window_named("Corvane") is None, "the panel to close")
        count = len(self.status_lines())
        wait_for(lambda: len(self.status_lines()) >= count + 2, "two more status lines")
        standing = wait_for(lambda: (lambda ls: ls if len(ls) >= 2 and
                                     re.search(r"frames-in=\d+", ls[-1]).group(0) ==
                                     re.search(r"frames-in=\d+", ls[-2]).group(0) else None)(
            self.status_lines()), "the frame count to stand still")
        print("7. idle picture %.2f s after the switch (mean %r); %s" %
              (idle_after, idle, re.search(r"frames-in=\d+", standing[-1]).group(0)))

        # 8. A second launch exits 0 at once; the running one opens the preview window.
        second = subprocess.run([self.ostrel, "--camera-backend=synthetic"], env=desk.env,
                                capture_output=True, text=True, timeout=30)
        check(second.returncode == 0, "the second ostrel exited %d: %s" %
              (second.returncode, second.stderr))
        check("already running" in second.stdout, "the second ostrel said: " + second.stdout)
        wait_for(lambda: desk.visible_window_named("Corvane Preview"),
                 "the preview window to open again")
        desk.wait_active("Corvane Preview")
        desk.shot("8-launched-again")
        print("8. second launch: %r, exit 0; the preview window is open" % second.stdout.strip())

        # 9. "Quit Corvane" from the overflow menu, right after a change: the process exits
        #    0, the change is saved, and viewers get the idle picture.
        self.desk.run(["wmctrl", "-c", "Corvane Preview"])
        wait_for(lambda: desk.visible_window_named("Corvane Preview") is None,
                 "the preview window to close")
        self.open_panel()
        tint = self.in_panel("slider", "Tint")
        x, y, w, h = self.access.extents(tint)
        self.desk.click(x + KNOB_RADIUS + 0.25 * (w - 2 * KNOB_RADIUS), y + h - KNOB_RADIUS)
        self.click_node(self.in_panel("push button", "More"))
        wait_for(lambda: desk.menu_near_point(*self.access.centre(
            self.in_panel("push button", "More"))), "the overflow menu")
        desk.shot("9-overflow-menu")
        desk.key("Down")
        pressed = time.monotonic()
        desk.key("Return")
        status = self.host.wait(timeout=30)
        quit_took = time.monotonic() - pressed
        check(status == 0, "Quit Corvane ended the process with %r" % status)
        # The windows go at once and the process with them, the pending save written
        # (checked below): it takes tens of milliseconds; the bound is only generous.
        check(quit_took < QUIT_BOUND, "Quit Corvane took %.3f s to end the process" % quit_took)
        with open(os.path.join(desk.env["XDG_CONFIG_HOME"], "app.corvane.Ostrel",
                               "preferences.json")) as f:
            tint_saved = json.loads(json.load(f)["ColorSettingsByCamera"]["utf8"])[CAMERA_ID]["tint"]
        check(tint_saved < -10, "the Tint change was not saved: %r" % tint_saved)
        idle = self.look(count=1)
        check(max(idle) < 40, "viewers do not get the idle picture after quitting: %r" % (idle,))
        desk.shot("9-quit")
        print("9. Quit Corvane: exit 0 after %.3f s; tint %.1f saved; viewer mean %r" %
              (quit_took, tint_saved, idle))

        # 10. No tray host: the panel's content in a small ordinary window "Corvane".
        desk.stop_tray()
        self.start_host("host-no-tray")
        window = wait_for(lambda: desk.visible_window_named("Corvane"), "the Corvane window")
        check(desk.tray_icon() is None, "a tray icon without a tray")
        frame = desk.run(["xprop", "-id", window[0], "_NET_FRAME_EXTENTS"], check=False)
        check(re.search(r"= [1-9]", frame) is not None,
              "the Corvane window has no window-manager frame: " + frame)
        # The panel's content, seen as a person sees it: the snapshot of the pattern at the
        # top of the window. (A second application on the same accessibility connection is
        # not always announced to this script without a main loop, so no lookup here.)
        _, cx, cy, cw, ch = window
        wait_for(lambda: desk.distinct_colours((cx + 20, cy + 60, cw - 40, 100)) > 6,
                 "the snapshot in the Corvane window")
        wait_for(lambda: desk.visible_window_named("Corvane Preview"), "the preview window")
        desk.shot("10-no-tray-corvane-window")

        # ... and it follows the tray host while it runs: a tray that starts takes the icon
        # (the window goes), a tray that ends gives the window back.
        desk.start_tray()
        wait_for(desk.tray_icon, "the icon in the tray that started")
        wait_for(lambda: desk.visible_window_named("Corvane") is None, "the Corvane window to go")
        desk.shot("10-tray-started-icon-back")
        desk.stop_tray()
        wait_for(lambda: desk.visible_window_named("Corvane"), "the Corvane window to come back")
        desk.shot("10-tray-ended-window-back")
        signalled = time.monotonic()
        status = desk.end(self.host)
        term_took = time.monotonic() - signalled
        check(status == 0, "ostrel ended with %r on SIGTERM" % status)
        check(term_took < QUIT_BOUND, "ostrel took %.3f s to end on SIGTERM" % term_took)
        print("10. no tray: window %r with a frame (%s); SIGTERM: exit 0 after %.3f s" %
              (window[1:], frame.strip(), term_took))


def png_mean(desk, path):
    out = desk.run(["convert", path, "-resize", "1x1!", "-depth", "8", "txt:-"])
    m = re.search(r"\((\d+),(\d+),(\d+)", out.splitlines()[-1])
    return tuple(int(v) for v in m.groups())


if __name__ == "__main__":
    Walk(sys.argv[1], sys.argv[2]).run()
