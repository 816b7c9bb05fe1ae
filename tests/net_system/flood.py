#!/usr/bin/python3
"""Floods the mDNS group with queries and counts the multicast answers.

Runs inside a test network namespace. Usage: flood.py LOCAL_IP RATE SECONDS.
Sends RATE queries per second (a PTR, an A and an SRV/TXT question in turn)
from port 5353 to 224.0.0.251 for SECONDS, counts how often every record
appears in multicast responses during that time (plus half a second), and
prints a JSON summary.
"""
import json
import socket
import struct
import sys
import threading
import time

import dns.message
import dns.rdatatype

local_ip, rate, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
s.bind(("0.0.0.0", 5353))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
             socket.inet_aton("224.0.0.251") + socket.inet_aton(local_ip))
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(local_ip))
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
s.settimeout(0.2)

queries = [dns.message.make_query(n, t) for n, t in (("_whisper._tcp.local.", "PTR"),
                                                       ("Studio-Mac.local.", "A"),
                                                       ("Studio._whisper._tcp.local.", "ANY"))]
wires = []
for q in queries:
    q.id = 0
    wires.append(q.to_wire())

counts, packets = {}, [0]
stop = threading.Event()


def receive():
    while not stop.is_set():
        try:
            data, src = s.recvfrom(9000)
        except socket.timeout:
            continue
        if src[0] == local_ip:
            continue
        try:
            m = dns.message.from_wire(data)
        except Exception:
            continue
        if not m.flags & 0x8000:
            continue
        packets[0] += 1
        for section in (m.answer, m.additional):
            for rrset in section:
                for rd in rrset:
                    key = f"{rrset.name} {dns.rdatatype.to_text(rrset.rdtype)} {rd}"
                    counts[key] = counts.get(key, 0) + 1


t = threading.Thread(target=receive)
t.start()
start = time.monotonic()
sent = 0
while True:
    now = time.monotonic()
    if now - start >= seconds:
        break
    due = int((now - start) * rate)
    while sent < due:
        s.sendto(wires[sent % len(wires)], ("224.0.0.251", 5353))
        sent += 1
    time.sleep(0.0005)
elapsed = time.monotonic() - start
time.sleep(0.5)
stop.set()
t.join()
print(json.dumps({"sent": sent, "seconds": round(elapsed, 3), "responses": packets[0],
                  "max_per_record": max(counts.values()) if counts else 0, "counts": counts}))
