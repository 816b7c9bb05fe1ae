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
# Usage: scripts/check-portable.sh [--runs N]   (default 5)
set -euo pipefail
cd "$(dirname "$0")/.."

runs=5
case "${1:-}" in
  --runs) runs=${2:?}; shift 2 ;;
  "") ;;
  *) echo "usage: $0 [--runs N]" >&2; exit 2 ;;
esac
for tool in qemu-x86_64 curl python3; do
  command -v "$tool" >/dev/null || { echo "check-portable: missing $tool (run scripts/setup-packages.sh)" >&2; exit 1; }
done

native=$(scripts/build-whisper-server.sh | tail -n 1)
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

echo "== speed on this machine ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'))"
echo "   clip: $clip (11.0 s), model: demo, threads: 2, runs: $runs each, alternating (load $(cut -d' ' -f1 /proc/loadavg))"
# Both servers run at once and the requests alternate, so a change of load
# on this shared machine falls on both builds alike.
declare -A pid_of port_of
for flavour in native portable; do
  bin=$native
  [ "$flavour" = portable ] && bin=$portable
  serve "$work/$flavour.log" "$demo" "$bin" || { echo "check-portable: $flavour server ended ($server_status)" >&2; exit 1; }
  pid_of[$flavour]=$server_pid
  port_of[$flavour]=$port
  extra_pids+=("$server_pid")
  server_pid=""
  transcribe >/dev/null  # warm-up
done
for _ in $(seq 1 "$runs"); do
  for flavour in native portable; do
    port=${port_of[$flavour]}
    transcribe | cut -d' ' -f1 >>"$work/$flavour.times"
  done
done
for flavour in native portable; do
  kill "${pid_of[$flavour]}"
  wait "${pid_of[$flavour]}" 2>/dev/null || true
  med=$(median <"$work/$flavour.times")
  extra=""
  [ "$flavour" = portable ] && extra=", CPU module: $(module_of "$work/$flavour.log")"
  printf '   %-8s median %.3f s (rtf %.3f), runs: %s%s\n' "$flavour" "$med" "$(awk -v m="$med" 'BEGIN {print m / 11}')" \
    "$(tr '\n' ' ' <"$work/$flavour.times" | sed 's/ $//')" "$extra"
done
extra_pids=()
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
