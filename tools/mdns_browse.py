#!/usr/bin/python3
"""Watches the network for _whisper._tcp services and prints what it sees.

A reference peer for hushbeacon's advertisement, built on python3-zeroconf
(an independent multicast DNS implementation). Each change is one line:
  added   NAME host=HOST port=PORT addrs=A,B txt=path=/inference,api=...
  updated NAME ... (the TXT set was replaced, for example after the benchmark)
  removed NAME     (goodbye records seen, or the records expired)
With --json every line is a JSON object instead, with the TXT strings as a
list in the order they appear in the record.

Run it only inside a network namespace of your own (it sends multicast):
  sudo ip netns exec NS /usr/bin/python3 tools/mdns_browse.py [--json] [--timeout S]
Needs Debian's python3-zeroconf (hence /usr/bin/python3).
"""

import argparse
import json
import sys
import threading
import time

from zeroconf import IPVersion, ServiceBrowser, ServiceStateChange, Zeroconf

SERVICE_TYPE = "_whisper._tcp.local."


def txt_strings(raw):
    """Splits TXT rdata into its character-strings, keeping their order."""
    out = []
    i = 0
    while raw is not None and i < len(raw):
        n = raw[i]
        if i + 1 + n > len(raw):
            break
        if n:
            out.append(raw[i + 1:i + 1 + n].decode("utf-8", "replace"))
        i += 1 + n
    return out


class Printer:
    def __init__(self, as_json):
        self.as_json = as_json
        self.lock = threading.Lock()

    def emit(self, event, name, info=None):
        rec = {"event": event, "name": name, "time": time.time()}
        if info is not None:
            rec.update(host=info.server, port=info.port,
                       addresses=info.parsed_addresses(), txt=txt_strings(info.text))
        with self.lock:
            if self.as_json:
                print(json.dumps(rec), flush=True)
            elif info is None:
                print("%s %s" % (event, name), flush=True)
            else:
                print("%s %s host=%s port=%d addrs=%s txt=%s" % (
                    event, name, rec["host"], rec["port"], ",".join(rec["addresses"]),
                    ",".join(rec["txt"])), flush=True)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--json", action="store_true", help="one JSON object per line")
    ap.add_argument("--timeout", type=float, default=0, help="stop after this many seconds (0: run until killed)")
    args = ap.parse_args(argv)

    printer = Printer(args.json)
    zc = Zeroconf(ip_version=IPVersion.V4Only)

    def on_change(zeroconf, service_type, name, state_change):
        if state_change is ServiceStateChange.Removed:
            printer.emit("removed", name)
            return
        info = zeroconf.get_service_info(service_type, name, timeout=3000)
        if info is None:
            return
        printer.emit("added" if state_change is ServiceStateChange.Added else "updated", name, info)

    ServiceBrowser(zc, SERVICE_TYPE, handlers=[on_change])
    if args.json:
        print(json.dumps({"event": "ready", "time": time.time()}), flush=True)
    try:
        if args.timeout > 0:
            time.sleep(args.timeout)
        else:
            threading.Event().wait()
    except KeyboardInterrupt:
        pass
    finally:
        zc.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
