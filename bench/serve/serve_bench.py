#!/usr/bin/python3
"""Measures a serving hushbeacon with the real whisper-server, in network
namespaces of its own, and prints four figures with their targets:

  1. time from whisper-server's port opening to the advertisement
     (first multicast DNS packet from the server, seen by the peer);
     also to the endpoint file, and to the first announcement (a response)
  2. hushbeacon's own resident memory while serving (after the benchmark)
  3. hushbeacon's own CPU time over an idle minute
  4. the rtf that hushbeacon reports against an independent timing of the
     same request: its packets on the server namespace's loopback, from the
     client's SYN to the last byte of the reply

Usage: serve_bench.py --hushbeacon PATH [--model test|demo|FILE] [--trials N] [--idle S]
Needs root, /usr/bin/python3, a built whisper-server (scripts/build-whisper-server.sh).
"""

import argparse
import json
import os
import select
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import hbsys  # noqa: E402

PORT = 8178
PROBE_SOURCE = "127.0.0.2"
MDNS_GROUP = "224.0.0.251"
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
ETH_P_ALL = 0x0003


# ---- probes that run inside a namespace (this script re-invoked) ----

def probe_port(host, port, timeout):
    """Prints the wall-clock time at which host:port first accepts a connection.
    Connects from 127.0.0.2 so that the capture can tell these attempts from hushbeacon's."""
    deadline = time.monotonic() + timeout
    print(json.dumps({"event": "ready"}), flush=True)
    while time.monotonic() < deadline:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.bind((PROBE_SOURCE, 0))
            s.connect((host, port))
            t = time.time()
            print(json.dumps({"event": "open", "time": t}), flush=True)
            return 0
        except OSError:
            pass
        finally:
            s.close()
        time.sleep(0.001)
    return 1


def sniff_mdns(local_ip, from_ip, timeout):
    """Prints the arrival time and kind of every mDNS packet from from_ip."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    s.bind(("", 5353))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 socket.inet_aton(MDNS_GROUP) + socket.inet_aton(local_ip))
    print(json.dumps({"event": "ready"}), flush=True)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        r, _, _ = select.select([s], [], [], 0.5)
        if not r:
            continue
        data, anc, _, addr = s.recvmsg(9000, 256)
        t = kernel_time(anc)
        if addr[0] != from_ip or len(data) < 12:
            continue
        flags = struct.unpack("!H", data[2:4])[0]
        print(json.dumps({"event": "mdns", "time": t, "response": bool(flags & 0x8000)}), flush=True)
    return 0


def capture_http(port, timeout):
    """Prints TCP segments to or from port on this namespace's loopback."""
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    # The 352 KB upload arrives in a burst while whisper-server keeps both cores
    # busy; a large buffer keeps the kernel from dropping segments we need.
    s.setsockopt(socket.SOL_SOCKET, getattr(socket, "SO_RCVBUFFORCE", 33), 64 << 20)
    s.bind(("lo", 0))
    print(json.dumps({"event": "ready"}), flush=True)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        r, _, _ = select.select([s], [], [], 0.5)
        if not r:
            continue
        data, anc, _, addr = s.recvmsg(70000, 256)
        if addr[2] != socket.PACKET_OUTGOING:  # loopback shows each packet twice
            continue
        seg = parse_tcp(data[14:])
        if seg is None or port not in (seg["sport"], seg["dport"]):
            continue
        seg["time"] = kernel_time(anc)
        seg["event"] = "tcp"
        print(json.dumps(seg), flush=True)
    return 0


def kernel_time(anc):
    for level, kind, raw in anc:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(raw) >= 16:
            sec, nsec = struct.unpack("qq", raw[:16])
            return sec + nsec / 1e9
    return time.time()


def parse_tcp(ip):
    if len(ip) < 20 or ip[0] >> 4 != 4 or ip[9] != 6:
        return None
    ihl = (ip[0] & 0x0F) * 4
    total = struct.unpack("!H", ip[2:4])[0]
    tcp = ip[ihl:total]
    if len(tcp) < 20:
        return None
    sport, dport = struct.unpack("!HH", tcp[:4])
    off = (tcp[12] >> 4) * 4
    flags = tcp[13]
    payload = tcp[off:]
    return {"src": socket.inet_ntoa(ip[12:16]), "dst": socket.inet_ntoa(ip[16:20]), "sport": sport, "dport": dport, "syn": bool(flags & 0x02), "ack": bool(flags & 0x10),
            "len": len(payload), "head": payload[:16].decode("latin-1")}


# ---- the benchmark driver ----

class Probe:
    """A probe mode of this script, running in a namespace, with its JSON lines collected."""

    def __init__(self, pair, ns, args):
        self.proc = pair.popen_in(ns, [hbsys.SYSTEM_PYTHON, os.path.abspath(__file__)] + args,
                                  stdout=subprocess.PIPE, text=True)
        self.lines = []
        first = self.proc.stdout.readline()
        if '"ready"' not in first:
            raise RuntimeError("probe %s did not start" % args)
        # Drained all along: a full pipe would stall the probe.
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            if line.startswith("{"):
                self.lines.append(json.loads(line))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(10)
        self.reader.join(10)
        return self.lines


