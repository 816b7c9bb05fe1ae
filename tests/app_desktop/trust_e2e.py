"""Trusted servers end to end: the desktop client against real `hushbeacon serve` fronts on a LAN of
namespaces, each front in front of the stand-in whisper-server (tests/server/fake_whisper_server), which
records every transcription request it gets.

Namespaces on one bridged segment (tools/hbsys.py NetnsLan): s1 serves "Alpha" and s2 "Beta" over TLS,
each with a key of its own; s3 is an impostor that advertises "Alpha" with a third key; s4 serves "Gamma"
with --plain. The client runs in namespace c (Xvfb, the private PulseAudio daemon and the paste target run
beside the test: they speak over unix sockets only). Host names resolve through a hosts file bind-mounted
in the client's mount namespace, standing in for the desktop's multicast DNS name resolution.

Checks, in order:
- the first dictation to Alpha pins its key (trust on first use) and is transcribed there;
- Alpha stops; the impostor advertises "Alpha" with another key; the client starts again (next login):
  a dictation sends the impostor nothing (its whisper-server's request count stays 0), nor any other
  server, pastes nothing, ends in the key error and opens the key-changed alert, which "Keep the old one"
  (Escape) closes with the old pin in place;
- Alpha is back (the client started again): a dictation goes to it; its cable is pulled (it runs on and
  answers nothing): Beta transcribes the next dictation within 5 s of the key release; plugged in again,
  Alpha takes the one after; its serve is killed (SIGKILL, by PID): the next dictation is
  transcribed by Beta (pinned beforehand, as if chosen once) within 2 s of the key release, pasted, and the
  history names Beta;
- Gamma speaks plain HTTP: chosen without the user's confirmation it receives nothing; once the trust file
  allows it as plain (what the confirmation records), it transcribes and the text is pasted.

Usage: trust_e2e.py --hushbeacon PATH --fake-whisper PATH --client PATH --target PATH
Exit status 77 (skipped) when not root or a tool is missing.
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import hbdesk  # noqa: E402
import hbsys  # noqa: E402

check = hbsys.Checks()

SKIP = 77


class Front:
    """One `hushbeacon serve` in a member namespace, with its stand-in whisper-server's record."""

    def __init__(self, lan, member, name, args, state_dir=None, extra=()):
        self.lan, self.member, self.name = lan, member, name
        self.record = os.path.join(lan.tmp, "%s-%s.record" % (member, name))
        self.state_dir = state_dir or os.path.join(lan.tmp, member + "-state")
        self.log_path = os.path.join(lan.tmp, "%s-%s.log" % (member, name))
        env = dict(os.environ, FAKE_WHISPER_RECORD=self.record, FAKE_WHISPER_MAX_LIFE_MS="300000")
        with open(self.log_path, "ab") as log:
            self.proc = lan.spawn(member, [args.hushbeacon, "serve", "--model", args.model, "--whisper-bin",
                                           args.fake_whisper, "--name", name, "--state-dir", self.state_dir]
                                  + list(extra), stdout=log, stderr=subprocess.STDOUT, env=env)
        self.pk = self.port = None
        self.baseline = 0

    def wait_ready(self, timeout=30):
        """Waits for the benchmark's speed in the endpoint file; from then on requests are the client's."""
        ep = hbsys.wait_until(lambda: (lambda e: e if e and "rtf" in e else None)(
            dict(hbsys.read_endpoint(self.lan.endpoint_path(self.member)) or [])), timeout, step=0.1)
        if not ep:
            return False
        self.port = int(ep["display"].rsplit(":", 1)[1])
        self.pk = ep.get("pk")
        self.baseline = self.requests()
        return True

    def requests(self):
        """Transcription requests its whisper-server received (the benchmark's included)."""
        try:
            with open(self.record, encoding="utf-8") as f:
                return sum(1 for line in f if line.startswith("inference "))
        except FileNotFoundError:
            return 0

    def client_requests(self):
        return self.requests() - self.baseline

    def stop(self, sig=signal.SIGTERM):
        # The PID is the serve process itself: every wrapper of lan.spawn execs the next.
        with open("/proc/%d/comm" % self.proc.pid) as f:
            comm = f.read().strip()
        if comm != "hushbeacon":
            raise RuntimeError("PID %d is %r, not the server" % (self.proc.pid, comm))
        return hbsys.terminate(self.proc, sig)

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()


