#!/usr/bin/env bash
# Resampling benchmark: 10 s of 48 kHz stereo to 16 kHz mono 16-bit, through
# the soxr resampler alone and through the recorder. cpu_pct is the CPU time
# per recording in percent of its 10 s (target: under 1).
# Usage: scripts/bench-resample.sh [extra Google Benchmark flags]
set -euo pipefail
cd "$(dirname "$0")/.."
[ -d build ] || cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target app_linux_bench >/dev/null
exec build/bench/app_linux/app_linux_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true "$@"
