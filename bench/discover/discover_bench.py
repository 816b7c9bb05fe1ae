#!/usr/bin/python3
"""Measures how fast `HushBeacon discover` finds two serving hushbeacons with
their speeds, in namespaces of its own (tools/hbsys.py NetnsLan: servers in
s1 and s2, the client in c), and prints the figure with its target:

  discover started -> both servers listed with rtf: median of N fresh runs
  (`discover --json --wait-for 2`), as the wall time of the whole process
  (namespace entry and process start included) and as discover's own time
  (its --verbose line that lists both).

Beside it, in the same run and against the same servers: avahi-browse -r with a
freshly started avahi-daemon in the client's namespace
(tests/net_system/avahi_peer.sh), from avahi-browse's start to both services
resolved with an rtf string.

Runs start --gap seconds apart (2 by default): a responder multicasts a
record at most once a second (RFC 6762 section 6), so a run that starts within
a second of the previous one's answers waits for that limit and measures it
instead (about 0.9 s here, for discover and avahi-browse alike); --gap 0 shows it.

Usage: discover_bench.py --hushbeacon PATH --client PATH [--trials N] [--gap SECONDS]
Needs root, /usr/bin/python3, a built whisper-server (scripts/build-whisper-server.sh).
"""

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
import hbsys  # noqa: E402

AVAHI_PEER = os.path.join(HERE, "..", "..", "tests", "net_system", "avahi_peer.sh")
TARGET_S = 1.0


def discover_once(lan, client):
    t0 = time.monotonic()
    r = lan.run("c", [client, "discover", "--json", "--verbose", "--wait-for", "2", "--timeout", "20"],
                capture_output=True, text=True, timeout=60)
    wall = time.monotonic() - t0
    doc = json.loads(r.stdout) if r.returncode == 0 and r.stdout.strip() else None
    rated = [s for s in (doc or {}).get("servers", []) if s.get("rtf") is not None]
    own = None
    for line in r.stderr.splitlines():
        m = re.match(r"discover: (\d+) ms: (\d+) server", line)
        if m and "Alpha|" in line and "Beta|" in line and line.count("rtf=") >= 2:
            own = int(m.group(1)) / 1000.0
            break
    return (wall, own) if len(rated) == 2 else (None, None)


def avahi_once(lan):
    """Seconds from avahi-browse's start to both services resolved with rtf, or None."""
    proc = subprocess.Popen(["ip", "netns", "exec", lan.ns["c"], "bash", AVAHI_PEER, "eth0", "browse"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    result = {}
    done = threading.Event()

    def read():
        t0 = None
        seen = set()
        for line in proc.stdout:
            if line.strip() == "started":
                t0 = time.monotonic()
                continue
            f = line.split(";")
            if t0 is not None and len(f) > 9 and f[0] == "=" and "rtf=" in f[9]:
                seen.add(f[3])
                if {"Alpha", "Beta"} <= seen:
                    result["t"] = time.monotonic() - t0
                    done.set()
                    return
        done.set()

    threading.Thread(target=read, daemon=True).start()
    done.wait(30)
    try:
        proc.stdin.close()
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    return result.get("t")


def median(xs):
    xs = [x for x in xs if x is not None]
    return statistics.median(xs) if xs else None


def fmt(xs):
    return " ".join("%.3f" % x if x is not None else "-" for x in xs)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--hushbeacon", required=True)
    ap.add_argument("--client", required=True)
    ap.add_argument("--trials", type=int, default=5)
    ap.add_argument("--gap", type=float, default=2.0, help="seconds between runs")
    args = ap.parse_args()
    whisper = hbsys.cached_whisper_server()
    if whisper is None:
        sys.exit("whisper-server not built (run scripts/build-whisper-server.sh)")
    models = {"s1": hbsys.generated_model("test"), "s2": hbsys.generated_model("demo")}
    names = {"s1": "Alpha", "s2": "Beta"}
    with hbsys.NetnsLan("dbn%d" % (os.getpid() % 100000), ["s1", "s2", "c"], net="10.79.0") as lan:
        serves = []
        try:
            for m in ("s1", "s2"):
                serves.append(lan.spawn(m, [args.hushbeacon, "serve", "--model", models[m], "--whisper-bin", whisper,
                                            "--name", names[m]], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL))
            ok = hbsys.wait_until(lambda: all((hbsys.read_endpoint(lan.endpoint_path(m)) or [("", "")])[-1][0]
                                              == "rtf" for m in ("s1", "s2")), 180, step=0.2)
            if not ok:
                sys.exit("the servers did not finish their benchmarks")
            walls, owns = [], []
            for _ in range(args.trials):
                time.sleep(args.gap)
                w, o = discover_once(lan, args.client)
                walls.append(w)
                owns.append(o)
            avahi = []
            have_avahi = shutil.which("avahi-daemon") and shutil.which("avahi-browse")
            if have_avahi:
                for _ in range(args.trials):
                    time.sleep(args.gap)
                    avahi.append(avahi_once(lan))
        finally:
            for p in serves:
                hbsys.terminate(p)

    mw, mo = median(walls), median(owns)
    verdict = "met" if mw is not None and mw <= TARGET_S else "MISSED"
    print("discover start -> both servers listed with rtf, median of %d (runs %.1f s apart):" % (
        args.trials, args.gap))
    print("  whole process: %s s  [target <= %.1f s: %s]   runs: %s" % (
        "%.3f" % mw if mw is not None else "-", TARGET_S, verdict, fmt(walls)))
    print("  discover's own time: %s s   runs: %s" % ("%.3f" % mo if mo is not None else "-", fmt(owns)))
    if have_avahi:
        ma = median(avahi)
        print("  beside it, avahi-browse -r (fresh avahi-daemon): %s s   runs: %s" % (
            "%.3f" % ma if ma is not None else "-", fmt(avahi)))
    else:
        print("  avahi-daemon/avahi-browse not installed: no comparison")
    return 0 if verdict == "met" else 1


if __name__ == "__main__":
    sys.exit(main())
