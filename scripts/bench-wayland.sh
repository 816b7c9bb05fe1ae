#!/usr/bin/env bash
# Dictations on a headless sway (root needed: sway runs as an unprivileged uid), key release to text
# in a Qt field on Wayland, split into the server exchange and the client's share. Args: [--trials N]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-packages.sh >/dev/null
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/hushbeacon-ccache}
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target HushBeacon hushbeacon-hotkey hb_target_window >/dev/null
trials=10
[ "${1:-}" = "--trials" ] && trials=$2
exec /usr/bin/python3 tests/app_wayland_client/paste_e2e.py --client "$PWD/build/src/app/HushBeacon" \
  --sender "$PWD/build/src/app/hushbeacon-hotkey" --target "$PWD/build/tests/app_desktop/hb_target_window" \
  --trials "$trials"
