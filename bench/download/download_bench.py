#!/usr/bin/python3
"""Measures the model download against a file server on loopback and prints
two figures with their targets:

  1. throughput of `HushBeacon download-model` against `curl -o` fetching the
     same file from the same server in the same run (trials alternate; the
     median of each), target >= 90 %
  2. the download's CPU time (user + system, of the whole HushBeacon process)
     per GB downloaded, next to curl's

Both clients write into the same folder. HushBeacon's figure includes what
`curl -o` does not do: the fsync that puts the file on the device before it is
renamed into place (so a power cut can never leave a truncated model under
the model's name), and the start of the program. The throughput is therefore
also given against `curl -o` followed by an fsync of its file, the same
durability. The server answers with sendfile(2), honours Range and sends an
ETag, like a model host.

Usage: download_bench.py --hushbeacon PATH [--size-mb N] [--trials N] [--dir DIR]
"""

import argparse
import hashlib
import http.server
import os
import shutil
import socketserver
import statistics
import subprocess
import sys
import tempfile
import threading
import time


class FileHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    path_on_disk = ""
    etag = '"bench"'

    def log_message(self, *args):
        pass

    def do_GET(self):
        size = os.path.getsize(self.path_on_disk)
        start = 0
        rng = self.headers.get("Range", "")
        if rng.startswith("bytes=") and self.headers.get("If-Range", self.etag) == self.etag:
            start = int(rng[6:].split("-")[0])
        if start >= size:
            self.send_response(416)
            self.send_header("Content-Range", "bytes */%d" % size)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(206 if start else 200)
        if start:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, size - 1, size))
        self.send_header("Content-Length", str(size - start))
        self.send_header("ETag", self.etag)
        self.send_header("Accept-Ranges", "bytes")
        self.end_headers()
        self.wfile.flush()
        with open(self.path_on_disk, "rb") as f:
            try:
                self.connection.sendfile(f, offset=start, count=size - start)
            except (BrokenPipeError, ConnectionResetError):
                pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def make_file(path, size):
    block = os.urandom(16 << 20)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, len(block))
            f.write(block[:n])
            left -= n


def timed(argv, env=None):
    """Runs argv; returns (wall seconds, cpu seconds, exit status, stderr)."""
    t0 = time.monotonic()
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    err = p.stderr.read()
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.monotonic() - t0
    p.returncode = os.waitstatus_to_exitcode(status)
    return wall, usage.ru_utime + usage.ru_stime, p.returncode, err.decode(errors="replace")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--hushbeacon", required=True)
    ap.add_argument("--size-mb", type=int, default=1600, help="file size in MB (the model is about 1600)")
    ap.add_argument("--trials", type=int, default=3)
    ap.add_argument("--dir", default=None, help="folder for the served file and the downloads")
    args = ap.parse_args()
    if shutil.which("curl") is None:
        sys.exit("curl is needed")

    work = tempfile.mkdtemp(prefix="hb-dl-bench-", dir=args.dir)
    try:
        src = os.path.join(work, "model.bin")
        size = args.size_mb * 1000 * 1000
        make_file(src, size)
        FileHandler.path_on_disk = src
        server = Server(("127.0.0.1", 0), FileHandler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        url = "http://127.0.0.1:%d/model.bin" % server.server_address[1]
        with open(src, "rb") as f:
            want = hashlib.file_digest(f, "sha256").hexdigest() if hasattr(hashlib, "file_digest") else None

        curl_runs, hb_runs = [], []
        for trial in range(args.trials):
            out = os.path.join(work, "curl.out")
            wall, cpu, rc, err = timed(["curl", "-s", "-S", "-f", "-o", out, url])
            if rc != 0 or os.path.getsize(out) != size:
                sys.exit("curl failed: %s" % err)
            t0 = time.monotonic()
            fd = os.open(out, os.O_RDONLY)
            os.fsync(fd)
            os.close(fd)
            synced = wall + time.monotonic() - t0
            os.unlink(out)
            curl_runs.append((wall, cpu, synced))

            data = os.path.join(work, "data")
            env = dict(os.environ, XDG_DATA_HOME=data)
            env.pop("HUSHBEACON_MODEL_URL", None)
            wall, cpu, rc, err = timed([args.hushbeacon, "download-model", "--url", url], env=env)
            active = os.path.join(data, "HushBeacon", "models", "active.bin")
            if rc != 0 or os.path.getsize(active) != size:
                sys.exit("HushBeacon failed (%d): %s" % (rc, err))
            if trial == 0 and want is not None:
                with open(active, "rb") as f:
                    if hashlib.file_digest(f, "sha256").hexdigest() != want:
                        sys.exit("HushBeacon installed different bytes")
            shutil.rmtree(data)
            hb_runs.append((wall, cpu))
            print("trial %d: curl %.2f s (%.2f s with fsync; cpu %.2f s), HushBeacon %.2f s (cpu %.2f s)"
                  % (trial + 1, curl_runs[-1][0], curl_runs[-1][2], curl_runs[-1][1], hb_runs[-1][0],
                     hb_runs[-1][1]), flush=True)
        server.shutdown()

        gb = size / 1e9
        curl_wall = statistics.median(r[0] for r in curl_runs)
        curl_synced = statistics.median(r[2] for r in curl_runs)
        hb_wall = statistics.median(w for w, _ in hb_runs)
        curl_cpu = statistics.median(r[1] for r in curl_runs)
        hb_cpu = statistics.median(c for _, c in hb_runs)
        ratio = curl_wall / hb_wall
        print("file: %d MB over loopback, %d trials, medians" % (args.size_mb, args.trials))
        print("curl -o:                   %7.1f MB/s" % (size / 1e6 / curl_wall))
        print("curl -o, then fsync:       %7.1f MB/s" % (size / 1e6 / curl_synced))
        print("HushBeacon download-model: %7.1f MB/s (fsync and install included)" % (size / 1e6 / hb_wall))
        print("throughput vs curl -o: %.1f %% (target >= 90 %%) %s"
              % (100 * ratio, "PASS" if ratio >= 0.9 else "FAIL"))
        print("throughput vs curl -o then fsync (same durability): %.1f %%" % (100 * curl_synced / hb_wall))
        print("CPU per GB: HushBeacon %.2f s, curl %.2f s" % (hb_cpu / gb, curl_cpu / gb))
        return 0 if ratio >= 0.9 else 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
