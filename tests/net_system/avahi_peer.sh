#!/bin/bash
# Runs inside a test network namespace: a private mount namespace with a
# tmpfs over /run, a private system dbus-daemon, avahi-daemon (as root, not
# chrooted, only on the given interface) and then either avahi-publish for one
# _whisper._tcp service (prints "started" once published) or avahi-browse
# resolving _whisper._tcp (prints "started", then avahi-browse's parsable
# lines; an input line "dump" runs a fresh one-shot avahi-browse, whose
# resolver answers from avahi-daemon's cache). Stops everything it started
# when standard input closes.
# Usage: avahi_peer.sh IFACE publish INSTANCE PORT TXT...
#        avahi_peer.sh IFACE browse
set -euo pipefail
if [ "${1:-}" != "--inner" ]; then
  exec unshare --mount --propagation private "$0" --inner "$@"
fi
shift
iface=$1 mode=$2
shift 2
mount -t tmpfs tmpfs /run
mkdir -p /run/dbus /run/avahi-daemon
work=$(mktemp -d)
cat >"$work/avahi.conf" <<CONF
[server]
host-name=avahipeer
use-ipv4=yes
use-ipv6=yes
allow-interfaces=$iface
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
CONF
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
dbus-daemon --system --nofork --nopidfile &
pids+=($!)
for _ in $(seq 100); do [ -S /run/dbus/system_bus_socket ] && break; sleep 0.05; done
avahi-daemon --no-drop-root --no-chroot --no-rlimits -f "$work/avahi.conf" >"$work/avahi.log" 2>&1 &
pids=($! "${pids[@]}")
for _ in $(seq 100); do avahi-daemon --check 2>/dev/null && break; sleep 0.1; done
if [ "$mode" = publish ]; then
  instance=$1 port=$2
  shift 2
  avahi-publish -s "$instance" _whisper._tcp "$port" "$@" >"$work/publish.log" 2>&1 &
  pids=($! "${pids[@]}")
  echo started
else
  avahi-browse -r -p _whisper._tcp 2>"$work/browse.log" &
  pids=($! "${pids[@]}")
  echo started
fi
while read -r cmd; do
  if [ "$cmd" = dump ]; then
    avahi-browse -r -p -t _whisper._tcp 2>>"$work/browse.log" || true
  fi
done
