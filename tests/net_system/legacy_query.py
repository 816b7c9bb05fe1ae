#!/usr/bin/python3
"""Sends one legacy unicast mDNS query (from an ephemeral port) to the
multicast group and prints the first reply as JSON.

Usage: legacy_query.py NAME TYPE. Uses an unconnected socket, so the reply
may come from the responder's own address (dig 9.18 connects its socket to
the group address and therefore never sees such replies).
"""
import json
import random
import socket
import sys

import dns.flags
import dns.message
import dns.rdataclass
import dns.rdatatype

name, rtype = sys.argv[1], sys.argv[2]
q = dns.message.make_query(name, rtype)
q.id = random.randint(1, 65535)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(3)
s.sendto(q.to_wire(), ("224.0.0.251", 5353))
data, src = s.recvfrom(9000)
r = dns.message.from_wire(data)
print(json.dumps({
    "source": src[0], "source_port": src[1], "id_matches": r.id == q.id,
    "response": bool(r.flags & dns.flags.QR),
    "questions": [[str(x.name), dns.rdatatype.to_text(x.rdtype), int(x.rdclass)] for x in r.question],
    "answers": [[str(x.name), dns.rdatatype.to_text(x.rdtype), int(x.rdclass), x.ttl, [str(i) for i in x]]
                for x in r.answer],
    "additional": [[str(x.name), dns.rdatatype.to_text(x.rdtype), int(x.rdclass), x.ttl] for x in r.additional],
}))
