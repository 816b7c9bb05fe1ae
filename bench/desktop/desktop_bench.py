"""Desktop benchmark: dictations end to end under Xvfb, split by stage.

Runs the client against the real whisper-server on loopback (generated test
model) with a private PulseAudio daemon, exactly as the end-to-end test does,
and dictates N times with the hold hotkey into a Qt field. From the client's
history (each dictation's stage timings), the field's own time stamps and the
moments this script pressed keys (all CLOCK_REALTIME), it prints medians of:
  key press -> first captured frame                       (target <= 100 ms)
  key release -> text in the field, split into
    capture stop + WAV (release -> transcribing),
    the server exchange (first request -> last response),
    response -> paste keystroke (includes the 50 ms settle wait),
    keystroke -> text in the field;
  the client's own share (all but the server exchange)    (target <= 80 ms)
and the client's idle resident memory and CPU time over an idle minute
(target < 0.1 s).

With --compare-trace the same figures are also taken from the client's trace
lines (HUSHBEACON_TRACE=1), as earlier versions of this benchmark did, and
the largest difference between the two per figure is printed.
"""

import argparse
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import hbdesk  # noqa: E402
import hbsys  # noqa: E402


def ms(ns):
    return ns / 1e6


def from_trace(evs, t_press, t_release, t_text, index):
    def first(name, prefix=""):
        for ns, e, d in evs:
            if e == name and d.startswith(prefix):
                return ns
        raise RuntimeError("dictation %d: no %s %s in the trace" % (index, name, prefix))

    first_frame = first("capture-first-buffer")
    transcribing = first("state", "transcribing")
    http_begin = first("http-begin")
    http_end = max(ns for ns, e, _ in evs if e == "http-end")
    keystroke = first("keystroke")
    return {
        "press->first frame": ms(first_frame - t_press),
        "release->text": ms(t_text - t_release),
        "capture stop + WAV": ms(transcribing - t_release),
        "server exchange": ms(http_end - http_begin),
        "response->keystroke": ms(keystroke - http_end),
        "keystroke->text": ms(t_text - keystroke),
        "client share": ms((t_text - t_release) - (http_end - http_begin)),
    }


def from_history(entry, t_press, t_release, t_text):
    """The figures from one history entry, anchored like the trace's at the
    moments this script pressed and released the keys."""
    st = entry["stages"]
    release_ns = entry["timeUs"] * 1000
    press_ns = release_ns - st["heldMs"] * 1e6
    exchange = st.get("resolveMs", 0.0) + st["exchangeMs"]
    keystroke_ns = release_ns + (st["totalMs"]) * 1e6
    return {
        "press->first frame": ms(press_ns + st["firstFrameMs"] * 1e6 - t_press),
        "release->text": ms(t_text - t_release),
        "capture stop + WAV": ms(release_ns + (st["captureMs"] + st["encodeMs"]) * 1e6 - t_release),
        "server exchange": exchange,
        "response->keystroke": st["pasteMs"],
        "keystroke->text": ms(t_text - keystroke_ns),
        "client share": ms(t_text - t_release) - exchange,
    }


def one(s, index, compare):
    mark = s.trace.mark()
    lines_before = len(s.target_lines())
    entries_before = len(s.history())
    t_press = hbdesk.now_ns()
    s.xdo("keydown", "ctrl+alt+space")
    s.speak()
    t_release = hbdesk.now_ns()
    s.xdo("keyup", "space")
    s.xdo("keyup", "ctrl+alt")
    if not hbsys.wait_until(lambda: len(s.target_lines()) > lines_before, 30):
        raise RuntimeError("dictation %d: nothing arrived in the field" % index)
    t_text = s.target_lines()[-1][0]
    if not hbsys.wait_until(lambda: len(s.history()) > entries_before, 5):
        raise RuntimeError("dictation %d: not in the history" % index)
    entry = s.history()[-1]
    if entry.get("outcome") != "pasted":
        raise RuntimeError("dictation %d: %r" % (index, entry))
    rows = from_history(entry, t_press, t_release, t_text)
    if not compare:
        return rows, None
    hbsys.wait_until(lambda: s.trace.wait("state", "idle", after=mark, timeout=0) is not None, 5)
    return rows, from_trace(s.trace.events()[mark:], t_press, t_release, t_text, index)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--client", required=True)
    ap.add_argument("--target", required=True)
    ap.add_argument("--trials", type=int, default=10)
    ap.add_argument("--idle", type=float, default=60.0)
    ap.add_argument("--compare-trace", action="store_true",
                    help="also take the figures from the trace lines and print the differences")
    args = ap.parse_args()
    hbdesk.run_in_own_network("dbench")
    with hbdesk.DesktopSession(args.client, args.target, tag="bench") as s:
        s.start_x()
        s.start_pulse()
        s.start_whisper()
        s.write_config()
        s.start_client()
        s.start_target()
        one(s, 0, False)  # warm-up: resolves the server once, wakes the audio path
        pairs = [one(s, i + 1, args.compare_trace) for i in range(args.trials)]
        rows = [p[0] for p in pairs]

        print("desktop dictation, median of %d (ms)" % len(rows))
        for key in rows[0]:
            vals = [r[key] for r in rows]
            target = {"press->first frame": " (target <= 100)", "client share": " (target <= 80)"}.get(key, "")
            print("  %-22s %8.1f   min %7.1f  max %7.1f%s" % (key, statistics.median(vals), min(vals), max(vals), target))

        if args.compare_trace:
            print("the same from the trace lines, median of %d (ms), and the differences" % len(rows))
            for key in rows[0]:
                med_h = statistics.median(h[key] for h, _ in pairs)
                med_t = statistics.median(t[key] for _, t in pairs)
                diffs = [abs(h[key] - t[key]) for h, t in pairs]
                print("  %-22s %8.1f   medians differ %5.2f; per dictation median %5.2f, max %5.2f"
                      % (key, med_t, abs(med_h - med_t), statistics.median(diffs), max(diffs)))

        pid = s.client.pid
        time.sleep(2)
        rss = hbsys.proc_rss_kib(pid)
        cpu0 = hbsys.proc_cpu_seconds(pid)
        time.sleep(args.idle)
        cpu = hbsys.proc_cpu_seconds(pid) - cpu0
        print("  idle resident memory    %.1f MB" % (rss / 1024.0))
        print("  CPU over %.0f s idle     %.3f s (target < 0.1)" % (args.idle, cpu))


if __name__ == "__main__":
    sys.exit(main())
