#!/usr/bin/python3
"""End to end: `hushbeacon serve` with the real whisper-server and a generated model.

In a namespace pair of its own: hushbeacon serves in namespace a; a zeroconf
peer (python3-zeroconf) watches from namespace b. Checks the endpoint file, the
advertisement as the peer sees it (TXT strings in order, the rtf string added
after the benchmark), a transcription over the veth, and the orderly stop on
SIGTERM, with a second SIGTERM in the middle of the stop that changes nothing.

Usage: serve_e2e.py --hushbeacon PATH
Exit status 77 (skipped) when not root, or when whisper-server was not built
(scripts/build-whisper-server.sh), or without python3-zeroconf/numpy.
"""

import argparse
import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import hbsys  # noqa: E402

check = hbsys.Checks()

SKIP = 77


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--hushbeacon", required=True)
    args = ap.parse_args()

    if os.geteuid() != 0:
        print("skipped: needs root for network namespaces")
        return SKIP
    try:
        import numpy  # noqa: F401
        import zeroconf  # noqa: F401
    except ImportError as e:
        print("skipped: %s (install python3-zeroconf python3-numpy)" % e)
        return SKIP
    whisper = hbsys.cached_whisper_server()
    if whisper is None:
        print("skipped: whisper-server not built (run scripts/build-whisper-server.sh)")
        return SKIP
    model = hbsys.generated_model("test")
    model_name = os.path.basename(model)
    instance = "E2E-%d" % os.getpid()

    with hbsys.NetnsPair("e2e%d" % os.getpid()) as pair:
        browser = hbsys.Browser(pair)
        log_path = os.path.join(pair.tmp, "serve.log")
        wav = os.path.join(pair.tmp, "clip.wav")
        hbsys.write_wav(wav)
        with open(log_path, "wb") as log:
            serve = pair.spawn_a([args.hushbeacon, "serve", "--model", model, "--whisper-bin", whisper,
                                  "--name", instance, "--state-dir", os.path.join(pair.tmp, "state")],
                                 stdout=log, stderr=subprocess.STDOUT)
        try:
            run_checks(pair, browser, serve, instance, model_name, wav, log_path, args.hushbeacon)
        finally:
            hbsys.terminate(serve, signal.SIGKILL if serve.poll() is None and check.failures else signal.SIGTERM)
            browser.close()
            with open(log_path, encoding="utf-8", errors="replace") as f:
                log_text = f.read()
            if check.failures:
                print("---- hushbeacon log ----\n" + log_text)

    print("%d failure(s)" % len(check.failures))
    return 1 if check.failures else 0


def without_queue(txt):
    """The TXT set without its last string, which must be the front's queue length."""
    return txt[:-1] if txt and re.fullmatch(r"queue=\d+", txt[-1]) else None


