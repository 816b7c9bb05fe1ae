#!/usr/bin/env bash
# Measures `HushBeacon discover` against two serving hushbeacons with the real
# whisper-server: discover start -> both servers listed with rtf, median of 5
# (target <= 1.0 s), with avahi-browse's time beside it. Runs in network
# namespaces of its own (bench/discover/discover_bench.py).
#
# Usage: scripts/bench-discover.sh [--trials N]
# Needs root or sudo. Builds whisper-server, hushbeacon and HushBeacon first if needed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build-whisper-server.sh >/dev/null
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/hushbeacon-ccache}
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target hushbeacon HushBeacon >/dev/null
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
exec $SUDO /usr/bin/python3 bench/discover/discover_bench.py --hushbeacon "$PWD/build/src/server/hushbeacon" \
  --client "$PWD/build/src/app/HushBeacon" "$@"
