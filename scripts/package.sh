#!/usr/bin/env bash
# Builds the Debian package: the portable whisper-server (cached, see
# scripts/build-whisper-server.sh --portable), then both programs in Release
# in their own build folder (build-package/), then `cpack -G DEB`.
# Progress goes to stderr; the last line on stdout is the .deb's path.
#
# Usage: scripts/package.sh [--lintian]
#   --lintian  also run lintian on the result (errors fail the script)
# Environment: HB_PACKAGE_BUILD_DIR (default build-package), HB_JOBS (default 2).
set -euo pipefail

cd "$(dirname "$0")/.."
root=$(pwd)
build=${HB_PACKAGE_BUILD_DIR:-$root/build-package}
jobs=${HB_JOBS:-2}
run_lintian=0
case "${1:-}" in
  --lintian) run_lintian=1 ;;
  "") ;;
  *) echo "usage: $0 [--lintian]" >&2; exit 2 ;;
esac

log() { echo "package: $*" >&2; }
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/hushbeacon-ccache}

start=$(date +%s)
desktop-file-validate packaging/desktop/net.hushbeacon.HushBeacon.desktop \
  || { log "the desktop entry does not validate"; exit 1; }
whisper_bin=$(scripts/build-whisper-server.sh --portable | tail -n 1)
whisper_dir=$(dirname "$whisper_bin")
log "whisper-server: $whisper_dir"

# Tests and benchmarks are not packaged; they would only cost build time.
log "configuring $build"
mkdir -p "$build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DHB_BUILD_BENCHMARKS=OFF -DHB_WHISPER_SERVER_DIR="$whisper_dir" >"$build/configure.log" 2>&1 \
  || { tail -n 30 "$build/configure.log" >&2; exit 1; }
# hb_installed_programs depends on every program that the install rules name
# (cmake/HbPackaging.cmake), so cpack finds each of them built.
log "building the installed programs (-j$jobs)"
cmake --build "$build" --target hb_installed_programs -j"$jobs" >&2
log "cpack"
(cd "$build" && cpack -G DEB >"$build/cpack.log" 2>&1) || { tail -n 40 "$build/cpack.log" >&2; exit 1; }
# sed reads to the end: under pipefail a reader that quits early (head, grep -q)
# can kill the writer with SIGPIPE and fail the pipeline.
deb=$(ls -t "$build"/hushbeacon_*.deb | sed -n 1p)
# dpkg-shlibdeps lists the Vulkan loader among the dependencies, since the
# Vulkan module links it; but ggml only skips that module where the loader
# is missing and runs on the processor, so the loader is recommended
# (cmake/HbPackaging.cmake), not required.
unpacked=$(mktemp -d)
dpkg-deb -R "$deb" "$unpacked/pkg"
sed -i -E '/^Depends:/ { s/ libvulkan1( \([^)]*\))?(,|$)//; s/,$// }' "$unpacked/pkg/DEBIAN/control"
if grep -q '^Depends:.*libvulkan1' "$unpacked/pkg/DEBIAN/control"; then
  log "could not take libvulkan1 out of Depends"
  rm -rf "$unpacked"
  exit 1
fi
dpkg-deb --root-owner-group -b "$unpacked/pkg" "$deb" >/dev/null
rm -rf "$unpacked"
log "built in $(( $(date +%s) - start )) s"
if [ "$run_lintian" -eq 1 ]; then
  log "lintian"
  lintian --tag-display-limit 0 "$deb" >&2 || { log "lintian reports errors"; exit 1; }
fi
echo "$deb"
