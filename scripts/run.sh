#!/usr/bin/env bash
# Runs HushBeacon on this machine from a fresh Debian 12 checkout: installs the
# packages, builds whisper-server 1.9.1 (once, cached; the Vulkan-capable
# portable build when vulkaninfo lists a GPU), generates the demo model
# (once, cached), builds the programs and runs
#   hushbeacon serve --model MODEL --whisper-bin WHISPER_SERVER
# On a desktop (an X11 display is available) it also starts the desktop client,
# HushBeacon, dictating through that server: hold Ctrl+Alt+Space, speak, let
# go. Quitting the client (its tray menu or window) stops the server too.
# Without a display it serves in the foreground; Ctrl-C (or SIGTERM) stops it:
# the endpoint file is removed and the advertisement withdrawn.
#
# Usage: scripts/run.sh [--lan | --isolated | --headless] [--model PATH] [serve flags...]
#   --lan        serve on this machine's real network (the default), with the
#                desktop client when a display is available
#   --headless   serve only, even when a display is available
#   --isolated   serve inside a pair of network namespaces created for the run
#                (10.77.0.1 <-> 10.77.0.2 over a veth pair, nothing on the host's
#                interfaces; /tmp is private too), removed afterwards. The default
#                when CI=true. Needs root or sudo.
#   --model PATH a real whisper.cpp model (for example ggml-base.en.bin) instead
#                of the generated demo model, which transcribes everything as
#                " hello world"
#   other flags are passed to `hushbeacon serve` (for example --name Kitchen)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

mode=lan
[ "${CI:-}" = "true" ] && mode=isolated
model=""
serve_flags=()
while [ $# -gt 0 ]; do
  case "$1" in
    --isolated) mode=isolated ;;
    --lan) mode=lan ;;
    --headless) mode=headless ;;
    --model) model=${2:?--model needs a path}; shift ;;
    --model=*) model=${1#--model=} ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) serve_flags+=("$1") ;;
  esac
  shift
done

say() { echo "run: $*" >&2; }

# The name of the first Vulkan device that `vulkaninfo --summary` lists and
# that is not a software rasteriser (type PHYSICAL_DEVICE_TYPE_CPU, such as
# Mesa's llvmpipe); nothing when there is none or no vulkaninfo.
vulkan_gpu() {
  command -v vulkaninfo >/dev/null || return 0
  vulkaninfo --summary 2>/dev/null | awk -F' = ' '
    /^[[:space:]]*deviceType[[:space:]]/ { type = $2 }
    /^[[:space:]]*deviceName[[:space:]]/ { if (type != "" && type != "PHYSICAL_DEVICE_TYPE_CPU" && !found) { print $2; found = 1 } }'
}

bash scripts/setup-packages.sh >&2
# A GPU is worth the Vulkan-capable (portable) build, which is slower to
# build; without one the native build is the fastest on this processor.
gpu=$(vulkan_gpu)
if [ -n "$gpu" ]; then
  say "Vulkan device $gpu: using the Vulkan-capable whisper-server (portable build)"
  whisper_bin=$(bash scripts/build-whisper-server.sh --portable | tail -n 1)
else
  say "no Vulkan GPU (vulkaninfo --summary lists none but software rasterisers): using the native processor build"
  whisper_bin=$(bash scripts/build-whisper-server.sh | tail -n 1)
fi
if [ -z "$model" ]; then
  model=$(bash scripts/gen-model.sh demo | tail -n 1)
  say "using the generated demo model: every transcript is \" hello world\"; pass --model for a real one"
fi
[ -f "$model" ] || { say "model not found: $model"; exit 1; }
model=$(realpath "$model")

desktop=0
if [ "$mode" = lan ] && { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; }; then desktop=1; fi
[ "$mode" = headless ] && mode=lan

export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/hushbeacon-ccache}
cmake -S . -B build -G Ninja >/dev/null
if [ "$desktop" = 1 ]; then
  cmake --build build --target hushbeacon HushBeacon hushbeacon-hotkey >&2
else
  cmake --build build --target hushbeacon >&2
fi
hb="$root/build/src/server/hushbeacon"
client="$root/build/src/app/HushBeacon"

if [ "$desktop" = 1 ]; then
  # A first start has no configuration yet: dictate through this machine's
  # server. An existing configuration is left as the user made it.
  config="${XDG_CONFIG_HOME:-$HOME/.config}/HushBeacon/config.json"
  if [ ! -e "$config" ]; then
    mkdir -p "$(dirname "$config")"
    cat >"$config" <<'JSON'
{
  "hotkey": "ctrl+alt+space",
  "language": "",
  "launchAtLogin": false,
  "onboardingComplete": true,
  "onboardingStep": 0,
  "serverMode": {"local": {}},
  "toggleHotkey": ""
}
JSON
    say "wrote $config: dictation uses this machine's server"
  fi
  # The client keeps this machine's server itself, as its own child process
  # (stopped when the client quits), serving the demo model unless a model is
  # already installed where the client keeps it.
  models="${XDG_DATA_HOME:-$HOME/.local/share}/HushBeacon/models"
  if [ ! -e "$models/active.bin" ]; then
    mkdir -p "$models"
    ln -sfn "$model" "$models/active.bin"
    say "the local server will serve $model ($models/active.bin links to it)"
  fi
  if [ "${#serve_flags[@]}" -gt 0 ]; then
    say "note: ${serve_flags[*]} not used on a desktop (the client starts the server); --headless serves with them"
  fi
  export HUSHBEACON_LOCAL_SERVER=child HUSHBEACON_SERVER_BIN="$hb" HUSHBEACON_WHISPER_BIN="$whisper_bin"
  say "starting the desktop client; it runs this machine's server and advertises it as _whisper._tcp"
  say "hold Ctrl+Alt+Space, speak, release: the words are pasted where the cursor is"
  exec "$client"
fi

if [ "$mode" = lan ]; then
  say "serving on this machine's network as _whisper._tcp; addresses advertised:"
  ip -o addr show up scope global 2>/dev/null | awk '{print "run:   " $2 " " $4}' >&2 || true
  say "endpoint file: /tmp/hushbeacon.endpoint; Ctrl-C stops"
  exec "$hb" serve --model "$model" --whisper-bin "$whisper_bin" "${serve_flags[@]}"
fi

# Isolated: a namespace pair of our own, torn down on every way out.
. scripts/lib/netns.sh
priv=$(mktemp -d /tmp/hushbeacon-run.XXXXXX)
chmod 0755 "$priv"
pid=""
cleanup() {
  trap - EXIT INT TERM
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  hb_netns_down
  rm -rf "$priv"
}
trap cleanup EXIT
# A signal is handed to hushbeacon, which stops in order; the wait below then returns.
trap '[ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null || true' INT TERM

hb_netns_up "run$$"
say "isolated: serving in namespace $HB_NS_A at $HB_IP_A; peer namespace $HB_NS_B at $HB_IP_B"
say "endpoint file: $priv/hushbeacon.endpoint"
say "browse from the peer: sudo ip netns exec $HB_NS_B /usr/bin/python3 $root/tools/mdns_browse.py"
( hb_in_ns "$HB_NS_A" "$priv" "$hb" serve --model "$model" --whisper-bin "$whisper_bin" "${serve_flags[@]}" ) &
pid=$!
rc=0
while :; do
  wait "$pid" && rc=0 || rc=$?
  # A status above 128 with the child still alive means a signal interrupted the wait.
  kill -0 "$pid" 2>/dev/null || break
done
pid=""
say "hushbeacon exited with status $rc"
exit "$rc"
