#!/usr/bin/env bash
# Capture start latency: opens the microphone stream 20 times against a private
# pulseaudio daemon (null sink monitor as the default source) and prints the
# median time from start() to the first captured frame (target <= 100 ms).
# Usage: scripts/bench-capture.sh [STARTS]
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/hushbeacon-ccache}
[ -d build ] || cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target pulse_first_frame_bench >/dev/null
. scripts/lib/pulse-session.sh
trap 'hb_pulse_stop' EXIT
HB_PULSE_OWNER_PID=$$ hb_pulse_start >/dev/null
PULSE_SERVER=$HB_PULSE_SERVER build/bench/app_linux_pulse/pulse_first_frame_bench "${1:-20}"
