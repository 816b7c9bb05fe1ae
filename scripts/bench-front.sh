#!/usr/bin/env bash
# Measures the server's front: the latency it adds to a transcription request
# (TLS on loopback, against whisper-server direct; median of 50) and
# hushbeacon's resident memory while it serves. Runs in a network namespace
# of its own with the fake whisper-server.
#
# Usage: scripts/bench-front.sh [--requests N]
# Needs root or sudo.
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/hushbeacon-ccache}
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target hushbeacon fake_whisper_server >/dev/null
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
exec $SUDO /usr/bin/python3 bench/serve/front_bench.py --hushbeacon "$PWD/build/src/server/hushbeacon" \
  --fake-whisper "$PWD/build/tests/server/fake_whisper_server" "$@"
