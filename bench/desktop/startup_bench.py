"""Start-up of the desktop client under Xvfb: from the program's start to its
hotkeys armed (the "armed" trace line, written once the tray icon or the
status window exists and the hotkeys are installed), with a tray host
(trayer) and without one, then the resident memory once it has settled with
every window closed. Target: <= 300 ms to armed. Median of N starts each.
Local server, model download and first-run window are out of the measure:
the configuration names a remote server and setup is finished.
Run with /usr/bin/python3 (scripts/bench-startup.sh).
"""

import argparse
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import hbdesk  # noqa: E402
import hbsys  # noqa: E402


def rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def starts(s, n, tray):
    times, modes, rss = [], set(), []
    for _ in range(n):
        mark = s.trace.mark()
        t0 = time.time_ns()
        s.client = s.spawn([s.client_bin], stdout=open(s.trace.path, "ab"), stderr=open(s.trace.path, "ab"))
        got = s.trace.wait("armed", after=mark, timeout=20)
        if got is None:
            raise RuntimeError("the client did not arm:\n" + s.read("client.err")[-2000:])
        times.append((got[0] - t0) / 1e6)
        modes.add(got[1])
        time.sleep(2.5)  # past the first tray check and the first redraws
        rss.append(rss_mb(s.client.pid))
        s.client.terminate()
        s.client.wait(timeout=10)
    return times, modes, rss


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--client", required=True)
    ap.add_argument("--trials", type=int, default=7)
    args = ap.parse_args()
    hbdesk.run_in_own_network("sbench")
    with hbdesk.DesktopSession(args.client, None, tag="startup") as s:
        s.start_x()
        # A microphone, so the capability checks all pass and no permissions alert opens.
        s.start_pulse()
        s.write_config(server_port=9)
        ok = True
        for label, tray in (("no tray (status window)", False), ("tray host (trayer)", True)):
            trayer = None
            if tray:
                trayer = s.spawn(["trayer", "--edge", "top", "--align", "right", "--SetDockType", "true"],
                                 log="trayer.log")
                time.sleep(1.0)
            times, modes, rss = starts(s, args.trials, tray)
            med = statistics.median(times)
            ok = ok and med <= 300
            print("%-26s start -> armed: median %.1f ms (min %.1f, max %.1f) [%s]; resident memory %.1f MB"
                  % (label, med, min(times), max(times), ",".join(sorted(modes)), statistics.median(rss)))
            if trayer:
                trayer.terminate()
                trayer.wait(timeout=5)
        print("target: start -> armed <= 300 ms:", "met" if ok else "NOT met")
        return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
