# A private PulseAudio daemon for tests and benchmarks. Source this file; it
# defines functions only and never touches the user's own sound server.
#
# The daemon runs with -n and a script of our own: a native-protocol socket in
# the session directory (anonymous access), a null sink "hb_null" whose
# monitor is the default source, no D-Bus, X11, udev or suspend-on-idle
# modules, no exit on idle. Its runtime, state and home directories all live
# in the session directory, so two sessions never meet and running as root is
# safe. Everything a later call needs is kept in files of that directory, so
# the functions also work from subshells and other processes.
#
# hb_pulse_start [DIR]
#   Starts the daemon with DIR as its session directory (made with mktemp -d
#   when not given; a given DIR is created if needed and must not hold a
#   running session). Waits, bounded by HB_PULSE_START_TIMEOUT seconds
#   (default 10), until `pactl info` answers. Prints the PULSE_SERVER value to
#   use ("unix:DIR/native") on stdout and sets and exports, in the calling
#   shell, HB_PULSE_DIR, HB_PULSE_PID and HB_PULSE_SERVER (call it directly,
#   not in $(...), to keep them; PULSE_SERVER itself is left to the caller). Files in DIR: "server"
#   (the PULSE_SERVER value), "pid", "log" (the daemon's messages).
#   A silent low-latency playback ("keeper", pacat of zeros) then keeps the
#   null sink running in 20 ms blocks, the way a sound card runs in its periods
#   (set HB_PULSE_KEEPER=0 to leave it out). An idle null sink otherwise sleeps
#   in 2 s blocks, and a new capture of its monitor waits for the current block
#   to end before the first audio arrives; the start waits (about 2 s) until
#   that first long block is over.
#   If HB_PULSE_OWNER_PID is set, a watcher stops the session (daemon and
#   folder) once that process is gone, so a test killed half way leaves
#   nothing behind.
#   Returns non-zero (and prints the log's tail on stderr) when the daemon
#   does not come up.
# hb_pulse_stop [DIR]
#   Stops the session's daemon by its PID (TERM, then KILL after 3 s) and
#   removes DIR. DIR defaults to HB_PULSE_DIR. Safe to call twice.
# hb_pulse_pactl ARGS...
#   Runs `pactl ARGS...` against the session in HB_PULSE_DIR (bounded to 5 s).
# hb_pulse_play WAV [SINK]
#   Plays WAV into SINK (default the null sink "hb_null") of the session in
#   HB_PULSE_DIR with paplay, so a capture of that sink's monitor hears it.
#   Returns once the sound has been played (bounded to 60 s).
# hb_pulse_tone OUT SECONDS [FREQ] [RATE] [CHANNELS]
#   Writes a sine tone (default 440 Hz, 48000 Hz, 2 channels, half of full
#   scale) as a 16-bit WAV with sox.

hb_pulse__dir() {
  local dir=${HB_PULSE_DIR:-}
  if [ -z "$dir" ] || [ ! -f "$dir/server" ]; then
    echo "pulse-session: no session directory (start one with hb_pulse_start)" >&2
    return 1
  fi
  printf '%s\n' "$dir"
}

# Whether PID runs; a killed daemon whose parent has not reaped it yet (a
# zombie) counts as gone.
hb_pulse__alive() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  case $state in Z*) return 1 ;; esac
  return 0
}

