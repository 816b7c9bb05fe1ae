"""Screenshots of the desktop client under Xvfb, for docs/screenshots/.

  fallback-window.png  no system tray: the window HushBeacon shows instead
  tray.png             a tray host (trayer) at the top of the screen, with the
                       icon in it, and a close-up of the icon beside the panel
  permissions-alert.png  the permissions alert with two missing items (the
                       microphone and the local network), light theme, drawn by
                       a preview program on fake checks (--alert-preview)
--only NAME takes just that picture (its file name without .png).
The client runs with a configuration of the script's own (no server needed).

With --gallery (the hb_picker_gallery program), also the server picker and
the hotkey field, drawn from canned data under an Xvfb of their own:
  picker-cards.png, picker-cards-dark.png, picker-list.png, picker-manual.png,
  hotkey-field.png
--only-gallery skips the client's own shots.

With --prefs-preview (the hb_prefs_preview program), also the preferences
window's panes, the same way: prefs-server.png, prefs-server-picker.png,
prefs-hotkeys.png, prefs-audio.png, prefs-text.png, prefs-general.png, and the
history window, history.png (--prefs-displays,
default 81,82).
With --onboarding (the hb_onboarding_preview program), also the first-run
window's steps, drawn on fakes under an Xvfb of their own:
  onboarding-welcome.png, onboarding-server.png, onboarding-permissions.png,
  onboarding-hotkeys.png, onboarding-finish.png,
  onboarding-finish-downloading.png, onboarding-finish-failed.png
With --tray-preview (the hb_tray_preview program), also
  tray-menu.png  the tray menu opened in each of the icon's states
  about.png      the About HushBeacon window the menu opens
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hbdesk  # noqa: E402
import hbsys  # noqa: E402


def window_id(s, name, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        r = s.run(["xdotool", "search", "--onlyvisible", "--name", name])
        ids = r.stdout.split()
        if ids:
            return ids[0].decode()
        time.sleep(0.1)
    raise RuntimeError("no window " + name)


def shoot(s, out, window="root", crop=None):
    argv = ["import", "-window", window]
    if crop:
        argv += ["-crop", crop, "+repage"]
    argv.append(out)
    r = s.run(argv, timeout=30)
    if r.returncode != 0:
        raise RuntimeError("import failed: " + r.stderr.decode())


def gallery_shots(gallery, out, displays):
    """Runs the gallery on the first free display of `displays` (an Xvfb of
    our own, stopped by its PID afterwards)."""
    for n in displays:
        if not os.path.exists("/tmp/.X11-unix/X%d" % n) and not os.path.exists("/tmp/.X%d-lock" % n):
            break
    else:
        raise RuntimeError("no free X display among %s" % (displays,))
    display = ":%d" % n
    with tempfile.TemporaryDirectory(prefix="hb-gallery-") as runtime:
        os.chmod(runtime, 0o700)
        xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            if not hbsys.wait_until(lambda: os.path.exists("/tmp/.X11-unix/X%d" % n), 10):
                raise RuntimeError("Xvfb did not start on " + display)
            env = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb", XDG_RUNTIME_DIR=runtime)
            for k in ("WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
                env.pop(k, None)
            r = subprocess.run([gallery, out], env=env, timeout=60)
            if r.returncode != 0:
                raise RuntimeError("the gallery failed (%d)" % r.returncode)
        finally:
            xvfb.terminate()
            xvfb.wait(timeout=10)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--client")
    ap.add_argument("--out", required=True)
    ap.add_argument("--alert-preview", help="the permissions alert preview program")
    ap.add_argument("--only", help="take only this picture (the client's and the alert's)")
    ap.add_argument("--gallery", help="hb_picker_gallery: also the picker and hotkey field shots")
    ap.add_argument("--gallery-displays", default="78,79", help="X display numbers the gallery may use")
    ap.add_argument("--only-gallery", action="store_true")
    ap.add_argument("--prefs-preview", help="hb_prefs_preview: also the preferences window's panes")
    ap.add_argument("--prefs-displays", default="81,82", help="X display numbers the preview may use")
    ap.add_argument("--onboarding", help="hb_onboarding_preview: also the first-run window's shots")
    ap.add_argument("--tray-preview", help="hb_tray_preview: also the tray menu in each icon state")
    args = ap.parse_args()
    hbdesk.run_in_own_network("shots")
    os.makedirs(args.out, exist_ok=True)
    if args.gallery and args.only is None:
        gallery_shots(args.gallery, args.out, [int(d) for d in args.gallery_displays.split(",")])
    if args.prefs_preview and args.only is None:
        gallery_shots(args.prefs_preview, args.out, [int(d) for d in args.prefs_displays.split(",")])
    if args.onboarding and args.only is None:
        gallery_shots(args.onboarding, args.out, [int(d) for d in args.gallery_displays.split(",")])
    if args.tray_preview and args.only in (None, "tray-menu"):
        tray_menu_shots(args)
    if args.tray_preview and args.only in (None, "about"):
        about_shot(args)
    if args.only_gallery:
        print("screenshots written to", args.out)
        return 0
    if args.only in (None, "permissions-alert"):
        if not args.alert_preview:
            raise SystemExit("--alert-preview is needed for permissions-alert.png")
        permissions_alert(args)
    if args.only in (None, "fallback-window", "tray"):
        if not args.client:
            ap.error("--client is required")
        client_shots(args)
    print("screenshots written to", args.out)
    return 0


def permissions_alert(args):
    with hbdesk.DesktopSession(args.alert_preview, None, tag="shots") as s:
        s.start_x()
        s.run(["xsetroot", "-solid", "#6d7f8f"])
        # Qt's own light style and palette, whatever the machine's desktop settings.
        s.spawn([args.alert_preview, "-style", "Fusion"], log="alert.log",
                env=dict(s.env, QT_QPA_PLATFORMTHEME=""))
        wid = window_id(s, "^HushBeacon needs permissions$")
        time.sleep(0.8)
        shoot(s, os.path.join(args.out, "permissions-alert.png"), wid)


def client_shots(args):
    with hbdesk.DesktopSession(args.client, None, tag="shots") as s:
        s.start_x()
        s.run(["xsetroot", "-solid", "#6d7f8f"])
        # A microphone, so every capability holds and no permissions alert covers the window.
        s.start_pulse()
        s.write_config(server_port=9)
        s.start_client()
        perms = s.trace.wait("permissions", timeout=30)
        if perms is None or perms[1] != "all":
            raise RuntimeError("the capability checks did not all pass: %r" % (perms,))
        wid = window_id(s, "^HushBeacon$")
        time.sleep(0.5)
        shoot(s, os.path.join(args.out, "fallback-window.png"), wid)

        # A tray host on a light panel, then on a dark one: the client notices each
        # new host within its 2 s check (and shows its window while there is none).
        shots = []
        for name, tint in (("light", "0xdcdcdc"), ("dark", "0x2b2b2b")):
            trayer = s.spawn(["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width",
                              "160", "--height", "32", "--iconspacing", "4", "--transparent", "true", "--alpha",
                              "0", "--tint", tint, "--SetDockType", "true"], log="trayer.log")
            gone = lambda: s.run(["xdotool", "search", "--onlyvisible", "--name", "^HushBeacon$"]).returncode != 0
            if not hbsys.wait_until(gone, 8):
                raise RuntimeError("the fallback window stayed after the tray appeared")
            time.sleep(1.0)
            raw = os.path.join(s.work, "panel-%s.png" % name)
            shoot(s, raw, "root", "160x32+1120+0")
            shots.append(raw)
            trayer.terminate()
            trayer.wait(timeout=5)
            hbsys.wait_until(lambda: not gone(), 8)  # back to the window until the next host
        # Each panel as it is, with the icon end of it four times larger below.
        cols = []
        for raw in shots:
            zoom, col = raw + ".zoom.png", raw + ".col.png"
            subprocess.run(["convert", raw, "-crop", "40x32+120+0", "+repage", "-filter", "point", "-resize", "400%",
                            zoom], check=True)
            subprocess.run(["convert", raw, "-size", "160x8", "xc:white", zoom, "-background", "white", "-gravity",
                            "center", "-append", col], check=True)
            cols.append(col)
        subprocess.run(["convert", cols[0], "-size", "16x1", "xc:white", cols[1], "-background", "white",
                        "-gravity", "north", "+append", os.path.join(args.out, "tray.png")], check=True)


def about_shot(args):
    with hbdesk.DesktopSession(args.tray_preview, None, tag="about") as s:
        s.start_x()
        s.run(["xsetroot", "-solid", "#6d7f8f"])
        # Qt's own light style and palette, like the permissions alert's picture.
        s.spawn([args.tray_preview, "idle", "about", "-style", "Fusion"], log="about.log",
                env=dict(s.env, QT_QPA_PLATFORMTHEME=""))
        wid = window_id(s, "^About HushBeacon$")
        time.sleep(0.8)
        shoot(s, os.path.join(args.out, "about.png"), wid)


# The client's states, in the order of the icon's rules, as hb_tray_preview names them.
TRAY_STATES = [
    ("permissions", "a capability missing"),
    ("downloading", "downloading the model"),
    ("starting", "local server starting"),
    ("server-stopped", "local server stopped"),
    ("error", "error or unreachable"),
    ("idle", "idle"),
    ("recording", "recording"),
    ("transcribing", "transcribing"),
]


def tray_menu_shots(args):
    """tray-menu.png: for each state, the tray panel with the state's icon and its menu opened by a
    right click, as a user sees it, in a grid with the state's name under each."""
    with hbdesk.DesktopSession(args.tray_preview, None, tag="traymenu") as s:
        s.start_x()
        r = s.run(["xsetroot", "-solid", "#6d7f8f"])
        if r.returncode != 0:
            raise RuntimeError("xsetroot failed: " + r.stderr.decode())
        s.spawn(["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "160",
                 "--height", "32", "--iconspacing", "4", "--transparent", "true", "--alpha", "0", "--tint",
                 "0xdcdcdc", "--SetDockType", "true"], log="trayer.log")
        time.sleep(1.0)
        tiles = []
        for state, label in TRAY_STATES:
            preview = s.spawn([args.tray_preview, state], log="tray-preview.log")
            time.sleep(1.5)
            # Clicked on the panel's bottom row, under the icon, so the menu opens below it and leaves
            # the whole icon in view.
            s.run(["xdotool", "mousemove", "1262", "30", "click", "3"])
            time.sleep(0.7)
            raw = os.path.join(s.work, "tray-%s.png" % state)
            shoot(s, raw, "root", "250x158+1030+0")
            tile = raw + ".tile.png"
            # The root window reads back black here: paint the desktop around the panel and the menu
            # (one connected area, the corner's) in the desktop's colour.
            subprocess.run(["convert", raw, "-fill", "#6d7f8f", "-draw", "color 0,0 floodfill", raw], check=True)
            subprocess.run(["convert", raw, "-background", "white", "-fill", "black", "-font", "DejaVu-Sans",
                            "-pointsize", "13", "label:" + label, "-gravity", "center", "-append", "-bordercolor",
                            "white", "-border", "6", tile], check=True)
            tiles.append(tile)
            s.run(["xdotool", "key", "Escape"])
            preview.terminate()
            preview.wait(timeout=5)
            time.sleep(0.3)
        rows = []
        for i in range(0, len(tiles), 4):
            row = os.path.join(s.work, "row%d.png" % i)
            subprocess.run(["convert"] + tiles[i:i + 4] + ["+append", row], check=True)
            rows.append(row)
        subprocess.run(["convert"] + rows + ["-append", os.path.join(args.out, "tray-menu.png")], check=True)


if __name__ == "__main__":
    sys.exit(main())
