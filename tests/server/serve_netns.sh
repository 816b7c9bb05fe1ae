#!/usr/bin/env bash
# The whole serve run of the built program, with the real multicast DNS
# responder, inside two network namespaces that this script creates and
# removes (server in A, browser in B, joined by a veth pair), and with a
# private /tmp for the server so the endpoint file stays out of the host's.
# whisper-server is the fake one. From the peer's side: only the front's two
# requests pass (over TLS, pinned to the advertised key), whisper-server's own
# port is out of reach, and a server that requires pairing admits only a
# token bought with its one-time code. Needs root and `ip netns`; otherwise it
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
  "$hb" serve --whisper-bin "$fake" --model "$work/models/ggml-tiny.bin" --name Kitchen --state-dir "$work/state" ) \
  >"$work/serve.out" 2>"$work/serve.err" &
serve_pid=$!
endpoint="$work/tmp/hushbeacon.endpoint"

wait_for 60 grep -q '^rtf=' "$endpoint" 2>/dev/null || fail "no endpoint file with a speed figure"
# local: whisper-server on loopback; display: the front, which is advertised.
port=$(sed -n 's/^local=127\.0\.0\.1://p' "$endpoint")
[ -n "$port" ] || fail "no local line"
fport=$(sed -n 's/^display=.*\.local://p' "$endpoint")
[ -n "$fport" ] && [ "$fport" != "$port" ] || fail "display line"
grep -q '^model=ggml-tiny.bin$' "$endpoint" || fail "model line"
grep -q "advertising \"Kitchen\" on _whisper._tcp port $fport (model=ggml-tiny.bin)" "$work/serve.err" ||
  fail "advertising line"
