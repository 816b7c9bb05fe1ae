#!/usr/bin/env bash
# Builds the fuzzers with clang-14 (libFuzzer + ASan + UBSan) in their own
# build folder and runs each for a bounded time, seeded from its folder:
#   dns_message_fuzzer  the DNS packet parser and engines, seeds fuzz/regressions/
#   pairing_fuzzer      the pairing request body and files, seeds fuzz/pairing_seeds/
# A crash is written to the fuzzer's seed folder (commit it with the fix; the
# DNS ones are then replayed by the unit tests) and fails the script.
# Usage: scripts/fuzz.sh [SECONDS]   (default 60 per fuzzer, or $FUZZ_SECONDS)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-${FUZZ_SECONDS:-60}}
build=$root/build-fuzz
fuzzers=("dns_message_fuzzer:fuzz/regressions:9000" "pairing_fuzzer:fuzz/pairing_seeds:4096")

CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DHB_FUZZ=ON -DHB_BUILD_APP=OFF -DHB_BUILD_BENCHMARKS=OFF >/dev/null
targets=()
for f in "${fuzzers[@]}"; do targets+=("${f%%:*}"); done
cmake --build "$build" --target "${targets[@]}"

corpus=$(mktemp -d)
log=$(mktemp)
trap 'rm -rf "$corpus" "$log"' EXIT
for f in "${fuzzers[@]}"; do
  IFS=: read -r name seeds maxlen <<<"$f"
  rm -rf "${corpus:?}"/*
  cp "$seeds"/* "$corpus"/
  set +e
  "$build/fuzz/$name" "$corpus" -max_total_time="$seconds" -max_len="$maxlen" -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$root/$seeds/" >"$log" 2>&1
  status=$?
  set -e
  execs=$(awk '/stat::number_of_executed_units/ {print $2}' "$log")
  rate=$(awk '/stat::average_exec_per_sec/ {print $2}' "$log")
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$log"
    echo "fuzz: $name FAILED after ${execs:-?} executions; the input is in $seeds/" >&2
    exit 1
  fi
  echo "fuzz: $name ${seconds} s, ${execs} executions, ${rate} execs/s, no finding"
done
