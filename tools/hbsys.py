"""Helpers for running hushbeacon against the real whisper-server in network
namespaces of our own: the end-to-end test and the serve benchmark share them.

Everything that sends multicast runs inside the namespace pair made here
(scripts/lib/netns.sh): "a" holds hushbeacon and whisper-server (10.77.0.1),
"b" holds the zeroconf peer (10.77.0.2). tests/net_system/mdns_peers.py builds
its namespace pairs with NetnsPair too. hushbeacon also gets a private /tmp,
so its endpoint file never touches the host's /tmp.
Needs root; run with /usr/bin/python3 (Debian's zeroconf and numpy).
"""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import wave

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NETNS_LIB = os.path.join(REPO, "scripts", "lib", "netns.sh")
PRIVATE_TMP = os.path.join(REPO, "scripts", "lib", "private-tmp.sh")
SYSTEM_PYTHON = "/usr/bin/python3"
TEARDOWN_SIGNALS = {signal.SIGTERM, signal.SIGINT, signal.SIGHUP}


class Checks:
    """A system test's checks: each printed as "ok   WHAT" or "FAIL WHAT" as it is made, the outcomes
    kept in passed and failures. Called as check(ok, what); returns ok. on_fail(what), when given,
    runs after a failure is printed (to show what led to it)."""

    def __init__(self, on_fail=None):
        self.passed = []
        self.failures = []
        self.on_fail = on_fail

    def __call__(self, ok, what):
        print(("ok   " if ok else "FAIL ") + what, flush=True)
        (self.passed if ok else self.failures).append(what)
        if not ok and self.on_fail:
            self.on_fail(what)
        return ok


def cached_whisper_server():
    """Path of the built whisper-server, or None when it was not built yet."""
    r = subprocess.run(["bash", os.path.join(REPO, "scripts", "build-whisper-server.sh"), "--cached"],
                       capture_output=True, text=True)
    out = r.stdout.strip().splitlines()
    return out[-1] if r.returncode == 0 and out else None


def generated_model(preset):
    r = subprocess.run(["bash", os.path.join(REPO, "scripts", "gen-model.sh"), preset],
                       capture_output=True, text=True, check=True)
    return r.stdout.strip().splitlines()[-1]


def write_wav(path, seconds=11.0, rate=16000):
    """Mono 16-bit PCM noise: whisper-server only needs something to decode."""
    import numpy as np
    rng = np.random.default_rng(7)
    samples = (rng.standard_normal(int(seconds * rate)) * 2000).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(samples.tobytes())


class NetnsPair:
    """Two namespaces joined by a veth pair; removed by close() (and on exit of a with block).

    tag names them ("hb-TAG-a", "hb-TAG-b"), so it should carry the caller's PID; net is the
    /24 they share (first three octets), a at .1 and b at .2. dev_a and dev_b are the veth ends.
    """

    def __init__(self, tag, net="10.77.0"):
        self.tag = tag
        self.a = "hb-%s-a" % tag
        self.b = "hb-%s-b" % tag
        self.ip_a = net + ".1"
        self.ip_b = net + ".2"
        self.dev_a = self.dev_b = None
        self.tmp = tempfile.mkdtemp(prefix="hushbeacon-sys-")
        os.chmod(self.tmp, 0o755)
        self.private_tmp = os.path.join(self.tmp, "tmp")
        os.mkdir(self.private_tmp)
        os.chmod(self.private_tmp, 0o1777)
        try:
            r = subprocess.run(["bash", "-c", '. "$0" && hb_netns_up "$1" "$2" && echo "$HB_DEV_A $HB_DEV_B"',
                                NETNS_LIB, tag, net], check=True, stdout=subprocess.PIPE, text=True)
            self.dev_a, self.dev_b = r.stdout.split()[-2:]
        except BaseException:
            self.close()
            raise

    def close(self):
        # A time-out or ^C that arrives meanwhile waits until the namespaces are gone.
        mask = signal.pthread_sigmask(signal.SIG_BLOCK, TEARDOWN_SIGNALS)
        try:
            subprocess.run(["bash", "-c", '. "$0"; HB_NS_A=$1 HB_NS_B=$2 hb_netns_down', NETNS_LIB, self.a, self.b])
            shutil.rmtree(self.tmp, ignore_errors=True)
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, mask)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def spawn_a(self, argv, **kw):
        """Starts argv in namespace a with the private /tmp; the process keeps the returned PID."""
        return subprocess.Popen(["bash", "-c", '. "$0" && hb_in_ns "$@"', NETNS_LIB,
                                 self.a, self.private_tmp] + list(argv), **kw)

    def run_in(self, ns, argv, **kw):
        return subprocess.run(["ip", "netns", "exec", ns] + list(argv), **kw)

    def popen_in(self, ns, argv, **kw):
        return subprocess.Popen(["ip", "netns", "exec", ns] + list(argv), **kw)

    @property
    def endpoint_path(self):
        return os.path.join(self.private_tmp, "hushbeacon.endpoint")

    def pids_in(self, ns):
        r = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True)
        return [int(p) for p in r.stdout.split()]


