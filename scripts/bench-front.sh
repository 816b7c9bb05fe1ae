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
. scripts/lib/serve-bench.sh
serve_bench front_bench "$@"
