#!/usr/bin/env bash
# Shows that the packaged (portable) whisper-server runs on older x86-64
# processors and what it costs here:
#   1. speed on this machine, native build against portable build: the
#      canned clip transcribed N times by each, alternately (demo model, 2
#      threads), median request time and the CPU module the portable build
#      picked;
#   2. the portable build under qemu-x86_64 -cpu Haswell (no AVX-512) and
#      -cpu Nehalem (no AVX): its transcript of the clip (test model: the
#      emulator is slow) must equal the native one, and the module it loads
#      is named;
#   3. the native build under the same emulation: how it ends (SIGILL).
# Every server listens on 127.0.0.1 only. Exit status 0 when the portable
# build transcribed under both emulated processors.
#
# With --gpu it compares instead, on one model, the portable build on the
# machine's Vulkan GPU against the same build on its CPU modules (--no-gpu):
# the clip N times by each, alternately, median request time, rtf and the
# GPU's speed-up. ggml takes a real GPU by itself; a software Vulkan device
# (Mesa's lavapipe) only when named, which on a machine without a GPU makes
# a correctness check, not a measurement:
#   GGML_VK_VISIBLE_DEVICES=0 VK_ICD_FILENAMES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json \
#     scripts/check-portable.sh --gpu --runs 1 --model test
# Exit status 0 when the GPU took the model and both transcripts agree.
#
# Usage: scripts/check-portable.sh [--runs N]   (default 5)
#        scripts/check-portable.sh --gpu [--runs N] [--model demo|test|PATH]   (default 5, demo)
set -euo pipefail
cd "$(dirname "$0")/.."

runs=5
gpu=0
gpu_model=demo
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=${2:?}; shift 2 ;;
    --gpu) gpu=1; shift ;;
    --model) gpu_model=${2:?}; shift 2 ;;
    *) echo "usage: $0 [--runs N] | --gpu [--runs N] [--model demo|test|PATH]" >&2; exit 2 ;;
  esac
done
for tool in qemu-x86_64 curl python3; do
  command -v "$tool" >/dev/null || { echo "check-portable: missing $tool (run scripts/setup-packages.sh)" >&2; exit 1; }
done

[ "$gpu" -eq 1 ] || native=$(scripts/build-whisper-server.sh | tail -n 1)
portable=$(scripts/build-whisper-server.sh --portable | tail -n 1)
demo=$(scripts/gen-model.sh demo | tail -n 1)
test_model=$(scripts/gen-model.sh test | tail -n 1)
clip=src/server/service/canned.wav
work=$(mktemp -d)
server_pid=""
extra_pids=()
cleanup() {
  local p
  for p in "$server_pid" "${extra_pids[@]}"; do
    if [ -n "$p" ]; then kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# serve <log> <model> <command...>: starts a server on a free loopback port;
# sets port; returns 1 (with server_status set) when it ends before answering.
serve() {
  local logf=$1 model=$2
  shift 2
  port=$(free_port)
  "$@" -m "$model" -t 2 --host 127.0.0.1 --port "$port" >"$logf" 2>&1 &
  server_pid=$!
  local _
  for _ in $(seq 1 1200); do
    if ! kill -0 "$server_pid" 2>/dev/null; then
      server_status=0
      wait "$server_pid" || server_status=$?
      server_pid=""
      return 1
    fi
    curl -s -o /dev/null "http://127.0.0.1:$port/" && return 0
    sleep 0.1
  done
  echo "check-portable: server did not answer within 120 s" >&2
  return 1
}
stop() { kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=""; }
# One transcription: prints "<seconds> <text>".
transcribe() {
  curl -s -o "$work/reply.json" -w '%{time_total}' -F "file=@$clip" -F response_format=json \
    "http://127.0.0.1:$port/inference" >"$work/time"
  python3 -c 'import json,sys; print(sys.argv[1], json.load(open(sys.argv[2]))["text"].strip())' \
    "$(cat "$work/time")" "$work/reply.json"
}
module_of() { sed -n 's|.*loaded CPU backend from .*/libggml-cpu-\([a-z0-9_]*\)\.so.*|\1|p;T;q' "$1"; }
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

# Two servers run at once and the requests alternate, so a change of load on
# this shared machine falls on both sides alike.
declare -A pid_of port_of
# start_side <side> <model> <command...>: serves as <side> (log $work/<side>.log);
# its warm-up transcription goes to $work/<side>.first.
start_side() {
  local side=$1
  shift
  serve "$work/$side.log" "$@" || { echo "check-portable: $side server ended ($server_status)" >&2; exit 1; }
  pid_of[$side]=$server_pid
  port_of[$side]=$port
  extra_pids+=("$server_pid")
  server_pid=""
  transcribe >"$work/$side.first"
}
# alternate <side>...: $runs rounds of one request to each side; seconds to $work/<side>.times.
alternate() {
  local _ side
  for _ in $(seq 1 "$runs"); do
    for side in "$@"; do
      port=${port_of[$side]}
      transcribe | cut -d' ' -f1 >>"$work/$side.times"
    done
  done
}
stop_sides() {
  local side
  for side in "$@"; do
    kill "${pid_of[$side]}"
    wait "${pid_of[$side]}" 2>/dev/null || true
  done
  extra_pids=()
}

if [ "$gpu" -eq 1 ]; then
  case "$gpu_model" in
    demo) model=$demo ;;
    test) model=$test_model ;;
    *) model=$gpu_model ;;
  esac
  echo "== GPU against CPU modules, portable build ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'))"
  echo "   clip: $clip (11.0 s), model: $model, threads: 2, runs: $runs each, alternating (load $(cut -d' ' -f1 /proc/loadavg))"
  start_side gpu "$model" "$portable"
  start_side cpu "$model" "$portable" --no-gpu
  alternate gpu cpu
  stop_sides gpu cpu
  device=$(sed -n 's/^whisper_backend_init_gpu: using \(.*\) backend$/\1/p' "$work/gpu.log" | head -n 1)
  name=$(sed -n 's/^ggml_vulkan: 0 = \([^|]*\) |.*/\1/p' "$work/gpu.log" | head -n 1)
  for side in gpu cpu; do
    med=$(median <"$work/$side.times")
    what="CPU module $(module_of "$work/$side.log")"
    [ "$side" = gpu ] && what="device ${device:-none} (${name:-?})"
    printf '   %-4s median %.3f s (rtf %.3f), runs: %s, %s, transcript "%s"\n' "$side" "$med" \
      "$(awk -v m="$med" 'BEGIN {print 11 / m}')" "$(tr '\n' ' ' <"$work/$side.times" | sed 's/ $//')" "$what" \
      "$(cut -d' ' -f2- "$work/$side.first")"
  done
  ratio=$(paste "$work/cpu.times" "$work/gpu.times" | awk '{print $1 / $2}' | median)
  printf '   GPU speed-up (CPU time / GPU time), median of the paired runs: %.3f\n' "$ratio"
  ok=1
  [ -n "$device" ] || { echo "   FAIL no GPU took the model (see ggml_vulkan lines: a software device needs GGML_VK_VISIBLE_DEVICES)"; ok=0; }
  [ "$(cut -d' ' -f2- "$work/gpu.first")" = "$(cut -d' ' -f2- "$work/cpu.first")" ] || { echo "   FAIL transcripts differ"; ok=0; }
  [ "$ok" -eq 1 ] && echo "PASS GPU comparison" || echo "FAIL GPU comparison"
  [ "$ok" -eq 1 ]
  exit
