#!/usr/bin/python3
"""Peer tests and benchmarks for our multicast DNS responder and browser.

Builds two network namespaces joined by a veth pair (names carry our PID),
runs our mdns_tool in one and real peers (python3-zeroconf, avahi-daemon,
dig) in the other, and always tears everything down. No packet leaves the
namespaces; nothing here sends from the host's namespace.

  mdns_peers.py TOOL test            run the peer tests (exit 0, 1, or 77 = skipped)
  mdns_peers.py TOOL bench [RUNS]    print the benchmark figures
"""
import json
import os
import queue
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools"))
import hbsys  # noqa: E402  (namespace pairs from scripts/lib/netns.sh)
PY = "/usr/bin/python3"
SKIP = 77

TXT_BASE = ["path=/inference", "api=whisper.cpp", "model=ggml-base.en.bin", "version=1", "cpu=Test CPU 9000"]
TXT_RTF = TXT_BASE + ["rtf=12.34"]


def run(*args, check=True, **kw):
    return subprocess.run(list(args), check=check, capture_output=True, text=True, **kw)


class Net:
    """Two namespaces, A (ours) and B (peer), joined by veth (hbsys.NetnsPair)."""

    def __init__(self):
        self.pair = None
        self.procs = []

    def __enter__(self):
        try:
            self.pair = hbsys.NetnsPair("md%d" % os.getpid(), net="10.231.7")
            p = self.pair
            self.a, self.b, self.va, self.vb = p.a, p.b, p.dev_a, p.dev_b
            self.ipa, self.ipb = p.ip_a, p.ip_b
            self.lla = self.link_local(self.a, self.va)
            self.llb = self.link_local(self.b, self.vb)
        except BaseException:
            self.close()
            raise
        return self

    def link_local(self, ns, dev):
        for _ in range(100):
            info = json.loads(run("ip", "-n", ns, "-j", "addr", "show", "dev", dev).stdout)
            for a in info[0].get("addr_info", []):
                if a["family"] == "inet6" and a["local"].startswith("fe80") and not a.get("tentative"):
                    return a["local"]
            time.sleep(0.05)
        raise RuntimeError(f"no link-local address on {dev}")

    def spawn(self, ns, args, **kw):
        p = Proc(["ip", "netns", "exec", ns] + args, **kw)
        self.procs.append(p)
        return p

    def close(self):
        try:
            for p in reversed(self.procs):
                p.kill()
        finally:
            if self.pair is not None:
                self.pair.close()

    def __exit__(self, *exc):
        self.close()


