#!/usr/bin/env bash
# Fails when a tracked C++ file is not formatted the way .clang-format says, or
# when clang-tidy (.clang-tidy) warns about any translation unit of the build.
# Usage: scripts/check-style.sh [build-dir]     (default: build)
#   The build dir must have been configured (it holds compile_commands.json).
#   CHECK_STYLE_SKIP_TIDY=1 checks the formatting only (a few seconds).
# To apply the layout:  CHECK_STYLE_FIX=1 scripts/check-style.sh   (rewrites the files, then checks)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build}
case "$build" in /*) ;; *) build=$root/$build ;; esac
clang_format=${CLANG_FORMAT:-clang-format-14}
clang_tidy=${CLANG_TIDY:-clang-tidy-14}
jobs=$(nproc)

patterns=('src/*.cc' 'src/*.h' 'src/*.cpp' 'tests/*.cc' 'tests/*.h' 'tests/*.cpp' 'bench/*.cc' 'bench/*.h'
          'fuzz/*.cc' 'fuzz/*.h' 'tools/*.cc' 'tools/*.h')

if [ "${CHECK_STYLE_FIX:-0}" = 1 ]; then
  git ls-files -z -- "${patterns[@]}" | xargs -0 -r -P"$jobs" -n 16 "$clang_format" --style=file -i
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0

# Formatting: every tracked C++ file must equal clang-format's output.
git ls-files -z -- "${patterns[@]}" |
  xargs -0 -r -P"$jobs" -n 16 bash -c 'for f; do "$0" --style=file "$f" | cmp -s - "$f" || echo "$f"; done' \
    "$clang_format" >"$tmp/unformatted"
if [ -s "$tmp/unformatted" ]; then
  echo "check-style: not formatted (run $clang_format -i on them):"
  sort "$tmp/unformatted" | sed 's/^/  /'
  status=1
else
  echo "check-style: formatting ok"
fi

if [ "${CHECK_STYLE_SKIP_TIDY:-0}" = 1 ]; then
  exit "$status"
fi

# clang-tidy over every translation unit of the compile database that is one of
# our tracked sources (generated files such as qrc_*.cpp live in the build dir
# and are left out). Each unit's report goes to its own file so parallel runs do
# not interleave.
if [ ! -f "$build/compile_commands.json" ]; then
  echo "check-style: $build/compile_commands.json missing; configure the build first" >&2
  exit 2
fi
python3 - "$build/compile_commands.json" "$root" >"$tmp/units" <<'EOF'
import json, os, sys
db, root = sys.argv[1], os.path.realpath(sys.argv[2])
seen = set()
for entry in json.load(open(db)):
    path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
    rel = os.path.relpath(path, root)
    if rel.startswith("..") or rel.split(os.sep)[0] not in ("src", "tests", "bench", "fuzz", "tools"):
        continue
    if path not in seen:
        seen.add(path)
        print(rel)
EOF
git ls-files -- "${patterns[@]}" | sort >"$tmp/tracked"
sort "$tmp/units" | comm -12 - "$tmp/tracked" >"$tmp/tidy-units"
echo "check-style: clang-tidy on $(wc -l <"$tmp/tidy-units") translation units, $jobs jobs"
mkdir "$tmp/out"
export clang_tidy build tmp
# Exit status of clang-tidy is not relied on: a warning in a header it reports
# once per including unit, and the wrapper below counts every report.
xargs -r -P"$jobs" -n 1 bash -c \
  '"$clang_tidy" -p "$build" --quiet "$0" >"$tmp/out/$(echo "$0" | tr / _).log" 2>&1 || true' \
  <"$tmp/tidy-units"
# Keep only the diagnostics (with their source excerpts); drop the "N warnings
# generated" chatter clang prints for suppressed ones.
cat "$tmp"/out/*.log 2>/dev/null | grep -v -E '^[0-9]+ (warning|error)s? generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter|^Error while processing' >"$tmp/tidy" || true
if grep -q -E '(warning|error): ' "$tmp/tidy"; then
  echo "check-style: clang-tidy findings:"
  # A header's finding is reported by each unit that includes it: print it once.
  awk '/: (warning|error): /{key=$0; if (key in seen) {skip=1; next} seen[key]=1; skip=0} !skip' "$tmp/tidy"
  echo "check-style: $(grep -E ': (warning|error): ' "$tmp/tidy" | sort -u | wc -l) distinct clang-tidy findings"
  status=1
else
  echo "check-style: clang-tidy ok"
fi
exit "$status"