class Browser:
    """tools/mdns_browse.py --json in namespace b; collects its events."""

    def __init__(self, pair):
        self.proc = pair.popen_in(pair.b, [SYSTEM_PYTHON, os.path.join(REPO, "tools", "mdns_browse.py"), "--json"],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.events = []
        self.cv = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        if not self.wait_for(lambda e: e["event"] == "ready", 15):
            raise RuntimeError("zeroconf browser did not start")

    def _read(self):
        for line in self.proc.stdout:
            try:
                ev = json.loads(line)
            except ValueError:
                continue
            with self.cv:
                self.events.append(ev)
                self.cv.notify_all()

    def wait_for(self, pred, timeout):
        """The first event (old or new) matching pred, or None after timeout seconds."""
        deadline = time.monotonic() + timeout
        with self.cv:
            while True:
                for ev in self.events:
                    if pred(ev):
                        return ev
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cv.wait(left)

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def read_endpoint(path):
    """The endpoint file as an ordered list of (key, value), or None when absent."""
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except FileNotFoundError:
        return None
    return [tuple(line.split("=", 1)) for line in text.splitlines() if "=" in line]


def wait_until(pred, timeout, step=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        v = pred()
        if v:
            return v
        time.sleep(step)
    return pred()


def proc_cpu_seconds(pid):
    """utime + stime of a process (all its threads, not its children)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks


def proc_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return None


def proc_smaps_kib(pid):
    """Selected fields of /proc/PID/smaps_rollup (Pss, Private_*, Shared_*), in KiB."""
    out = {}
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2 and parts[0].rstrip(":") in ("Pss", "Private_Clean", "Private_Dirty",
                                                            "Shared_Clean", "Shared_Dirty"):
                out[parts[0].rstrip(":")] = int(parts[1])
    return out


def terminate(proc, sig=signal.SIGTERM, timeout=10):
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return proc.returncode


class NetnsLan:
    """Namespaces on one switched segment: a hub namespace holds a bridge (multicast flooded, no
    snooping) and every member namespace is joined to it by a veth pair, as machines on one LAN.

    tag names them ("hb-TAG-hub", "hb-TAG-MEMBER"); members are short names; member i gets
    net.(i+1)/24 on its "eth0". Every member also gets its own host name (spawn() sets it in a
    UTS namespace of the process) and its own /tmp (a folder under self.tmp), so several
    hushbeacon processes advertise distinct hosts and write distinct endpoint files.
    Nothing touches the host's interfaces. Removed by close() (and on exit of a with block).
    """

    def __init__(self, tag, members, net="10.78.0"):
        self.tag = tag
        self.hub = "hb-%s-hub" % tag
        self.ns = {m: "hb-%s-%s" % (tag, m) for m in members}
        self.ip = {m: "%s.%d" % (net, i + 1) for i, m in enumerate(members)}
        self.tmp = tempfile.mkdtemp(prefix="hushbeacon-lan-")
        os.chmod(self.tmp, 0o755)
        self.private_tmp = {}
        for m in members:
            p = os.path.join(self.tmp, m)
            os.mkdir(p)
            os.chmod(p, 0o1777)
            self.private_tmp[m] = p
        try:
            self._sh("ip netns add %s" % self.hub)
            self._sh("ip -n %s link set lo up" % self.hub)
            self._sh("ip -n %s link add br0 type bridge mcast_snooping 0" % self.hub)
            self._sh("ip -n %s link set br0 up" % self.hub)
            for i, m in enumerate(members):
                ns = self.ns[m]
                self._sh("ip netns add %s" % ns)
                self._sh("ip -n %s link add vh%d type veth peer name eth0 netns %s" % (self.hub, i, ns))
                self._sh("ip -n %s link set vh%d master br0 up" % (self.hub, i))
                self._sh("ip -n %s addr add %s/24 dev eth0" % (ns, self.ip[m]))
                self._sh("ip -n %s link set lo up" % ns)
                # A fresh link-local IPv6 address is unusable until duplicate detection ends.
                self._sh("ip netns exec %s sysctl -qw net.ipv6.conf.eth0.accept_dad=0" % ns)
                self._sh("ip -n %s link set eth0 multicast on up" % ns)
                self._sh("ip -n %s route add 224.0.0.0/4 dev eth0" % ns)
        except BaseException:
            self.close()
            raise

    @staticmethod
    def _sh(cmd):
        subprocess.run(cmd.split(), check=True)

    def unplug(self, member, plugged=False):
        """Takes the member's cable out of the switch (or puts it back): its processes run on, and
        whatever is sent to it vanishes without an answer, as with a machine switched off."""
        i = list(self.ns).index(member)
        self._sh("ip -n %s link set vh%d %s" % (self.hub, i, "up" if plugged else "down"))

    def close(self):
        mask = signal.pthread_sigmask(signal.SIG_BLOCK, TEARDOWN_SIGNALS)
        try:
            for ns in list(self.ns.values()) + [self.hub]:
                r = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True)
                for p in r.stdout.split():
                    try:
                        os.kill(int(p), signal.SIGKILL)
                    except OSError:
                        pass
                subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)
            shutil.rmtree(self.tmp, ignore_errors=True)
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, mask)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _argv(self, member, argv):
        # private-tmp.sh keeps argv's own files visible when they live under /tmp.
        script = 'hostname "$0" && exec "$@"'
        return ["ip", "netns", "exec", self.ns[member], "unshare", "--mount", "--uts", "--propagation", "private",
                "/bin/sh", "-c", script, "host-" + member, PRIVATE_TMP, self.private_tmp[member]] + list(argv)

    def spawn(self, member, argv, **kw):
        """Starts argv in the member's namespace, with its host name and its /tmp."""
        return subprocess.Popen(self._argv(member, argv), **kw)

    def run(self, member, argv, **kw):
        return subprocess.run(self._argv(member, argv), **kw)

    def endpoint_path(self, member):
        return os.path.join(self.private_tmp[member], "hushbeacon.endpoint")

    def pids_in(self, member):
        r = subprocess.run(["ip", "netns", "pids", self.ns[member]], capture_output=True, text=True)
        return [int(p) for p in r.stdout.split()]
