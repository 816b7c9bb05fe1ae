"""Screenshots of the desktop client under Xvfb, for docs/screenshots/.

  fallback-window.png  no system tray: the window HushBeacon shows instead
  tray.png             a tray host (trayer) at the top of the screen, with the
                       icon in it, and a close-up of the icon beside the panel
The client runs with a configuration of the script's own (no server needed).
"""

import argparse
import os
import subprocess
import sys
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--client", required=True)
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    with hbdesk.DesktopSession(args.client, None, tag="shots") as s:
        s.start_x()
        s.write_config(server_port=9)
        s.start_client()
        wid = window_id(s, "^HushBeacon$")
        time.sleep(0.5)
        shoot(s, os.path.join(args.out, "fallback-window.png"), wid)

        s.spawn(["trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "30",
                 "--iconspacing", "4", "--transparent", "false", "--tint", "0xdddddd", "--SetDockType", "true"],
                log="trayer.log")
        # The client notices the tray within its 2 s check and hides the window.
        if not hbsys.wait_until(lambda: s.run(["xdotool", "search", "--onlyvisible", "--name", "^HushBeacon$"]).returncode != 0, 8):
            raise RuntimeError("the fallback window stayed after the tray appeared")
        time.sleep(1.0)
        raw = os.path.join(s.work, "panel.png")
        shoot(s, raw, "root", "220x30+1060+0")
        subprocess.run(["convert", raw, "(", "+clone", "-crop", "40x30+180+0", "+repage", "-filter", "point",
                        "-resize", "400%", ")", "-background", "white", "-gravity", "center", "-append",
                        os.path.join(args.out, "tray.png")], check=True)
    print("screenshots written to", args.out)


if __name__ == "__main__":
    sys.exit(main())
