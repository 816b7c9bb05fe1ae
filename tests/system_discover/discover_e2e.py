#!/usr/bin/python3
"""End to end: `HushBeacon discover` finds two real `hushbeacon serve` processes.

Three namespaces on one bridged segment of their own (tools/hbsys.py NetnsLan),
each with its own host name and /tmp: s1 serves the tiny "test" model as
Alpha, s2 the larger "demo" model as Beta (different speeds), c runs
`HushBeacon discover`. Checks that discover lists both with the model, cpu and
rtf that each server wrote into its endpoint file (waiting for the benchmark's
rtf), that the recommendation follows the ranking with and without a local
endpoint file carrying a measured speed, that a server run in the client's own
namespace is hidden as this machine's, and that a server that stops leaves the
list of a discover that is running.

Usage: discover_e2e.py --hushbeacon PATH --client PATH
Exit status 77 (skipped) when not root or when whisper-server was not built.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import hbsys  # noqa: E402

check = hbsys.Checks()

SKIP = 77


def discover(lan, client, member, *args, timeout=60):
    """Runs discover in a member namespace; returns (status, parsed JSON or None, stderr)."""
    r = lan.run(member, [client, "discover", "--json"] + list(args), capture_output=True, text=True,
                timeout=timeout)
    try:
        doc = json.loads(r.stdout)
    except ValueError:
        doc = None
    return r.returncode, doc, r.stderr


def endpoint(lan, member):
    ep = hbsys.read_endpoint(lan.endpoint_path(member))
    return dict(ep) if ep else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--hushbeacon", required=True)
    ap.add_argument("--client", required=True)
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("skipped: needs root for network namespaces")
        return SKIP
    whisper = hbsys.cached_whisper_server()
    if whisper is None:
        print("skipped: whisper-server not built (run scripts/build-whisper-server.sh)")
        return SKIP
    models = {"s1": hbsys.generated_model("test"), "s2": hbsys.generated_model("demo")}
    names = {"s1": "Alpha", "s2": "Beta"}

    with hbsys.NetnsLan("dsc%d" % (os.getpid() % 100000), ["s1", "s2", "c"]) as lan:
        serves, logs = {}, {}
        try:
            for m in ("s1", "s2"):
                logs[m] = os.path.join(lan.tmp, m + ".log")
                with open(logs[m], "wb") as log:
                    serves[m] = lan.spawn(m, [args.hushbeacon, "serve", "--model", models[m], "--whisper-bin",
                                              whisper, "--name", names[m],
                                              "--state-dir", os.path.join(lan.tmp, m + "-state")],
                                          stdout=log, stderr=subprocess.STDOUT)
            run_checks(lan, args.client, serves, models, names)
        finally:
            for p in serves.values():
                hbsys.terminate(p)
            if check.failures:
                for m, path in logs.items():
                    with open(path, encoding="utf-8", errors="replace") as f:
                        print("---- %s log ----\n%s" % (m, f.read()))
    print("%d failure(s)" % len(check.failures))
    return 1 if check.failures else 0


def run_checks(lan, client, serves, models, names):
    # A discover started with the servers: it sees them advertised, then their
    # speeds arrive as the benchmarks replace the TXT records; it ends once both have one.
    t0 = time.monotonic()
    early = lan.spawn("c", [client, "discover", "--json", "--verbose", "--wait-for", "2", "--timeout", "150"],
                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        out, err = early.communicate(timeout=200)
    except subprocess.TimeoutExpired:
        early.kill()
        out, err = early.communicate()
    took = time.monotonic() - t0
    doc = json.loads(out) if early.returncode == 0 and out.strip() else None
    if not check(doc is not None, "discover --wait-for 2 ends with both rated (%.1f s): %r" % (took, err[-300:])):
        return
    changes = [l for l in err.splitlines() if l.startswith("discover: ")]
    unrated_first = any(re.search(r"(Alpha|Beta)\|[^,]*:\d+(,|$)", l) for l in changes)
    check(unrated_first, "a server was listed before its speed arrived (%d changes)" % len(changes))

    # The endpoint files carry the same speeds (written beside the TXT update).
    eps = hbsys.wait_until(lambda: (lambda a, b: (a, b) if a and b and "rtf" in a and "rtf" in b else None)(
        endpoint(lan, "s1"), endpoint(lan, "s2")), 10, step=0.1)
    if not check(eps is not None, "both servers wrote an endpoint file with rtf"):
        return
    ep = {"s1": eps[0], "s2": eps[1]}

    # A fresh discover, until both report a speed.
    t0 = time.monotonic()
    rc, doc, err = discover(lan, client, "c", "--wait-for", "2", "--timeout", "30")
    took = time.monotonic() - t0
    if not check(rc == 0 and doc is not None, "discover --json succeeds (%.2f s): %r" % (took, err[-300:])):
        return
    servers = {s["name"]: s for s in doc["servers"]}
    check(sorted(servers) == ["Alpha", "Beta"], "both servers listed: %s" % sorted(servers))
    for m in ("s1", "s2"):
        s = servers.get(names[m])
        if s is None:
            continue
        port = int(ep[m]["display"].rsplit(":", 1)[1])  # the front's, which is advertised
        want = {"name": names[m], "host": "host-%s.local" % m, "port": port,
                "model": os.path.basename(models[m]), "rtf": float(ep[m]["rtf"]), "cpu": ep[m].get("cpu"),
                "id": "%s|host-%s.local:%d" % (names[m], m, port)}
        check({k: s.get(k) for k in want} == want, "%s as its endpoint file says: %s" % (names[m], s))
        # The strings of trust, load and device: a key comes with TLS only, and is a whole fingerprint.
        check(set(s) - set(want) == {"tls", "pk", "auth", "queue", "gpu"}
              and (s["pk"] is None or (s["tls"] and len(s["pk"]) == 44))
              and s["auth"] in (None, "pair") and (s["queue"] is None or s["queue"] >= 0),
              "%s: tls, pk, auth and queue as advertised: %s" % (names[m], s))
    rtfs = {s["name"]: s["rtf"] for s in doc["servers"]}
    fastest = max(doc["servers"], key=lambda s: s["rtf"])
    print("     rtf: %s; discover took %.2f s" % (rtfs, took))

    # Without a local speed this machine (not Apple silicon) has no estimate: the user chooses.
    rec = doc["recommendation"]
    check(rec["case"] == "showList" and rec["local"] == {"cpu": None, "estimatedRTF": None}
          and [s["name"] for s in rec["remotes"]] == [s["name"] for s in doc["servers"]],
          "no local estimate: showList of all servers: %s" % rec)

    # A local server daemon measured this machine: its rtf is the local estimate.
    cpu = "Test CPU 9000"
    for local_rtf, want_case in ((0.001, "recommendRemote"), (1e6, "recommendLocal")):
        with open(lan.endpoint_path("c"), "w") as f:
            f.write("local=127.0.0.1:1\ndisplay=host-c.local:1\nmodel=x\ncpu=%s\nrtf=%s\n" % (cpu, local_rtf))
        rc, doc2, err = discover(lan, client, "c", "--wait-for", "2", "--timeout", "30")
        rec = doc2["recommendation"] if doc2 else {}
        if want_case == "recommendRemote":
            check(rec.get("case") == want_case and rec.get("server", {}).get("name") == fastest["name"],
                  "local rtf %g: the fastest server (%s) is recommended: %s" % (local_rtf, fastest["name"], rec))
        else:
            check(rec == {"case": want_case, "cpu": cpu, "estimatedRTF": local_rtf},
                  "local rtf %g: this machine is recommended with its measurement: %s" % (local_rtf, rec))
    os.remove(lan.endpoint_path("c"))

    # In a server's own namespace its own advertisement is hidden.
    rc, doc3, err = discover(lan, client, "s1", "--wait-for", "1", "--timeout", "30")
    check(doc3 is not None and [s["name"] for s in doc3["servers"]] == ["Beta"],
          "discover beside Alpha lists only Beta: %s" % (doc3 and doc3["servers"]))

    # A server that stops leaves the list of a discover that is running.
    proc = lan.spawn("c", [client, "discover", "--json", "--verbose", "--timeout", "12"],
                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines = []
    seen_both = threading.Event()

    def read_err():
        for line in proc.stderr:
            lines.append((time.monotonic(), line.rstrip("\n")))
            if "Alpha|" in line and "Beta|" in line:
                seen_both.set()

    reader = threading.Thread(target=read_err, daemon=True)
    reader.start()
    listed = seen_both.wait(10)
    check(listed, "the running discover lists both servers first")
    t_stop = time.monotonic()
    hbsys.terminate(serves["s2"])
    check(serves["s2"].returncode == 0, "Beta stopped in order (status %s)" % serves["s2"].returncode)
    # The reader thread owns standard error; read standard output alone.
    out = proc.stdout.read()
    proc.wait(30)
    reader.join(5)
    final = json.loads(out) if out.strip() else None
    check(final is not None and [s["name"] for s in final["servers"]] == ["Alpha"],
          "after Beta's stop the list holds only Alpha: %s" % (final and final["servers"]))
    gone_at = [t for t, l in lines if t >= t_stop and "Beta|" not in l and "Alpha|" in l]
    check(bool(gone_at), "the list changed to Alpha alone while running: %s" % [l for _, l in lines[-3:]])
    if gone_at:
        print("     Beta left the running list %.2f s after its SIGTERM" % (gone_at[0] - t_stop))


if __name__ == "__main__":
    sys.exit(main())