def one_run(hb, whisper, model, tag, idle, measure_idle):
    res = {}
    with hbsys.NetnsPair(tag) as pair:
        sniffer = Probe(pair, pair.b, ["--sniff", pair.ip_b, pair.ip_a, "600"])
        capture = Probe(pair, pair.a, ["--capture", str(PORT), "600"])
        porter = Probe(pair, pair.a, ["--probe-port", "127.0.0.1", str(PORT), "120"])
        log_path = os.path.join(pair.tmp, "serve.log")
        with open(log_path, "wb") as log:
            serve = pair.spawn_a([hb, "serve", "--model", model, "--whisper-bin", whisper, "--port", str(PORT),
                                  "--name", "bench-%s" % tag, "--state-dir", os.path.join(pair.tmp, "state")],
                                 stdout=log, stderr=subprocess.STDOUT)
        try:
            ep_time = None
            deadline = time.monotonic() + 90
            while time.monotonic() < deadline and serve.poll() is None:
                if os.path.exists(pair.endpoint_path):
                    ep_time = time.time()
                    break
                time.sleep(0.001)
            with_rtf = hbsys.wait_until(lambda: (lambda e: e if e and e[-1][0] == "rtf" else None)(
                hbsys.read_endpoint(pair.endpoint_path)), 180, step=0.05)
            if measure_idle and with_rtf and serve.poll() is None:
                time.sleep(1.0)  # let the TXT announcement go out
                res["rss_kib"] = hbsys.proc_rss_kib(serve.pid)
                res["smaps"] = hbsys.proc_smaps_kib(serve.pid)
                cpu0 = hbsys.proc_cpu_seconds(serve.pid)
                time.sleep(idle)
                res["idle_cpu_s"] = hbsys.proc_cpu_seconds(serve.pid) - cpu0
                res["idle_s"] = idle
            res["comm"] = open("/proc/%d/comm" % serve.pid).read().strip() if serve.poll() is None else None
        finally:
            res["exit"] = hbsys.terminate(serve)
            port_lines = porter.stop()
            mdns_lines = sniffer.stop()
            tcp_lines = capture.stop()
        with open(log_path, encoding="utf-8", errors="replace") as f:
            res["log"] = f.read()

    open_t = next((p["time"] for p in port_lines if p["event"] == "open"), None)
    first_mdns = next((p["time"] for p in mdns_lines), None)
    first_resp = next((p["time"] for p in mdns_lines if p["response"]), None)
    if open_t is not None:
        res["to_first_mdns_ms"] = None if first_mdns is None else (first_mdns - open_t) * 1000
        res["to_first_response_ms"] = None if first_resp is None else (first_resp - open_t) * 1000
        res["to_endpoint_ms"] = None if ep_time is None else (ep_time - open_t) * 1000
    res["wire_s"] = wire_time(tcp_lines)
    ready_t = readiness_time(tcp_lines)
    if open_t is not None and ready_t is not None and first_mdns is not None:
        res["to_ready_ms"] = (ready_t - open_t) * 1000
        res["ready_to_mdns_ms"] = (first_mdns - ready_t) * 1000
    m = [line for line in res["log"].splitlines() if "hushbeacon: benchmark rtf=" in line]
    res["reported_rtf"] = float(m[0].split("rtf=")[1].split()[0]) if m else None
    return res


def readiness_time(segs):
    """When hushbeacon's readiness check first got an answer: the first SYN-ACK to a
    client other than the port probe."""
    return next((s["time"] for s in segs if s["sport"] == PORT and s["syn"] and s["ack"]
                 and s["dst"] != PROBE_SOURCE), None)


def wire_time(segs):
    """SYN of the connection that carried POST /inference to the last byte of its reply."""
    post = next((s for s in segs if s["dport"] == PORT and s["head"].startswith("POST /inference")), None)
    if post is None:
        return None
    cport = post["sport"]
    syn = [s["time"] for s in segs if s["sport"] == cport and s["syn"] and not s["ack"]]
    reply = [s["time"] for s in segs if s["sport"] == PORT and s["dport"] == cport and s["len"] > 0]
    if not syn or not reply:
        return None
    return reply[-1] - syn[-1]


