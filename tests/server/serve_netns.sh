#!/usr/bin/env bash
# The whole serve run of the built program, with the real multicast DNS
# responder, inside two network namespaces that this script creates and
# removes (server in A, browser in B, joined by a veth pair), and with a
# private /tmp for the server so the endpoint file stays out of the host's.
# whisper-server is the fake one. Needs root and `ip netns`; otherwise it
# reports itself skipped (exit code 77).
#
# Usage: serve_netns.sh HUSHBEACON FAKE_WHISPER_SERVER MDNS_TOOL
set -euo pipefail
hb=$1 fake=$2 tool=$3

if [ "$(id -u)" -ne 0 ]; then echo "SKIP: needs root for ip netns"; exit 77; fi
if ! ip netns list >/dev/null 2>&1 || ! command -v unshare >/dev/null; then
  echo "SKIP: ip netns or unshare unavailable"; exit 77
fi

. "$(dirname "$0")/../../scripts/lib/netns.sh"
work=$(mktemp -d -p /var/tmp hb-serve-netns-XXXXXX)
serve_pid="" browse_pid=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  [ -n "$serve_pid" ] && kill -KILL "$serve_pid" 2>/dev/null || true
  [ -n "$browse_pid" ] && kill -KILL "$browse_pid" 2>/dev/null || true
  if [ -s "$work/record" ]; then
    child=$(sed -n 's/^pid=//p' "$work/record" | head -1)
    [ -n "$child" ] && kill -KILL "$child" 2>/dev/null || true
  fi
  hb_netns_down
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; for f in serve.err browse.out; do echo "--- $f"; cat "$work/$f" 2>/dev/null; done; exit 1; }
# wait_for SECONDS COMMAND...: polls COMMAND every 0.1 s.
wait_for() {
  local limit=$(( $1 * 10 )); shift
  for _ in $(seq "$limit"); do "$@" && return 0; sleep 0.1; done
  return 1
}

hb_netns_up "serve$$" 10.78.0
# A second interface on the server's side that the peer cannot reach (like a
# container bridge): its address must never be offered on the veth.
ip -n "$HB_NS_A" link add hbside0 type veth peer name hbside1
ip -n "$HB_NS_A" addr add 10.99.0.1/24 dev hbside0
ip -n "$HB_NS_A" link set hbside1 up
ip -n "$HB_NS_A" link set hbside0 multicast on up

mkdir -p "$work/tmp" "$work/models"
printf 'model' > "$work/models/ggml-tiny.bin"
export FAKE_WHISPER_RECORD="$work/record"
export FAKE_WHISPER_IGNORE_TERM=1
( hb_in_ns "$HB_NS_A" "$work/tmp" \
  "$hb" serve --whisper-bin "$fake" --model "$work/models/ggml-tiny.bin" --name Kitchen ) \
  >"$work/serve.out" 2>"$work/serve.err" &
serve_pid=$!
endpoint="$work/tmp/hushbeacon.endpoint"

wait_for 60 grep -q '^rtf=' "$endpoint" 2>/dev/null || fail "no endpoint file with a speed figure"
port=$(sed -n 's/^local=127\.0\.0\.1://p' "$endpoint")
[ -n "$port" ] || fail "no local line"
grep -q "^display=.*\.local:$port\$" "$endpoint" || fail "display line"
grep -q '^model=ggml-tiny.bin$' "$endpoint" || fail "model line"
grep -q "advertising \"Kitchen\" on _whisper._tcp port $port (model=ggml-tiny.bin)" "$work/serve.err" ||
  fail "advertising line"
grep -q "args=.* --port $port " "$work/record" || fail "child port"

# Browse from the other namespace: the record carries the speed figure now.
mkfifo "$work/browse.in"
ip netns exec "$HB_NS_B" "$tool" browse _whisper._tcp <"$work/browse.in" >"$work/browse.out" 2>&1 &
browse_pid=$!
exec 3>"$work/browse.in"
wait_for 20 grep -q $'^[^\t]*\tresolved\tKitchen\t' "$work/browse.out" || fail "not resolved from the peer"
line=$(grep -m1 $'\tresolved\tKitchen\t' "$work/browse.out")
rtf=$(sed -n 's/^rtf=//p' "$endpoint")
echo "$line" | grep -q $'\t'"$port"$'\t' || fail "port in the record: $line"
echo "$line" | grep -qF "$HB_IP_A" || fail "address in the record: $line"
! echo "$line" | grep -qF "10.99.0.1" || fail "the other interface's address was offered: $line"
echo "$line" | grep -q $'\tpath=/inference\tapi=whisper.cpp\tmodel=ggml-tiny.bin\tversion=1' || fail "TXT: $line"
echo "$line" | grep -q $'\trtf='"$rtf"'$' || fail "rtf last in TXT: $line"

# Orderly stop: two SIGTERMs in a row; the second must not cut it short.
child=$(sed -n 's/^pid=//p' "$work/record" | head -1)
kill -TERM "$serve_pid"
kill -TERM "$serve_pid"
status=0
wait "$serve_pid" || status=$?
serve_pid=""
[ "$status" -eq 0 ] || fail "exit status $status"
grep -q 'hushbeacon: shutting down' "$work/serve.err" || fail "no shutdown line"
[ ! -e "$endpoint" ] || fail "endpoint file left behind"
! kill -0 "$child" 2>/dev/null || fail "whisper-server child still running"
wait_for 10 grep -q $'\tremoved\tKitchen' "$work/browse.out" || fail "no goodbye seen by the peer"

# A whisper-server that dies while serving (SIGKILL, as the out-of-memory
# killer sends it): the run withdraws the service and the endpoint file and
# ends with status 1, so that the service manager starts a fresh process.
: >"$work/record"
( hb_in_ns "$HB_NS_A" "$work/tmp" \
  "$hb" serve --whisper-bin "$fake" --model "$work/models/ggml-tiny.bin" --name Pantry ) \
  >"$work/serve.out" 2>"$work/serve.err" &
serve_pid=$!
wait_for 60 grep -q '^rtf=' "$endpoint" 2>/dev/null || fail "second run: no endpoint file"
wait_for 20 grep -q $'^[^\t]*\tresolved\tPantry\t' "$work/browse.out" || fail "second run: not resolved"
child=$(sed -n 's/^pid=//p' "$work/record" | head -1)
kill -KILL "$child"
status=0
wait_for 10 sh -c "! kill -0 $serve_pid 2>/dev/null" || fail "hushbeacon kept running after its child died"
wait "$serve_pid" || status=$?
serve_pid=""
[ "$status" -eq 1 ] || fail "exit status $status after the child died"
grep -q '^error: whisper-server exited: signal: killed$' "$work/serve.err" || fail "no exit message"
[ ! -e "$endpoint" ] || fail "endpoint file left naming a dead port"
wait_for 10 grep -q $'\tremoved\tPantry' "$work/browse.out" || fail "the peer still sees the dead service"
echo "serve run in namespaces: port $port, rtf $rtf, stopped cleanly; a killed child ends the run with status 1"
