"""Undo of the last dictation and paste-last, end to end under Xvfb.

A private PulseAudio daemon, HushBeacon configured for a whisper.cpp look-alike
on 127.0.0.1 that answers each recording with the text the test chose, and
three paste targets: the Qt field (hb_target_window), a GTK 3 entry
(gtk_target.py) and bash's line editor in an xterm (`read -e`). Dictations are
spoken with a hold hotkey of modifiers alone pressed through xdotool.

For every target and every text (ASCII, accented letters, an emoji, and a text
long enough to wrap onto a second line of an xterm) a prefilled field gets the
dictation, `HushBeacon undo-last` (once the undo hotkey) erases it, and the
field holds exactly its prefill again. With the focus moved to another window,
or a key typed after the paste, the undo erases nothing and says why. Then
`HushBeacon paste-last` pastes the newest text again, and with no client
running the command says so. Exits 77 when a tool is missing.
"""

import argparse
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import hbdesk  # noqa: E402
import hbsys  # noqa: E402

check = hbsys.Checks()

HERE = os.path.dirname(os.path.abspath(__file__))
PREFILL = "note: "
# Held through a dictation: modifiers alone, since the keys of a hotkey reach
# the focused window too, and Ctrl+Alt+Space held in an xterm types U+0080
# at every repeat.
HOLD_HOTKEY = "ctrl+alt+shift"
UNDO_HOTKEY = "ctrl+alt+u"
TEXTS = [
    ("ASCII", "hello world"),
    ("accents", "caf\u00e9 d\u00e9j\u00e0 vu, na\u00efve Zo\u00eb"),
    ("emoji", "thumbs up \U0001F44D done"),
    ("two lines", " ".join(["the quick brown fox jumps over the lazy dog"] * 3)),
]
UTF8 = {"LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"}


def gtk_missing():
    probe = "import gi; gi.require_version('Gtk', '3.0'); from gi.repository import Gtk"
    r = subprocess.run(["/usr/bin/python3", "-c", probe], capture_output=True)
    return r.returncode != 0


class Field:
    """A toolkit field that logs "<ns> <text>" at every change, in a window of its own."""

    def __init__(self, s, name, argv):
        self.s = s
        self.name = name
        self.out = "%s.out" % name
        log = open(os.path.join(s.work, self.out), "ab")
        s.spawn(argv, env=dict(s.env, **UTF8), stdout=log, stderr=subprocess.DEVNULL)
        if not hbsys.wait_until(lambda: "0 ready" in s.read(self.out), 20):
            raise RuntimeError(name + " did not start")

    def text(self):
        lines = [line.partition(" ") for line in self.s.read(self.out).splitlines()]
        texts = [t for ns, _, t in lines if ns.isdigit() and ns != "0"]
        return texts[-1] if texts else ""

    def focus(self):
        self.s.focus_window(self.name)

    def prefill(self):
        self.focus()
        self.s.xdo("key", "ctrl+a", "BackSpace")
        self.s.xdo("type", "--delay", "5", PREFILL)
        return hbsys.wait_until(lambda: self.text() == PREFILL, 5)

    def holds(self, text, timeout=15):
        return hbsys.wait_until(lambda: self.text() == text, timeout, 0.05)


