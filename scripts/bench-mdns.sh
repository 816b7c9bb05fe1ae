#!/usr/bin/env bash
# Multicast DNS benchmarks, run in network namespaces this script creates
# (needs root): registration-to-discovery, TXT replacement and removal times
# as seen by python3-zeroconf (medians over RUNS runs), and the responder
# under a flood of 1000 queries per second for 10 s.
# Usage: scripts/bench-mdns.sh [RUNS]   (default 5)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
[ -d build ] || cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target mdns_tool >/dev/null
exec /usr/bin/python3 tests/net_system/mdns_peers.py build/tests/net_system/mdns_tool bench "$runs"
