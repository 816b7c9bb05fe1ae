#!/usr/bin/env bash
# End to end, as a new user would: a local server on this machine, the client
# configured for it ("local"), and `HushBeacon transcribe clip.wav` printing
# the transcript of the generated test model, "hello world".
#
# Usage: scripts/e2e-client-transcribe.sh [--serve] [BUILD_DIR]
#   default  runs the real whisper-server on 127.0.0.1 itself and writes an
#            endpoint file for it (no multicast: stays in this namespace);
#   --serve  runs `hushbeacon serve` (which advertises over multicast DNS)
#            inside network namespaces of its own with a private /tmp, where
#            it writes /tmp/hushbeacon.endpoint, and runs the client there too.
#            Needs root, iproute2 and util-linux's unshare.
# BUILD_DIR defaults to build/. Exits 77 (skipped) when whisper-server or the
# model cannot be had (scripts/build-whisper-server.sh, scripts/gen-model.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

mode=direct
if [ "${1:-}" = "--serve" ]; then
  mode=serve
  shift
fi
build=$(cd "${1:-build}" && pwd)
client="$build/src/app/HushBeacon"
[ -x "$client" ] || { echo "e2e: $client not built" >&2; exit 1; }

skip() { echo "e2e: skipped: $*" >&2; exit 77; }
whisper=${HUSHBEACON_WHISPER_BIN:-}
if [ -z "$whisper" ]; then
  [ -x scripts/build-whisper-server.sh ] || [ -f scripts/build-whisper-server.sh ] || skip "no scripts/build-whisper-server.sh"
  whisper=$(bash scripts/build-whisper-server.sh --cached 2>/dev/null | tail -n1) || skip "whisper-server not built (run scripts/build-whisper-server.sh)"
fi
[ -x "$whisper" ] || skip "no whisper-server at $whisper"
model=${HB_TEST_MODEL:-}
if [ -z "$model" ]; then
  [ -f scripts/gen-model.sh ] || skip "no scripts/gen-model.sh"
  model=$(bash scripts/gen-model.sh test | tail -n1) || skip "cannot generate the test model"
fi
[ -s "$model" ] || skip "no model at $model"

# Not under /tmp: in --serve mode the namespace gets a /tmp of its own.
work=$(mktemp -d "$build/e2e-client.XXXXXX")
server_pid=""
cleanup() {
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  [ -z "$server_pid" ] || wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# 1.5 s of a quiet tone, 16 kHz mono 16-bit (the model answers the same whatever it hears).
/usr/bin/python3 - "$work/clip.wav" <<'PY'
import math, struct, sys, wave
with wave.open(sys.argv[1], "wb") as w:
    w.setnchannels(1); w.setsampwidth(2); w.setframerate(16000)
    w.writeframes(b"".join(struct.pack("<h", int(6000 * math.sin(2 * math.pi * 440 * i / 16000)))
                           for i in range(24000)))
PY

# The user's configuration: the local server.
mkdir -p "$work/config/HushBeacon"
cat > "$work/config/HushBeacon/config.json" <<'JSON'
{"hotkey": "ctrl+alt+space", "language": "", "launchAtLogin": false,
 "onboardingComplete": true, "onboardingStep": 5, "serverMode": {"local": {}}, "toggleHotkey": ""}
JSON

check() {  # check OUTPUT
  if [ "$1" = "hello world" ]; then
    echo "e2e: HushBeacon transcribe printed \"hello world\" ($mode)"
  else
    echo "e2e: FAILED: HushBeacon transcribe printed: $1" >&2
    exit 1
  fi
}

if [ "$mode" = direct ]; then
  port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  "$whisper" --model "$model" --host 127.0.0.1 --port "$port" --no-flash-attn --no-context --suppress-nst \
    --entropy-thold 2.8 --logprob-thold -1.25 \
    >"$work/whisper.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    kill -0 "$server_pid" 2>/dev/null || { cat "$work/whisper.log" >&2; exit 1; }
    sleep 0.1
  done
  printf 'local=127.0.0.1:%s\ndisplay=%s.local:%s\nmodel=generated\n' "$port" "$(hostname)" "$port" >"$work/endpoint"
  resolved=$("$client" resolve "http://127.0.0.1:$port")
  [ "$resolved" = "$(printf 'flavor=whispercpp\nurl=http://127.0.0.1:%s/inference' "$port")" ] || {
    echo "e2e: FAILED: resolve gave: $resolved" >&2
    exit 1
  }
  echo "e2e: $(echo "$resolved" | tr '\n' ' ')"
  out=$(XDG_CONFIG_HOME="$work/config" "$client" transcribe "$work/clip.wav" --endpoint-file "$work/endpoint")
  check "$out"
  exit 0
fi

server="$build/src/server/hushbeacon"
[ -x "$server" ] || skip "$server not built"
[ "$(id -u)" -eq 0 ] || skip "--serve needs root for ip netns"
ip netns list >/dev/null 2>&1 && command -v unshare >/dev/null || skip "ip netns or unshare unavailable"

# Two namespaces joined by a veth pair: the serve run needs an interface with an
# address besides loopback to advertise on. Nothing touches the host's links.
. scripts/lib/netns.sh
trap 'hb_netns_down; cleanup' EXIT
hb_netns_up "e2e$$" 10.79.0

mkdir -p "$work/tmp"
chmod 1777 "$work/tmp"
# Inside namespace A with a private /tmp: serve, wait for its endpoint file,
# then run the client as the user would (default endpoint path, configured server).
( hb_in_ns "$HB_NS_A" "$work/tmp" /bin/bash -c '
  set -u
  "$1" serve --model "$2" --whisper-bin "$3" --state-dir "$6/state" >"$6/serve.log" 2>&1 &
  serve=$!
  for _ in $(seq 600); do
    grep -q "^local=" /tmp/hushbeacon.endpoint 2>/dev/null && break
    kill -0 $serve 2>/dev/null || break
    sleep 0.1
  done
  echo "e2e: endpoint file: $(tr "\n" " " </tmp/hushbeacon.endpoint 2>/dev/null)" >&2
  # The shared file of this serve run, not a per-user server of the host:
  # without XDG_RUNTIME_DIR the user folder is under the private /tmp.
  env -u XDG_RUNTIME_DIR XDG_CONFIG_HOME="$5" "$4" transcribe "$6/clip.wav"
  status=$?
  "$4" resolve "http://$(sed -n "s/^local=//p" /tmp/hushbeacon.endpoint)" >"$6/resolve.out" 2>&1
  kill -TERM $serve 2>/dev/null
  wait $serve
  exit $status
' e2e "$server" "$model" "$whisper" "$client" "$work/config" "$work" ) >"$work/out" || {
  echo "e2e: FAILED; serve log:" >&2
  cat "$work/serve.log" >&2 || true
  exit 1
}
check "$(cat "$work/out")"
# Only the root page can make a bare base resolve to whisper.cpp: the four
# model-list requests before it found nothing.
grep -qx 'flavor=whispercpp' "$work/resolve.out" && grep -q '^url=http://127.0.0.1:[0-9]*/inference$' "$work/resolve.out" || {
  echo "e2e: FAILED: resolve gave: $(cat "$work/resolve.out")" >&2
  exit 1
}
echo "e2e: $(tr '\n' ' ' <"$work/resolve.out")"