hb_pulse_start() {
  local dir=${1:-}
  command -v pulseaudio >/dev/null 2>&1 || { echo "pulse-session: pulseaudio is not installed" >&2; return 1; }
  command -v pactl >/dev/null 2>&1 || { echo "pulse-session: pactl is not installed" >&2; return 1; }
  if [ -z "$dir" ]; then
    dir=$(mktemp -d "${TMPDIR:-/tmp}/hb-pulse.XXXXXX") || return 1
  else
    mkdir -p "$dir" || return 1
    if [ -f "$dir/pid" ] && hb_pulse__alive "$(cat "$dir/pid")"; then
      echo "pulse-session: $dir already has a running daemon" >&2
      return 1
    fi
  fi
  dir=$(cd "$dir" && pwd) || return 1
  # A unix socket path is limited to 107 bytes.
  if [ ${#dir} -gt 90 ]; then
    echo "pulse-session: session directory path too long for a socket: $dir" >&2
    return 1
  fi
  mkdir -p "$dir/run" "$dir/state" "$dir/home" || return 1
  chmod 700 "$dir" "$dir/run"
  local server="unix:$dir/native"
  rm -f "$dir/native" "$dir/pid"
  cat >"$dir/default.pa" <<EOF
load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/native
load-module module-null-sink sink_name=hb_null rate=48000 channels=2 sink_properties=device.description=hb_null
set-default-sink hb_null
set-default-source hb_null.monitor
EOF
  # A clean environment: no display, no session bus, no user configuration.
  env -i PATH="$PATH" HOME="$dir/home" XDG_CONFIG_HOME="$dir/home/.config" \
    XDG_RUNTIME_DIR="$dir/run" PULSE_RUNTIME_PATH="$dir/run" PULSE_STATE_PATH="$dir/state" \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/no-bus" DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/no-bus" \
    pulseaudio -n -F "$dir/default.pa" --daemonize=no --system=no --use-pid-file=no \
      --exit-idle-time=-1 --disallow-exit --realtime=no --high-priority=no \
      --log-target=stderr --log-level=notice \
      </dev/null >"$dir/log" 2>&1 &
  local pid=$!
  echo "$pid" >"$dir/pid"
  echo "$server" >"$dir/server"
  export HB_PULSE_DIR=$dir HB_PULSE_PID=$pid HB_PULSE_SERVER=$server
  if [ -n "${HB_PULSE_OWNER_PID:-}" ]; then
    local owner=$HB_PULSE_OWNER_PID
    (
      trap '' HUP
      while hb_pulse__alive "$owner" && hb_pulse__alive "$pid"; do sleep 1; done
      # The owner is gone: stop the daemon and clear the folder, unless the
      # session was already stopped or restarted (the pid file changed).
      if ! hb_pulse__alive "$owner" && [ "$(cat "$dir/pid" 2>/dev/null)" = "$pid" ]; then
        hb_pulse_stop "$dir"
      fi
    ) </dev/null >/dev/null 2>&1 &
  fi
  local limit=$(( ${HB_PULSE_START_TIMEOUT:-10} * 10 )) i
  for ((i = 0; i < limit; i++)); do
    if ! hb_pulse__alive "$pid"; then
      echo "pulse-session: daemon exited during start; its log:" >&2
      tail -n 20 "$dir/log" >&2
      hb_pulse_stop "$dir"
      return 1
    fi
    if [ -S "$dir/native" ] && PULSE_SERVER=$server timeout 2 pactl info >/dev/null 2>&1; then
      if [ "${HB_PULSE_KEEPER:-1}" != 0 ]; then
        # Exits by itself when the daemon goes away.
        PULSE_SERVER=$server pacat --playback -d hb_null --raw --format=s16le --rate=48000 --channels=2 \
          --latency-msec=20 --client-name=hb-keeper </dev/zero >/dev/null 2>>"$dir/log" &
        echo $! >"$dir/keeper.pid"
        # The sink renders its first block, begun at load time, at the idle
        # length; a first read of the monitor returns once that block is
        # over and the short blocks have begun.
        PULSE_SERVER=$server timeout 5 parec -d hb_null.monitor --raw --latency-msec=20 2>/dev/null |
          head -c 4 >/dev/null || true
      fi
      printf '%s\n' "$server"
      return 0
    fi
    sleep 0.1
  done
  echo "pulse-session: daemon not ready after ${HB_PULSE_START_TIMEOUT:-10} s; its log:" >&2
  tail -n 20 "$dir/log" >&2
  hb_pulse_stop "$dir"
  return 1
}

hb_pulse_stop() {
  local dir=${1:-${HB_PULSE_DIR:-}}
  [ -n "$dir" ] && [ -d "$dir" ] || return 0
  if [ -f "$dir/keeper.pid" ]; then
    kill -TERM "$(cat "$dir/keeper.pid")" 2>/dev/null || true
    rm -f "$dir/keeper.pid"
  fi
  if [ -f "$dir/pid" ]; then
    local pid i
    pid=$(cat "$dir/pid")
    if [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null; then
      for ((i = 0; i < 30; i++)); do
        hb_pulse__alive "$pid" || break
        sleep 0.1
      done
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  rm -rf "$dir"
  if [ "${HB_PULSE_DIR:-}" = "$dir" ]; then
    unset HB_PULSE_DIR HB_PULSE_PID HB_PULSE_SERVER
  fi
  return 0
}

hb_pulse_pactl() {
  local dir
  dir=$(hb_pulse__dir) || return 1
  PULSE_SERVER=$(cat "$dir/server") timeout 5 pactl "$@"
}

hb_pulse_play() {
  local wav=$1 sink=${2:-hb_null} dir
  dir=$(hb_pulse__dir) || return 1
  PULSE_SERVER=$(cat "$dir/server") timeout 60 paplay -d "$sink" "$wav"
}

hb_pulse_tone() {
  local out=$1 seconds=$2 freq=${3:-440} rate=${4:-48000} channels=${5:-2}
  sox -q -n -r "$rate" -c "$channels" -b 16 "$out" synth "$seconds" sine "$freq" vol 0.5
}
