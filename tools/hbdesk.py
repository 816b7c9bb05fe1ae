"""Helpers for driving the desktop client as a user would, under Xvfb: the
end-to-end test and the desktop benchmark share them.

A DesktopSession owns everything it starts (Xvfb on a display of its own, a
private PulseAudio daemon whose null sink's monitor is the default source, the
real whisper-server on 127.0.0.1 with the generated test model, HushBeacon with
a configuration of the session's, paste targets) and stops exactly those
processes, by PID, in close(). Nothing here touches the network beyond
loopback. Run with /usr/bin/python3.
"""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import hbsys

REPO = hbsys.REPO
PULSE_LIB = os.path.join(REPO, "scripts", "lib", "pulse-session.sh")


class Skip(Exception):
    """A tool the session needs is missing: the test is skipped, not failed."""


def run_in_own_network(tag):
    """Runs the calling script again inside a network namespace of its own and exits with its status.

    The client checks the local network by sending a multicast DNS query, which must never leave on the
    host's interfaces: the script runs in namespace a of a NetnsPair (loopback, and a veth with a
    multicast route, so the check finds a usable interface). Returns at once when already inside one.
    Exits 77 (skipped) without root or iproute2.
    """
    if os.environ.get("HB_OWN_NETNS") == "1":
        return
    if os.geteuid() != 0 or shutil.which("ip") is None:
        print("skip: a network namespace of its own needs root and iproute2")
        sys.exit(77)
    with hbsys.NetnsPair("%s%d" % (tag, os.getpid())) as pair:
        env = dict(os.environ, HB_OWN_NETNS="1")
        r = subprocess.run(["ip", "netns", "exec", pair.a, sys.executable] + sys.argv, env=env)
    sys.exit(r.returncode)


def need(*tools):
    for t in tools:
        if shutil.which(t) is None:
            raise Skip("%s is not installed" % t)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_display(start=None):
    # HB_X_DISPLAY_START lets a run keep to display numbers of its own.
    if start is None:
        start = int(os.environ.get("HB_X_DISPLAY_START", "95"))
    for n in range(start, start + 40):
        if not os.path.exists("/tmp/.X11-unix/X%d" % n) and not os.path.exists("/tmp/.X%d-lock" % n):
            return n
    raise RuntimeError("no free X display number")


def now_ns():
    return time.time_ns()


def fake_whisper_server(answer_post):
    """A whisper.cpp look-alike on 127.0.0.1, served from a thread: GET / answers
    as its home page does; a POST's body goes to answer_post(body), and the JSON
    object it returns is sent back (None: no answer is sent). Returns the
    server; its port is server.server_address[1]; shutdown() and server_close()
    stop it."""
    import http.server
    import threading

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = b"<html>whisper.cpp server /inference</html>" if self.path == "/" else b"not found"
            self.send_response(200 if self.path == "/" else 404)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_POST(self):
            n = int(self.headers.get("Content-Length", "0"))
            answer = answer_post(self.rfile.read(n))
            if answer is None:
                return
            body = json.dumps(answer).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *a):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