class ClientSession(hbdesk.DesktopSession):
    """The desktop session with the client itself in the LAN's namespace c."""

    def __init__(self, lan, hosts_file, *a, **kw):
        super().__init__(*a, **kw)
        self.lan = lan
        self.hosts_file = hosts_file

    def spawn(self, argv, log=None, **kw):
        if argv and argv[0] == self.client_bin:
            argv = ["ip", "netns", "exec", self.lan.ns["c"], "unshare", "--mount", "--propagation", "private",
                    "/bin/sh", "-c", 'mount --bind "$0" /etc/hosts && exec "$@"', self.hosts_file] + list(argv)
        return super().spawn(argv, log=log, **kw)

    def choose(self, front):
        self.write_config(serverMode={"discoveredRemote": {"instance": front.name, "host": "host-%s.local"
                                                           % front.member, "port": front.port}})

    def trust_file(self):
        return os.path.join(self.env["XDG_STATE_HOME"], "HushBeacon", "servers.json")

    def trust(self):
        try:
            with open(self.trust_file()) as f:
                return json.load(f)
        except FileNotFoundError:
            return {}

    def set_trust(self, data):
        os.makedirs(os.path.dirname(self.trust_file()), mode=0o700, exist_ok=True)
        fd = os.open(self.trust_file() + ".new", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump(data, f)
        os.replace(self.trust_file() + ".new", self.trust_file())

    def restart_client(self):
        if self.client is not None and self.client.poll() is None:
            self.client.terminate()
            self.client.wait(timeout=10)
        self.start_client()
        self.focus_window("hb-target")


def hold_dictation(s):
    """Holds the hotkey over the spoken clip; returns the wall clock (ns) of the key release."""
    s.xdo("keydown", "ctrl+alt+space")
    s.speak()
    s.xdo("keyup", "space")
    released = time.time_ns()
    s.xdo("keyup", "ctrl+alt")
    return released


def dictate_until_listed(s, want_text, attempts=4):
    """The first dictation after a server appeared: the client may not have listed it yet, in which
    case it refuses (no key to pin) and nothing is sent; tries again. Returns True once pasted."""
    for _ in range(attempts):
        before = s.target_text()
        mark = s.trace.mark()
        hold_dictation(s)
        if hbsys.wait_until(lambda: s.target_text() == before + want_text, 10):
            return True
        if s.trace.wait("state", "idle", after=mark, timeout=10) is None:
            return False
        time.sleep(1.0)
    return False


def discover_sees(lan, client, name, pk, timeout=20):
    """Waits until a discover in namespace c lists `name` with key `pk` (the advertisement is out)."""
    def seen():
        r = lan.run("c", [client, "discover", "--json", "--timeout", "2"], capture_output=True, text=True,
                    timeout=30)
        try:
            servers = json.loads(r.stdout)["servers"]
        except (ValueError, KeyError):
            return False
        return any(x["name"] == name and x.get("pk") == pk for x in servers)
    return hbsys.wait_until(seen, timeout, step=0.2)


def fresh_client_list(s):
    """Restarts the client so that its list holds only what is advertised now.

    A running client keeps the entry of a server that went away beside the new one of the same name
    (another host or port is another entry) and tries the first listed, the old address: it would fail
    over to Beta instead of meeting the server now advertised under that name.
    """
    s.restart_client()
    time.sleep(3.0)  # a fresh browse lists the servers within a few hundred milliseconds


def windows_named(s, name):
    r = s.run(["xdotool", "search", "--onlyvisible", "--name", name])
    return r.stdout.split()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--hushbeacon", required=True)
    ap.add_argument("--fake-whisper", required=True)
    ap.add_argument("--client", required=True)
    ap.add_argument("--target", required=True)
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("skip: network namespaces need root")
        return SKIP
    try:
        hbdesk.need("Xvfb", "xdotool", "pulseaudio", "pactl", "paplay", "xclip", "espeak-ng", "sox", "unshare")
    except hbdesk.Skip as e:
        print("skip:", e)
        return SKIP

    with hbsys.NetnsLan("tr%d" % (os.getpid() % 100000), ["s1", "s2", "s3", "s4", "c"]) as lan:
        args.model = os.path.join(lan.tmp, "ggml-tiny.bin")
        with open(args.model, "w") as f:
            f.write("model")
        os.chmod(args.model, 0o644)
        hosts = os.path.join(lan.tmp, "hosts")
        with open(hosts, "w") as f:
            f.write("127.0.0.1 localhost\n")
            for m in ("s1", "s2", "s3", "s4"):
                f.write("%s host-%s.local\n" % (lan.ip[m], m))
        os.chmod(hosts, 0o644)
        fronts = []
        s = ClientSession(lan, hosts, args.client, args.target, tag="trust")
        try:
            with s:
                run_checks(lan, s, args, fronts)
        finally:
            for fr in fronts:
                if fr.proc.poll() is None:
                    hbsys.terminate(fr.proc)
            if check.failures:
                for fr in fronts:
                    print("---- %s (%s) ----\n%s" % (fr.name, fr.member, fr.log()[-3000:]))
    print("%d failure(s)" % len(check.failures))
    return 1 if check.failures else 0


def run_checks(lan, s, args, fronts):
    alpha = Front(lan, "s1", "Alpha", args)
    beta = Front(lan, "s2", "Beta", args)
    gamma = Front(lan, "s4", "Gamma", args, extra=["--plain"])
    fronts += [alpha, beta, gamma]
    for fr in (alpha, beta, gamma):
        if not check(fr.wait_ready(), "%s serves with its speed measured" % fr.name):
            return
    check(alpha.pk and beta.pk and alpha.pk != beta.pk and gamma.pk is None,
          "Alpha and Beta advertise keys of their own, Gamma none (%s, %s, %s)" % (alpha.pk, beta.pk, gamma.pk))
    s.start_x()
    s.start_pulse()
    # Beta was chosen once before: its key is pinned. Alpha is chosen now, not pinned yet.
    s.set_trust({"Beta": {"pk": beta.pk}})
    s.choose(alpha)
    s.start_client()
    perms = s.trace.wait("permissions", timeout=30)
    check(perms is not None and perms[1] == "all", "capability checks: all four hold (%r)" % (perms,))
    s.start_target()

    # 1. Trust on first use.
    ok = dictate_until_listed(s, "hello world")
    check(ok and alpha.client_requests() == 1, "Alpha transcribes the first dictation (field %r, requests %d)"
          % (s.target_text(), alpha.client_requests()))
    check(s.trust().get("Alpha", {}).get("pk") == alpha.pk, "Alpha's key is pinned: %s" % s.trust().get("Alpha"))

    # 2. Alpha goes away; an impostor takes its name with another key.
    alpha.stop()
    impostor = Front(lan, "s3", "Alpha", args)
    fronts.append(impostor)
    if not check(impostor.wait_ready(), "the impostor serves"):
        return
    check(impostor.pk and impostor.pk != alpha.pk, "the impostor has another key")
    check(bool(discover_sees(lan, args.client, "Alpha", impostor.pk)), "the impostor's advertisement is out")
    fresh_client_list(s)
    before, beta_before = s.target_text(), beta.client_requests()
    dialogs_before = len(windows_named(s, "HushBeacon"))
    mark = s.trace.mark()
    hold_dictation(s)
    state = s.trace.wait("state", "error", after=mark, timeout=15)
    check(state is not None and "presented another key" in state[1],
          "key changed: the dictation ends in the key error (%r)" % (state,))
    check(impostor.client_requests() == 0, "the impostor received no audio (requests %d)" % impostor.client_requests())
    check(beta.client_requests() == beta_before, "no other server received the recording")
    check(s.target_text() == before, "nothing pasted (field %r)" % s.target_text())
    alert = hbsys.wait_until(lambda: len(windows_named(s, "HushBeacon")) > dialogs_before, 10, step=0.1)
    check(bool(alert), "the key-changed alert opens")
    if alert:
        wid = windows_named(s, "HushBeacon")[-1].decode()
        s.run(["xdotool", "windowfocus", "--sync", wid])
        s.xdo("key", "Escape")
        check(bool(hbsys.wait_until(lambda: len(windows_named(s, "HushBeacon")) == dialogs_before, 10, step=0.1)),
              "Keep the old one (Escape) closes the alert")
    check(s.trust().get("Alpha", {}).get("pk") == alpha.pk, "the old key stays pinned")
    impostor.stop()
    s.focus_window("hb-target")

    # 3. Alpha back with its own key; then killed: Beta takes the next dictation.
    alpha2 = Front(lan, "s1", "Alpha", args, state_dir=alpha.state_dir)
    fronts.append(alpha2)
    if not check(alpha2.wait_ready() and alpha2.pk == alpha.pk, "Alpha is back with its key"):
        return
    check(bool(discover_sees(lan, args.client, "Alpha", alpha.pk)), "Alpha's advertisement is out again")
    fresh_client_list(s)
    ok = dictate_until_listed(s, "hello world")
    check(ok and alpha2.client_requests() == 1, "back: Alpha transcribes again (requests %d)"
          % alpha2.client_requests())
    # A host that vanishes without a word (switched off, cable out): Beta within the connection limit.
    before, beta_before = s.target_text(), beta.client_requests()
    lan.unplug("s1")
    released = hold_dictation(s)
    pasted = hbsys.wait_until(lambda: [ns for ns, t in s.target_lines() if ns > released
                                       and t == before + "hello world"], 15)
    took = (pasted[0] - released) / 1e9 if pasted else None
    print("     silent host: key release to text %s s" % ("%.3f" % took if took is not None else "-"), flush=True)
    check(took is not None and took <= 5.0, "silent host: Beta's text pasted within 5 s of the release (%s s)" % took)
    check(beta.client_requests() == beta_before + 1, "silent host: Beta received the recording once")
    lan.unplug("s1", plugged=True)
    ok = dictate_until_listed(s, "hello world")
    check(ok and alpha2.client_requests() == 2, "plugged in again: Alpha transcribes again (requests %d)"
          % alpha2.client_requests())

    before, beta_before = s.target_text(), beta.client_requests()
    killed_at = time.monotonic()
    alpha2.stop(signal.SIGKILL)
    released = hold_dictation(s)
    pasted = hbsys.wait_until(lambda: [ns for ns, t in s.target_lines() if ns > released
                                       and t == before + "hello world"], 10)
    took = (pasted[0] - released) / 1e9 if pasted else None
    print("     failover: key release to text %s s (%.2f s after the SIGKILL)"
          % ("%.3f" % took if took is not None else "-", time.monotonic() - killed_at), flush=True)
    check(took is not None and took <= 2.0, "failover: Beta's text pasted within 2 s of the release (%s s)" % took)
    check(beta.client_requests() == beta_before + 1, "failover: Beta received the recording once")
    entry = (s.history() or [{}])[-1]
    check(entry.get("outcome") == "pasted" and entry.get("server", {}).get("name") == "Beta",
          "failover: the history names Beta (%r)" % entry.get("server"))

    # 4. A plain server: refused until the user allowed it, then used.
    s.choose(gamma)
    s.restart_client()
    before = s.target_text()
    for _ in range(4):
        # A client that has not listed Gamma yet refuses it for want of a key: listed, as not encrypted.
        mark = s.trace.mark()
        hold_dictation(s)
        state = s.trace.wait("state", "error", after=mark, timeout=15)
        s.trace.wait("state", "idle", after=mark, timeout=10)
        if state is None or "not encrypted" in state[1]:
            break
    check(state is not None and "not encrypted" in state[1], "plain, not confirmed: refused (%r)" % (state,))
    check(gamma.client_requests() == 0 and s.target_text() == before,
          "plain, not confirmed: Gamma received nothing, nothing pasted")
    trust = s.trust()
    trust["Gamma"] = {"plainAllowed": True}
    s.set_trust(trust)
    ok = dictate_until_listed(s, "hello world")
    entry = (s.history() or [{}])[-1]
    check(ok and gamma.client_requests() == 1 and entry.get("server", {}).get("name") == "Gamma",
          "plain, confirmed: Gamma transcribes and the text is pasted (requests %d, %r)"
          % (gamma.client_requests(), entry.get("server")))


if __name__ == "__main__":
    sys.exit(main())