class Session:
    def __init__(self, s, answers):
        self.s = s
        self.answers = answers

    def dictate(self, text):
        """The hold hotkey held while the clip plays; the server answers `text`."""
        s = self.s
        self.answers[0] = text
        s.set_selection("clipboard", "UTF8_STRING", b"the user's clipboard")
        mark = s.trace.mark()
        s.xdo("keydown", HOLD_HOTKEY)
        s.speak()
        s.xdo("keyup", HOLD_HOTKEY)
        # The paste is done once the restore put the clipboard back: the
        # target has fetched the text by then.
        pasted = s.trace.wait("keystroke", "2", after=mark, timeout=30) is not None
        restored = hbsys.wait_until(
            lambda: s.get_selection("clipboard", "UTF8_STRING") == b"the user's clipboard", 5, 0.05)
        return pasted and restored

    def command(self, name):
        """`HushBeacon <name>`; the trace's answer to it (for undo-last: the outcome)."""
        s = self.s
        mark = s.trace.mark()
        r = s.run([s.client_bin, name])
        if r.returncode != 0:
            return "exit %d: %s" % (r.returncode, r.stderr.decode(errors="replace").strip())
        if name != "undo-last":
            got = s.trace.wait("command", name, after=mark, timeout=10)
            return "took" if got else "no trace"
        got = s.trace.wait("undo", after=mark, timeout=10)
        return got[1] if got else "no trace"

    def undo_by_hotkey(self):
        mark = self.s.trace.mark()
        self.s.xdo("key", UNDO_HOTKEY)
        got = self.s.trace.wait("undo", after=mark, timeout=10)
        return got[1] if got else "no trace"


def field_table(sess, field, texts):
    for label, text in texts:
        what = "%s x %s" % (field.name, label)
        if not field.prefill():
            check(False, "%s: prefill typed (has %r)" % (what, field.text()))
            continue
        pasted = sess.dictate(text)
        check(pasted and field.holds(PREFILL + text), "%s: the dictation arrived (has %r)" % (what, field.text()))
        by_hotkey = field.name == "hb-target" and label == "ASCII"
        outcome = sess.undo_by_hotkey() if by_hotkey else sess.command("undo-last")
        erased = field.holds(PREFILL)
        check(outcome.startswith("erased") and erased,
              "%s: undo-last%s leaves the prefill (%s; has %r)"
              % (what, " by its hotkey" if by_hotkey else "", outcome, field.text()))


def xterm_shows(s, log, text):
    """Whether what bash wrote to the xterm (its log), without escape sequences and line ends, holds `text`."""
    try:
        with open(os.path.join(s.work, log), "rb") as f:
            shown = f.read().decode("utf-8", errors="replace")
    except FileNotFoundError:
        return False
    return text in re.sub(r"\x1b\[[0-9;?]*[A-Za-z]|[\r\n]", "", shown)


