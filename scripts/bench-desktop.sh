#!/usr/bin/env bash
# Measures dictation through the desktop client under Xvfb and prints medians
# over N dictations, split by stage, with the client's idle memory and CPU.
# See bench/desktop/desktop_bench.py for the figures and their targets.
#
# Usage: scripts/bench-desktop.sh [--trials N] [--idle SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-packages.sh >/dev/null
bash scripts/build-whisper-server.sh >/dev/null
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/hushbeacon-ccache}
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target HushBeacon hb_target_window >/dev/null
exec /usr/bin/python3 bench/desktop/desktop_bench.py --client "$PWD/build/src/app/HushBeacon" \
  --target "$PWD/build/tests/app_desktop/hb_target_window" "$@"