class Proc:
    """A child whose stdout lines ("TIME\\tfields...") are queued for waiting."""

    def __init__(self, args, stdin=True, env=None):
        self.args = args
        self.p = subprocess.Popen(args, stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                                  start_new_session=True)
        self.lines = queue.Queue()
        self.seen = []
        self.err = []
        threading.Thread(target=self._pump, daemon=True).start()
        threading.Thread(target=lambda: self.err.extend(self.p.stderr), daemon=True).start()

    def _pump(self):
        for line in self.p.stdout:
            parts = line.rstrip("\n").split("\t")
            try:
                parts[0] = float(parts[0])
            except ValueError:
                parts = [time.monotonic()] + parts
            self.lines.put(parts)

    def send(self, text):
        self.p.stdin.write(text + "\n")
        self.p.stdin.flush()

    def wait_for(self, pred, timeout):
        deadline = time.monotonic() + timeout
        for fields in self.seen:
            if pred(fields):
                self.seen.remove(fields)
                return fields
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                fields = self.lines.get(timeout=left)
            except queue.Empty:
                return None
            if pred(fields):
                return fields
            self.seen.append(fields)

    def close_stdin(self):
        try:
            self.p.stdin.close()
        except OSError:
            pass

    def exit_code(self, timeout):
        try:
            return self.p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def kill(self):
        if self.p.poll() is None:
            try:
                os.killpg(self.p.pid, signal.SIGTERM)
                self.p.wait(timeout=3)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                try:
                    os.killpg(self.p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass


def is_event(kind, name=None):
    return lambda f: len(f) > 1 and f[1] == kind and (name is None or (len(f) > 2 and f[2] == name))


class Failures:
    def __init__(self):
        self.items = []

    def check(self, cond, what):
        print(("ok   " if cond else "FAIL ") + what, flush=True)
        if not cond:
            self.items.append(what)
        return cond


def register_ours(net, tool, instance="Studio", host="Studio-Mac", txt=TXT_BASE, port=8080):
    args = [tool, "register", "--instance", instance, "--port", str(port), "--host", host,
            "--addr", net.ipa, "--addr", net.lla]
    for t in txt:
        args += ["--txt", t]
    return net.spawn(net.a, args)


# ---- scenarios; each returns timings in seconds (or None) ----

def zeroconf_sees_ours(net, tool, f):
    zc = net.spawn(net.b, [PY, os.path.join(HERE, "zc_browse.py")])
    if not f.check(zc.wait_for(is_event("ready"), 20) is not None, "zeroconf browser started"):
        print("".join(zc.err))
        return None
    time.sleep(0.3)
    t_spawn = time.monotonic()  # timings count from the moment we ask, process start included
    ours = register_ours(net, tool)
    reg = ours.wait_for(is_event("registered"), 10)
    if not f.check(reg is not None, "our responder registered"):
        print("".join(ours.err))
        return None
    name = "Studio._whisper._tcp.local."
    got = zc.wait_for(lambda x: is_event("resolved", name)(x) and x[6:] == TXT_BASE, 10)
    f.check(got is not None, "zeroconf resolved our service with the TXT strings in order")
    t_found = got[0] - t_spawn if got else None
    if got:
        f.check(got[3] == "Studio-Mac.local.", f"host name {got[3]}")
        f.check(got[4] == "8080", f"port {got[4]}")
        f.check(set(got[5].split(",")) == {net.ipa, net.lla}, f"addresses {got[5]}")

    t_set = time.monotonic()
    ours.send("settxt\t" + "\t".join(TXT_RTF))
    upd = ours.wait_for(is_event("updated"), 5)
    got = zc.wait_for(lambda x: is_event("resolved", name)(x) and x[6:] == TXT_RTF, 10)
    f.check(got is not None, "zeroconf saw the replaced TXT")
    t_update = got[0] - t_set if got and upd else None

    t_stop = time.monotonic()
    ours.send("shutdown")
    done = ours.wait_for(is_event("shutdown-done"), 5)
    f.check(done is not None, "shutdown returned")
    gone = zc.wait_for(is_event("removed", name), 10)
    f.check(gone is not None, "zeroconf saw the service leave")
    t_removed = gone[0] - t_stop if gone else None
    f.check(ours.exit_code(5) == 0, "responder exited cleanly")
    zc.close_stdin()
    return t_found, t_update, t_removed


def dig_legacy(net, tool, f):
    ours = register_ours(net, tool)
    if not f.check(ours.wait_for(is_event("registered"), 10) is not None, "our responder registered"):
        return
    # dig sends from an ephemeral port: a legacy unicast query. dig 9.18 connects
    # its socket to the server address, so it is pointed at the responder's own
    # address; the query to the group address is sent by legacy_query.py.
    r = run("ip", "netns", "exec", net.b, "dig", "-p", "5353", f"@{net.ipa}", "Studio-Mac.local", "A",
            "+time=2", "+tries=1", "+norecurse", check=False)
    out = r.stdout
    answers = [l.split() for l in out.splitlines() if l and not l.startswith(";") and len(l.split()) == 5]
    f.check(r.returncode == 0 and "status: NOERROR" in out and "flags: qr aa" in out, "dig got an answer")
    f.check(any(a[3] == "A" and a[4] == net.ipa for a in answers), f"dig: the A record {net.ipa}")
    ttls = [int(a[1]) for a in answers]
    f.check(bool(ttls) and max(ttls) <= 10, f"dig: TTL at most 10 ({ttls})")
    f.check(";Studio-Mac.local.\t\tIN\tA" in out, "dig: question echoed")
    if not answers:
        print(out, r.stderr)

    r = run("ip", "netns", "exec", net.b, PY, os.path.join(HERE, "legacy_query.py"), "Studio._whisper._tcp.local.",
            "SRV", check=False)
    if f.check(r.returncode == 0, "legacy query to 224.0.0.251 got a reply"):
        j = json.loads(r.stdout)
        f.check(j["source_port"] == 5353 and j["id_matches"] and j["response"], "reply echoes the ID")
        f.check(j["questions"] == [["Studio._whisper._tcp.local.", "SRV", 1]], f"question echoed {j['questions']}")
        f.check(len(j["answers"]) == 1 and j["answers"][0][4] == ["0 0 8080 Studio-Mac.local."],
                f"SRV answer {j['answers']}")
        recs = j["answers"] + j["additional"]
        f.check(all(x[3] <= 10 for x in recs), "TTL at most 10")
        f.check(all(x[2] == 1 for x in recs), "no cache-flush bit")
    else:
        print(r.stdout, r.stderr)
    ours.send("shutdown")
    ours.wait_for(is_event("shutdown-done"), 5)


def querier_finds(net, tool, f, peer):
    """Our browser in A finds and resolves a service published in B by `peer`."""
    txt = ["model=ggml-tiny.bin", "rtf=3.5", "cpu=Peer CPU"]
    if peer == "zeroconf":
        pub = net.spawn(net.b, [PY, os.path.join(HERE, "zc_register.py"), "ZcPeer", "9001", net.ipb] + txt)
        instance, port, host = "ZcPeer", "9001", "zcpeer.local."
        started = pub.wait_for(is_event("registered"), 20)
    else:
        pub = net.spawn(net.b, [os.path.join(HERE, "avahi_peer.sh"), net.vb, "publish", "AvahiPeer", "9002"] + txt)
        instance, port, host = "AvahiPeer", "9002", "avahipeer.local."
        started = pub.wait_for(is_event("started"), 20)
    if not f.check(started is not None, f"{peer} published a service"):
        print("".join(pub.err))
        return
    br = net.spawn(net.a, [tool, "browse", "_whisper._tcp", "--timeout", "5"])
    t0 = br.wait_for(is_event("browsing"), 10)
    if not f.check(t0 is not None, "our browser started"):
        print("".join(br.err))
        return
    found = br.wait_for(is_event("found", instance), 15)
    f.check(found is not None, f"our browser found the {peer} service")
    res = br.wait_for(is_event("resolved", instance), 15)
    if f.check(res is not None, f"our browser resolved the {peer} service"):
        f.check(res[3] == host, f"{peer}: host {res[3]}")
        f.check(res[4] == port, f"{peer}: port {res[4]}")
        f.check(net.ipb in res[5].split(","), f"{peer}: addresses {res[5]}")
        f.check(sorted(res[6:]) == sorted(txt), f"{peer}: TXT {res[6:]}")
    pub.close_stdin()
    gone = br.wait_for(is_event("removed", instance), 10)
    f.check(gone is not None, f"our browser saw the {peer} service leave")
    br.close_stdin()
    f.check(br.exit_code(5) == 0, "browser exited cleanly")


def flood(net, tool, f, rate=1000, seconds=10.0):
    """Our responder in A under a query flood from B: CPU share and multicasts per record."""
    ours = register_ours(net, tool)
    if not f.check(ours.wait_for(is_event("registered"), 10) is not None, "our responder registered"):
        return None
    time.sleep(2.5)  # past the start-up announcements
    pid = ours.p.pid

    def cpu():
        with open(f"/proc/{pid}/stat") as fh:
            fields = fh.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    c0, t0 = cpu(), time.monotonic()
    r = run("ip", "netns", "exec", net.b, PY, os.path.join(HERE, "flood.py"), net.ipb, str(rate), str(seconds),
            check=False)
    c1, t1 = cpu(), time.monotonic()
    ours.send("shutdown")
    ours.wait_for(is_event("shutdown-done"), 5)
    if not f.check(r.returncode == 0, "flood ran"):
        print(r.stdout, r.stderr)
        return None
    j = json.loads(r.stdout)
    share = (c1 - c0) / (t1 - t0)
    return share, j


def avahi_sees_ours(net, tool, f):
    """avahi-daemon's browser in B resolves our service, sees the new TXT and the goodbye."""
    br = net.spawn(net.b, [os.path.join(HERE, "avahi_peer.sh"), net.vb, "browse"])
    if not f.check(br.wait_for(is_event("started"), 20) is not None, "avahi browser started"):
        print("".join(br.err))
        return
    ours = register_ours(net, tool)
    if not f.check(ours.wait_for(is_event("registered"), 10) is not None, "our responder registered"):
        return

    def resolved(txt):
        # "=;iface;IPv4;Studio;_whisper._tcp;local;Studio-Mac.local;10.231.7.1;8080;"a=b" "c=d""
        def pred(fields):
            line = fields[1] if len(fields) > 1 else ""
            parts = line.split(";")
            if len(parts) < 10 or parts[0] != "=" or parts[3] != "Studio":
                return False
            strings = [x.strip('"') for x in ";".join(parts[9:]).split('" "')]
            return sorted(strings) == sorted(txt)
        return pred

    got = br.wait_for(resolved(TXT_BASE), 15)
    if f.check(got is not None, "avahi resolved our service with its TXT strings"):
        parts = got[1].split(";")
        f.check(parts[6] == "Studio-Mac.local" and parts[8] == "8080", f"avahi: host and port {parts[6:9]}")
    ours.send("settxt\t" + "\t".join(TXT_RTF))
    ours.wait_for(is_event("updated"), 5)
    time.sleep(0.5)
    # avahi-browse drops its resolver after the first answer: a fresh one reads avahi-daemon's cache.
    br.send("dump")
    f.check(br.wait_for(resolved(TXT_RTF), 15) is not None, "avahi's cache holds the replaced TXT")
    ours.send("shutdown")
    gone = br.wait_for(lambda x: len(x) > 1 and x[1].startswith("-;") and ";Studio;" in x[1], 15)
    f.check(gone is not None, "avahi saw the service leave")
    br.close_stdin()


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    tool, mode = os.path.abspath(sys.argv[1]), sys.argv[2]
    if os.geteuid() != 0:
        print("SKIP: needs root for ip netns")
        return SKIP
    if shutil.which("ip") is None or subprocess.run(["ip", "netns", "list"], capture_output=True).returncode != 0:
        print("SKIP: ip netns is unavailable")
        return SKIP
    # A time-out (SIGTERM from ctest) or ^C still unwinds the namespaces.
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, lambda *_: sys.exit(1))
    f = Failures()
    if mode == "test":
        with Net() as net:
            zeroconf_sees_ours(net, tool, f)
        with Net() as net:
            dig_legacy(net, tool, f)
        with Net() as net:
            avahi_sees_ours(net, tool, f)
        with Net() as net:
            querier_finds(net, tool, f, "zeroconf")
        with Net() as net:
            querier_finds(net, tool, f, "avahi")
        print(f"{len(f.items)} failure(s)")
        return 1 if f.items else 0
    if mode == "bench":
        runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
        found, update, removed = [], [], []
        for i in range(runs):
            with Net() as net:
                r = zeroconf_sees_ours(net, tool, f)
            if r:
                for lst, v in zip((found, update, removed), r):
                    if v is not None:
                        lst.append(v)
        shares, maxes = [], []
        for i in range(max(1, runs // 2)):
            with Net() as net:
                r = flood(net, tool, f)
            if r:
                shares.append(r[0])
                maxes.append(r[1]["max_per_record"])
                print(f"flood run {i + 1}: {r[1]['sent']} queries in {r[1]['seconds']} s, "
                      f"{r[1]['responses']} multicast responses, responder CPU {100 * r[0]:.1f} %, "
                      f"most multicasts of one record {r[1]['max_per_record']}", flush=True)
        if shares:
            print(f"BENCH flood 1000 q/s for 10 s: responder CPU median {100 * statistics.median(shares):.1f} % "
                  f"of one core (max {100 * max(shares):.1f} %; target < 20 %); most multicasts of one record "
                  f"{max(maxes)} (target <= 11)")
        for label, lst, target in (("registration -> zeroconf holds service+TXT", found, 1.0),
                                   ("replaced TXT seen by zeroconf", update, 1.0),
                                   ("removal seen by zeroconf after shutdown", removed, 1.5)):
            if lst:
                print(f"BENCH {label}: median {statistics.median(lst):.3f} s over {len(lst)} runs "
                      f"(min {min(lst):.3f}, max {max(lst):.3f}; target <= {target} s)")
            else:
                print(f"BENCH {label}: no successful run")
        return 1 if f.items else 0
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
