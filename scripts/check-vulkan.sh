#!/usr/bin/env bash
# Shows that the Vulkan-capable (portable) whisper-server serves on a Vulkan
# device, and on the processor where there is none, under `hushbeacon serve`:
#   1. only Mesa's lavapipe visible (a Vulkan device that runs on the
#      processor, which ggml takes only when GGML_VK_VISIBLE_DEVICES names
#      it): the serve log names the llvmpipe device, the TXT record browsed
#      from a peer namespace carries gpu=llvmpipe..., the canned clip comes
#      back as "hello world" (slow: llvmpipe is no GPU);
#   2. no Vulkan driver visible: the same binary serves on a CPU module, the
#      record has no gpu string, and the transcript is the same;
#   3. the same binary under qemu-x86_64 -cpu Nehalem (no AVX): it starts,
#      loads a CPU module and transcribes: the Vulkan module does not break
#      the processor fallback.
# The generated test model throughout. Each serve run is in network
# namespaces created here (server and browsing peer); whisper-server under
# qemu listens on 127.0.0.1 only. Not part of scripts/test.sh: too slow.
# Needs root (ip netns) and the built programs:
#   cmake --build build --target hushbeacon mdns_tool
# The Vulkan-capable build is made when missing (HB_WHISPER_CPU_VARIANTS
# narrows its CPU modules, see scripts/build-whisper-server.sh).
# Exit status 0 when every check passed.
#
# HB_CHECK_WHISPER_SERVER=<path> checks another whisper-server instead (the
# native build, say, to try the script itself: it has no GPU to find).
#
# Usage: scripts/check-vulkan.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(realpath "${1:-build}")
hb=$build/src/server/hushbeacon
tool=$build/tests/net_system/mdns_tool
lvp_icd=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json

[ "$(id -u)" -eq 0 ] || { echo "check-vulkan: needs root (ip netns)" >&2; exit 2; }
for f in "$hb" "$tool"; do
  [ -x "$f" ] || { echo "check-vulkan: $f missing (cmake --build $build --target hushbeacon mdns_tool)" >&2; exit 1; }
done
for tool_name in qemu-x86_64 curl python3 ip; do
  command -v "$tool_name" >/dev/null || { echo "check-vulkan: missing $tool_name (run scripts/setup-packages.sh)" >&2; exit 1; }
done
[ -f "$lvp_icd" ] || { echo "check-vulkan: no lavapipe ICD at $lvp_icd (mesa-vulkan-drivers)" >&2; exit 1; }

whisper=${HB_CHECK_WHISPER_SERVER:-}
if [ -z "$whisper" ]; then
  whisper=$(scripts/build-whisper-server.sh --portable | tail -n 1)
  [ -e "$(dirname "$whisper")/libggml-vulkan.so" ] || { echo "check-vulkan: $whisper has no Vulkan module" >&2; exit 1; }
fi
echo "whisper-server: $whisper"
model=$(scripts/gen-model.sh test | tail -n 1)
clip=$root/src/server/service/canned.wav

. scripts/lib/netns.sh
work=$(mktemp -d -p /var/tmp hb-check-vulkan-XXXXXX)
serve_pid="" browse_pid="" qemu_pid=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  local p
  for p in "$serve_pid" "$browse_pid" "$qemu_pid"; do
    [ -n "$p" ] && kill -TERM "$p" 2>/dev/null && wait "$p" 2>/dev/null || true
  done
  hb_netns_down
  rm -rf "$work"
}
trap cleanup EXIT
ok=1
pass() { echo "PASS $*"; }
fail() { echo "FAIL $*"; ok=0; }
# wait_for SECONDS COMMAND...: polls COMMAND every 0.2 s.
wait_for() {
  local limit=$(( $1 * 5 )); shift
  for _ in $(seq "$limit"); do "$@" && return 0; sleep 0.2; done
  return 1
}
# transcribe NS PORT: prints "<seconds> <text>" for the canned clip.
transcribe() {
  ip netns exec "$1" curl -s -o "$work/reply.json" -w '%{time_total}' -F "file=@$clip" -F response_format=json \
    "http://127.0.0.1:$2/inference" >"$work/time" || true
  python3 -c 'import json,sys; print(sys.argv[1], json.load(open(sys.argv[2]))["text"].strip())' \
    "$(cat "$work/time")" "$work/reply.json" 2>/dev/null || echo "0 (no reply)"
}

hb_netns_up "vk$$" 10.79.0
mkfifo "$work/browse.in"
ip netns exec "$HB_NS_B" "$tool" browse _whisper._tcp <"$work/browse.in" >"$work/browse.out" 2>&1 &
browse_pid=$!
exec 3>"$work/browse.in"

