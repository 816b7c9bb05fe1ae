#!/usr/bin/python3
"""Browses a DNS-SD type with python3-zeroconf and prints what it holds.

Runs inside a test network namespace. Lines (tab-separated, first field the
monotonic time): "ready", "added NAME", "resolved NAME HOST PORT ADDRS TXT..."
(TXT strings in record order), "removed NAME". Exits when stdin closes.
"""
import sys
import threading
import time

from zeroconf import IPVersion, ServiceBrowser, ServiceStateChange, Zeroconf


def out(*fields):
    print("\t".join([f"{time.monotonic():.6f}"] + [str(f) for f in fields]), flush=True)


def txt_strings(raw):
    strings, i = [], 0
    while raw and i < len(raw):
        n = raw[i]
        strings.append(raw[i + 1:i + 1 + n].decode("utf-8", "replace"))
        i += 1 + n
    return strings


def main():
    stype = sys.argv[1] if len(sys.argv) > 1 else "_whisper._tcp.local."
    zc = Zeroconf(ip_version=IPVersion.All)

    def resolve(name):
        info = zc.get_service_info(stype, name, timeout=3000)
        if info is None:
            out("unresolved", name)
            return
        addrs = ",".join(info.parsed_addresses())
        out("resolved", name, info.server, info.port, addrs, *txt_strings(info.text))

    def handler(zeroconf, service_type, name, state_change):
        if state_change is ServiceStateChange.Removed:
            out("removed", name)
            return
        out("added" if state_change is ServiceStateChange.Added else "updated", name)
        threading.Thread(target=resolve, args=(name,), daemon=True).start()

    ServiceBrowser(zc, stype, handlers=[handler])
    out("ready")
    sys.stdin.read()
    zc.close()


if __name__ == "__main__":
    main()
