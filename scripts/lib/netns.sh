# Network-namespace helpers for running hushbeacon away from the host's network.
# Source this file; it defines functions only. Needs root (or sudo) and iproute2.
#
# hb_netns_up TAG [NET]
#   Creates two namespaces, "hb-TAG-a" (the server side, NET.1/24) and
#   "hb-TAG-b" (a peer, NET.2/24), joined by a veth pair, with loopback up,
#   IPv6 duplicate address detection off on the veth and a multicast route on
#   it in both. NET is the first three octets, 10.77.0 unless given. Sets
#   HB_NS_A, HB_NS_B, HB_IP_A, HB_IP_B and the veth ends HB_DEV_A, HB_DEV_B.
#   Nothing is attached to the host's own interfaces.
# hb_netns_down
#   Deletes both namespaces (and with them the veth pair); safe to call twice.
# hb_in_ns NS PRIVATE_TMP CMD...
#   Runs CMD (exec, so it keeps this PID) inside namespace NS with a private
#   mount namespace in which PRIVATE_TMP is bind-mounted on /tmp: files that CMD
#   writes under /tmp land in PRIVATE_TMP, not in the host's /tmp (CMD's own
#   files and this checkout stay visible where they live under /tmp: see
#   private-tmp.sh). The host's
#   system bus is hidden too (an empty /run/dbus): an avahi-daemon behind it
#   would publish on the host's network for CMD. When the caller is not root,
#   CMD runs with the caller's own user and groups again.

HB_SUDO=""
[ "$(id -u)" -eq 0 ] || HB_SUDO="sudo"

hb_netns_up() {
  local tag=$1 net=${2:-10.77.0}
  HB_NS_A="hb-$tag-a"
  HB_NS_B="hb-$tag-b"
  HB_IP_A=$net.1
  HB_IP_B=$net.2
  # Interface names are limited to 15 characters.
  local short=$tag
  [ ${#short} -le 10 ] || short=${short: -10}
  HB_DEV_A="hb${short}a"
  HB_DEV_B="hb${short}b"
  local va=$HB_DEV_A vb=$HB_DEV_B
  $HB_SUDO ip netns add "$HB_NS_A"
  $HB_SUDO ip netns add "$HB_NS_B"
  # Created inside namespace a, so it never appears among the host's links.
  $HB_SUDO ip -n "$HB_NS_A" link add "$va" type veth peer name "$vb" netns "$HB_NS_B"
  $HB_SUDO ip -n "$HB_NS_A" addr add "$HB_IP_A/24" dev "$va"
  $HB_SUDO ip -n "$HB_NS_B" addr add "$HB_IP_B/24" dev "$vb"
  local ns dev
  for ns in "$HB_NS_A:$va" "$HB_NS_B:$vb"; do
    dev=${ns#*:}
    ns=${ns%%:*}
    $HB_SUDO ip -n "$ns" link set lo up
    # A fresh link-local IPv6 address is unusable until duplicate detection ends;
    # skip it, as on an interface that has been up for a while.
    $HB_SUDO ip netns exec "$ns" sysctl -qw "net.ipv6.conf.$dev.accept_dad=0" || true
    $HB_SUDO ip -n "$ns" link set "$dev" multicast on up
    $HB_SUDO ip -n "$ns" route add 224.0.0.0/4 dev "$dev"
  done
}

hb_netns_down() {
  local ns
  for ns in "${HB_NS_A:-}" "${HB_NS_B:-}"; do
    [ -n "$ns" ] || continue
    # Processes still inside would keep it alive; stop only those in our namespace.
    local pids
    pids=$($HB_SUDO ip netns pids "$ns" 2>/dev/null || true)
    [ -z "$pids" ] || $HB_SUDO kill -KILL $pids 2>/dev/null || true
    $HB_SUDO ip netns del "$ns" 2>/dev/null || true
  done
}

hb_in_ns() {
  local ns=$1 tmp=$2 lib
  shift 2
  lib=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  if [ -n "$HB_SUDO" ]; then
    set -- setpriv --reuid="$(id -u)" --regid="$(id -g)" --init-groups "$@"
  fi
  # private-tmp.sh keeps CMD's own files visible when they live under /tmp.
  exec $HB_SUDO ip netns exec "$ns" unshare --mount --propagation private \
    /bin/sh -c '{ [ ! -d /run/dbus ] || mount -t tmpfs -o mode=0755 tmpfs /run/dbus; } &&
      unset DBUS_SYSTEM_BUS_ADDRESS && exec "$0" "$@"' "$lib/private-tmp.sh" "$tmp" "$@"
}
