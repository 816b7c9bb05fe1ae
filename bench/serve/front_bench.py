#!/usr/bin/env python3
"""What the front costs: added latency per transcription request and hushbeacon's memory.

`hushbeacon serve` runs in a namespace of its own (nothing reaches the host's network)
with the fake whisper-server behind it, which answers at once, so the figures are the
front's own: the same request is sent N times straight to whisper-server on loopback and
N times through the front (TLS 1.3, key pinned as clients do), in alternating rounds, each
on a new connection as a dictation makes it, and again N times on one kept-alive connection.
Each round is one curl process that opens a connection per request, as the desktop client
does, so the TLS library's one-time start-up is not billed to the front (the first request
of a round is a warm-up and not counted). Prints the medians and the difference against
the target (<= 3 ms), then hushbeacon's VmRSS and VmHWM (target <= 12 MB).

Usage: front_bench.py --hushbeacon PATH --fake-whisper PATH [--requests N]
"""

import argparse
import os
import re
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import hbsys  # noqa: E402


def curl_times(pair, args, urls, form, fresh=False):
    """time_total in ms of each transfer of one curl run: transfers after --next reuse the
    connection, or (fresh) each opens one of its own."""
    each = ["-s", "-o", "/dev/null", "-w", "%{http_code} %{time_total}\\n"] + args
    if fresh:
        each += ["-H", "Connection: close"]
    argv = ["curl"]
    for i, url in enumerate(urls):
        if i:
            argv.append("--next")
        argv += each + form + [url]
    r = pair.run_in(pair.a, argv, capture_output=True, text=True)
    out = []
    for line in r.stdout.split("\n"):
        if line.strip():
            code, t = line.split()
            if code != "200":
                raise SystemExit("front_bench: HTTP %s from %s" % (code, urls[0]))
            out.append(float(t) * 1000)
    return out


def status_kib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        m = re.search(r"^%s:\s+(\d+) kB" % key, f.read(), re.M)
    return int(m.group(1)) if m else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--hushbeacon", required=True)
    ap.add_argument("--fake-whisper", required=True)
    ap.add_argument("--requests", type=int, default=50)
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("front_bench: needs root (network namespaces)", file=sys.stderr)
        return 2
    n = args.requests
    with hbsys.NetnsPair("fb%d" % os.getpid(), net="10.81.0") as pair:
        state = os.path.join(pair.tmp, "state")
        wav = os.path.join(pair.tmp, "clip.wav")
        hbsys.write_wav(wav, seconds=5.0)
        form_kib = os.path.getsize(wav) // 1024
        log_path = os.path.join(pair.tmp, "serve.log")
        with open(log_path, "wb") as log:
            serve = pair.spawn_a([args.hushbeacon, "serve", "--model", wav, "--whisper-bin", args.fake_whisper,
                                  "--name", "front-bench", "--state-dir", state], stdout=log,
                                 stderr=subprocess.STDOUT)
        try:
            ep = hbsys.wait_until(lambda: (lambda e: e if e and "rtf" in dict(e) else None)(
                hbsys.read_endpoint(pair.endpoint_path)), 60)
            if ep is None:
                print(open(log_path).read())
                raise SystemExit("front_bench: the server did not come up")
            ep = dict(ep)
            idle_rss = status_kib(serve.pid, "VmRSS")
            local = int(ep["local"].rsplit(":", 1)[1])
            front = int(ep["display"].rsplit(":", 1)[1])
            # As the desktop client: the pinned key is the check, no certificate store is read.
            pin = ["-k", "--pinnedpubkey", "sha256//" + ep["pk"]]
            form = ["-F", "file=@" + wav, "-F", "response_format=json"]
            direct_url = "http://127.0.0.1:%d/inference" % local
            front_url = "https://127.0.0.1:%d/inference" % front
            # Alternating rounds of fresh connections, each round's first one a warm-up.
            direct, through = [], []
            rounds = max(1, n // 10)
            for r in range(rounds):
                k = n // rounds + (1 if r < n % rounds else 0)
                direct += curl_times(pair, [], [direct_url] * (k + 1), form, fresh=True)[1:]
                through += curl_times(pair, pin, [front_url] * (k + 1), form, fresh=True)[1:]
            direct_keep = curl_times(pair, [], [direct_url] * n, form)
            through_keep = curl_times(pair, pin, [front_url] * n, form)
            comm = open("/proc/%d/comm" % serve.pid).read().strip()
            rss, hwm = status_kib(serve.pid, "VmRSS"), status_kib(serve.pid, "VmHWM")
            anon, files = status_kib(serve.pid, "RssAnon"), status_kib(serve.pid, "RssFile")
        finally:
            hbsys.terminate(serve)

    def line(name, a, b):
        ma, mb = statistics.median(a), statistics.median(b)
        added = mb - ma
        print("%s: direct median %.2f ms, through the front %.2f ms: added %.2f ms  [target <= 3 ms: %s]"
              % (name, ma, mb, added, "met" if added <= 3.0 else "MISSED"))

    print("front benchmark (%d requests each, %d KiB form, fake whisper-server answering at once)"
          % (n, form_kib))
    line("new connection per request (TLS handshake included)", direct, through)
    # Not a figure of the front's: whisper-server writes an answer's header and body apart
    # with Nagle's rule on, so on a kept-alive connection its body waits for the client's
    # delayed ACK; the front opens a fresh connection upstream for each request instead.
    print("one kept-alive connection: direct median %.2f ms, through the front %.2f ms"
          " (whisper-server's answers wait for the delayed ACK on a kept-alive connection; the front's"
          " upstream connection is new for each request)"
          % (statistics.median(direct_keep), statistics.median(through_keep)))
    print("hushbeacon (%s) memory: VmRSS %.2f MB before the requests, %.2f MB after %d; VmHWM %.2f MB"
          "  [target <= 12 MB: %s]" % (comm, idle_rss / 1024, rss / 1024, 4 * n + 2, hwm / 1024,
                                       "met" if hwm <= 12 * 1024 else "MISSED"))
    print("  of the VmRSS after: %.2f MB its own (RssAnon), %.2f MB mapped files (RssFile: the program and its"
          " shared libraries, shared with other processes)" % (anon / 1024, files / 1024))
    return 0


if __name__ == "__main__":
    sys.exit(main())
