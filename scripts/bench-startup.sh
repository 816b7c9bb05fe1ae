#!/usr/bin/env bash
# Measures the desktop client's start-up under Xvfb (start -> hotkeys armed,
# with and without a tray host) and its resident memory afterwards.
# See bench/desktop/startup_bench.py.
#
# Usage: scripts/bench-startup.sh [--trials N]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-packages.sh >/dev/null
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/hushbeacon-ccache}
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target HushBeacon >/dev/null
exec /usr/bin/python3 bench/desktop/startup_bench.py --client "$PWD/build/src/app/HushBeacon" "$@"
