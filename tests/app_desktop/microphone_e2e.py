"""Microphone choice end to end, under Xvfb, as a user meets it.

A private PulseAudio daemon with two microphones, remapped from the monitors
of two null sinks (so they are sources of their own, not monitors): hb_mic_a,
the one chosen in the configuration, and hb_mic_b, the system default. A
whisper.cpp look-alike on loopback keeps every recording it is sent and
answers "hello world" to a recording that carries sound, nothing to silence.
The spoken clip is played into one sink while the hotkey is held.

Checks: speech into the chosen microphone is recorded and pasted; speech into
the other one is not in the recording; with the chosen microphone unplugged
the recording comes from the default and the status hint says so; plugged in
again, it is used again; between dictations no capture stream is open.
Exits 77 when a tool is missing.
"""

import argparse
import os
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import hbdesk  # noqa: E402
import hbsys  # noqa: E402

check = hbsys.Checks()


def wav_peak(body):
    """The loudest sample (of 32767) of the 16-bit WAV inside a multipart body."""
    at = body.find(b"RIFF")
    if at < 0:
        return None
    data = body.find(b"data", at)
    if data < 0 or data + 8 > len(body):
        return None
    size = struct.unpack_from("<I", body, data + 4)[0]
    samples = body[data + 8:data + 8 + min(size, len(body) - data - 8)]
    count = len(samples) // 2
    if count == 0:
        return 0
    return max(abs(v) for v in struct.unpack_from("<%dh" % count, samples))


class RecordingServer:
    """A whisper.cpp look-alike: keeps each recording's loudest sample."""

    LOUD = 3000

    def __init__(self):
        peaks = []
        self.peaks = peaks
        lock = threading.Lock()
        self.lock = lock

        def answer(body):
            peak = wav_peak(body)
            with lock:
                peaks.append(peak)
            return {"text": "hello world" if peak is not None and peak > RecordingServer.LOUD else ""}

        self.server = hbdesk.fake_whisper_server(answer)
        self.port = self.server.server_address[1]

    def count(self):
        with self.lock:
            return len(self.peaks)

    def last(self):
        with self.lock:
            return self.peaks[-1] if self.peaks else None

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def pactl(s, *args):
    r = s.run(["pactl"] + list(args))
    if r.returncode != 0:
        raise RuntimeError("pactl %s: %s" % (" ".join(args), r.stderr.decode(errors="replace")))
    return r.stdout.decode().strip()


def plug(s, name, sink, description):
    return pactl(s, "load-module", "module-remap-source", "source_name=" + name, "master=%s.monitor" % sink,
                 "source_properties=device.description=" + description)