def xterm_table(sess, texts):
    s = sess.s
    for i, (label, text) in enumerate(texts):
        what = "xterm x %s" % label
        out = os.path.join(s.work, "line-%d.txt" % i)
        log = "xterm-%d.log" % i
        title = "hb-xterm-%d" % i
        # IFS= keeps the prefill's trailing space in the line read.
        term = s.spawn(["xterm", "-title", title, "-geometry", "80x10", "-l", "-lf", os.path.join(s.work, log),
                        "-e", "bash", "--norc", "--noprofile", "-c",
                        'IFS= read -r -e line; printf %%s "$line" > "%s"' % out], env=dict(s.env, **UTF8))
        # Bash's line editor is reading once it turned bracketed paste on.
        if not hbsys.wait_until(lambda: xterm_shows(s, log, "") and "\x1b[?2004h" in s.read(log), 10):
            check(False, "%s: bash started in the xterm" % what)
            continue
        s.focus_window(title)
        s.xdo("type", "--delay", "5", PREFILL)
        typed = hbsys.wait_until(lambda: xterm_shows(s, log, PREFILL), 5)
        pasted = sess.dictate(text) and hbsys.wait_until(lambda: xterm_shows(s, log, PREFILL + text), 5)
        check(typed and pasted, "%s: the dictation arrived after the prefill" % what)
        outcome = sess.command("undo-last")
        check(outcome == "erased %d" % len(text), "%s: undo-last erased %d characters (%s)" % (what, len(text), outcome))
        time.sleep(0.3)  # the BackSpaces reach bash before the Return
        s.xdo("key", "Return")
        done = hbsys.wait_until(lambda: os.path.exists(out), 10)
        line = open(out, encoding="utf-8", errors="replace").read() if done else None
        check(line == PREFILL, "%s: the line holds the prefill only (%r)" % (what, line))
        if term.poll() is None:
            term.terminate()
        term.wait(timeout=10)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--client", required=True)
    ap.add_argument("--target", required=True)
    args = ap.parse_args()
    hbdesk.run_in_own_network("undo")
    try:
        s = hbdesk.DesktopSession(args.client, args.target, tag="undo")
        hbdesk.need("xterm", "bash")
        if gtk_missing():
            raise hbdesk.Skip("GTK 3 for python3 is not installed (python3-gi, gir1.2-gtk-3.0)")
    except hbdesk.Skip as e:
        print("skip:", e)
        return 77
    answers = ["hello world"]
    server = hbdesk.fake_whisper_server(lambda body: {"text": answers[0]})
    with s:
        try:
            s.start_x()
            s.start_pulse()
            s.write_config(server_port=server.server_address[1], hotkey=HOLD_HOTKEY, toggle="",
                           undoHotkey=UNDO_HOTKEY, pasteLastHotkey="")
            s.start_client()
            s.trace.wait("permissions", timeout=30)  # no permissions alert over the targets later
            sess = Session(s, answers)
            qt = Field(s, "hb-target", [args.target])
            gtk = Field(s, "hb-gtk", ["/usr/bin/python3", os.path.join(HERE, "gtk_target.py"), "hb-gtk"])

            field_table(sess, qt, TEXTS)
            field_table(sess, gtk, TEXTS)
            xterm_table(sess, TEXTS)

            # Another window has the focus: nothing erased in either.
            qt.prefill()
            arrived = sess.dictate("hello world") and qt.holds(PREFILL + "hello world")
            gtk.focus()
            outcome = sess.command("undo-last")
            time.sleep(0.3)
            check(arrived and outcome == "refused the window that received the dictation no longer has the focus" and
                  qt.text() == PREFILL + "hello world" and gtk.text() == PREFILL,
                  "focus moved: nothing erased (%s; qt %r, gtk %r)" % (outcome, qt.text(), gtk.text()))

            # A key typed after the paste: nothing erased.
            qt.prefill()
            arrived = sess.dictate("hello world") and qt.holds(PREFILL + "hello world")
            s.xdo("type", "x")
            typed = arrived and qt.holds(PREFILL + "hello worldx", 5)
            outcome = sess.command("undo-last")
            time.sleep(0.3)
            check(typed and outcome.startswith("refused a key was pressed") and qt.text() == PREFILL + "hello worldx",
                  "key typed: nothing erased (%s; has %r)" % (outcome, qt.text()))

            # Paste last: the newest text again, the clipboard restored.
            gtk.prefill()
            outcome = sess.command("paste-last")
            check(outcome == "took" and gtk.holds(PREFILL + "hello world"),
                  "paste-last pastes the newest text again (%s; has %r)" % (outcome, gtk.text()))
            restored = hbsys.wait_until(
                lambda: s.get_selection("clipboard", "UTF8_STRING") == b"the user's clipboard", 5, 0.1)
            check(restored, "paste-last: the clipboard is restored")
            # ... and it is undone like a dictation.
            outcome = sess.command("undo-last")
            check(outcome.startswith("erased") and gtk.holds(PREFILL), "paste-last undone (%s)" % outcome)

            s.client.terminate()
            s.client.wait(timeout=10)
            r = s.run([s.client_bin, "undo-last"])
            err = r.stderr.decode(errors="replace")
            check(r.returncode == 1 and "HushBeacon is not running" in err,
                  "no client: undo-last says so (%d, %r)" % (r.returncode, err.strip()))
        except hbdesk.Skip as e:
            print("skip:", e)
            return 77
        finally:
            server.shutdown()
            server.server_close()
    print("undo_e2e: %d failed" % len(check.failures))
    return 1 if check.failures else 0


if __name__ == "__main__":
    sys.exit(main())
