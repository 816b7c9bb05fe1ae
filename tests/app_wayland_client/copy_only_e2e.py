#!/usr/bin/python3
"""The desktop client on a headless sway, end to end, copying only (asked for with
HUSHBEACON_WAYLAND_PASTE=copy, as on a desktop that offers nothing to press keys in other
applications): a sway binding (--no-repeat press, --release release) runs hushbeacon-hotkey,
the client records the spoken clip from a private PulseAudio, the real whisper-server
transcribes it, and the text lands on both selections (wl-paste reads "hello world") with the
copy-only notice traced. The toggle through `HushBeacon hotkey toggle` and a sender of another
user are checked on the way. Runs in a network namespace of its own (the client's local-network
check sends a multicast query).

Usage: copy_only_e2e.py --client PATH --sender PATH
"""

import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import hbsway  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--client", required=True)
    ap.add_argument("--sender", required=True)
    args = ap.parse_args()
    return hbsway.run_test("wlcopy", args.client, ("sway", "wtype", "wl-paste", "wl-copy", "setpriv"),
                           lambda s: run(s, args))


def run(s, args):
    w = hbsway.SwayClient(s, args.client, args.sender, client_env={"HUSHBEACON_WAYLAND_PASTE": "copy"})
    log = s.read("client.err")
    for line in ("session: wayland (sway)", "hotkeys: compositor key binding", "keystroke: none"):
        assert line in log, "missing log line %r in:\n%s" % (line, log)

    failures = []
    w.run(["wl-copy", "--clear"])

    mark = s.trace.mark()
    w.hold_and_speak(mark)
    if s.trace.wait("copied", "clipboard", after=mark, timeout=60) is None:
        raise RuntimeError("nothing was copied:\n" + s.read("client.err")[-3000:])
    for sel in ([], ["--primary"]):
        got = w.run(["wl-paste", "--no-newline"] + sel).stdout.decode(errors="replace")
        if got.strip().lower().rstrip(".") != "hello world":
            failures.append("wl-paste %s: %r" % (" ".join(sel) or "clipboard", got))
        else:
            print("wl-paste %s: %r" % (" ".join(sel) or "clipboard", got))

    # Toggle through the client program itself: start, speak, stop.
    w.run(["wl-copy", "--clear"])
    mark = s.trace.mark()
    w.run(["wtype", "-M", "ctrl", "-M", "alt", "-k", "t", "-m", "alt", "-m", "ctrl"])
    if s.trace.wait("state", "recording", after=mark, timeout=10) is None:
        failures.append("the toggle binding did not start a recording")
    else:
        s.speak()
        w.run(["wtype", "-M", "ctrl", "-M", "alt", "-k", "t", "-m", "alt", "-m", "ctrl"])
        if s.trace.wait("copied", "clipboard", after=mark, timeout=60) is None:
            failures.append("the toggle did not end in a copy")
        elif "hello world" not in w.run(["wl-paste", "--no-newline"]).stdout.decode(errors="replace").lower():
            failures.append("the toggle's text is not on the clipboard")

    # Root is another user here: the sender will not talk to a client that
    # is not its own user's (the client's own refusal of strangers is covered
    # by the socket's integration test), and the client hears nothing.
    mark = s.trace.mark()
    r = subprocess.run([args.sender, "press"], env=dict(w.env), capture_output=True, timeout=10)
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
