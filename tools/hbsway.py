"""The desktop client on a headless sway, for the Wayland end-to-end tests and benchmark.

SwayClient starts, inside a DesktopSession (private PulseAudio, the real whisper-server on
loopback), a headless sway as an unprivileged uid with key bindings that run the hotkey
sender, keeps one wtype keyboard on the seat, and starts HushBeacon on it. Everything it
starts is a process of the session, stopped by PID when the session closes. Needs root
(sway refuses to run as root, so it runs as nobody). Run with /usr/bin/python3.
"""

import os
import subprocess
import time

import hbdesk
import hbsys

NOBODY = 65534
AS_NOBODY = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"]


def run_test(tag, client, tools, body):
    """The frame of a test on headless sway: root (sway runs as nobody), a network namespace of its
    own, `tools` installed, then body(session) with a DesktopSession that is closed afterwards.
    Returns body's status, or 77 (skipped) when something it needs is missing."""
    if os.getuid() != 0:
        print("skip: needs root to run sway as another uid")
        return 77
    hbdesk.run_in_own_network(tag)
    try:
        hbdesk.need(*tools)
        s = hbdesk.DesktopSession(client, tag=tag)
    except hbdesk.Skip as e:
        print("skip:", e)
        return 77
    try:
        return body(s)
    except hbdesk.Skip as e:
        print("skip:", e)
        return 77
    finally:
        s.close()


class SwayClient:
    def __init__(self, s, client, sender, client_env=None):
        self.s = s
        s.start_pulse()
        s.start_whisper()
        s.write_config(toggle="ctrl+alt+t")
        s.make_clip()
        # The unprivileged user's side: its runtime folder, home, configuration,
        # and the pulse session's socket reachable by it.
        for path in (s.work, s.pulse_dir):
            os.chmod(path, 0o755)
        self.xdg = os.path.join(s.work, "wl-run")
        home = os.path.join(s.work, "home")
        os.makedirs(self.xdg, mode=0o700)
        os.makedirs(home)
        for root in (self.xdg, home, s.env["XDG_CONFIG_HOME"]):
            for d, _, files in os.walk(root):
                os.chown(d, NOBODY, NOBODY)
                for f in files:
                    os.chown(os.path.join(d, f), NOBODY, NOBODY)
        sway_cfg = os.path.join(s.work, "sway.cfg")
        with open(sway_cfg, "w") as f:
            f.write("bindsym --no-repeat Ctrl+Alt+space exec %s press\n" % sender)
            f.write("bindsym --release Ctrl+Alt+space exec %s release\n" % sender)
            f.write("bindsym Ctrl+Alt+t exec %s hotkey toggle\n" % client)
        self.env = {
            "PATH": "/usr/bin:/bin", "HOME": home, "XDG_RUNTIME_DIR": self.xdg,
            "XDG_CONFIG_HOME": s.env["XDG_CONFIG_HOME"], "XDG_DATA_HOME": os.path.join(home, "data"),
            "XDG_STATE_HOME": os.path.join(home, "state"), "XDG_SESSION_TYPE": "wayland",
            "XDG_CURRENT_DESKTOP": "sway", "PULSE_SERVER": s.env["PULSE_SERVER"], "HUSHBEACON_TRACE": "1",
            "WLR_BACKENDS": "headless", "WLR_LIBINPUT_NO_DEVICES": "1", "WLR_RENDERER": "pixman",
        }
        s.spawn(AS_NOBODY + ["sway", "-c", sway_cfg], env=self.env, log="sway.log")
        if not hbsys.wait_until(lambda: os.path.exists(os.path.join(self.xdg, "wayland-1")), 15, 0.05):
            raise RuntimeError("sway did not start: " + s.read("sway.log")[-2000:])
        self.env["WAYLAND_DISPLAY"] = "wayland-1"
        s.spawn(AS_NOBODY + ["wtype", "-s", "600000"], env=self.env)  # the seat's keyboard for the whole test

        err = open(s.trace.path, "ab")
        env = dict(self.env)
        env.update(client_env or {})
        s.client = s.spawn(AS_NOBODY + [client], env=env, stdout=err, stderr=err)
        if s.trace.wait("armed", timeout=30) is None:
            raise RuntimeError("client did not start:\n" + s.read("client.err")[-3000:])

    def run(self, argv, **kw):
        """argv as the session's user, in its Wayland session."""
        return subprocess.run(AS_NOBODY + argv, env=self.env, capture_output=True, timeout=kw.pop("timeout", 20),
                              **kw)

    def spawn(self, argv, log=None, **kw):
        return self.s.spawn(AS_NOBODY + argv, env=dict(self.env, **kw.pop("extra_env", {})), log=log, **kw)

    def hold_and_speak(self, mark, hold_ms=4000):
        """Ctrl+Alt+Space held through sway's bindings while the clip plays; returns when the keys
        were let go, CLOCK_REALTIME ns: `hold_ms` after the holding wtype was started, which is at
        most that wtype's own start-up (a few ms) before the real release, so a time measured from
        it is never too short.

        One wtype holds the keys for the whole clip: a release from another virtual keyboard would
        not be the release of this press. `hold_ms` must outlast the clip.
        """
        holder = subprocess.Popen(AS_NOBODY + ["sh", "-c", 'date +%s%N; exec "$@"', "sh", "wtype", "-M", "ctrl",
                                               "-M", "alt", "-P", "space", "-s", str(hold_ms), "-p", "space",
                                               "-m", "alt", "-m", "ctrl"], env=self.env, stdout=subprocess.PIPE)
        if self.s.trace.wait("state", "recording", after=mark, timeout=10) is None:
            holder.kill()
            holder.communicate(timeout=10)
            raise RuntimeError("the press binding did not start a recording:\n" + self.s.read("client.err")[-3000:])
        t0 = time.time()
        self.s.speak()
        spoke = time.time() - t0
        out, _ = holder.communicate(timeout=hold_ms / 1000 + 20)
        started = int(out.split()[0])
        if spoke * 1000 > hold_ms - 300:
            raise RuntimeError("the clip (%.1f s) did not fit in the %d ms hold" % (spoke, hold_ms))
        return started + hold_ms * 1_000_000
