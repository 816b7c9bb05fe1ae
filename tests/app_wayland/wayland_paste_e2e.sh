#!/usr/bin/env bash
# Paste and clipboard restore on a wlroots compositor, end to end: a private
# headless sway run as an unprivileged uid, the user's own selections set with
# wl-copy (a binary image on CLIPBOARD, a text on PRIMARY), then the real
# Paster over the Wayland adapters (hb_wayland_paste) pastes "hello world"
# into
#   1. a Qt line edit on Wayland (QT_QPA_PLATFORM=wayland), with Ctrl+V;
#   2. the same field with Shift+Insert (CLIPBOARD in toolkit applications);
#   3. foot, a terminal, with Shift+Insert (PRIMARY there) and Return;
#   4. a GTK3 entry (zenity --entry), with Ctrl+V and with Shift+Insert, when
#      zenity is installed: reported, not failed, since named keys from a
#      virtual keyboard may not reach GTK3.
# After each paste wl-paste must show both selections as the user left them.
# Prints "measure:" lines with the time from the paste call and from the
# keystroke to the text in the Qt field.
#
# Usage: wayland_paste_e2e.sh PASTE_TOOL TARGET_WINDOW   (exit 77: skipped)
set -u
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../scripts/lib/sway.sh
. "$here/../../scripts/lib/sway.sh"

paste_tool=$1
target_window=$2
for tool in wl-copy wl-paste foot; do
  command -v "$tool" >/dev/null 2>&1 || { echo "skip: $tool is not installed"; exit 77; }
done

HB_SWAY_OWNER_PID=$$ hb_sway_start "$(mktemp -d /tmp/hb-wlwlr-e2e.XXXXXX)"
rc=$?
if [ $rc -eq 77 ]; then echo "skip: no sway"; exit 77; fi
[ $rc -eq 0 ] || exit 1
dir=$HB_SWAY_DIR
spawned=()
cleanup() {
  local pid
  for pid in "${spawned[@]}"; do hb_sway__kill "$pid"; done
  hb_sway_stop "$dir"
}
trap cleanup EXIT

failures=0
check() {  # check OK_STATUS TEXT
  if [ "$1" -eq 0 ]; then echo "ok   $2"; else echo "FAIL $2"; failures=$((failures + 1)); fi
}
wait_for() {  # wait_for SECONDS COMMAND...
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.05
  done
}

# The user's own selections: binary data the text types would mangle, and a text.
head -c 4096 /dev/urandom >"$dir/user.png"
printf '\211PNG\r\n\032\n' | cat - "$dir/user.png" >"$dir/user2.png" && mv "$dir/user2.png" "$dir/user.png"
chmod 0644 "$dir/user.png"
primary_text="the user's own primary text"

set_user_selections() {
  hb_sway_run sh -c "wl-copy --type image/png <'$dir/user.png'; printf '%s' \"\$1\" | wl-copy --primary" _ "$primary_text"
  wait_for 5 primary_is_users || echo "note: the user's selections did not show up"
}
primary_is_users() { [ "$(hb_sway_run wl-paste --primary 2>/dev/null)" = "$primary_text" ]; }
window_open() { hb_sway_msg -t get_tree 2>/dev/null | grep -q "$1"; }
gone() { ! kill -0 "$1" 2>/dev/null; }
selections_restored() {
  hb_sway_run wl-paste --type image/png >"$dir/clip.out" 2>/dev/null || return 1
  cmp -s "$dir/clip.out" "$dir/user.png" || return 1
  [ "$(hb_sway_run wl-paste --primary 2>/dev/null)" = "$primary_text" ]
}

# Runs the paste tool in the background with ARGS; waits until it has
# restored the selections (it keeps serving them for a while after).
paste_tool_log=""
run_paste() {
  paste_tool_log="$dir/paste.$RANDOM.log"
  local pid
  pid=$(hb_sway_spawn "$paste_tool_log" "$paste_tool" --hold-ms 4000 "$@")
  spawned+=("$pid")
  wait_for 10 grep -q '^restored' "$paste_tool_log"
  local ok=$?
  cat "$paste_tool_log" | sed 's/^/  paste: /'
  return $ok
}
field_has() { grep -q " $1\$" "$dir/target.log"; }
ns_of() { awk -v k="$1" '$1 == k {print $2}' "$paste_tool_log"; }

