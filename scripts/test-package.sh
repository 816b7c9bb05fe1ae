#!/usr/bin/env bash
# Installs the Debian package on a clean Debian 12 root and runs the
# installed programs there. Needs root (debootstrap, chroot, mount).
#
#   1. the .deb: the argument, or scripts/package.sh builds one
#   2. a clean bookworm root (debootstrap --variant=minbase from
#      deb.debian.org), cached as a tarball under
#      ${HUSHBEACON_CACHE:-$HOME/.cache/hushbeacon}/; every run unpacks a
#      fresh copy, so the cached root is never changed
#   3. apt-get install ./hushbeacon_*.deb in a chroot (dependencies from the
#      Debian archive), /proc mounted only meanwhile
#   4. checks, one "PASS <what>" / "FAIL <what>" line each
# Exit status 0 when every check passed.
#
# Usage: scripts/test-package.sh [path/to/hushbeacon_*.deb]
set -euo pipefail

cd "$(dirname "$0")/.."
MIRROR=http://deb.debian.org/debian
SUITE=bookworm

[ "$(id -u)" -eq 0 ] || { echo "test-package: needs root (debootstrap, chroot)" >&2; exit 2; }
for tool in debootstrap chroot tar; do
  command -v "$tool" >/dev/null || { echo "test-package: missing $tool (run scripts/setup-packages.sh)" >&2; exit 1; }
done
log() { echo "test-package: $*" >&2; }
start=$(date +%s)

deb=${1:-}
if [ -z "$deb" ]; then
  deb=$(scripts/package.sh | tail -n 1)
fi
[ -f "$deb" ] || { log "no package at $deb"; exit 1; }
deb=$(realpath "$deb")
log "package: $deb"

cache=${HUSHBEACON_CACHE:-$HOME/.cache/hushbeacon}
base="$cache/debian-$SUITE-minbase.tar"
mkdir -p "$cache"
work=$(mktemp -d /var/tmp/hb-pkgtest.XXXXXX)
root="$work/root"
cleanup() {
  # Unmount before removing: rm must never reach the host's /proc.
  if mountpoint -q "$root/proc"; then umount "$root/proc" || umount -l "$root/proc"; fi
  if mountpoint -q "$root/proc"; then log "$root/proc still mounted; leaving $work"; return; fi
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT

if [ ! -s "$base" ]; then
  t=$(date +%s)
  log "debootstrap $SUITE (minbase) from $MIRROR"
  mkdir -p "$work/boot"
  debootstrap --variant=minbase "$SUITE" "$work/boot" "$MIRROR" >"$work/debootstrap.log" 2>&1 \
    || { tail -n 30 "$work/debootstrap.log" >&2; exit 1; }
  # No package lists nor downloaded archives in the cache.
  rm -rf "$work/boot/var/cache/apt/archives/"*.deb "$work/boot/var/lib/apt/lists/"*_Packages
  tar -C "$work/boot" -cf "$base.tmp" .
  mv "$base.tmp" "$base"
  rm -rf --one-file-system "${work:?}/boot"
  log "root made in $(( $(date +%s) - t )) s, cached at $base"
fi
mkdir -p "$root"
tar -C "$root" -xf "$base"

cp /etc/resolv.conf "$root/etc/resolv.conf"
cp "$deb" "$root/tmp/"
mount -t proc proc "$root/proc"
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }

failed=0
check() {  # check <what> <command...>: the command's output goes to the log
  local what=$1
  shift
  if "$@" >>"$work/checks.log" 2>&1; then
    echo "PASS $what"
  else
    echo "FAIL $what"
    failed=1
    tail -n 20 "$work/checks.log" >&2
  fi
}

t=$(date +%s)
export DEBIAN_FRONTEND=noninteractive
check "apt-get update" in_root apt-get update -qq
# Without the recommended packages: no Vulkan loader nor driver, as on a
# machine where whisper-server must run on the processor exactly as before.
check "apt-get install --no-install-recommends ./$(basename "$deb")" \
  in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "/tmp/$(basename "$deb")"
log "install took $(( $(date +%s) - t )) s"