def run_checks(pair, browser, serve, instance, model_name, wav, log_path, hushbeacon):
    full_name = instance + "._whisper._tcp.local."

    # Endpoint file, first version: written once the service is registered.
    ep = hbsys.wait_until(lambda: hbsys.read_endpoint(pair.endpoint_path) or serve.poll() is not None, 60)
    if not check(isinstance(ep, list), "endpoint file written (hushbeacon still running: %s)" % (serve.poll() is None)):
        return
    keys = [k for k, _ in ep]
    check(keys[:3] == ["local", "display", "model"], "endpoint file keys start local, display, model: %s" % keys)
    m = re.fullmatch(r"127\.0\.0\.1:(\d+)", dict(ep).get("local", ""))
    if not check(m is not None, "local line is 127.0.0.1:PORT: %r" % dict(ep).get("local")):
        return
    port = int(m.group(1))  # whisper-server's, on loopback
    display = dict(ep)["display"]
    m = re.fullmatch(r".*\.local:(\d+)", display)
    if not check(m is not None, "display line is HOST.local:PORT: %r" % display):
        return
    fport = int(m.group(1))  # the front's, advertised
    check(fport != port, "the front has a port of its own")
    check(dict(ep)["model"] == model_name, "model line names the model file: %r" % dict(ep)["model"])
    cpu = dict(ep).get("cpu")
    check([k for k in keys[3:] if k not in ("cpu", "rtf")] == ["pk"], "then cpu, rtf and pk, last: %s" % keys)
    pk = dict(ep).get("pk", "")
    shown = subprocess.run([hushbeacon, "key", "--show", "--state-dir", os.path.join(pair.tmp, "state")],
                           capture_output=True, text=True).stdout
    check(("SHA-256 of the public key: %s\n" % pk) in shown and len(pk) == 44,
          "the endpoint file's pk is the key's fingerprint: %r vs %r" % (pk, shown))
    st = os.stat(pair.endpoint_path)
    check(st.st_mode & 0o777 == 0o644, "endpoint file mode 0644: %o" % (st.st_mode & 0o777))

    base = ["path=/inference", "api=whisper.cpp", "model=" + model_name, "version=1"]
    if cpu:
        base.append("cpu=" + cpu)
    base += ["tls=1", "pk=" + pk]

    # The advertisement, as the peer sees it.
    added = browser.wait_for(lambda e: e["event"] == "added" and e["name"] == full_name, 20)
    if not check(added is not None, "peer sees %s" % full_name):
        return
    check(added["port"] == fport, "advertised port %s is the front's %d" % (added["port"], fport))
    check(pair.ip_a in added["addresses"], "advertised addresses %s include %s" % (added["addresses"], pair.ip_a))
    check(added["host"] == display.rsplit(":", 1)[0] + ".", "SRV target %s matches the display host" % added["host"])
    first = without_queue(added["txt"]) or []
    check(first == base or (first[:-1] == base and first[-1].startswith("rtf=")),
          "first TXT seen is the base list (or base + rtf, if the benchmark was quicker): %s" % first)

    # After the benchmark: rtf appended to the TXT set and to the endpoint file.
    with_rtf = browser.wait_for(lambda e: e.get("name") == full_name and (without_queue(e.get("txt", [])) or [""])[-1]
                                .startswith("rtf="), 60)
    if check(with_rtf is not None, "peer sees an rtf string after the benchmark"):
        rtf_txt = without_queue(with_rtf["txt"])[-1]
        check(with_rtf["txt"] == base + [rtf_txt, "queue=0"],
              "TXT after the benchmark is the base list + rtf + queue: %s" % with_rtf["txt"])
        check(re.fullmatch(r"rtf=\d+(\.\d?[1-9])?", rtf_txt) is not None, "rtf formatted without trailing zeros: %s" % rtf_txt)
        ep2 = hbsys.wait_until(lambda: (lambda e: e if e and "rtf" in dict(e) else None)(
            hbsys.read_endpoint(pair.endpoint_path)), 10)
        check(ep2 is not None and [k for k, _ in ep2][-2:] == ["rtf", "pk"] and "rtf=" + dict(ep2)["rtf"] == rtf_txt,
              "endpoint file gains the same rtf line, before pk: %s" % ep2)
    seen = [without_queue(e["txt"]) for e in browser.events if e.get("name") == full_name and "txt" in e]
    check(all(t == base or (t and t[:-1] == base and t[-1].startswith("rtf=")) for t in seen),
          "every TXT set seen is the base list or base + rtf, then the queue (%d seen)" % len(seen))

    # A transcription from the peer, over the veth, through the front: TLS
    # pinned to the advertised key, as clients do it.
    front = "https://%s:%d" % (pair.ip_a, fport)
    pin = ["-k", "--pinnedpubkey", "sha256//" + pk]
    r = pair.run_in(pair.b, ["curl", "-sS", "--max-time", "60"] + pin + ["-F", "file=@" + wav, "-F",
                             "response_format=json", front + "/inference"], capture_output=True, text=True)
    check(r.returncode == 0 and '"text":" hello world' in r.stdout, "transcription from the peer: %r" % r.stdout)
    r = pair.run_in(pair.b, ["curl", "-sS", "--max-time", "10"] + pin + [front + "/"], capture_output=True, text=True)
    check("whisper.cpp" in r.stdout.lower() and "/inference" in r.stdout, "root page names whisper.cpp and /inference")
    # whisper-server's model loader and everything else stay behind the front.
    for method, path in (("POST", "/load"), ("GET", "/load"), ("GET", "/nothing")):
        r = pair.run_in(pair.b, ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10", "-X",
                                 method, "-d", "model=/tmp/x.bin"] + pin + [front + path], capture_output=True,
                        text=True)
        check(r.stdout == "404", "%s %s from the peer is 404: %r" % (method, path, r.stdout))
    r = pair.run_in(pair.b, ["curl", "-s", "--max-time", "10", "http://%s:%d/" % (pair.ip_a, port)],
                    capture_output=True, text=True)
    check(r.returncode == 7, "whisper-server's own port is unreachable from the peer (curl status %d)" % r.returncode)

    # Orderly stop, with a second SIGTERM while the first one is being handled.
    # The second signal goes out as soon as the log shows that the first one
    # started the stop, so the two are not merged into one pending signal.
    def stopping():
        with open(log_path, encoding="utf-8", errors="replace") as f:
            return "hushbeacon: shutting down" in f.read() or serve.poll() is not None

    t0 = time.monotonic()
    serve.send_signal(signal.SIGTERM)
    hbsys.wait_until(stopping, 10, step=0.0002)
    second = serve.poll() is None
    if second:
        serve.send_signal(signal.SIGTERM)
    try:
        rc = serve.wait(20)
    except subprocess.TimeoutExpired:
        rc = None
    check(second, "second SIGTERM sent while stopping (stop took %.0f ms)" % ((time.monotonic() - t0) * 1000))
    check(rc == 0, "exit status 0 after SIGTERM, SIGTERM: %s" % rc)
    check(hbsys.read_endpoint(pair.endpoint_path) is None, "endpoint file removed")
    gone = browser.wait_for(lambda e: e["event"] == "removed" and e["name"] == full_name, 10)
    check(gone is not None, "peer sees the service withdrawn")
    check(hbsys.wait_until(lambda: pair.pids_in(pair.a) == [], 5), "no process left in the server namespace "
          "(whisper-server stopped)")
    with open(log_path, encoding="utf-8", errors="replace") as f:
        log = f.read()
    check(re.search(r'hushbeacon: advertising "%s" on _whisper\._tcp port %d \(model=%s\)'
                    % (re.escape(instance), fport, re.escape(model_name)), log) is not None, "advertising log line")
    check(re.search(r"hushbeacon: benchmark rtf=\d+\.\d\d \(11\.00s of audio\)", log) is not None, "benchmark log line")
    check(log.count("hushbeacon: shutting down") == 1, "one shutting-down line despite two signals")
    check(re.search(r"^error: ", log, re.M) is None, "no error line")


if __name__ == "__main__":
    sys.exit(main())
