#!/usr/bin/env bash
# Installs a build with `cmake --install` into a scratch folder (DESTDIR) and
# checks that what the package ships lands where the package puts it:
#   <prefix>/bin/<each program named on the command line>
#   <prefix>/lib/systemd/user/net.hushbeacon.server.service, naming the
#     installed server program
#   <prefix>/share/applications/net.hushbeacon.HushBeacon.desktop and
#   <prefix>/share/icons/hicolor/scalable/apps/net.hushbeacon.HushBeacon.svg
#     (with the desktop client)
# Then, from the build's install scripts and its Ninja graph: every installed
# file that a build rule produces is built by the target hb_installed_programs.
# scripts/package.sh builds only that target before cpack, so a program that
# joins the install rules without joining that target breaks the package.
# One "FAIL ..." line per fault; exit status 0 when all hold.
#
# Usage: install_layout.sh BUILD_DIR PREFIX PROGRAM...
set -euo pipefail

build=${1%/} prefix=$2
shift 2
programs=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL $*"; failed=1; }

if ! DESTDIR="$work/root" cmake --install "$build" >"$work/install.log" 2>&1; then
  cat "$work/install.log"
  fail "cmake --install $build"
  exit 1
fi
root=$work/root$prefix

for p in "${programs[@]}"; do
  [[ -f $root/bin/$p && -x $root/bin/$p ]] || fail "program $prefix/bin/$p is not installed"
done

unit=$root/lib/systemd/user/net.hushbeacon.server.service
if [ -f "$unit" ]; then
  # The unit names the programs where they are installed, not where they were built.
  exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
  want="$prefix/bin/hushbeacon serve --model %h/.local/share/HushBeacon/models/active.bin"
  want+=" --whisper-bin $prefix/lib/hushbeacon/whisper-server"
  want+=" --endpoint-file %t/hushbeacon/endpoint --device auto"
  [ "$exec_start" = "$want" ] || fail "the user unit starts '$exec_start', not '$want'"
else
  fail "user unit $prefix/lib/systemd/user/net.hushbeacon.server.service is not installed"
fi

client=0
[[ " ${programs[*]} " == *" HushBeacon "* ]] && client=1
if [ "$client" -eq 1 ]; then
  for f in share/applications/net.hushbeacon.HushBeacon.desktop \
           share/icons/hicolor/scalable/apps/net.hushbeacon.HushBeacon.svg; do
    [ -s "$root/$f" ] || fail "$prefix/$f is not installed"
  done
fi

# What hb_installed_programs builds: its direct inputs, and theirs.
if [ -f "$build/build.ninja" ]; then
  query=$(ninja -C "$build" -t query hb_installed_programs 2>&1) || fail "no target hb_installed_programs: $query"
  built=$( { awk '/^  input:/ {on = 1; next} /^  outputs:/ {on = 0} on {print $NF}' <<<"$query"
             ninja -C "$build" -t inputs hb_installed_programs 2>/dev/null || true; } | sort -u)
  # Every file the install scripts copy from the build folder.
  installed=$(find "$build" -name cmake_install.cmake -exec grep -h 'file(INSTALL ' {} + | grep -oE '"[^"]+"' \
                | tr -d '"' | grep -F "$build/" | sort -u || true)
  [ -n "$installed" ] || fail "found no installed file of the build folder in its install scripts"
  while IFS= read -r f; do
    rel=${f#"$build"/}
    # Files written while configuring (the unit, the compressed changelog) have no build rule.
    rule=$(ninja -C "$build" -t query "$rel" 2>/dev/null || true)
    [[ $rule == *$'\n  input:'* ]] || continue
    grep -qxF "$rel" <<<"$built" || fail "$rel is installed but hb_installed_programs does not build it"
  done <<<"$installed"
else
  fail "$build has no build.ninja: configure it with -G Ninja"
fi

if [ "$failed" -eq 0 ]; then
  echo "install layout: ok: ${programs[*]}, the user unit$([ "$client" -eq 1 ] && echo ", the desktop entry, the icon")"
fi
exit "$failed"