grep -q "args=.*--host 127.0.0.1 --port $port " "$work/record" || fail "child address"
pk=$("$hb" key --show --state-dir "$work/state" | sed -n 's/^SHA-256 of the public key: //p')
[ ${#pk} -eq 44 ] || fail "key --show: $pk"
grep -qxF "pk=$pk" "$endpoint" || fail "no key fingerprint in the endpoint file"
[ "$(stat -c %a "$work/state/server-key.pem")" = 600 ] || fail "key file mode"

# Browse from the other namespace: the record carries the speed figure now.
mkfifo "$work/browse.in"
ip netns exec "$HB_NS_B" "$tool" browse _whisper._tcp <"$work/browse.in" >"$work/browse.out" 2>&1 &
browse_pid=$!
exec 3>"$work/browse.in"
wait_for 20 grep -q $'^[^\t]*\tresolved\tKitchen\t' "$work/browse.out" || fail "not resolved from the peer"
line=$(grep -m1 $'\tresolved\tKitchen\t' "$work/browse.out")
rtf=$(sed -n 's/^rtf=//p' "$endpoint")
echo "$line" | grep -q $'\t'"$fport"$'\t' || fail "port in the record: $line"
echo "$line" | grep -qF "$HB_IP_A" || fail "address in the record: $line"
! echo "$line" | grep -qF "10.99.0.1" || fail "the other interface's address was offered: $line"
echo "$line" | grep -q $'\tpath=/inference\tapi=whisper.cpp\tmodel=ggml-tiny.bin\tversion=1' || fail "TXT: $line"
echo "$line" | grep -qF $'\ttls=1\tpk='"$pk"$'\t' || fail "tls and pk in TXT: $line"
! echo "$line" | grep -q 'auth=' || fail "an open server says nothing of pairing: $line"
echo "$line" | grep -q $'\trtf='"$rtf"$'\tqueue=0$' || fail "rtf and queue last in TXT: $line"

# From the peer: the front answers over TLS with the advertised key, passes the
# probe and closes everything else; whisper-server's own port is out of reach.
peer_curl() { ip netns exec "$HB_NS_B" curl -s -o /dev/null -w '%{http_code}' --max-time 10 "$@"; }
front="https://$HB_IP_A:$fport"
pin=(-k --pinnedpubkey "sha256//$pk")
[ "$(peer_curl "${pin[@]}" "$front/")" = 200 ] || fail "probe through the front"
[ "$(peer_curl "${pin[@]}" -X POST -d 'model=/etc/passwd' "$front/load")" = 404 ] || fail "/load passed"
[ "$(peer_curl "${pin[@]}" "$front/nothing/here")" = 404 ] || fail "unknown path passed"
grep -q 'load' "$work/record" && fail "a /load reached whisper-server"
status=0; peer_curl -k --pinnedpubkey "sha256//$(printf '%032d' 0 | base64)" "$front/" >/dev/null || status=$?
[ "$status" -eq 90 ] || fail "another pin was accepted (curl status $status)"
status=0; peer_curl "http://$HB_IP_A:$port/" >/dev/null || status=$?
[ "$status" -eq 7 ] || fail "whisper-server's own port answered the peer (curl status $status)"
status=0; peer_curl --tls-max 1.2 "${pin[@]}" "$front/" >/dev/null || status=$?
[ "$status" -ne 0 ] || fail "TLS 1.2 was accepted"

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
  "$hb" serve --whisper-bin "$fake" --model "$work/models/ggml-tiny.bin" --name Pantry --state-dir "$work/state" ) \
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

# A server that requires pairing: it says so, refuses a request without a
# token (401), sells a token for its one-time code (once, and not for a wrong
# one) and transcribes for the token's holder. The key survived the restarts.
: >"$work/record"
( hb_in_ns "$HB_NS_A" "$work/tmp" \
  "$hb" serve --whisper-bin "$fake" --model "$work/models/ggml-tiny.bin" --name Study --state-dir "$work/state" \
  --require-pairing ) >"$work/serve.out" 2>"$work/serve.err" &
serve_pid=$!
wait_for 60 grep -q '^rtf=' "$endpoint" 2>/dev/null || fail "paired run: no endpoint file"
wait_for 20 grep -q $'^[^\t]*\tresolved\tStudy\t' "$work/browse.out" || fail "paired run: not resolved"
line=$(grep -m1 $'\tresolved\tStudy\t' "$work/browse.out")
echo "$line" | grep -qF $'\ttls=1\tpk='"$pk"$'\tauth=pair\t' || fail "paired TXT: $line"
fport=$(sed -n 's/^display=.*\.local://p' "$endpoint")
front="https://$HB_IP_A:$fport"
printf 'RIFF' >"$work/clip.wav"
infer=(-X POST -F "file=@$work/clip.wav" -F response_format=json "$front/inference")
[ "$(peer_curl "${pin[@]}" "${infer[@]}")" = 401 ] || fail "no 401 without a token"
[ "$(peer_curl "${pin[@]}" "$front/")" = 200 ] || fail "the probe needs no token"
code=$("$hb" pair --state-dir "$work/state" | sed -n 's/^pairing code: \([0-9]\{6\}\) .*/\1/p')
[ ${#code} -eq 6 ] || fail "no pairing code"
wrong=$(( (10#$code + 1) % 1000000 )); wrong=$(printf '%06d' "$wrong")
[ "$(peer_curl "${pin[@]}" -d '{"code":"'"$wrong"'","client":"peer"}' "$front/pair")" = 403 ] || fail "wrong code"
ip netns exec "$HB_NS_B" curl -s --max-time 10 "${pin[@]}" -d '{"code":"'"$code"'","client":"peer"}' \
  "$front/pair" >"$work/pair.json" || fail "pairing request"
token=$(sed -n 's/^{"token":"\([A-Za-z0-9_-]\{43\}\)"}$/\1/p' "$work/pair.json")
[ -n "$token" ] || fail "no token: $(cat "$work/pair.json")"
[ "$(peer_curl "${pin[@]}" -d '{"code":"'"$code"'","client":"peer"}' "$front/pair")" = 403 ] || fail "code used twice"
[ "$(peer_curl "${pin[@]}" -H "Authorization: Bearer $token" "${infer[@]}")" = 200 ] || fail "token refused"
"$hb" pair --list --state-dir "$work/state" | grep -q $'^peer\tpaired ' || fail "pair --list"
! grep -qF "$token" "$work/state/clients" || fail "token stored in clear"
"$hb" pair --revoke peer --state-dir "$work/state" >/dev/null || fail "pair --revoke"
[ "$(peer_curl "${pin[@]}" -H "Authorization: Bearer $token" "${infer[@]}")" = 401 ] || fail "revoked token accepted"
kill -TERM "$serve_pid"
wait "$serve_pid" || fail "paired run: exit status"
serve_pid=""
echo "serve run in namespaces: front port $fport over TLS (key ${pk:0:8}...), whisper-server on loopback $port," \
  "rtf $rtf, stopped cleanly; a killed child ends the run with status 1; pairing admits only token holders"
