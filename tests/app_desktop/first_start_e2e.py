"""A fresh first start of the desktop client, completed with the keyboard alone, under Xvfb.

No configuration exists: the first-run window appears. Its server step is given the real
whisper-server on 127.0.0.1 through "Enter another address", the permissions and hotkeys
steps are passed with Tab and Return, and the finish step's box receives "hello world" from
a dictation with the hold hotkey. After Finish, the configuration file holds the server,
the hotkey and the finished setup. Focus moves are read from the client's trace, which names
the focused control as a screen reader does. Exits 77 when a tool is missing.
"""

import argparse
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import hbdesk  # noqa: E402
import hbsys  # noqa: E402


SESSION = []


def show_focus(_what):
    if SESSION:
        focus = [d for _, e, d in SESSION[0].trace.events() if e == "focus"]
        print("  focus so far:", focus[-12:])


check = hbsys.Checks(on_fail=show_focus)


def focused(s):
    evs = [d for _, e, d in s.trace.events() if e == "focus"]
    return evs[-1] if evs else None


def tab_to(s, name, presses=30):
    """Presses Tab until the control whose name is or begins with `name` has the focus."""
    def there():
        now = focused(s)
        return now is not None and (now == name or now.startswith(name + ":"))
    for _ in range(presses):
        if there():
            return True
        mark = s.trace.mark()
        s.xdo("key", "Tab")
        s.trace.wait("focus", after=mark, timeout=2)
    return there()


def tab_to_when_there(s, name, timeout=20):
    """tab_to, again and again until `timeout`: for a control that appears or becomes enabled once
    something finishes (the live address check, a step change)."""
    return hbsys.wait_until(lambda: tab_to(s, name, presses=8), timeout, 0.3)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--client", required=True)
    args = ap.parse_args()
    hbdesk.run_in_own_network("first")
    try:
        s = hbdesk.DesktopSession(args.client, None, tag="first")
    except hbdesk.Skip as e:
        print("skip:", e)
        return 77
    SESSION.append(s)
    with s:
        try:
            s.start_x()
            s.start_pulse()
            s.start_whisper()
        except hbdesk.Skip as e:
            print("skip:", e)
            return 77
        config_path = os.path.join(s.env["XDG_CONFIG_HOME"], "HushBeacon", "config.json")
        check(not os.path.exists(config_path), "no configuration before the first start")
        s.start_client()
        wid = s.focus_window("^Welcome to HushBeacon$")
        time.sleep(0.3)
        # While a window is open the client has a taskbar entry: a normal window, not skipped.
        props = s.run(["xprop", "-id", wid, "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE"]).stdout.decode()
        check("_NET_WM_WINDOW_TYPE_NORMAL" in props and "SKIP_TASKBAR" not in props,
              "the first-run window is a normal window with a taskbar entry (%s)" % props.strip().replace("\n", "; "))

        # Welcome: Return is Next.
        s.xdo("key", "Return")
        if not check(tab_to(s, "On the network"), "server step: the network card reached by Tab"):
            return 1
        s.xdo("key", "space")
        check(tab_to(s, "Next"), "server step: Next reached by Tab")
        s.xdo("key", "Return")
        if not check(tab_to(s, "Enter another address"), "server list: 'Enter another address' reached by Tab"):
            return 1
        s.xdo("key", "space")
        # The screen fills the field as it opens; under load that can land after the first keys, so
        # the address is typed again (as a user would) until the live check lets Connect be pressed.
        connect = False
        for _ in range(3):
            if not check(tab_to(s, "Server address"), "server step: the address field reached by Tab"):
                return 1
            time.sleep(0.5)
            s.xdo("key", "ctrl+a")
            s.xdo("type", "--delay", "20", "127.0.0.1:%d" % s.whisper_port)
            connect = tab_to_when_there(s, "Connect", timeout=10)
            if connect:
                break
        check(connect, "server step: Connect reached by Tab once the address answers")
        s.xdo("key", "Return")
        # The wizard moves on to the permissions step, where Next is enabled once every check holds.
        check(tab_to_when_there(s, "Next"), "permissions step: Next reached by Tab")
        s.xdo("key", "Return")
        time.sleep(0.3)
        check(tab_to_when_there(s, "Next"), "hotkeys step: Next reached by Tab")
        s.xdo("key", "Return")

        # Finish step: the readiness probe finds the server; the try-it box takes a dictation.
        ready = tab_to_when_there(s, "Try dictation here", timeout=30)
        if not check(ready, "finish step: the server is ready and the try-it box takes the focus"):
            print(s.read("client.err")[-3000:])
            return 1
        mark = s.trace.mark()
        s.xdo("keydown", "ctrl+alt+space")
        s.speak()
        s.xdo("keyup", "space")
        s.xdo("keyup", "ctrl+alt")
        got = s.trace.wait("try-it", "hello world", after=mark, timeout=30)
        check(got is not None and got[1].strip() == "hello world",
              "the try-it box receives 'hello world' (%r)" % (got,))

        check(tab_to(s, "Finish"), "finish step: Finish reached by Tab")
        s.xdo("key", "Return")
        gone = hbsys.wait_until(
            lambda: s.run(["xdotool", "search", "--onlyvisible", "--name", "^Welcome to HushBeacon$"]).returncode != 0,
            10, 0.1)
        check(gone, "the first-run window closes after Finish")

        def saved():
            try:
                with open(config_path) as f:
                    return json.load(f)
            except (OSError, ValueError):
                return {}
        done = hbsys.wait_until(lambda: saved().get("onboardingComplete") is True, 5, 0.1)
        config = saved()
        check(done, "configuration: setup finished (%r)" % config.get("onboardingComplete"))
        check(config.get("serverMode") == {"manualRemote": {"host": "127.0.0.1", "port": s.whisper_port,
                                                           "scheme": "http"}},
              "configuration: the manual server chosen (%r)" % config.get("serverMode"))
        check(config.get("hotkey") == "ctrl+alt+space", "configuration: the hold hotkey (%r)" % config.get("hotkey"))
        check(s.client.poll() is None, "the client keeps running in the tray after Finish")
    print("first_start_e2e: %d failed" % len(check.failures))
    return 1 if check.failures else 0


if __name__ == "__main__":
    sys.exit(main())
