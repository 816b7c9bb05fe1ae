#!/usr/bin/python3
"""Spreading dictations by load: two servers of different speed, four clients dictating in a loop.

A LAN of namespaces of our own (tools/hbsys.py NetnsLan): s1 and s2 each run `hushbeacon serve` (TLS
front, one transcription at a time, the rest waiting) in front of the stand-in whisper-server of the
tests, which answers after FAKE_WHISPER_DELAY_MS (--fast-ms on s1, --slow-ms on s2), so each server's
benchmark measures a different speed. c1..c4 each run one client loop (this script with --client-loop)
for --seconds: it browses _whisper._tcp with python3-zeroconf, keeps each server's advertised rtf and
queue (the front updates queue= at most once a second), and for every dictation picks a server by one of
two rules, then sends the same 5 s WAV over TLS with the server's key pinned (curl --pinnedpubkey):

  load:    the highest expected speed rtf / (1 + queue), the client's ranking (ServerRanker::expectedRTF)
  fastest: always the highest measured rtf, the queue ignored (HB_BENCH_RANKING=fastest in the loop)

The desktop client sends a dictation to the server the user chose and uses the ranking for its
recommendation and for failover, so the loop applies the rule itself at each dictation; the time
measured is the exchange (request sent to text received), which is what the rule changes in the time
from key release to text.

Prints, for each rule side by side: dictations done, p50 and p95 of the exchange, the share each server
took, and 503 answers. Needs root (namespaces) and /usr/bin/python3 with python3-zeroconf.

Usage: load_bench.py --hushbeacon PATH --fake-whisper PATH [--seconds 60] [--fast-ms 300] [--slow-ms 900]
"""

import argparse
import json
import os
import re
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import hbsys  # noqa: E402

CLIENTS = ["c1", "c2", "c3", "c4"]


def txt_dict(raw):
    out, i = {}, 0
    while raw is not None and i < len(raw):
        n = raw[i]
        s = raw[i + 1:i + 1 + n].decode("utf-8", "replace")
        i += 1 + n
        k, _, v = s.partition("=")
        out[k] = v
    return out


def watch_queue_announcements(servers, lock):
    """Takes queue= from every announcement a server multicasts, matched by its source address.

    python3-zeroconf keeps the first of two TXT announcements that come about a second apart (the
    front announces a change at most once a second) and reports no update for the second, so a server
    would look busy long after its queue emptied; the announcements themselves carry the truth.
    """
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    sock.bind(("", 5353))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                    struct.pack("4s4s", socket.inet_aton("224.0.0.251"), socket.inet_aton("0.0.0.0")))
    while True:
        data, source = sock.recvfrom(9000)
        found = re.findall(rb"queue=(\d+)", data)
        if not found:
            continue
        with lock:
            for s in servers.values():
                if s["addr"] == source[0]:
                    s["queue"] = int(found[-1])


def client_loop(args):
    """One client: browse, then dictate in a loop until the time is up; one JSON line per dictation."""
    from zeroconf import IPVersion, ServiceBrowser, Zeroconf, ServiceStateChange

    servers, lock = {}, threading.Lock()
    zc = Zeroconf(ip_version=IPVersion.V4Only)

    def on_change(zeroconf, service_type, name, state_change):
        if state_change is ServiceStateChange.Removed:
            with lock:
                servers.pop(name, None)
            return
        info = zeroconf.get_service_info(service_type, name, timeout=3000)
        if info is None or not info.parsed_addresses():
            return
        txt = txt_dict(info.text)
        with lock:
            servers[name] = {"addr": info.parsed_addresses()[0], "port": info.port, "pk": txt.get("pk"),
                             "rtf": float(txt["rtf"]) if "rtf" in txt else None,
                             "queue": int(txt.get("queue", "0") or 0)}

    ServiceBrowser(zc, "_whisper._tcp.local.", handlers=[on_change])
    threading.Thread(target=watch_queue_announcements, args=(servers, lock), daemon=True).start()
    if not hbsys.wait_until(lambda: len([s for s in servers.values() if s["rtf"]]) >= 2, 30, step=0.1):
        print(json.dumps({"error": "servers not found"}), flush=True)
        return 1
    fastest_only = os.environ.get("HB_BENCH_RANKING") == "fastest"
    deadline = time.monotonic() + args.seconds
    with open(args.out, "w") as out:
        while time.monotonic() < deadline:
            with lock:
                rated = [(n, dict(s)) for n, s in servers.items() if s["rtf"]]
            if fastest_only:
                name, s = max(rated, key=lambda x: x[1]["rtf"])
            else:
                name, s = max(rated, key=lambda x: x[1]["rtf"] / (1 + x[1]["queue"]))
            t0 = time.monotonic()
            r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "60", "-k",
                                "--pinnedpubkey", "sha256//" + s["pk"], "-F", "file=@" + args.wav,
                                "-F", "response_format=json", "https://%s:%d/inference" % (s["addr"], s["port"])],
                               capture_output=True, text=True)
            took = time.monotonic() - t0
            out.write(json.dumps({"server": name.split(".")[0], "status": r.stdout.strip(), "seconds": took,
                                  "queueSeen": s["queue"]}) + "\n")
            out.flush()
    zc.close()
    return 0


