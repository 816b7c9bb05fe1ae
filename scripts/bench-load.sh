#!/usr/bin/env bash
# Two servers of different speed, four clients dictating in a loop: the time
# of each exchange with the load-aware choice (expected speed rtf / (1 + queue))
# against always the fastest, p50 and p95 side by side (bench/serve/load_bench.py).
# Runs in network namespaces of its own with the fake whisper-server.
#
# Usage: scripts/bench-load.sh [--seconds 60] [--fast-ms 300] [--slow-ms 900]
# Needs root or sudo.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/serve-bench.sh
serve_bench load_bench "$@"
