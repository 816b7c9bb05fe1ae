// The local network check: whether this machine can take part in multicast
// DNS, the way the server browser does.
//
// checkLocalNetwork() binds a UDP socket to port 5353 (shared, as the browser
// binds it), and on each interface that is up, running, multicast-capable,
// not a loopback and has an IPv4 address, joins 224.0.0.251 and sends one
// query for "_whisper._tcp.local." PTR records there. It answers granted as
// soon as one query went out, naming the interface. With no such interface
// the machine is offline (not granted, marked offline: nothing refuses it);
// otherwise the reason is the first failure (a join refused, a send refused,
// which a firewall dropping 5353/udp causes). Nothing is read back: answers are the
// browser's business. The socket is closed before it returns.
//
// This sends a real multicast packet onto the network; tests run it inside a
// network namespace of their own.
//
// Threading: any thread (blocks for a send at most); no shared state.
#pragma once

#include <string>
#include <vector>

#include "app/ports/permission_checks.h"

namespace hb::app {

// `interfaces`: limit to these names (empty: all).
CheckResult checkLocalNetwork(const std::vector<std::string>& interfaces = {});

}  // namespace hb::app
