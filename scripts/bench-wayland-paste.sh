#!/usr/bin/env bash
# Measures the paste path on a wlroots compositor (a private headless sway,
# pixman renderer): the real Paster over the Wayland adapters pastes into a
# Qt line edit (QT_QPA_PLATFORM=wayland) while the user's CLIPBOARD and
# PRIMARY (a text, five types each) are held by wl-copy (which took tens of
# milliseconds to answer a read here), and then by a data-control client of
# ours that answers at once. Prints for each, over N pastes, the median /
# min / max of
#   snapshot    reading both selections the way the paster saves them
#   call->text  paste() called -> the text in the Qt field (our share of a
#               dictation's end: saving, the 50 ms settle, the keystroke,
#               the compositor and the target)
#   keys->text  keystroke posted -> the text in the field (stamped once
#               post() has returned, so the target may be a little earlier)
#
# Usage: scripts/bench-wayland-paste.sh [--trials N] [--no-build]
set -euo pipefail
cd "$(dirname "$0")/.."
trials=10
build=1
while [ $# -gt 0 ]; do
  case $1 in
    --trials) trials=$2; shift 2 ;;
    --no-build) build=0; shift ;;
    *) echo "usage: $0 [--trials N] [--no-build]" >&2; exit 64 ;;
  esac
done
if [ $build -eq 1 ]; then
  bash scripts/setup-packages.sh >/dev/null
  export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/hushbeacon-ccache}
  [ -f build/CMakeCache.txt ] || cmake -S . -B build -G Ninja >/dev/null
  cmake --build build --target hb_wayland_paste hb_wl_target_window >/dev/null
fi
tool=$PWD/build/tests/app_wayland/hb_wayland_paste
target=$PWD/build/tests/app_wayland/hb_wl_target_window

# shellcheck source=lib/sway.sh
. scripts/lib/sway.sh
HB_SWAY_OWNER_PID=$$ hb_sway_start "$(mktemp -d /tmp/hb-bench-wayland.XXXXXX)"
dir=$HB_SWAY_DIR
target_pid=""
trap 'if [ -n "$target_pid" ]; then hb_sway__kill "$target_pid"; fi; hb_sway_stop "$dir"' EXIT

target_pid=$(hb_sway_spawn "$dir/target.log" env QT_QPA_PLATFORM=wayland "$target")
for _ in $(seq 150); do grep -q ' ready$' "$dir/target.log" && break; sleep 0.1; done
sleep 0.5

: >"$dir/results.wl-copy"
: >"$dir/results.fast"
for i in $(seq "$trials"); do
  for owner in wl-copy fast; do
    owner_pid=""
    if [ $owner = wl-copy ]; then
      hb_sway_run sh -c 'printf "the user clipboard %s" "$1" | wl-copy; printf "the user primary %s" "$1" | wl-copy --primary' _ "$i"
    else
      owner_pid=$(hb_sway_spawn "$dir/owner.log" "$tool" --serve --hold-ms 20000 "the user's text $i")
      for _ in $(seq 100); do grep -q '^serving' "$dir/owner.log" && break; sleep 0.05; done
    fi
    sleep 0.2
    word="w$owner$i"
    hb_sway_run "$tool" --measure-snapshot x >"$dir/snapshot.log" 2>&1
    hb_sway_run "$tool" --chord ctrl+v "$word" >"$dir/paste.log" 2>&1
    at=""
    for _ in $(seq 100); do
      at=$(awk -v w="$word" '$2 ~ w"$" {print $1; exit}' "$dir/target.log")
      [ -n "$at" ] && break
      sleep 0.02
    done
    if [ -n "$owner_pid" ]; then hb_sway__kill "$owner_pid"; fi
    if [ -z "$at" ]; then
      echo "trial $i ($owner): the text did not arrive" >&2
      cat "$dir/paste.log" >&2
      continue
    fi
    snap=$(awk '$1 == "snapshot_us" {print $2}' "$dir/snapshot.log")
    call=$(awk '$1 == "paste_call" {print $2}' "$dir/paste.log")
    keys=$(awk '$1 == "keys_posted" {print $2}' "$dir/paste.log")
    echo "$snap $(((at - call) / 1000)) $(((at - keys) / 1000))" >>"$dir/results.$owner"
  done
done

echo "wayland paste on headless sway ($(grep '^backend' "$dir/paste.log" | cut -d' ' -f2-)), load $(cut -d' ' -f1-3 /proc/loadavg):"
python3 - "$dir/results.wl-copy" "$dir/results.fast" <<'EOF'
import statistics, sys
for path, owner in zip(sys.argv[1:], ["wl-copy", "a data-control client answering at once"]):
    rows = [list(map(int, l.split())) for l in open(path) if l.strip()]
    print("user's selections held by %s, %d pastes:" % (owner, len(rows)))
    for i, name in enumerate(["snapshot", "call->text", "keys->text"]):
        v = [r[i] / 1000 for r in rows]
        if v:
            print("  %-11s median %7.1f ms   min %7.1f   max %7.1f" % (name, statistics.median(v), min(v), max(v)))
EOF
