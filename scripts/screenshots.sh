#!/usr/bin/env bash
# Takes the desktop client's screenshots under Xvfb into docs/screenshots/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-packages.sh >/dev/null
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/hushbeacon-ccache}
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target HushBeacon hb_permissions_alert_preview hb_picker_gallery hb_prefs_preview \
  hb_onboarding_preview hb_tray_preview >/dev/null
exec /usr/bin/python3 tools/screenshots.py --client "$PWD/build/src/app/HushBeacon" \
  --alert-preview "$PWD/build/tests/app_qt/hb_permissions_alert_preview" \
  --gallery "$PWD/build/tests/app_qt/hb_picker_gallery" \
  --prefs-preview "$PWD/build/tests/app_qt/hb_prefs_preview" \
  --onboarding "$PWD/build/tests/app_qt/hb_onboarding_preview" \
  --tray-preview "$PWD/build/tests/app_qt/hb_tray_preview" --out "$PWD/docs/screenshots" "$@"
