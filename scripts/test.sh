#!/usr/bin/env bash
# Builds everything and runs the whole test suite: a normal build, then the
# unit tests again under AddressSanitizer + UndefinedBehaviorSanitizer. The normal
# build is also checked for layout and clang-tidy findings (scripts/check-style.sh).
# Usage: scripts/test.sh            (from a fresh Debian 12 machine, as root or with sudo)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/setup-packages.sh
[ -x scripts/build-whisper-server.sh ] && bash scripts/build-whisper-server.sh

export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/hushbeacon-ccache}
# Paths relative to the checkout, and the build folder left out of the hash, so that a checkout in
# another folder (a CI clone, a worktree) reuses the objects an earlier build left in the cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
# Layout and clang-tidy findings; uses build/compile_commands.json.
bash scripts/check-style.sh build
# The packaged desktop entry (the package itself is tested by scripts/test-package.sh, too slow for here).
desktop-file-validate packaging/desktop/net.hushbeacon.HushBeacon.desktop
ctest --test-dir build --output-on-failure -j"$jobs"

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHB_SANITIZE=ON -DHB_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build-asan -j"$jobs"
ctest --test-dir build-asan --output-on-failure -j"$jobs" -L unit
# Quitting while transfers are under way tears down threads, curl and the loop: worth the sanitizers too.
ctest --test-dir build-asan --output-on-failure -R '^app_quit_test$'

[ -x scripts/fuzz.sh ] && bash scripts/fuzz.sh
echo "all tests passed"
