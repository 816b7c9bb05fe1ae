#!/usr/bin/env bash
# The serve run beside avahi-daemon, inside two network namespaces that this
# script creates and removes. Namespace A is "the serving machine": its own
# host name (studio), a private /run with a private system dbus-daemon and an
# avahi-daemon whose host name is that same name, a private /tmp, and
# `hushbeacon serve` with the fake whisper-server. Namespace B holds
# python3-zeroconf peers: one that already holds the instance name "Kitchen"
# and a browser.
# Checks: the serve run registers through avahi-daemon; avahi keeps its host
# name (no "Host name conflict"); the name collision ends in avahi's
# alternative name; signals that another account sends to the server's bus
# connection (a forged owner change of avahi's name, forged collisions) change
# nothing; the peer sees the service, the TXT set with the speed figure, the
# service again after avahi-daemon restarts, and its removal at the stop. Prints the server's resident memory while it serves.
# Needs root, `ip netns`, avahi-daemon, dbus-daemon and python3-zeroconf;
# otherwise it reports itself skipped (exit code 77).
#
# Usage: serve_avahi_netns.sh HUSHBEACON FAKE_WHISPER_SERVER
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

# Inside namespace A (see the end of this file for the outer part).
if [ "${1:-}" = "--inner" ]; then
  work=$2 dev=$3 hb=$4 fake=$5
  mount -t tmpfs tmpfs /run
  mkdir -p /run/dbus /run/avahi-daemon
  # The private /tmp keeps the programs and this checkout visible where they live under /tmp.
  . "$here/../../scripts/lib/private-tmp.sh"
  hb_private_tmp "$work/tmp" "$hb" "$fake" "$here" "$PWD"
  hostname studio
  cat >"$work/avahi.conf" <<CONF
[server]
host-name=studio
use-ipv4=yes
use-ipv6=yes
allow-interfaces=$dev
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
CONF
  dbus_pid="" avahi_pid="" hb_pid=""
  stop_all() {
    for p in $hb_pid $avahi_pid $dbus_pid; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
  }
  trap stop_all EXIT
  dbus-daemon --system --nofork --nopidfile &
  dbus_pid=$!
  for _ in $(seq 100); do [ -S /run/dbus/system_bus_socket ] && break; sleep 0.05; done
  start_avahi() {
    avahi-daemon --no-drop-root --no-chroot --no-rlimits -f "$work/avahi.conf" >>"$work/avahi.log" 2>&1 &
    avahi_pid=$!
    for _ in $(seq 100); do avahi-daemon --check 2>/dev/null && break; sleep 0.1; done
  }
  start_avahi
  echo avahi-up >"$work/inner.state"
  # The benchmark answer waits until avahi has published, so that the peer
  # sees the first TXT set and then its replacement.
  FAKE_WHISPER_RECORD="$work/record" FAKE_WHISPER_DELAY_MS=6000 "$hb" serve --whisper-bin "$fake" --model "$work/models/ggml-tiny.bin" \
    --name Kitchen --state-dir "$work/state" >"$work/serve.out" 2>"$work/serve.err" &
  hb_pid=$!
  echo "$hb_pid" >"$work/hb.pid"
  while read -r cmd; do
    case $cmd in
      restart-avahi)
        kill "$avahi_pid"
        wait "$avahi_pid" 2>/dev/null || true
        echo "--- restart" >>"$work/avahi.log"
        start_avahi
        ;;
      forge)
        # What any local account may do: signals sent straight to the
        # server's bus connections (found by its PID), claiming that avahi's
        # name changed hands and that each group avahi may have given it collided.
        mine=()
        for n in $(dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
                     org.freedesktop.DBus.ListNames | sed -n 's/^ *string "\(:[0-9.]*\)"$/\1/p'); do
          owner=$(dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
                    org.freedesktop.DBus.GetConnectionUnixProcessID "string:$n" 2>/dev/null |
                    sed -n 's/^ *uint32 //p' || true)
          if [ "$owner" = "$hb_pid" ]; then mine+=("$n"); fi
        done
        for me in "${mine[@]}"; do
          as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups dbus-send --system --type=signal --dest="$me")
          "${as_nobody[@]}" /org/freedesktop/DBus org.freedesktop.DBus.NameOwnerChanged \
            string:org.freedesktop.Avahi string::1.1 string::1.999
          for c in 1 2 3 4; do
            for g in 1 2 3; do
              "${as_nobody[@]}" "/Client$c/EntryGroup$g" org.freedesktop.Avahi.EntryGroup.StateChanged int32:3 string:x
            done
          done
        done
        echo "${#mine[@]}" >"$work/forged"
        ;;
      term)
        kill -TERM "$hb_pid"
        st=0
        wait "$hb_pid" || st=$?
        hb_pid=""
        echo "$st" >"$work/hb.status"
        ;;
    esac
  done
  exit 0
