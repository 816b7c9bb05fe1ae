# shellcheck shell=bash
# A private headless sway compositor for tests and benchmarks. Source this
# file; it defines functions only and never touches another compositor.
#
# sway refuses to run as root, so when started by root the compositor and
# every client of it run as an unprivileged uid (HB_SWAY_UID, default 65534
# "nobody"); started by another user they run as that user. Either way the
# runtime folder is one of its own (mode 0700) inside the session directory. The headless
# backend with the pixman renderer needs no GPU and no input devices. A
# long-lived `wtype -s` keeps a keyboard on the seat: without one, clients
# bind their keyboard only when the first virtual keyboard appears and the
# first keys are lost. Everything a later call needs is kept in files of the
# session directory, so the functions also work from subshells.
#
# hb_sway_start [DIR]
#   Starts sway with DIR as its session directory (made with mktemp -d when
#   not given). Waits, bounded by HB_SWAY_START_TIMEOUT seconds (default 15),
#   for its Wayland and IPC sockets. Sets and exports HB_SWAY_DIR, HB_SWAY_PID,
#   HB_SWAY_WAYLAND (the absolute socket path, usable as WAYLAND_DISPLAY) and
#   HB_SWAY_SOCK (SWAYSOCK) in the calling shell. Files in DIR: "pid", "log",
#   "wayland", "swaysock", "keeper.pid", "run/" (XDG_RUNTIME_DIR), "home/".
#   Returns non-zero (and prints the log's tail on stderr) on failure; skip
#   the test when it returns 77 (sway, setpriv or wtype missing).
#   If HB_SWAY_OWNER_PID is set, a watcher stops the session once that
#   process is gone, so a test killed half way leaves nothing behind.
# hb_sway_run CMD...
#   Runs CMD in the session as its uid, with WAYLAND_DISPLAY, SWAYSOCK,
#   XDG_RUNTIME_DIR and HOME set, and waits for it.
# hb_sway_spawn LOG CMD...
#   Like hb_sway_run but in the background, output to LOG; prints the PID.
# hb_sway_msg ARGS...
#   swaymsg ARGS... against the session (bounded to 5 s).
# hb_sway_stop [DIR]
#   Stops the keeper and sway by their PIDs (TERM, then KILL after 3 s) and
#   removes DIR. DIR defaults to HB_SWAY_DIR. Safe to call twice.

HB_SWAY_LIB=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/sway.sh
if [ "$(id -u)" -eq 0 ]; then
  HB_SWAY_UID=${HB_SWAY_UID:-65534}
  HB_SWAY_GID=${HB_SWAY_GID:-65534}
else
  HB_SWAY_UID=$(id -u)
  HB_SWAY_GID=$(id -g)
fi

hb_sway__alive() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  case $state in Z*) return 1 ;; esac
  return 0
}

hb_sway__kill() {
  local pid=$1
  [ -n "$pid" ] || return 0
  hb_sway__alive "$pid" || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 30); do
    hb_sway__alive "$pid" || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

# The environment of a client of the session in DIR.
hb_sway__env() {
  local dir=$1
  printf '%s\n' "WAYLAND_DISPLAY=$(cat "$dir/wayland")" "SWAYSOCK=$(cat "$dir/swaysock" 2>/dev/null)" \
    "XDG_RUNTIME_DIR=$dir/run" "HOME=$dir/home" "XDG_CACHE_HOME=$dir/home/.cache" \
    "PATH=/usr/local/bin:/usr/bin:/bin" "LANG=C.UTF-8"
}

# The command prefix that runs a program as the session's uid. A prefix, not
# a function: a background job of a simple command is the program itself, so
# its PID ($!) is the one to stop.
if [ "$(id -u)" -eq 0 ]; then
  HB_SWAY_AS_USER=(setpriv --reuid="$HB_SWAY_UID" --regid="$HB_SWAY_GID" --clear-groups)
else
  HB_SWAY_AS_USER=(env)
fi

