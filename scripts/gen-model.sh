#!/usr/bin/env bash
# Generates (once) a random-weight whisper model whose transcript is always
# " hello world", and prints its path as the last line.
# Cached under ${HUSHBEACON_CACHE:-$HOME/.cache/hushbeacon}/models/, keyed on the
# generator's hash, so a rerun is instant.
#
# Usage: scripts/gen-model.sh test|demo
#   test  tiny (state 8, one layer): about 1 MB, for tests
#   demo  tiny.en dimensions (state 384, 4 layers): about 77 MB, realistic timings
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
gen="$here/../tools/gen_model.py"
preset=${1:-}
case "$preset" in
  test|demo) ;;
  *) echo "usage: $0 test|demo" >&2; exit 2 ;;
esac

# Debian's numpy is importable by the system interpreter only.
py=/usr/bin/python3
"$py" -c 'import numpy' 2>/dev/null || { echo "gen-model: $py cannot import numpy (install python3-numpy)" >&2; exit 1; }

cache=${HUSHBEACON_CACHE:-$HOME/.cache/hushbeacon}
dir="$cache/models"
key=$(sha256sum "$gen" | cut -c1-16)
out="$dir/ggml-generated-$preset-$key.bin"
if [ ! -s "$out" ]; then
  mkdir -p "$dir"
  echo "gen-model: generating the $preset model" >&2
  "$py" "$gen" --preset "$preset" --output "$out" >/dev/null
fi
echo "$out"
