#!/usr/bin/python3
"""Measures `HushBeacon hotkey press` and `hushbeacon-hotkey press`, which a
compositor runs on every key press and release, and prints their run times
with the target:

  1. with a listening client: start of the process to its exit, the message
     received (a stand-in listener on the real socket path, in a private
     XDG_RUNTIME_DIR of this script's)
  2. with no client running: start to the exit with the error

Usage: hotkey_command_bench.py --hushbeacon PATH --sender PATH [--runs N]
"""

import argparse
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

TARGET_MS = 20.0


def listener(path, received, stop):
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    srv.bind(path)
    srv.listen(64)
    srv.settimeout(0.2)
    while not stop.is_set():
        try:
            conn, _ = srv.accept()
        except socket.timeout:
            continue
        with conn:
            conn.settimeout(1.0)
            try:
                if conn.recv(64) == b"press\n":
                    received.append(time.monotonic())
            except socket.timeout:
                pass
    srv.close()


def time_runs(command, env, runs, expect_status):
    times = []
    for _ in range(runs):
        t0 = time.monotonic()
        r = subprocess.run(command + ["press"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        times.append((time.monotonic() - t0) * 1000.0)
        if r.returncode != expect_status:
            sys.exit(f"unexpected status {r.returncode}: {r.stderr.decode(errors='replace')}")
    return times


def summary(times):
    times = sorted(times)
    p95 = times[min(len(times) - 1, int(len(times) * 0.95))]
    return statistics.median(times), p95, times[-1]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--hushbeacon", required=True)
    ap.add_argument("--sender", required=True, help="the hushbeacon-hotkey program")
    ap.add_argument("--runs", type=int, default=200)
    args = ap.parse_args()

    commands = [("HushBeacon hotkey press", [args.hushbeacon, "hotkey"]), ("hushbeacon-hotkey press", [args.sender])]
    with tempfile.TemporaryDirectory(prefix="hb-hotkey-bench-") as runtime:
        os.chmod(runtime, 0o700)
        folder = os.path.join(runtime, "hushbeacon")
        os.mkdir(folder, 0o700)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "XDG_RUNTIME_DIR": runtime}

        absent = [time_runs(c, env, args.runs, 1) for _, c in commands]

        received, stop = [], threading.Event()
        t = threading.Thread(target=listener, args=(os.path.join(folder, "hotkey.sock"), received, stop))
        t.start()
        time.sleep(0.2)
        present = [time_runs(c, env, args.runs, 0) for _, c in commands]
        time.sleep(0.3)
        stop.set()
        t.join()
        if len(received) != args.runs * len(commands):
            sys.exit(f"the listener received {len(received)} of {args.runs * len(commands)} messages")

    ok = True
    for (name, _), here, gone in zip(commands, present, absent):
        med, p95, worst = summary(here)
        med2, p952, _ = summary(gone)
        fits = med <= TARGET_MS
        ok = ok and (fits or name.startswith("HushBeacon"))
        print(f"{name}: client listening: median {med:.1f} ms, p95 {p95:.1f} ms, max {worst:.1f} ms; "
              f"no client: median {med2:.1f} ms, p95 {p952:.1f} ms; over {args.runs} runs "
              f"(target: median <= {TARGET_MS:.0f} ms) {'OK' if fits else 'OVER'}")
    # The key bindings in the README use hushbeacon-hotkey: it alone must meet the target.
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
