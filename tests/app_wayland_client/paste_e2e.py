#!/usr/bin/python3
"""The desktop client on a headless sway, end to end, pasting as on any wlroots desktop.

A sway binding (--no-repeat press, --release release) runs `HushBeacon hotkey press|release`
(hushbeacon-hotkey in the benchmark); the client records
the spoken clip from a private PulseAudio, the real whisper-server transcribes it, and the text is
pasted through the compositor's virtual keyboard and data-control into (1) a Qt text field on
Wayland (QT_QPA_PLATFORM=wayland) and (2) a terminal (foot). Before each dictation the user's own
selections are set with wl-copy (a PNG on CLIPBOARD, a text on PRIMARY); afterwards wl-paste must
read exactly those back. Runs in a network namespace of its own (the client's local-network check
sends a multicast query).

With --trials N it is the benchmark instead: N dictations into the Qt field, printing medians of
key release -> text in the field, the server exchange, and the client's own share (from the
release reaching the client to the text, less the server exchange; target <= 80 ms).

Usage: paste_e2e.py --client PATH --sender PATH --target PATH [--trials N]
"""

import argparse
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import hbsway  # noqa: E402
import hbsys  # noqa: E402

check = hbsys.Checks()

PNG = bytes.fromhex("89504e470d0a1a0a") + bytes(range(256)) * 40  # a PNG-typed blob of 10 KB
PRIMARY_TEXT = "the user's own primary text"


def set_user_selections(s, w):
    """The user's CLIPBOARD (PNG) and PRIMARY (text), each held by a wl-copy of the session's user."""
    png = os.path.join(s.work, "user.png")
    with open(png, "wb") as f:
        f.write(PNG)
    os.chmod(png, 0o644)
    w.spawn(["wl-copy", "--foreground", "--type", "image/png"], stdin=open(png, "rb"))
    w.spawn(["wl-copy", "--foreground", "--primary", "--type", "text/plain;charset=utf-8", PRIMARY_TEXT])
    hbsys.wait_until(lambda: w.run(["wl-paste", "--primary", "--no-newline"]).stdout == PRIMARY_TEXT.encode(), 5, 0.05)


def selections_restored(w, timeout=5):
    def same():
        return (w.run(["wl-paste", "--type", "image/png"]).stdout == PNG and
                w.run(["wl-paste", "--primary", "--no-newline"]).stdout == PRIMARY_TEXT.encode())
    return hbsys.wait_until(same, timeout, 0.1)


def dictate(s, w):
    """One hold-to-talk dictation; returns (mark, release ns)."""
    mark = s.trace.mark()
    return mark, w.hold_and_speak(mark)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--client", required=True)
    ap.add_argument("--sender", required=True)
    ap.add_argument("--target", required=True)
    ap.add_argument("--trials", type=int, default=0)
    args = ap.parse_args()
    return hbsway.run_test("wlpaste", args.client, ("sway", "wtype", "wl-paste", "wl-copy", "setpriv", "foot"),
                           lambda s: run(s, args))


def start_target(s, w, target):
    out = os.path.join(s.work, "target.out")
    w.spawn([target], stdout=open(out, "ab"), stderr=open(os.path.join(s.work, "target.err"), "ab"),
            extra_env={"QT_QPA_PLATFORM": "wayland"})
    return hbsys.wait_until(lambda: "0 ready" in s.read("target.out"), 20, 0.05)


def run(s, args):
    # The test binds the keys to the client program itself (`HushBeacon hotkey press|release`); the
    # benchmark to the small sender the README recommends, as a user's configuration would.
    sender = args.sender if args.trials else args.client + " hotkey"
    w = hbsway.SwayClient(s, args.client, sender)
    log = s.read("client.err")
    for line in ("hotkeys: compositor key binding", "keystroke: virtual keyboard", "clipboard: data-control"):
        check(line in log, "the client chose: %s" % line)
    perms = s.trace.wait("permissions", timeout=30)
    check(perms is not None and perms[1] == "all", "capability checks: all four hold on sway (%r)" % (perms,))

    if not check(start_target(s, w, args.target), "the Qt field is up on Wayland"):
        print(s.read("target.err")[-2000:])
        return 1
    time.sleep(0.5)  # mapped and focused by sway

    if args.trials:
        return bench(s, w, args.trials)

    # 1. The Qt field on Wayland.
    set_user_selections(s, w)
    dictate(s, w)
    ok = hbsys.wait_until(lambda: s.target_text() == "hello world", 60)
    check(ok, "Qt field: 'hello world' arrives (has %r)" % s.target_text())
    check(selections_restored(w), "Qt field: CLIPBOARD (PNG) and PRIMARY (text) restored")

    # 2. A terminal: Shift+Insert pastes PRIMARY there.
    out = os.path.join(s.work, "foot.out")
    open(out, "w").close()
    os.chown(out, hbsway.NOBODY, hbsway.NOBODY)
    w.spawn(["foot", "sh", "-c", "stty -icanon; cat > '%s'" % out], log="foot.log")
    time.sleep(1.5)  # foot maps and takes the focus
    set_user_selections(s, w)
    dictate(s, w)
    ok = hbsys.wait_until(lambda: "hello world" in s.read("foot.out"), 60)
    check(ok, "terminal: 'hello world' arrives (has %r)" % s.read("foot.out"))
    check(selections_restored(w), "terminal: both selections restored")
    check(s.client.poll() is None, "the client is still running")

    if check.failures:
        print(s.read("client.err")[-3000:])
        return 1
    print("PASS: sway binding -> hotkey socket -> dictation -> pasted into Qt (Wayland) and foot, selections restored")
    return 0


def bench(s, w, trials):
    rows = []
    for i in range(trials):
        before = len(s.target_lines())
        mark, t_release = dictate(s, w)
        if not hbsys.wait_until(lambda: len(s.target_lines()) > before, 60):
            raise RuntimeError("dictation %d: nothing arrived" % i)
        t_text = s.target_lines()[-1][0]
        hbsys.wait_until(lambda: s.trace.wait("state", "idle", after=mark, timeout=0) is not None, 5)
        evs = s.trace.events()[mark:]
        begin = min(ns for ns, e, _ in evs if e == "http-begin")
        end = max(ns for ns, e, _ in evs if e == "http-end")
        heard = min(ns for ns, e, d in evs if e == "shortcut" and d == "hold release")
        rows.append({"release->text": (t_text - t_release) / 1e6,
                     "release->client": (heard - t_release) / 1e6,
                     "server exchange": (end - begin) / 1e6,
                     "client share": ((t_text - heard) - (end - begin)) / 1e6,
                     "share, from key": ((t_text - t_release) - (end - begin)) / 1e6})
        time.sleep(0.5)
    print("wayland paste benchmark (headless sway, %d dictations):" % trials)
    print("  key release: the holding wtype's start + its hold (never later than the real release)")
    print("  release->client: sway runs the --release binding, hushbeacon-hotkey, the socket")
    print("  client share: the release heard -> text in the field, less the server exchange")
    for k in ("release->text", "release->client", "server exchange", "client share", "share, from key"):
        vals = [r[k] for r in rows]
        print("  %-16s median %7.1f ms  (min %.1f, max %.1f)" % (k, statistics.median(vals), min(vals), max(vals)))
    share = statistics.median(r["client share"] for r in rows)
    print("target: client share <= 80 ms: %s" % ("met" if share <= 80 else "NOT met"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