fi

hb=$1 fake=$2
if [ "$(id -u)" -ne 0 ]; then echo "SKIP: needs root for ip netns"; exit 77; fi
if ! ip netns list >/dev/null 2>&1 || ! command -v unshare >/dev/null; then
  echo "SKIP: ip netns or unshare unavailable"; exit 77
fi
for tool in avahi-daemon dbus-daemon; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool missing"; exit 77; }
done
/usr/bin/python3 -c 'import zeroconf' 2>/dev/null || { echo "SKIP: python3-zeroconf missing"; exit 77; }

. "$here/../../scripts/lib/netns.sh"
peers="$here/../net_system"
work=$(mktemp -d -p /var/tmp hb-serve-avahi-XXXXXX)
inner_pid="" browse_pid="" holder_pid=""
cleanup() {
  exec 3>&- 4>&- 5>&- 2>/dev/null || true
  for p in $inner_pid $browse_pid $holder_pid; do kill -KILL "$p" 2>/dev/null || true; done
  if [ -s "$work/record" ]; then
    child=$(sed -n 's/^pid=//p' "$work/record" | head -1)
    [ -n "$child" ] && kill -KILL "$child" 2>/dev/null || true
  fi
  hb_netns_down
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for f in serve.err browse.out avahi.log; do echo "--- $f"; cat "$work/$f" 2>/dev/null; done
  exit 1
}
wait_for() {
  local limit=$(( $1 * 10 )); shift
  for _ in $(seq "$limit"); do "$@" && return 0; sleep 0.1; done
  return 1
}
count() { grep -c "$1" "$2" 2>/dev/null || true; }

hb_netns_up "av$$" 10.79.0
mkdir -p "$work/tmp" "$work/models"
printf 'model' >"$work/models/ggml-tiny.bin"
mkfifo "$work/browse.in" "$work/holder.in" "$work/inner.in"

# The peers first: one holds "Kitchen" already, one browses.
ip netns exec "$HB_NS_B" /usr/bin/python3 "$peers/zc_register.py" Kitchen 1 "$HB_IP_B" other=peer \
  <"$work/holder.in" >"$work/holder.out" 2>&1 &
holder_pid=$!
exec 4>"$work/holder.in"
ip netns exec "$HB_NS_B" /usr/bin/python3 "$peers/zc_browse.py" <"$work/browse.in" >"$work/browse.out" 2>&1 &
browse_pid=$!
exec 3>"$work/browse.in"
wait_for 20 grep -q registered "$work/holder.out" || fail "the name holder did not register"
wait_for 20 grep -q $'\tready' "$work/browse.out" || fail "the browser did not start"

ip netns exec "$HB_NS_A" unshare --mount --uts --propagation private \
  "$0" --inner "$work" "$HB_DEV_A" "$hb" "$fake" <"$work/inner.in" &
inner_pid=$!
exec 5>"$work/inner.in"