class Trace:
    """The client's trace lines on standard error: "trace <ns> <event> [detail]"."""

    def __init__(self, path):
        self.path = path

    def events(self):
        out = []
        try:
            with open(self.path, errors="replace") as f:
                for line in f:
                    parts = line.rstrip("\n").split(" ", 3)
                    if len(parts) >= 3 and parts[0] == "trace":
                        out.append((int(parts[1]), parts[2], parts[3] if len(parts) > 3 else ""))
        except FileNotFoundError:
            pass
        return out

    def count(self, event, detail_prefix=""):
        return sum(1 for _, e, d in self.events() if e == event and d.startswith(detail_prefix))

    def wait(self, event, detail_prefix="", after=0, timeout=30):
        """The first (ns, detail) of `event` later than index `after`, or None."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            evs = self.events()
            for ns, e, d in evs[after:]:
                if e == event and d.startswith(detail_prefix):
                    return ns, d
            time.sleep(0.02)
        return None

    def mark(self):
        return len(self.events())


class DesktopSession:
    def __init__(self, client, target=None, tag="desk"):
        need("Xvfb", "xdotool", "pulseaudio", "pactl", "paplay", "xclip", "espeak-ng", "sox")
        self.client_bin = client
        self.target_bin = target
        self.procs = []
        self.work = tempfile.mkdtemp(prefix="hb-%s-" % tag)
        self.run_dir = os.path.join(self.work, "run")
        os.makedirs(self.run_dir, mode=0o700)
        self.env = dict(os.environ)
        for k in ("WAYLAND_DISPLAY", "PULSE_SERVER", "PULSE_SOURCE", "DBUS_SESSION_BUS_ADDRESS"):
            self.env.pop(k, None)
        self.env.update({
            "XDG_RUNTIME_DIR": self.run_dir,
            "XDG_CONFIG_HOME": os.path.join(self.work, "config"),
            "XDG_DATA_HOME": os.path.join(self.work, "data"),
            "XDG_STATE_HOME": os.path.join(self.work, "state"),
            "XDG_SESSION_TYPE": "x11",
            "QT_QPA_PLATFORM": "xcb",
            "HUSHBEACON_TRACE": "1",
        })
        self.display = None
        self.client = None
        self.trace = Trace(os.path.join(self.work, "client.err"))
        self.whisper_port = None

    # --- processes -------------------------------------------------------
    def spawn(self, argv, log=None, **kw):
        out = open(os.path.join(self.work, log), "ab") if log else subprocess.DEVNULL
        p = subprocess.Popen(argv, env=kw.pop("env", self.env), stdout=kw.pop("stdout", out),
                             stderr=kw.pop("stderr", subprocess.STDOUT), stdin=kw.pop("stdin", subprocess.DEVNULL),
                             **kw)
        self.procs.append(p)
        return p

    def run(self, argv, **kw):
        return subprocess.run(argv, env=self.env, capture_output=True, timeout=kw.pop("timeout", 20), **kw)

    def start_x(self):
        n = free_display()
        self.display = ":%d" % n
        self.env["DISPLAY"] = self.display
        self.xvfb = self.spawn(["Xvfb", self.display, "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                               log="xvfb.log")
        ok = hbsys.wait_until(lambda: self.run(["xdpyinfo"]).returncode == 0 if shutil.which("xdpyinfo")
                              else os.path.exists("/tmp/.X11-unix/X%d" % n), 10, 0.05)
        if not ok:
            raise RuntimeError("Xvfb did not start")

    def start_pulse(self):
        """A private PulseAudio daemon: null sink hb_null, its monitor the default source."""
        self.pulse_dir = os.path.join(self.work, "pulse")
        env = dict(self.env, HB_PULSE_OWNER_PID=str(os.getpid()))
        # Files, not pipes: the session's background helpers inherit them and
        # would keep a pipe open long after the start returned.
        out_path = os.path.join(self.work, "pulse-start.out")
        with open(out_path, "w") as out, open(os.path.join(self.work, "pulse-start.err"), "w") as err:
            rc = subprocess.run(["bash", "-c", 'source "$1" && hb_pulse_start "$2" >/dev/null && '
                                 'echo "PULSE_SERVER=$HB_PULSE_SERVER" && echo "HB_PULSE_PID=$HB_PULSE_PID"',
                                 "pulse", PULSE_LIB, self.pulse_dir],
                                env=env, stdout=out, stderr=err, stdin=subprocess.DEVNULL, timeout=60).returncode
        if rc != 0:
            raise RuntimeError("pulse session: " + self.read("pulse-start.err"))
        for line in self.read("pulse-start.out").splitlines():
            k, _, v = line.partition("=")
            if k in ("PULSE_SERVER", "HB_PULSE_PID") and v:
                self.env[k] = v
        self.pulse_pid = int(self.env["HB_PULSE_PID"])

    def stop_pulse(self):
        if getattr(self, "pulse_dir", None) and os.path.exists(self.pulse_dir):
            subprocess.run(["bash", "-c", 'source "$1" && hb_pulse_stop "$2"', "pulse", PULSE_LIB, self.pulse_dir],
                           env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=30)
            self.pulse_pid = None

    def start_whisper(self):
        whisper = hbsys.cached_whisper_server()
        if not whisper:
            raise Skip("whisper-server not built (scripts/build-whisper-server.sh)")
        model = hbsys.generated_model("test")
        self.whisper_port = free_port()
        self.whisper = self.spawn([whisper, "--model", model, "--host", "127.0.0.1", "--port",
                                   str(self.whisper_port), "--no-flash-attn", "--no-context", "--suppress-nst",
                                   "--entropy-thold", "2.8", "--logprob-thold", "-1.25"],
                                  log="whisper.log")
        ok = hbsys.wait_until(lambda: self._port_open(self.whisper_port), 60, 0.1)
        if not ok:
            raise RuntimeError("whisper-server did not start: " + self.read("whisper.log")[-2000:])

    @staticmethod
    def _port_open(port):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return True
        except OSError:
            return False

    def write_config(self, server_port=None, hotkey="ctrl+alt+space", toggle="ctrl+alt+t", **extra):
        """The client's configuration for the given server; `extra` adds or
        replaces members (vocabulary=..., historyRetention=...)."""
        folder = os.path.join(self.env["XDG_CONFIG_HOME"], "HushBeacon")
        os.makedirs(folder, exist_ok=True)
        port = server_port or self.whisper_port
        config = {
            "hotkey": hotkey,
            "toggleHotkey": toggle,
            "language": "",
            "launchAtLogin": False,
            "onboardingComplete": True,
            "onboardingStep": 0,
            "serverMode": {"manualRemote": {"host": "127.0.0.1", "port": port, "scheme": "http"}},
        }
        config.update(extra)
        with open(os.path.join(folder, "config.json"), "w") as f:
            json.dump(config, f)

    def start_client(self, extra_env=None):
        env = dict(self.env)
        env.update(extra_env or {})
        err = open(self.trace.path, "ab")
        mark = self.trace.mark()
        self.client = self.spawn([self.client_bin], env=env, stdout=err, stderr=err)
        if self.trace.wait("armed", after=mark, timeout=20) is None:
            raise RuntimeError("client did not arm its hotkeys:\n" + self.read("client.err")[-3000:])

    def start_target(self):
        out = open(os.path.join(self.work, "target.out"), "ab")
        self.target = self.spawn([self.target_bin], stdout=out, stderr=subprocess.DEVNULL)
        if not hbsys.wait_until(lambda: "ready" in self.read("target.out"), 15):
            raise RuntimeError("target window did not start")
        self.focus_window("hb-target")

    def focus_window(self, name):
        wid = None
        for _ in range(100):
            r = self.run(["xdotool", "search", "--name", name])
            ids = r.stdout.split()
            if ids:
                wid = ids[-1].decode()
                break
            time.sleep(0.05)
        if wid is None:
            raise RuntimeError("no window named " + name)
        self.run(["xdotool", "windowactivate", "--sync", wid])
        self.run(["xdotool", "windowfocus", "--sync", wid])
        return wid

    def target_lines(self):
        out = []
        for line in self.read("target.out").splitlines():
            ns, _, text = line.partition(" ")
            if ns.isdigit() and ns != "0":
                out.append((int(ns), text))
        return out

    def target_text(self):
        lines = self.target_lines()
        return lines[-1][1] if lines else ""

    # --- speech and keys -------------------------------------------------
    def make_clip(self):
        path = os.path.join(self.work, "hello.wav")
        if not os.path.exists(path):
            raw = os.path.join(self.work, "hello-raw.wav")
            subprocess.run(["espeak-ng", "-w", raw, "hello world"], check=True, capture_output=True)
            subprocess.run(["sox", raw, "-r", "48000", "-c", "2", path], check=True, capture_output=True)
        return path

    def speak(self):
        self.run(["paplay", "--device=hb_null", self.make_clip()], timeout=20)

    def xdo(self, *args):
        self.run(["xdotool"] + list(args))

    # --- selections -------------------------------------------------------
    def set_selection(self, selection, target, data):
        path = os.path.join(self.work, "sel-%s-%s" % (selection, target.replace("/", "_")))
        with open(path, "wb") as f:
            f.write(data)
        # xclip stays in the background as the owner until someone takes over.
        p = subprocess.Popen(["xclip", "-selection", selection, "-t", target, "-i", path], env=self.env,
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        p.wait(timeout=10)

    def get_selection(self, selection, target):
        r = self.run(["xclip", "-selection", selection, "-t", target, "-o"], timeout=10)
        return r.stdout if r.returncode == 0 else None

    def selection_targets(self, selection):
        r = self.run(["xclip", "-selection", selection, "-t", "TARGETS", "-o"], timeout=10)
        return r.stdout.decode(errors="replace").split() if r.returncode == 0 else []

    # --- teardown ---------------------------------------------------------
    def read(self, name):
        try:
            with open(os.path.join(self.work, name), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.stop_pulse()
        # xclip owners exit once another client owns their selection, or with the X server.
        if os.environ.get("HB_KEEP_WORK") != "1":
            shutil.rmtree(self.work, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