def percentile(values, p):
    if not values:
        return float("nan")
    v = sorted(values)
    return v[min(len(v) - 1, max(0, int(round(p / 100.0 * len(v) + 0.5)) - 1))]


def run_rule(lan, args, rule, wav):
    procs, outs = [], []
    env = dict(os.environ, HB_BENCH_RANKING=rule)
    for c in CLIENTS:
        out = os.path.join(lan.tmp, "%s-%s.jsonl" % (rule, c))
        outs.append(out)
        procs.append(lan.spawn(c, [hbsys.SYSTEM_PYTHON, os.path.abspath(__file__), "--client-loop",
                                   "--seconds", str(args.seconds), "--wav", wav, "--out", out], env=env))
    for p in procs:
        p.wait(timeout=args.seconds + 120)
    rows = []
    for out in outs:
        try:
            with open(out) as f:
                rows += [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            pass
    return rows


def summary(rows):
    ok = [r for r in rows if r["status"] == "200"]
    times = [r["seconds"] * 1000 for r in ok]
    share = {}
    for r in ok:
        share[r["server"]] = share.get(r["server"], 0) + 1
    seen = {}
    for r in rows:
        seen.setdefault(r["server"], []).append(r["queueSeen"])
    return {"done": len(ok), "p50": percentile(times, 50), "p95": percentile(times, 95),
            "seen": {k: "%.1f" % statistics.mean(v) for k, v in seen.items()},
            "share": share, "busy": sum(1 for r in rows if r["status"] == "503"),
            "other": sum(1 for r in rows if r["status"] not in ("200", "503"))}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--hushbeacon")
    ap.add_argument("--fake-whisper")
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--fast-ms", type=int, default=300)
    ap.add_argument("--slow-ms", type=int, default=900)
    ap.add_argument("--client-loop", action="store_true")
    ap.add_argument("--wav")
    ap.add_argument("--out")
    args = ap.parse_args()
    if args.client_loop:
        return client_loop(args)
    if os.geteuid() != 0:
        raise SystemExit("load_bench: needs root for network namespaces")

    with hbsys.NetnsLan("ld%d" % (os.getpid() % 100000), ["s1", "s2"] + CLIENTS) as lan:
        model = os.path.join(lan.tmp, "ggml-tiny.bin")
        with open(model, "w") as f:
            f.write("model")
        wav = os.path.join(lan.tmp, "clip.wav")
        hbsys.write_wav(wav, seconds=5.0)
        os.chmod(wav, 0o644)
        serves = []
        try:
            for m, name, delay in (("s1", "Fast", args.fast_ms), ("s2", "Slow", args.slow_ms)):
                env = dict(os.environ, FAKE_WHISPER_DELAY_MS=str(delay),
                           FAKE_WHISPER_MAX_LIFE_MS=str(int((2 * args.seconds + 300) * 1000)))
                log = open(os.path.join(lan.tmp, m + ".log"), "wb")
                serves.append(lan.spawn(m, [args.hushbeacon, "serve", "--model", model, "--whisper-bin",
                                            args.fake_whisper, "--name", name,
                                            "--state-dir", os.path.join(lan.tmp, m + "-state")],
                                        env=env, stdout=log, stderr=subprocess.STDOUT))
            rtfs = {}
            for m in ("s1", "s2"):
                ep = hbsys.wait_until(lambda: (lambda e: e if e and "rtf" in e else None)(
                    dict(hbsys.read_endpoint(lan.endpoint_path(m)) or [])), 60, step=0.1)
                if not ep:
                    raise SystemExit("load_bench: %s did not measure its speed" % m)
                rtfs[m] = float(ep["rtf"])
            print("servers: Fast (%d ms a request, rtf %.1f), Slow (%d ms, rtf %.1f); %d clients, %g s a rule"
                  % (args.fast_ms, rtfs["s1"], args.slow_ms, rtfs["s2"], len(CLIENTS), args.seconds), flush=True)
            results = {}
            for rule in ("load", "fastest"):
                results[rule] = summary(run_rule(lan, args, rule, wav))
                time.sleep(2)  # the queues drain and the next rule starts from idle servers
        finally:
            for p in serves:
                hbsys.terminate(p)
    print("%-26s %14s %14s" % ("", "load-aware", "always fastest"))
    for key, label, fmt in (("done", "dictations", "%d"), ("p50", "p50 exchange (ms)", "%.0f"),
                            ("p95", "p95 exchange (ms)", "%.0f"), ("busy", "503 answers", "%d")):
        print("%-26s %14s %14s" % (label, fmt % results["load"][key], fmt % results["fastest"][key]))
    for server in ("Fast", "Slow"):
        print("%-26s %14d %14d" % ("done by " + server, results["load"]["share"].get(server, 0),
                                   results["fastest"]["share"].get(server, 0)))
    print("%-26s %14s %14s" % ("mean queue= seen at pick", results["load"]["seen"], results["fastest"]["seen"]))
    if results["load"]["other"] or results["fastest"]["other"]:
        print("failed requests: load-aware %d, always fastest %d" % (results["load"]["other"],
                                                                    results["fastest"]["other"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