layout_ok() {
  local f
  for f in /usr/bin/hushbeacon /usr/bin/HushBeacon /usr/lib/hushbeacon/whisper-server \
           /usr/lib/systemd/user/net.hushbeacon.server.service \
           /usr/share/applications/net.hushbeacon.HushBeacon.desktop \
           /usr/share/icons/hicolor/scalable/apps/net.hushbeacon.HushBeacon.svg; do
    [ -e "$root$f" ] || { echo "missing $f"; return 1; }
  done
  ls "$root"/usr/lib/hushbeacon/libggml-cpu-*.so >/dev/null
}
unit_ok() {
  grep -qx 'ExecStart=/usr/bin/hushbeacon serve --model %h/.local/share/HushBeacon/models/active.bin --whisper-bin /usr/lib/hushbeacon/whisper-server --endpoint-file %t/hushbeacon/endpoint --device auto' \
    "$root/usr/lib/systemd/user/net.hushbeacon.server.service"
}
libs_resolve() {  # every ELF file of the package finds its libraries
  local f out rc=0
  while read -r f; do
    case "$f" in /usr/lib/hushbeacon/libggml-vulkan.so) continue ;; esac  # its loader is only recommended
    case "$f" in /usr/bin/* | /usr/lib/hushbeacon/*) ;; *) continue ;; esac
    out=$(in_root ldd "$f" 2>&1) || { echo "$f: $out"; rc=1; continue; }
    if grep -q 'not found' <<<"$out"; then echo "$f: $out"; rc=1; fi
  done < <(in_root dpkg -L hushbeacon)
  return $rc
}
# The system service installer under the umask sudo often hands on: the
# account it makes must be able to read and run everything it installed.
# There is no service manager in the root, so the start step fails; the
# steps before it must all pass, and no "Installation complete" may appear.
umask_install() {
  local out
  cp "$(scripts/gen-model.sh test | tail -n 1)" "$root/tmp/ggml-base.en.bin"
  out=$(in_root /bin/sh -c 'umask 077 && HUSHBEACON_BASE_MODEL=/tmp/ggml-base.en.bin hushbeacon install' 2>&1) || true
  echo "$out"
  grep -q '^→ write system service unit ... ok' <<<"$out" || return 1
  if grep -q 'Installation complete' <<<"$out"; then return 1; fi
  in_root runuser -u _hushbeacon -- /bin/sh -ec '
    cat /var/lib/hushbeacon/models/ggml-base.en.bin >/dev/null
    /opt/hushbeacon/bin/hushbeacon --help >/dev/null
    /opt/hushbeacon/bin/whisper-server --help 2>&1 | grep "loaded CPU backend"'
}

# The Vulkan loader is a recommendation: the control file says so, and
# without it whisper-server leaves its Vulkan module unloaded and runs on a
# CPU module.
vulkan_recommended() {
  local depends recommends
  depends=$(dpkg-deb -f "$deb" Depends)
  recommends=$(dpkg-deb -f "$deb" Recommends)
  echo "Depends: $depends"
  echo "Recommends: $recommends"
  [ -e "$root/usr/lib/hushbeacon/libggml-vulkan.so" ] || return 1
  if grep -q 'libvulkan1' <<<"$depends"; then return 1; fi
  grep -q 'libvulkan1' <<<"$recommends" && grep -q 'mesa-vulkan-drivers' <<<"$recommends"
}
cpu_without_vulkan() {
  local out
  [ ! -e "$root/usr/lib/x86_64-linux-gnu/libvulkan.so.1" ] || { echo "libvulkan1 is installed"; return 1; }
  out=$(in_root /usr/lib/hushbeacon/whisper-server --help 2>&1) || true
  grep 'load_backend' <<<"$out" || true
  grep -q 'loaded CPU backend' <<<"$out" && ! grep -q 'loaded Vulkan backend' <<<"$out"
}

check "installed layout" layout_ok
check "Vulkan loader and Mesa's drivers recommended, not required" vulkan_recommended
check "whisper-server without a Vulkan loader loads a CPU module only" cpu_without_vulkan
check "user unit points at the installed programs" unit_ok
check "libraries of every installed program resolve" libs_resolve
check "hushbeacon --help" in_root hushbeacon --help
check "HushBeacon discover --help" in_root HushBeacon discover --help
check "whisper-server --help" in_root /usr/lib/hushbeacon/whisper-server --help
check "hushbeacon install under umask 077: the service account reads and runs its files" umask_install

log "done in $(( $(date +%s) - start )) s"
[ "$failed" -eq 0 ] && echo "PASS package test" || echo "FAIL package test"
exit "$failed"
