"""The tray shell on a real X server with a real tray host: the icon in both states (the
virtual camera off, then on), the panel that drops down from it, the preview window that
opens by itself, Escape, and "Quit Corvane" from the icon's menu. Keeps screenshots in
build/screenshots/shell-desk/.

Usage: dbus-run-session -- /usr/bin/python3 shell_desk.py BIN_DIR SCREENSHOT_DIR
"""

import os
import signal
import sys
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from a11y import Accessible  # noqa: E402
from desk import Desk, DeskError, wait_for  # noqa: E402

TRAY_AREA = (1800, 0, 120, 28)


def asked(desk, name, host):
    """Asks ostrel for its status line (SIGUSR1) once it has said it runs (before, the
    signal would end it); true once it was asked."""
    if host.poll() is not None or "ostrel: " not in desk.log(name):
        return False
    host.send_signal(signal.SIGUSR1)
    return True


def main(bin_dir, screenshots):
    ostrel = os.path.join(bin_dir, "ostrel")
    desk = Desk(screenshots, "shell-desk")
    access = None
    try:
        desk.start()
        access = Accessible(desk.env)
        daemon = desk.spawn("daemon", [os.path.join(bin_dir, "ostrel-camera-extension"),
                                       "--host-executable", ostrel, "--no-loopback"])
        socket = os.path.join(desk.runtime, "app.corvane.Ostrel", "camera.sock")
        wait_for(lambda: os.path.exists(socket), "the camera extension's socket")

        # The virtual camera off: the icon at 0.85.
        host = desk.spawn("host-off", [ostrel, "--camera-backend=synthetic",
                                       "--virtual-camera=off"])
        icon = wait_for(desk.tray_icon, "the tray icon")
        wait_for(lambda: asked(desk, "host-off", host) and "virtual-camera=off" in desk.log("host-off"),
                 "the first status line", step=0.25)
        preview = wait_for(lambda: desk.visible_window_named("Corvane Preview"),
                           "the preview window to open by itself")
        off_colour = desk.pixels(icon)
        desk.shot("tray-icon-off", crop=TRAY_AREA)
        desk.shot("preview-window-opened-by-itself")
        if preview[3] < 560 or preview[4] < 460:
            raise DeskError("preview window smaller than its content: %r" % (preview,))

        desk.wait_active("Corvane Preview")
        # A click on the icon drops the panel down next to it, inside the screen, and the
        # accessibility tree shows it.
        desk.click(icon[0] + icon[2] // 2, icon[1] + icon[3] // 2)
        panel = wait_for(lambda: desk.visible_window_named("Corvane"), "the panel")
        _, px, py, pw, ph = panel
        if not (0 <= px and px + pw <= 1920 and 0 <= py and py + ph <= 1080):
            raise DeskError("panel outside the screen: %r" % (panel,))
        if not (py >= icon[1] + icon[3] and py - (icon[1] + icon[3]) <= 12):
            raise DeskError("panel not just below the icon: panel %r icon %r" % (panel, icon))
        desk.shot("panel-below-the-icon")
        access.find("push button", "Reset")
        desk.key("Escape")
        wait_for(lambda: desk.visible_window_named("Corvane") is None, "Escape to close the panel")

        # "Quit Corvane" from the icon's menu ends the process normally.
        desk.click(icon[0] + icon[2] // 2, icon[1] + icon[3] // 2, button=3)
        # Menus are pop-ups, which Qt leaves out of the accessibility tree: the keyboard
        # picks the second item, as a person may.
        wait_for(lambda: desk.menu_near(icon), "the icon's menu")
        desk.shot("tray-menu")
        desk.key("Down")
        desk.key("Down")
        desk.key("Return")
        status = host.wait(timeout=30)
        if status != 0:
            raise DeskError("Quit Corvane ended with %r:\n%s" % (status, desk.log("host-off")))

        # The virtual camera on: the icon fully opaque, so darker on this light tray.
        host = desk.spawn("host-on", [ostrel, "--camera-backend=synthetic", "--virtual-camera=on"])
        wait_for(lambda: asked(desk, "host-on", host) and "virtual-camera=on" in desk.log("host-on"),
                 "the virtual camera to come on", step=0.25)
        icon = wait_for(desk.tray_icon, "the tray icon")
        wait_for(lambda: desk.visible_window_named("Corvane Preview"), "the preview window")
        on_colour = desk.pixels(icon)
        desk.shot("tray-icon-on", crop=TRAY_AREA)
        if not sum(on_colour) < sum(off_colour):
            raise DeskError("icon not more opaque with the virtual camera on: off %r on %r" %
                            (off_colour, on_colour))
        print("icon mean colour: off %r, on %r" % (off_colour, on_colour))
        desk.end(daemon)
    except Exception:
        notes = [traceback.format_exc()]
        for name in ("host-off", "host-on", "daemon"):
            notes.append("--- %s\n%s\n" % (name, desk.log(name)[-3000:]))
        try:
            desk.shot("failure")
        except Exception as e:  # the X server may be gone
            notes.append("no failure screenshot: %r\n" % e)
        try:
            notes.append("--- accessibility tree\n%s\n" % (access.names() if access else "(none)"))
        except Exception as e:  # the application may be gone
            notes.append("no accessibility tree: %r\n" % e)
        sys.stderr.write("".join(notes))
        sys.stderr.write("screenshots and logs kept in %s\n" % desk.keep_failure("".join(notes)))
        raise
    finally:
        desk.close()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
