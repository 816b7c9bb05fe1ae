#!/usr/bin/env bash
# Measures a serving hushbeacon with the real whisper-server and prints four
# figures with their targets: port open -> advertisement, hushbeacon's resident
# memory, its CPU time over an idle minute, and its reported rtf against an
# independent timing of the same request. Runs in network namespaces of its own.
#
# Usage: scripts/bench-serve.sh [--model test|demo|FILE] [--trials N] [--idle SECONDS]
# Needs root or sudo. Builds whisper-server and hushbeacon first if needed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build-whisper-server.sh >/dev/null
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/hushbeacon-ccache}
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target hushbeacon >/dev/null
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
exec $SUDO /usr/bin/python3 bench/serve/serve_bench.py --hushbeacon "$PWD/build/src/server/hushbeacon" "$@"