fi

echo "== speed on this machine ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'))"
echo "   clip: $clip (11.0 s), model: demo, threads: 2, runs: $runs each, alternating (load $(cut -d' ' -f1 /proc/loadavg))"
start_side native "$demo" "$native"
start_side portable "$demo" "$portable"
alternate native portable
stop_sides native portable
for flavour in native portable; do
  med=$(median <"$work/$flavour.times")
  extra=""
  [ "$flavour" = portable ] && extra=", CPU module: $(module_of "$work/$flavour.log")"
  # rtf: seconds of speech per second of work, as hushbeacon reports it.
  printf '   %-8s median %.3f s (rtf %.3f), runs: %s%s\n' "$flavour" "$med" "$(awk -v m="$med" 'BEGIN {print 11 / m}')" \
    "$(tr '\n' ' ' <"$work/$flavour.times" | sed 's/ $//')" "$extra"
done
ratio=$(paste "$work/portable.times" "$work/native.times" | awk '{print $1 / $2}' | median)
printf '   portable / native, median of the paired runs: %.3f\n' "$ratio"

echo "== under emulated older processors (qemu-x86_64, test model)"
serve "$work/ref.log" "$test_model" "$native" || { echo "check-portable: native server ended" >&2; exit 1; }
reference=$(transcribe | cut -d' ' -f2-)
stop
echo "   reference transcript (native, no emulation): \"$reference\""
ok=1
for cpu in Haswell Nehalem; do
  if serve "$work/q-$cpu.log" "$test_model" qemu-x86_64 -cpu "$cpu" "$portable"; then
    read -r secs text < <(transcribe)
    stop
    verdict=PASS
    [ "$text" = "$reference" ] || { verdict=FAIL; ok=0; }
    printf '   %s portable -cpu %-8s transcript "%s" in %.1f s, CPU module: %s\n' \
      "$verdict" "$cpu" "$text" "$secs" "$(module_of "$work/q-$cpu.log")"
  else
    ok=0
    echo "   FAIL portable -cpu $cpu: ended with status $server_status"
    tail -n 5 "$work/q-$cpu.log" | sed 's/^/        /'
  fi
  # The native build may get through start-up and die in the first
  # transcription, where the widest instructions are.
  when="at start-up"
  if serve "$work/qn-$cpu.log" "$test_model" qemu-x86_64 -cpu "$cpu" "$native"; then
    when="in its first transcription"
    text=$(transcribe 2>/dev/null | cut -d' ' -f2-) || true
    sleep 0.5
    if kill -0 "$server_pid" 2>/dev/null; then
      stop
      when=""
      echo "   native   -cpu $cpu: ran (transcript \"$text\")"
    else
      server_status=0
      wait "$server_pid" || server_status=$?
      server_pid=""
    fi
  fi
  if [ -n "$when" ]; then
    how="exit status $server_status"
    [ "$server_status" -eq 132 ] && how="SIGILL (status 132)"
    echo "   native   -cpu $cpu: died $when with $how"
  fi
done
[ "$ok" -eq 1 ] && echo "PASS portable whisper-server" || echo "FAIL portable whisper-server"
[ "$ok" -eq 1 ]