endpoint="$work/tmp/hushbeacon.endpoint"
wait_for 30 grep -q '^local=' "$endpoint" 2>/dev/null || fail "no endpoint file"
# The record and the display line carry the front's port; local is whisper-server's.
port=$(sed -n 's/^display=studio\.local://p' "$endpoint")
grep -q 'hushbeacon: mDNS through avahi-daemon (avahi ' "$work/serve.err" || fail "registrar choice line"
[ -n "$port" ] || fail "display line"
service='Kitchen #2'
txt=$'\tpath=/inference\tapi=whisper.cpp\tmodel=ggml-tiny.bin\tversion=1'
resolved() { grep $'\tresolved\t'"$service"'\._whisper' "$work/browse.out"; }
# Before the benchmark: the base TXT set, without a speed figure.
wait_for 30 resolved >/dev/null || fail "the peer never resolved $service"
resolved | head -1 | grep -q "$txt" || fail "first TXT set: $(resolved | head -1)"
! resolved | head -1 | grep -q $'\trtf=' || fail "a speed figure before the benchmark: $(resolved | head -1)"
wait_for 60 grep -q '^rtf=' "$endpoint" 2>/dev/null || fail "no endpoint file with a speed figure"
rtf=$(sed -n 's/^rtf=//p' "$endpoint")

# avahi-daemon saw our name taken by the holder and gave its alternative.
wait_for 20 grep -q 'the service name "Kitchen" is taken on the network; advertising as "Kitchen #2"' \
  "$work/serve.err" || fail "no collision handling"
# The replaced TXT set, with the speed figure and the queue last, is the one the peer holds now.
has_rtf() { resolved | tail -1 | grep -q "$txt"'.*'$'\trtf='"$rtf"$'\tqueue=0$'; }
wait_for 20 has_rtf || fail "the peer never resolved $service with rtf=$rtf"
line=$(resolved | tail -1)
echo "$line" | grep -q $'\tstudio.local.\t'"$port"$'\t' || fail "host or port in the record: $line"
echo "$line" | grep -qF "$HB_IP_A" || fail "address in the record: $line"

# Signals forged by another account change nothing: no new registration, no
# new name, and the peer still holds the service as it was.
echo forge >&5
wait_for 20 test -s "$work/forged" || fail "the forging step did not run"
[ "$(cat "$work/forged")" -gt 0 ] || fail "found no bus connection of the server to forge signals to"
sleep 3
[ "$(count 'is taken on the network' "$work/serve.err")" = 1 ] || fail "a forged collision renamed the service"
[ "$(count 'avahi-daemon returned' "$work/serve.err")" = 0 ] || fail "a forged owner change registered again"
! grep -q 'left the system bus' "$work/serve.err" || fail "a forged owner change dropped the group"
[ "$(count $'\tremoved\t' "$work/browse.out")" = 0 ] || fail "the peer saw a removal after the forged signals"

pid=$(cat "$work/hb.pid")
rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status")

# avahi-daemon restarts: the service is registered with the new daemon.
resolved_before=$(count $'\tresolved\t'"$service"'\._whisper' "$work/browse.out")
echo restart-avahi >&5
wait_for 30 grep -q 'hushbeacon: avahi-daemon returned; registered "Kitchen" again' "$work/serve.err" ||
  fail "not registered again after the restart"
again() { [ "$(count $'\tresolved\t'"$service"'\._whisper' "$work/browse.out")" -gt "$resolved_before" ] && has_rtf; }
wait_for 30 again || fail "the peer did not see the service again after the restart"

# Orderly stop: the peer sees the removal.
removed_before=$(count $'\tremoved\t'"$service"'\._whisper' "$work/browse.out")
echo term >&5
wait_for 30 test -s "$work/hb.status" || fail "hushbeacon did not stop"
[ "$(cat "$work/hb.status")" = 0 ] || fail "exit status $(cat "$work/hb.status")"
[ ! -e "$endpoint" ] || fail "endpoint file left behind"
gone() { [ "$(count $'\tremoved\t'"$service"'\._whisper' "$work/browse.out")" -gt "$removed_before" ]; }
wait_for 15 gone || fail "the peer did not see the removal"

! grep -q 'Host name conflict' "$work/avahi.log" || fail "avahi-daemon saw a host name conflict"
grep -q 'Server startup complete. Host name is studio.local' "$work/avahi.log" || fail "avahi's host name"
! grep -q 'Host name is studio-' "$work/avahi.log" || fail "avahi renamed the host"
echo "serve beside avahi-daemon: port $port, rtf $rtf, VmRSS ${rss} kB (peak ${hwm} kB), renamed on collision, forged signals ignored, re-registered after restart, removed at stop"
