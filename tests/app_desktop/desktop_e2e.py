"""The desktop client end to end, as a user meets it, under Xvfb.

A private PulseAudio daemon whose null sink's monitor is the default source,
the real whisper-server on 127.0.0.1 with the generated test model (it answers
"hello world" to any speech), HushBeacon configured for that server, and paste
targets: a Qt text field and an xterm. Hotkeys are pressed with xdotool (XTest,
so XInput2 raw events reach the client as from a keyboard), the spoken clip is
played into the sink while the hotkey is held.

Checks: the hold and the toggle hotkey each paste "hello world" into the field;
CLIPBOARD (a PNG) and PRIMARY (a text) hold exactly what they held before; an
xterm receives the text too; holding the hotkey through silence (while the
start cue sounds into the sink the microphone records) sends no request to a
server that would answer with invented text, shows "No speech detected" and
touches neither the field nor a selection; a failing server, an empty
transcription and a missing microphone leave both selections untouched and the
client running, with the error state shown for its flash time; each of
these dictations is kept in the history with its outcome and, for the pasted
one, every stage timed; the vocabulary reaches the server as the prompt
field (a recording server sees it, the real one accepts it); SIGTERM while a transcription waits on
a server that never answers ends the client within 2 s. Exits 77 when a tool is missing.
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import hbdesk  # noqa: E402
import hbsys  # noqa: E402

check = hbsys.Checks()

PNG = bytes.fromhex("89504e470d0a1a0a") + bytes(range(256)) * 40  # a PNG-typed blob of 10 KB
PRIMARY_TEXT = "the user's own primary text"
VOCABULARY = "HushBeacon\nKubernetes, Zoë Müller"
VOCABULARY_PROMPT = "HushBeacon, Kubernetes, Zoë Müller"


def set_user_selections(s):
    s.set_selection("clipboard", "image/png", PNG)
    s.set_selection("primary", "UTF8_STRING", PRIMARY_TEXT.encode())


def selections_restored(s, timeout=5):
    """Both selections hold what the user put there (polled: the restore follows the paste)."""
    def same():
        return (s.get_selection("clipboard", "image/png") == PNG and
                s.get_selection("primary", "UTF8_STRING") == PRIMARY_TEXT.encode())
    return hbsys.wait_until(same, timeout, 0.1)


def newest_entry(s):
    history = s.history()
    return history[-1] if history else {}


def hold_dictation(s):
    s.xdo("keydown", "ctrl+alt+space")
    s.speak()
    s.xdo("keyup", "space")
    s.xdo("keyup", "ctrl+alt")


def toggle_dictation(s):
    s.xdo("key", "ctrl+alt+t")
    s.speak()
    s.xdo("key", "ctrl+alt+t")


def wait_state(s, mark, prefix, timeout=30):
    return s.trace.wait("state", prefix, after=mark, timeout=timeout)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--client", required=True)
    ap.add_argument("--target", required=True)
    args = ap.parse_args()
    hbdesk.run_in_own_network("e2e")
    try:
        s = hbdesk.DesktopSession(args.client, args.target, tag="e2e")
    except hbdesk.Skip as e:
        print("skip:", e)
        return 77
    with s:
        try:
            s.start_x()
            s.start_pulse()
            s.start_whisper()
        except hbdesk.Skip as e:
            print("skip:", e)
            return 77
        s.write_config(vocabulary=VOCABULARY)
        s.start_client()
        # The four capability checks answer (in this session every one holds), so no
        # permissions alert comes up over the target later.
        perms = s.trace.wait("permissions", timeout=30)
        check(perms is not None and perms[1] == "all", "capability checks: all four hold (%r)" % (perms,))
        s.start_target()
        set_user_selections(s)

        # 1. Hold to talk into the Qt field.
        mark = s.trace.mark()
        hold_dictation(s)
        ok = hbsys.wait_until(lambda: s.target_text() == "hello world", 30)
        check(ok, "hold hotkey: the field holds 'hello world' (has %r)" % s.target_text())
        check(selections_restored(s), "hold hotkey: CLIPBOARD (PNG) and PRIMARY (text) restored")
        check(wait_state(s, mark, "idle", 5) is not None, "hold hotkey: back to idle")
        # The real server took the vocabulary as its prompt (a refused request
        # would have pasted nothing), and the dictation is in the history.
        entry = newest_entry(s)
        stages = entry.get("stages", {})
        check(entry.get("outcome") == "pasted" and entry.get("text") == "hello world" and
              entry.get("pasted") is True and entry.get("server", {}).get("address", "").endswith("/inference"),
              "history: the dictation is kept with its text and server (%r)" % (entry,))
        check(all(k in stages for k in ("captureMs", "encodeMs", "resolveMs", "exchangeMs", "pasteMs")) and
              0 < stages.get("exchangeMs", 0) <= stages.get("totalMs", 0),
              "history: every stage timed (%r)" % (stages,))

        # 2. Toggle: press, speak, press.
        mark = s.trace.mark()
        toggle_dictation(s)
        ok = hbsys.wait_until(lambda: s.target_text() == "hello worldhello world", 30)
        check(ok, "toggle hotkey: a second 'hello world' arrives (has %r)" % s.target_text())
        check(selections_restored(s), "toggle hotkey: both selections restored")

        # 3. An xterm target: Shift+Insert pastes PRIMARY there.
        if hbdesk.shutil.which("xterm"):
            out = os.path.join(s.work, "xterm.out")
            s.spawn(["xterm", "-title", "hb-xterm", "-e", "sh", "-c", "stty -icanon; cat > '%s'" % out])
            time.sleep(0.5)
            s.focus_window("hb-xterm")
            hold_dictation(s)
            ok = hbsys.wait_until(lambda: "hello world" in s.read("xterm.out"), 30)
            check(ok, "xterm receives 'hello world' (has %r)" % s.read("xterm.out"))
            check(selections_restored(s), "xterm: both selections restored")
            s.focus_window("hb-target")
        else:
            check(False, "xterm is installed")

        # 4. Failures leave the clipboard alone and the client running.
        s.whisper.terminate()
        s.whisper.wait(timeout=10)
        set_user_selections(s)
        before = s.target_text()
        mark = s.trace.mark()
        hold_dictation(s)
        failed = wait_state(s, mark, "error", 15) or wait_state(s, mark, "unreachable", 1)
        check(failed is not None, "failing server: error or unreachable state shown")
        check(wait_state(s, mark, "idle", 8) is not None, "failing server: the flash returns to idle")
        check(selections_restored(s, 2) and s.target_text() == before, "failing server: nothing pasted, selections untouched")
        check(s.client.poll() is None, "failing server: client still running")
        check(newest_entry(s).get("outcome") == "failed" and newest_entry(s).get("error"),
              "history: the failed dictation is kept with its error (%r)" % (newest_entry(s),))

        # A hotkey held through silence: whisper models answer silence with
        # invented text, so nothing may reach the server. This one would
        # answer "Thank you." and counts the recordings it is sent.
        inventing = EmptyServer(text="Thank you.")
        try:
            s.write_config(server_port=inventing.port, vocabulary=VOCABULARY)
            s.client.terminate()
            s.client.wait(timeout=10)
            s.start_client()
            s.focus_window("hb-target")
            set_user_selections(s)
            before = s.target_text()
            mark = s.trace.mark()
            s.xdo("keydown", "ctrl+alt+space")
            time.sleep(2.0)
            s.xdo("keyup", "space")
            s.xdo("keyup", "ctrl+alt")
            got = wait_state(s, mark, "error", 10)
            # From the request of the start cue to the report of its end: a cue
            # that was skipped reports its end at once, one that sounded (and
            # so was left out of the recording) after about 0.22 s.
            asked, ended = s.trace.wait("cue", "start", after=mark, timeout=1), \
                s.trace.wait("cue-done", "start", after=mark, timeout=1)
            cue_sounded = (ended[0] - asked[0]) / 1e9 if asked and ended else None
            check(got is not None and got[1] == 'error("No speech detected")',
                  "silence: the status says no speech was detected (%r)" % (got,))
            check(wait_state(s, mark, "idle", 8) is not None, "silence: the flash returns to idle")
            check(inventing.posts == 0, "silence: no request reached the server (%d)" % inventing.posts)
            check(wait_state(s, mark, "transcribing", 0.1) is None, "silence: never transcribing")
            check(newest_entry(s).get("outcome") == "silence", "history: the silent one is kept as silence (%r)"
                  % (newest_entry(s),))
            check(selections_restored(s, 2) and s.target_text() == before,
                  "silence: nothing pasted, selections untouched (field %r)" % s.target_text())
            # The same server and client with speech: the gate lets it through.
            mark = s.trace.mark()
            hold_dictation(s)
            ok = hbsys.wait_until(lambda: s.target_text() == before + "Thank you.", 30)
            check(ok and inventing.posts == 1, "speech after silence: sent once and pasted (posts %d, field %r)"
                  % (inventing.posts, s.target_text()))
            prompt = b'name="prompt"\r\n\r\n' + VOCABULARY_PROMPT.encode() + b"\r\n"
            check(inventing.bodies and prompt in inventing.bodies[-1],
                  "vocabulary: the request carries it as the prompt field")
            check(selections_restored(s), "speech after silence: both selections restored")
            check(cue_sounded is not None and cue_sounded >= 0.2,
                  "silence: the start cue sounded for %r s into the sink the microphone records" % cue_sounded)
            before = s.target_text()
            # The client holds the restored selections and is restarted below:
            # give them back to owners that stay.
            set_user_selections(s)
        finally:
            inventing.close()

        empty = EmptyServer()
        try:
            s.write_config(server_port=empty.port)
            time.sleep(0.3)  # the client follows the configuration file only at start: restart it
            s.client.terminate()
            s.client.wait(timeout=10)
            s.start_client()
            s.focus_window("hb-target")
            mark = s.trace.mark()
            hold_dictation(s)
            check(wait_state(s, mark, "transcribing", 10) is not None, "empty transcription: transcribing")
            check(wait_state(s, mark, "idle", 15) is not None, "empty transcription: back to idle")
            check(selections_restored(s, 2) and s.target_text() == before, "empty transcription: nothing pasted, selections untouched")
        finally:
            empty.close()

        # 5. SIGTERM (logout) while a transcription waits on a server that answers
        # the probe but never the request: the client still ends within 2 s.
        silent = EmptyServer(answer_posts=False)
        try:
            s.write_config(server_port=silent.port)
            s.client.terminate()
            s.client.wait(timeout=10)
            s.start_client()
            s.focus_window("hb-target")
            mark = s.trace.mark()
            hold_dictation(s)
            check(wait_state(s, mark, "transcribing", 10) is not None, "quit mid-request: transcribing")
            time.sleep(0.8)
            quit_at = time.monotonic()
            s.client.terminate()
            try:
                s.client.wait(timeout=10)
            except hbdesk.subprocess.TimeoutExpired:
                pass
            took = time.monotonic() - quit_at
            check(s.client.poll() is not None and took < 2.0,
                  "quit mid-request: the client ended %.2f s after SIGTERM (status %r)" % (took, s.client.poll()))
            check(s.client.poll() == 0, "quit mid-request: a clean exit (status %r)" % (s.client.poll(),))
        finally:
            silent.close()
        s.write_config()  # the real server again, for the microphone check
        s.start_client()
        s.focus_window("hb-target")

        s.stop_pulse()
        mark = s.trace.mark()
        s.xdo("keydown", "ctrl+alt+space")
        got = wait_state(s, mark, "error", 10)
        s.xdo("keyup", "space")
        s.xdo("keyup", "ctrl+alt")
        check(got is not None and "microphone" in got[1], "missing microphone: error naming the microphone (%r)" % (got,))
        check(wait_state(s, mark, "idle", 8) is not None, "missing microphone: the flash returns to idle")
        check(selections_restored(s, 2), "missing microphone: selections untouched")
        check(s.client.poll() is None, "missing microphone: client still running")

    print("desktop_e2e: %d passed, %d failed" % (len(check.passed), len(check.failures)))
    return 1 if check.failures else 0


class EmptyServer:
    """A whisper.cpp look-alike on loopback that transcribes everything to nothing,
    or, with answer_posts=False, takes the recording and never answers."""

    def __init__(self, answer_posts=True, text="  [BLANK_AUDIO]  "):
        import threading

        released = threading.Event()
        self.released = released
        self.posts = 0
        self.bodies = []

        def answer(body):
            self.posts += 1
            self.bodies.append(body)
            if not answer_posts:
                released.wait(60)
                return None
            return {"text": text}

        self.server = hbdesk.fake_whisper_server(answer)
        self.port = self.server.server_address[1]

    def close(self):
        self.released.set()
        self.server.shutdown()
        self.server.server_close()


if __name__ == "__main__":
    sys.exit(main())
