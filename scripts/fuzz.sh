#!/usr/bin/env bash
# Builds the DNS packet fuzzer with clang-14 (libFuzzer + ASan + UBSan) in its
# own build folder and runs it for a bounded time, seeded from fuzz/regressions/.
# A crash is written to fuzz/regressions/ (commit it with the fix: it is then
# replayed by the unit tests) and fails the script.
# Usage: scripts/fuzz.sh [SECONDS]   (default 60, or $FUZZ_SECONDS)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-${FUZZ_SECONDS:-60}}
build=$root/build-fuzz

CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DHB_FUZZ=ON -DHB_BUILD_APP=OFF -DHB_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" --target dns_message_fuzzer

corpus=$(mktemp -d)
log=$(mktemp)
trap 'rm -rf "$corpus" "$log"' EXIT
cp fuzz/regressions/* "$corpus"/
set +e
"$build/fuzz/dns_message_fuzzer" "$corpus" -max_total_time="$seconds" -max_len=9000 -timeout=10 \
  -print_final_stats=1 -artifact_prefix="$root/fuzz/regressions/" >"$log" 2>&1
status=$?
set -e
execs=$(awk '/stat::number_of_executed_units/ {print $2}' "$log")
rate=$(awk '/stat::average_exec_per_sec/ {print $2}' "$log")
if [ "$status" -ne 0 ]; then
  tail -n 60 "$log"
  echo "fuzz: FAILED after ${execs:-?} executions; the input is in fuzz/regressions/" >&2
  exit 1
fi
echo "fuzz: ${seconds} s, ${execs} executions, ${rate} execs/s, no finding"
