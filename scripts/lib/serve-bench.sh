# Sourced by the benchmarks of `hushbeacon serve` that run beside the fake
# whisper-server, from the source tree's root:
#   serve_bench NAME ARGS...
# builds hushbeacon and the fake whisper-server (build/), then runs
# bench/serve/NAME.py with both and ARGS, as root (through sudo when needed).
serve_bench() {
  local name=$1
  shift
  export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/hushbeacon-ccache}
  cmake -S . -B build -G Ninja >/dev/null
  cmake --build build --target hushbeacon fake_whisper_server >/dev/null
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  exec $sudo /usr/bin/python3 "bench/serve/$name.py" --hushbeacon "$PWD/build/src/server/hushbeacon" \
    --fake-whisper "$PWD/build/tests/server/fake_whisper_server" "$@"
}