hb_sway_start() {
  local dir=${1:-} sock tool exec_watch seats
  for tool in sway setpriv wtype swaymsg; do
    command -v "$tool" >/dev/null 2>&1 || { echo "sway-session: $tool is not installed" >&2; return 77; }
  done
  if [ -z "$dir" ]; then
    dir=$(mktemp -d /tmp/hb-sway.XXXXXX) || return 1
  else
    mkdir -p "$dir" || return 1
  fi
  chmod 0755 "$dir"
  mkdir -p "$dir/run" "$dir/home"
  chown "$HB_SWAY_UID:$HB_SWAY_GID" "$dir/run" "$dir/home"
  chmod 0700 "$dir/run"
  # No bar, no borders, no animations to wait for: windows open focused.
  cat >"$dir/config" <<'EOF'
default_border none
default_floating_border none
focus_on_window_activation focus
EOF
  chmod 0644 "$dir/config"
  : >"$dir/log"
  chown "$HB_SWAY_UID:$HB_SWAY_GID" "$dir/log"
  "${HB_SWAY_AS_USER[@]}" env -i XDG_RUNTIME_DIR="$dir/run" HOME="$dir/home" PATH=/usr/bin:/bin \
    WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman WLR_HEADLESS_OUTPUTS=1 \
    sway -c "$dir/config" >>"$dir/log" 2>&1 </dev/null &
  echo $! >"$dir/pid"
  HB_SWAY_DIR=$dir
  HB_SWAY_PID=$(cat "$dir/pid")
  export HB_SWAY_DIR HB_SWAY_PID
  for _ in $(seq $((${HB_SWAY_START_TIMEOUT:-15} * 10))); do
    # sed, not head: a reader that quits early fails the pipeline under pipefail.
    sock=$(find "$dir/run" -maxdepth 1 -name 'wayland-*' -type s 2>/dev/null | sed -n 1p)
    if [ -n "$sock" ] && ls "$dir/run"/sway-ipc.*.sock >/dev/null 2>&1; then
      echo "$sock" >"$dir/wayland"
      ls "$dir/run"/sway-ipc.*.sock | sed -n 1p >"$dir/swaysock"
      break
    fi
    if ! hb_sway__alive "$HB_SWAY_PID"; then break; fi
    sleep 0.1
  done
  if [ ! -s "$dir/wayland" ] || ! hb_sway__alive "$HB_SWAY_PID"; then
    echo "sway-session: sway did not come up; log:" >&2
    tail -n 20 "$dir/log" >&2
    return 1
  fi
  HB_SWAY_WAYLAND=$(cat "$dir/wayland")
  HB_SWAY_SOCK=$(cat "$dir/swaysock")
  export HB_SWAY_WAYLAND HB_SWAY_SOCK
  if [ -n "${HB_SWAY_OWNER_PID:-}" ]; then
    # A program of its own (exec), so it keeps none of the caller's
    # descriptors that bash holds aside (a pipe its reader waits on).
    exec_watch='while kill -0 "$1" 2>/dev/null && [ -d "$2" ]; do sleep 1; done; . "$3"; hb_sway_stop "$2"'
    (exec bash -c "$exec_watch" _ "$HB_SWAY_OWNER_PID" "$dir" "$HB_SWAY_LIB") >/dev/null 2>&1 </dev/null &
  fi
  # The seat's keyboard for the whole session.
  hb_sway_spawn "$dir/keeper.log" wtype -s 3600000 >"$dir/keeper.pid"
  for _ in $(seq 50); do
    seats=$(hb_sway_msg -t get_seats 2>/dev/null || true)
    [[ $seats == *'"keyboard"'* ]] && return 0
    sleep 0.1
  done
  return 0
}

hb_sway_run() {
  local dir=${HB_SWAY_DIR:?hb_sway_start first}
  # shellcheck disable=SC2046
  "${HB_SWAY_AS_USER[@]}" env -i $(hb_sway__env "$dir") "$@"
}

hb_sway_spawn() {
  local dir=${HB_SWAY_DIR:?hb_sway_start first} log=$1
  shift
  : >"$log"
  chown "$HB_SWAY_UID:$HB_SWAY_GID" "$log" 2>/dev/null || true
  # shellcheck disable=SC2046
  "${HB_SWAY_AS_USER[@]}" env -i $(hb_sway__env "$dir") "$@" >>"$log" 2>&1 </dev/null &
  echo $!
}

hb_sway_msg() {
  hb_sway_run timeout 5 swaymsg "$@"
}

hb_sway_stop() {
  local dir=${1:-${HB_SWAY_DIR:-}}
  [ -n "$dir" ] && [ -d "$dir" ] || return 0
  hb_sway__kill "$(cat "$dir/keeper.pid" 2>/dev/null)"
  hb_sway__kill "$(cat "$dir/pid" 2>/dev/null)"
  rm -rf "$dir"
  if [ "${HB_SWAY_DIR:-}" = "$dir" ]; then unset HB_SWAY_DIR HB_SWAY_PID HB_SWAY_WAYLAND HB_SWAY_SOCK; fi
  return 0
}
