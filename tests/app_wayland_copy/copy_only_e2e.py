#!/usr/bin/python3
"""The desktop client on a headless sway, end to end, where no keystroke
backend exists: a sway binding (--no-repeat press, --release release) runs
hushbeacon-hotkey, the client records the spoken clip from a private
PulseAudio, the real whisper-server transcribes it, and the text lands on both
selections (wl-paste reads "hello world") with the copy-only notice traced.
The toggle through `HushBeacon hotkey toggle` and a sender of another user
are checked on the way.

Usage: copy_only_e2e.py --client PATH --sender PATH
"""

import argparse
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import hbdesk  # noqa: E402
import hbsys  # noqa: E402

NOBODY = 65534


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--client", required=True)
    ap.add_argument("--sender", required=True)
    args = ap.parse_args()
    if os.getuid() != 0:
        print("skip: needs root to run sway as another uid")
        return 77
    try:
        hbdesk.need("sway", "wtype", "wl-paste", "wl-copy", "setpriv")
        s = hbdesk.DesktopSession(args.client, tag="wlcopy")
    except hbdesk.Skip as e:
        print("skip:", e)
        return 77
    try:
        return run(s, args)
    except hbdesk.Skip as e:
        print("skip:", e)
        return 77
    finally:
        s.close()


def run(s, args):
    s.start_pulse()
    s.start_whisper()
    s.write_config(toggle="ctrl+alt+t")
    clip = s.make_clip()

    # The unprivileged user's side: its runtime folder, home, configuration,
    # and the pulse session's socket reachable by it.
    for path in (s.work, s.pulse_dir):
        os.chmod(path, 0o755)
    xdg = os.path.join(s.work, "wl-run")
    home = os.path.join(s.work, "home")
    os.makedirs(xdg, mode=0o700)
    os.makedirs(home)
    for root in (xdg, home, s.env["XDG_CONFIG_HOME"]):
        for d, _, files in os.walk(root):
            os.chown(d, NOBODY, NOBODY)
            for f in files:
                os.chown(os.path.join(d, f), NOBODY, NOBODY)
    sway_cfg = os.path.join(s.work, "sway.cfg")
    with open(sway_cfg, "w") as f:
        f.write("bindsym --no-repeat Ctrl+Alt+space exec %s press\n" % args.sender)
        f.write("bindsym --release Ctrl+Alt+space exec %s release\n" % args.sender)
        f.write("bindsym Ctrl+Alt+t exec %s hotkey toggle\n" % args.client)
    env = {
        "PATH": "/usr/bin:/bin", "HOME": home, "XDG_RUNTIME_DIR": xdg,
        "XDG_CONFIG_HOME": s.env["XDG_CONFIG_HOME"], "XDG_DATA_HOME": os.path.join(home, "data"),
        "XDG_STATE_HOME": os.path.join(home, "state"), "XDG_SESSION_TYPE": "wayland",
        "XDG_CURRENT_DESKTOP": "sway", "PULSE_SERVER": s.env["PULSE_SERVER"], "HUSHBEACON_TRACE": "1",
        "WLR_BACKENDS": "headless", "WLR_LIBINPUT_NO_DEVICES": "1", "WLR_RENDERER": "pixman",
    }
    as_nobody = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"]
    s.spawn(as_nobody + ["sway", "-c", sway_cfg], env=env, log="sway.log")
    if not hbsys.wait_until(lambda: os.path.exists(os.path.join(xdg, "wayland-1")), 15, 0.05):
        raise RuntimeError("sway did not start: " + s.read("sway.log")[-2000:])
    env["WAYLAND_DISPLAY"] = "wayland-1"
    s.spawn(as_nobody + ["wtype", "-s", "600000"], env=env)  # the seat's keyboard for the whole test

    def nobody(argv, **kw):
        return subprocess.run(as_nobody + argv, env=env, capture_output=True, timeout=kw.pop("timeout", 20), **kw)

    err = open(s.trace.path, "ab")
    s.client = s.spawn(as_nobody + [args.client], env=env, stdout=err, stderr=err)
    if s.trace.wait("armed", timeout=30) is None:
        raise RuntimeError("client did not start:\n" + s.read("client.err")[-3000:])
    log = s.read("client.err")
    for line in ("session: wayland (sway)", "hotkeys: compositor key binding", "keystroke: none", "clipboard: wl-copy"):
        assert line in log, "missing log line %r in:\n%s" % (line, log)

    failures = []
    nobody(["wl-copy", "--clear"])

    # Hold: press, speak, release, all through sway's bindings. One wtype
    # holds the keys for the whole clip: a release from another virtual
    # keyboard would not be the release of this press.
    mark = s.trace.mark()
    holder = subprocess.Popen(as_nobody + ["wtype", "-M", "ctrl", "-M", "alt", "-P", "space", "-s", "4000",
                                           "-p", "space", "-m", "alt", "-m", "ctrl"], env=env)
    if s.trace.wait("state", "recording", after=mark, timeout=10) is None:
        holder.kill()
        raise RuntimeError("the press binding did not start a recording:\n" + s.read("client.err")[-3000:])
    s.speak()
    holder.wait(timeout=20)
    if s.trace.wait("copied", "clipboard", after=mark, timeout=60) is None:
        raise RuntimeError("nothing was copied:\n" + s.read("client.err")[-3000:])
    for sel in ([], ["--primary"]):
        got = nobody(["wl-paste", "--no-newline"] + sel).stdout.decode(errors="replace")
        if got.strip().lower().rstrip(".") != "hello world":
            failures.append("wl-paste %s: %r" % (" ".join(sel) or "clipboard", got))
        else:
            print("wl-paste %s: %r" % (" ".join(sel) or "clipboard", got))

    # Toggle through the client program itself: start, speak, stop.
    nobody(["wl-copy", "--clear"])
    mark = s.trace.mark()
    nobody(["wtype", "-M", "ctrl", "-M", "alt", "-k", "t", "-m", "alt", "-m", "ctrl"])
    if s.trace.wait("state", "recording", after=mark, timeout=10) is None:
        failures.append("the toggle binding did not start a recording")
    else:
        s.speak()
        nobody(["wtype", "-M", "ctrl", "-M", "alt", "-k", "t", "-m", "alt", "-m", "ctrl"])
        if s.trace.wait("copied", "clipboard", after=mark, timeout=60) is None:
            failures.append("the toggle did not end in a copy")
        elif "hello world" not in nobody(["wl-paste", "--no-newline"]).stdout.decode(errors="replace").lower():
            failures.append("the toggle's text is not on the clipboard")

    # Root is another user here: the sender will not talk to a client that
    # is not its own user's (the client's own refusal of strangers is covered
    # by the socket's integration test), and the client hears nothing.
    mark = s.trace.mark()
    r = subprocess.run([args.sender, "press"], env=dict(env), capture_output=True, timeout=10)
    if r.returncode == 0 or b"not running for this user" not in r.stderr:
        failures.append("a message across users was sent: %r" % r.stderr)
    time.sleep(0.3)
    if s.trace.wait("state", "recording", after=mark, timeout=0.5) is not None:
        failures.append("a message across users started a recording")

    if failures:
        print("FAIL:\n  " + "\n  ".join(failures))
        print(s.read("client.err")[-3000:])
        return 1
    print("PASS: sway binding -> hotkey socket -> dictation -> copy only on both selections")
    return 0


if __name__ == "__main__":
    sys.exit(main())
