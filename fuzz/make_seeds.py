#!/usr/bin/python3
"""Writes the seed packets of fuzz/regressions/ (run once; the files are committed)."""
import os
import struct

import dns.message
import dns.rrset

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "regressions")


def write(name, data):
    with open(os.path.join(here, name), "wb") as f:
        f.write(data)


def header(qd, an, ns=0, ar=0, flags=0):
    return struct.pack(">HHHHHH", 0, flags, qd, an, ns, ar)


q = dns.message.make_query("_whisper._tcp.local.", "PTR")
q.id = 0
write("seed-browse-query", q.to_wire())
q = dns.message.make_query("Studio-Mac.local.", "A", use_edns=0)
write("seed-legacy-query-with-opt", q.to_wire())
r = dns.message.Message(id=0)
r.flags = 0x8400
r.answer.append(dns.rrset.from_text("_whisper._tcp.local.", 3200, "IN", "PTR", "Studio._whisper._tcp.local."))
r.additional.append(dns.rrset.from_text("Studio._whisper._tcp.local.", 3200, "IN", "SRV", "0 0 8080 Studio-Mac.local."))
r.additional.append(dns.rrset.from_text("Studio._whisper._tcp.local.", 3200, "IN", "TXT", '"path=/inference" "version=1"'))
r.additional.append(dns.rrset.from_text("Studio-Mac.local.", 3200, "IN", "A", "10.0.0.5"))
r.additional.append(dns.rrset.from_text("Studio-Mac.local.", 3200, "IN", "AAAA", "fe80::1"))
write("seed-service-response", r.to_wire())
write("self-pointer", header(1, 0) + bytes([0xC0, 12, 0, 1, 0, 1]))
write("forward-pointer", header(1, 0) + bytes([0xC0, 20, 0, 1, 0, 1, 1, 97, 0, 0, 0, 0, 0]))
write("counts-65535", header(65535, 65535, 65535, 65535))
write("rdata-past-end", header(0, 1) + bytes([0, 0, 1, 0, 1, 0, 0, 0, 10, 0, 200, 10, 0, 0, 1]))
chain = bytearray(header(1, 2) + bytes([1, 120, 0, 0, 1, 0, 1]))
n = 1500
chain += bytes([0, 0, 99, 0, 1, 0, 0, 0, 10]) + struct.pack(">H", 2 * n)
target = 12
for _ in range(n):
    here_off = len(chain)
    chain += struct.pack(">H", 0xC000 | target)
    target = here_off
chain += struct.pack(">H", 0xC000 | target) + bytes([0, 1, 0, 1, 0, 0, 0, 10, 0, 4, 10, 0, 0, 1])
write("pointer-chain-1500", bytes(chain))