def dictate_into(s, sink):
    """Holds the hotkey while the clip plays into `sink`."""
    s.xdo("keydown", "ctrl+alt+space")
    s.run(["paplay", "--device=" + sink, s.make_clip()], timeout=20)
    s.xdo("keyup", "space")
    s.xdo("keyup", "ctrl+alt")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--client", required=True)
    ap.add_argument("--target", required=True)
    args = ap.parse_args()
    hbdesk.run_in_own_network("mic")
    try:
        s = hbdesk.DesktopSession(args.client, args.target, tag="mic")
    except hbdesk.Skip as e:
        print("skip:", e)
        return 77
    server = RecordingServer()
    with s:
        try:
            s.start_x()
            s.start_pulse()
            for sink in ("hb_sink_a", "hb_sink_b"):
                pactl(s, "load-module", "module-null-sink", "sink_name=" + sink)
                # A silent playback keeps each sink running in short blocks, as a
                # sound card runs; an idle null sink would delay a new capture's
                # first audio by up to its 2 s sleep.
                s.spawn(["pacat", "--playback", "-d", sink, "--raw", "--format=s16le", "--rate=48000",
                         "--channels=2", "--latency-msec=20", "--client-name=hb-keeper"],
                        stdin=open("/dev/zero", "rb"))
            module_a = plug(s, "hb_mic_a", "hb_sink_a", "MicA")
            plug(s, "hb_mic_b", "hb_sink_b", "MicB")
            pactl(s, "set-default-source", "hb_mic_b")
            s.write_config(server_port=server.port)
            path = os.path.join(s.env["XDG_CONFIG_HOME"], "HushBeacon", "config.json")
            with open(path) as f:
                config = hbdesk.json.load(f)
            config["microphone"] = "hb_mic_a"
            with open(path, "w") as f:
                hbdesk.json.dump(config, f)

            listed = s.run([args.client, "microphones", "--json"], timeout=20)
            mics = hbdesk.json.loads(listed.stdout or b"{}")
            names = [m["name"] for m in mics.get("microphones", [])]
            check("hb_mic_a" in names and "hb_mic_b" in names and
                  not any(n.endswith(".monitor") for n in names) and len(mics.get("monitorsLeftOut", [])) >= 3,
                  "microphones --json lists both microphones and leaves the monitors out (%r)" % (mics,))

            s.start_client()
            s.start_target()

            # 1. The chosen microphone is the one recorded.
            mark = s.trace.mark()
            dictate_into(s, "hb_sink_a")
            ok = hbsys.wait_until(lambda: s.target_text() == "hello world", 30)
            check(ok, "chosen microphone: 'hello world' pasted (field %r)" % s.target_text())
            check(server.last() is not None and server.last() > RecordingServer.LOUD,
                  "chosen microphone: the recording carries the speech (peak %r)" % server.last())
            check(s.trace.wait("state", "idle", after=mark, timeout=10) is not None, "chosen microphone: idle again")
            # The remapped sources read their sinks' monitors; the client's own
            # streams are the native protocol's.
            outputs = [o for o in pactl(s, "list", "short", "source-outputs").splitlines() if "protocol-native" in o]
            check(outputs == [], "between dictations no capture stream is open (%r)" % outputs)

            # 2. Speech into the other microphone (the system default) is not recorded.
            before = server.count()
            mark = s.trace.mark()
            dictate_into(s, "hb_sink_b")
            s.trace.wait("state", "transcribing", after=mark, timeout=10)
            hbsys.wait_until(lambda: s.trace.wait("state", "idle", after=mark, timeout=0) is not None, 15)
            silent = server.count() == before or (server.last() is not None and server.last() < 300)
            check(silent, "other microphone: not in the recording (requests %d -> %d, peak %r)" %
                  (before, server.count(), server.last()))
            check(s.target_text() == "hello world", "other microphone: nothing more pasted (%r)" % s.target_text())

            # 3. Unplugged: the default is recorded, and the status says so.
            pactl(s, "unload-module", module_a)
            time.sleep(0.5)  # the source list's event reaches the client
            mark = s.trace.mark()
            dictate_into(s, "hb_sink_b")
            ok = hbsys.wait_until(lambda: s.target_text() == "hello worldhello world", 30)
            check(ok, "unplugged: the default microphone is recorded and pasted (field %r)" % s.target_text())
            hint = s.trace.wait("hint", "", after=mark, timeout=5)
            check(hint is not None and "MicA is not connected" in hint[1],
                  "unplugged: the status hint names the missing microphone (%r)" % (hint,))
            saved = hbdesk.json.load(open(path))
            check(saved.get("microphone") == "hb_mic_a", "unplugged: the stored choice stays (%r)" %
                  saved.get("microphone"))

            # 4. Plugged in again: the chosen microphone is used again, the notice goes.
            mark = s.trace.mark()
            plug(s, "hb_mic_a", "hb_sink_a", "MicA")
            hint = s.trace.wait("hint", "", after=mark, timeout=5)
            check(hint is not None and "not connected" not in hint[1],
                  "plugged in again: the notice leaves the status (%r)" % (hint,))
            dictate_into(s, "hb_sink_a")
            ok = hbsys.wait_until(lambda: s.target_text() == "hello worldhello worldhello world", 30)
            check(ok, "plugged in again: the chosen microphone is recorded (field %r)" % s.target_text())
            check(s.client.poll() is None, "the client still runs")
            firsts = [int(d) / 1000.0 for _, e, d in s.trace.events() if e == "capture-latency-us"]
            print("     start -> first frame per dictation (ms): %s" % ", ".join("%.1f" % v for v in firsts))
        except hbdesk.Skip as e:
            print("skip:", e)
            return 77
        finally:
            server.close()

    print("microphone_e2e: %d passed, %d failed" % (len(check.passed), len(check.failures)))
    return 1 if check.failures else 0


if __name__ == "__main__":
    sys.exit(main())
