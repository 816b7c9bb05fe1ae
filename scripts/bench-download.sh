#!/usr/bin/env bash
# Measures the model download against a loopback file server and prints its
# throughput next to `curl -o` of the same file (target >= 90 %) and its CPU
# time per GB downloaded.
#
# Usage: scripts/bench-download.sh [--size-mb N] [--trials N] [--dir DIR]
# Builds HushBeacon first if needed.
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/hushbeacon-ccache}
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target HushBeacon >/dev/null
exec /usr/bin/python3 bench/download/download_bench.py --hushbeacon "$PWD/build/src/app/HushBeacon" "$@"