# ---- 1, 2: the Qt field
pid=$(hb_sway_spawn "$dir/target.log" env QT_QPA_PLATFORM=wayland "$target_window")
spawned+=("$pid")
wait_for 15 grep -q ' ready$' "$dir/target.log"
check $? "the Qt target window starts on Wayland"
sleep 0.5  # mapped and focused

set_user_selections
run_paste --chord ctrl+v "hello world"
check $? "Ctrl+V: the paste tool ran and restored"
wait_for 5 field_has "hello world"
check $? "Ctrl+V: the Qt field holds 'hello world' ($(tail -n1 "$dir/target.log" | cut -d' ' -f2-))"
if field_has "hello world"; then
  at=$(awk '$2 == "hello" && $3 == "world" {print $1; exit}' "$dir/target.log")
  echo "measure: ctrl+v paste call -> text in Qt field: $(( (at - $(ns_of paste_call)) / 1000 )) us;" \
    "keystroke posted -> text: $(( (at - $(ns_of keys_posted)) / 1000 )) us"
fi
selections_restored
check $? "Ctrl+V: CLIPBOARD (image/png) and PRIMARY (text) restored"
wait_for 6 gone "${spawned[-1]}"

set_user_selections
run_paste --chord shift+insert " again"
check $? "Shift+Insert: the paste tool ran and restored"
wait_for 5 field_has "hello world again"
check $? "Shift+Insert: the Qt field holds 'hello world again' ($(tail -n1 "$dir/target.log" | cut -d' ' -f2-))"
selections_restored
check $? "Shift+Insert: both selections restored"
wait_for 6 gone "${spawned[-1]}"

# ---- 3: foot, a terminal
set_user_selections
: >"$dir/foot.out"
chown "$HB_SWAY_UID:$HB_SWAY_GID" "$dir/foot.out"
pid=$(hb_sway_spawn "$dir/foot.log" foot --app-id hb-foot sh -c "read line; printf '%s\n' \"\$line\" >'$dir/foot.out'")
spawned+=("$pid")
wait_for 10 window_open '"app_id": "hb-foot"'
check $? "foot starts"
sleep 0.5  # the shell is reading
run_paste --chord shift+insert --return "hello world"
check $? "foot: the paste tool ran and restored"
wait_for 5 grep -q "hello world" "$dir/foot.out"
check $? "foot: the terminal received 'hello world' (has '$(cat "$dir/foot.out")')"
selections_restored
check $? "foot: both selections restored"
wait_for 6 gone "${spawned[-1]}"

# ---- 4: a GTK3 entry, reported only
gtk_paste() {  # gtk_paste CHORD
  local log="$dir/zenity.$1.log" pid
  set_user_selections
  pid=$(hb_sway_spawn "$log" zenity --entry --title "hb-gtk-$1" --text paste)
  spawned+=("$pid")
  wait_for 10 window_open "hb-gtk-$1"
  sleep 1
  run_paste --chord "$1" --return "hello world" >/dev/null
  if wait_for 5 grep -q "hello world" "$log"; then
    echo "note: GTK3 (zenity) received 'hello world' with $1 and Return"
  else
    echo "note: GTK3 (zenity) did not receive the paste with $1 (has '$(cat "$log")')"
    hb_sway__kill "$pid"
  fi
  selections_restored
  check $? "GTK3, $1: both selections restored"
  wait_for 6 gone "${spawned[-1]}"
}
if command -v zenity >/dev/null 2>&1; then
  gtk_paste ctrl+v
  gtk_paste shift+insert
else
  echo "note: zenity is not installed: no GTK3 target"
fi

echo "$failures failure(s)"
[ $failures -eq 0 ]