def fmt(v, spec="%.1f"):
    return "n/a" if v is None else spec % v


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--hushbeacon")
    ap.add_argument("--model", default="demo", help="test, demo (generated) or a model file")
    ap.add_argument("--trials", type=int, default=7, help="extra short starts for the latency figure (test model)")
    ap.add_argument("--idle", type=float, default=60.0)
    ap.add_argument("--probe-port", nargs=3, metavar=("HOST", "PORT", "TIMEOUT"))
    ap.add_argument("--sniff", nargs=3, metavar=("LOCAL_IP", "FROM_IP", "TIMEOUT"))
    ap.add_argument("--capture", nargs=2, metavar=("PORT", "TIMEOUT"))
    args = ap.parse_args()

    if args.probe_port:
        return probe_port(args.probe_port[0], int(args.probe_port[1]), float(args.probe_port[2]))
    if args.sniff:
        return sniff_mdns(args.sniff[0], args.sniff[1], float(args.sniff[2]))
    if args.capture:
        return capture_http(int(args.capture[0]), float(args.capture[1]))

    if os.geteuid() != 0:
        print("serve_bench: needs root (network namespaces)", file=sys.stderr)
        return 1
    whisper = hbsys.cached_whisper_server()
    if whisper is None:
        print("serve_bench: whisper-server not built; run scripts/build-whisper-server.sh", file=sys.stderr)
        return 1
    model = args.model if os.path.isfile(args.model) else hbsys.generated_model(args.model)
    test_model = hbsys.generated_model("test")

    runs = []
    for i in range(args.trials):
        r = one_run(args.hushbeacon, whisper, test_model, "bt%d%d" % (os.getpid(), i), 0, False)
        runs.append(r)
        print("  start %d (test model): port->first mDNS %s ms (readiness seen after %s ms), ->endpoint file %s ms"
              % (i + 1, fmt(r.get("to_first_mdns_ms")), fmt(r.get("to_ready_ms")),
                 fmt(r.get("to_endpoint_ms"))), file=sys.stderr)
    main_run = one_run(args.hushbeacon, whisper, model, "bm%d" % os.getpid(), args.idle, True)
    runs.append(main_run)
    if main_run.get("comm") != "hushbeacon":
        print("serve_bench: the measured process is %r, not hushbeacon; log:\n%s" % (main_run.get("comm"), main_run["log"]),
              file=sys.stderr)
        return 1

    lat = [r["to_first_mdns_ms"] for r in runs if r.get("to_first_mdns_ms") is not None]
    resp = [r["to_first_response_ms"] for r in runs if r.get("to_first_response_ms") is not None]
    epl = [r["to_endpoint_ms"] for r in runs if r.get("to_endpoint_ms") is not None]
    rss = main_run.get("rss_kib")
    cpu = main_run.get("idle_cpu_s")
    rep = main_run.get("reported_rtf")
    wire = main_run.get("wire_s")
    indep = 11.0 / wire if wire else None
    diff = abs(rep - indep) / indep * 100 if rep and indep else None

    def verdict(ok):
        return "n/a" if ok is None else ("met" if ok else "MISSED")

    print("hushbeacon serve benchmark (model %s; %d starts)" % (os.path.basename(model), len(runs)))
    if lat:
        med = statistics.median(lat)
        print("1. port open -> advertisement (first mDNS packet at the peer): median %.1f ms, min %.1f, max %.1f"
              "  [target < 50 ms: %s]" % (med, min(lat), max(lat), verdict(med < 50)))
        print("   port open -> first announcement (response): median %s ms; -> endpoint file: median %s ms"
              % (fmt(statistics.median(resp) if resp else None), fmt(statistics.median(epl) if epl else None)))
        rdy = [r["to_ready_ms"] for r in runs if r.get("to_ready_ms") is not None]
        adv = [r["ready_to_mdns_ms"] for r in runs if r.get("ready_to_mdns_ms") is not None]
        if rdy and adv:
            print("   split: port open -> hushbeacon's readiness check connects: median %.1f ms (max %.1f; attempts"
                  " are 250 ms apart); that connect -> first mDNS packet: median %.1f ms (max %.1f)"
                  % (statistics.median(rdy), max(rdy), statistics.median(adv), max(adv)))
    else:
        print("1. port open -> advertisement: n/a (no mDNS packet seen)")
    print("2. hushbeacon resident memory while serving: %s MB  [target < 8 MB: %s]"
          % (fmt(rss / 1024 if rss else None, "%.2f"), verdict(None if rss is None else rss < 8 * 1024)))
    sm = main_run.get("smaps") or {}
    if sm:
        print("   of which shared library pages (clean) %.2f MB, private %.2f MB; proportional share (PSS) %.2f MB"
              % (sm.get("Shared_Clean", 0) / 1024, (sm.get("Private_Clean", 0) + sm.get("Private_Dirty", 0)) / 1024,
                 sm.get("Pss", 0) / 1024))
    print("3. hushbeacon CPU time over %s s idle: %s s  [target < 0.1 s: %s]"
          % (fmt(main_run.get("idle_s"), "%.0f"), fmt(cpu, "%.3f"), verdict(None if cpu is None else cpu < 0.1)))
    print("4. rtf reported %s vs independent %s (11.00 s / %s s on the wire): %s %% apart  [target within 15 %%: %s]"
          % (fmt(rep, "%.2f"), fmt(indep, "%.2f"), fmt(wire, "%.3f"), fmt(diff), verdict(None if diff is None else diff <= 15)))
    bad = [r for r in runs if r["exit"] != 0]
    if bad:
        print("note: %d run(s) did not exit 0 on SIGTERM; last log:\n%s" % (len(bad), bad[-1]["log"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
