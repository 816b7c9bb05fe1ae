#!/usr/bin/env bash
# Speech detection benchmark: makes a table of recordings with espeak-ng and
# sox (speech at normal level and at -25 dB, in pink noise at 10 dB SNR, a
# short word, silence, hiss, pink noise, keyboard-like clicks) and prints each
# detector's verdict per recording, what trimming keeps, and the time per 10 s
# of audio (targets: every verdict right, under 5 ms per 10 s). The WebRTC
# voice detection runs beside ours when libwebrtc-audio-processing-dev is
# installed. Exits non-zero when the energy gate misses a target.
# Usage: scripts/bench-speech.sh [--repeat N] [--keep DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
[ -d build ] || cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target speech_clips >/dev/null
exec /usr/bin/python3 bench/app_core/speech_bench.py --program build/bench/app_core/speech_clips "$@"