# serve_case NAME ENV...: one serve run in namespace A with the environment
# given, until its benchmark has measured it; then checks and a transcription.
serve_case() {
  local name=$1
  shift
  mkdir -p "$work/$name/tmp"
  local endpoint="$work/$name/tmp/hushbeacon.endpoint" started
  started=$(date +%s.%N)
  ( env "$@" bash -c '. scripts/lib/netns.sh; hb_in_ns "$0" "$1" "$2" serve --model "$3" --whisper-bin "$4" --name "$5"' \
      "$HB_NS_A" "$work/$name/tmp" "$hb" "$model" "$whisper" "$name" ) >"$work/$name/serve.out" 2>"$work/$name/serve.err" &
  serve_pid=$!
  # The benchmark on llvmpipe takes about a minute.
  if ! wait_for 300 grep -q '^rtf=' "$endpoint" 2>/dev/null; then
    fail "$name: no measured endpoint file"
    tail -n 20 "$work/$name/serve.err" | sed 's/^/        /'
    return 1
  fi
  port=$(sed -n 's/^local=127\.0\.0\.1://p' "$endpoint")
  rtf=$(sed -n 's/^rtf=//p' "$endpoint")
  wait_for 30 grep -q $'\tresolved\t'"$name"$'\t.*\trtf=' "$work/browse.out" || true
  record=$(grep $'\tresolved\t'"$name"$'\t' "$work/browse.out" | tail -n 1)
  read -r secs text < <(transcribe "$HB_NS_A" "$port")
  served=$(grep -m1 -o 'hushbeacon: serving on.*\|hushbeacon: warn: whisper-server did not say.*' "$work/$name/serve.err" || true)
  module=$(sed -n 's|.*loaded CPU backend from .*/libggml-cpu-\([a-z0-9_]*\)\.so.*|\1|p' "$work/$name/serve.err" | head -n 1)
  printf '   %s: %s; rtf %s (benchmark), transcript "%s" in %.1f s, CPU module %s, start to measured %.0f s\n' \
    "$name" "${served#hushbeacon: }" "$rtf" "$text" "$secs" "${module:-?}" "$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')"
  echo "   TXT seen from the peer: $(cut -f5- <<<"$record" | tr '\t' ' ')"
  kill -TERM "$serve_pid"
  wait "$serve_pid" || true
  serve_pid=""
  [ "$text" = "hello world" ] && pass "$name: transcript \"hello world\"" || fail "$name: transcript \"$text\""
}

echo "== lavapipe only (VK_ICD_FILENAMES=$lvp_icd GGML_VK_VISIBLE_DEVICES=0)"
if serve_case VkLavapipe VK_ICD_FILENAMES="$lvp_icd" GGML_VK_VISIBLE_DEVICES=0; then
  grep -q 'ggml_vulkan: 0 = llvmpipe' "$work/VkLavapipe/serve.err" \
    && pass "lavapipe: whisper-server's log names the llvmpipe device" || fail "lavapipe: no llvmpipe line in the log"
  grep -q 'hushbeacon: serving on the GPU "llvmpipe' "$work/VkLavapipe/serve.err" \
    && pass "lavapipe: serve logs the GPU llvmpipe" || fail "lavapipe: serve did not log llvmpipe"
  grep -q $'\tgpu=llvmpipe' <<<"$record" \
    && pass "lavapipe: TXT has gpu=llvmpipe..." || fail "lavapipe: TXT without gpu=llvmpipe: $record"
fi

echo "== no Vulkan driver visible (VK_ICD_FILENAMES=/nonexistent.json)"
if serve_case VkNone VK_ICD_FILENAMES=/nonexistent.json GGML_VK_VISIBLE_DEVICES=0; then
  grep -q 'hushbeacon: serving on the processor' "$work/VkNone/serve.err" \
    && pass "no driver: serve logs the processor" || fail "no driver: serve did not log the processor"
  if [ -n "$record" ] && ! grep -q $'\tgpu=' <<<"$record"; then
    pass "no driver: TXT without gpu"
  else
    fail "no driver: TXT: $record"
  fi
fi

echo "== under qemu-x86_64 -cpu Nehalem (no AVX), default Vulkan environment"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
qemu-x86_64 -cpu Nehalem "$whisper" -m "$model" -t 2 --host 127.0.0.1 --port "$port" >"$work/qemu.log" 2>&1 &
qemu_pid=$!
# Up, or ended: either ends the wait.
up_or_ended() { ! kill -0 "$qemu_pid" 2>/dev/null || curl -s -o /dev/null "http://127.0.0.1:$port/"; }
if wait_for 300 up_or_ended && kill -0 "$qemu_pid" 2>/dev/null; then
  curl -s -o "$work/reply.json" -F "file=@$clip" -F response_format=json "http://127.0.0.1:$port/inference" || true
  text=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["text"].strip())' "$work/reply.json" 2>/dev/null || echo "(no reply)")
  module=$(sed -n 's|.*loaded CPU backend from .*/libggml-cpu-\([a-z0-9_]*\)\.so.*|\1|p' "$work/qemu.log" | head -n 1)
  echo "   Nehalem: CPU module ${module:-?}, transcript \"$text\""
  [ "$text" = "hello world" ] && pass "Nehalem: starts and transcribes" || fail "Nehalem: transcript \"$text\""
else
  fail "Nehalem: whisper-server did not start"
  tail -n 10 "$work/qemu.log" | sed 's/^/        /'
fi
kill -TERM "$qemu_pid" 2>/dev/null || true
wait "$qemu_pid" 2>/dev/null || true
qemu_pid=""

[ "$ok" -eq 1 ] && echo "PASS Vulkan-capable whisper-server" || echo "FAIL Vulkan-capable whisper-server"
[ "$ok" -eq 1 ]
