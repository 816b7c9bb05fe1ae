#!/usr/bin/env bash
# Generates the benchmark clip that hushbeacon embeds: 11.0 s of synthetic
# speech, 16 kHz mono 16-bit PCM, in a RIFF WAVE file laid out as
#   0  RIFF <352070> WAVE
#   12 "fmt " chunk of 16 bytes
#   36 "LIST" chunk of 26 bytes (INFO list, ISFT naming the encoder)
#   70 "data" chunk of 352000 bytes
# Needs espeak-ng and sox. Usage: scripts/make-canned-clip.sh [output.wav]
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-src/server/service/canned.wav}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

text="This short recording is the clip that every server plays to itself to learn how fast it \
turns speech into text. Nobody checks the words; only the time matters."

espeak-ng -v en-us -s 165 -w "$tmp/speech.wav" "$text"
# Resample, then pad with silence and cut so that exactly 176000 samples remain
# (-R: repeatable dither; -V1: the cut ends the stream before the padding is done,
# which sox would warn about).
sox -V1 -R "$tmp/speech.wav" -t raw -r 16000 -c 1 -b 16 -e signed-integer "$tmp/pcm.raw" pad 0 11 trim 0 11
size=$(stat -c %s "$tmp/pcm.raw")
if [ "$size" -ne 352000 ]; then
  echo "make-canned-clip: expected 352000 PCM bytes, got $size" >&2
  exit 1
fi

/usr/bin/python3 - "$tmp/pcm.raw" "$out" <<'PY'
import struct, sys
pcm = open(sys.argv[1], "rb").read()
software = b"espeak-ng+sox\0"                      # 14 bytes
info = b"INFO" + b"ISFT" + struct.pack("<I", len(software)) + software
assert len(info) == 26
fmt = struct.pack("<HHIIHH", 1, 1, 16000, 32000, 2, 16)
body = (b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt
        + b"LIST" + struct.pack("<I", len(info)) + info
        + b"data" + struct.pack("<I", len(pcm)) + pcm)
wav = b"RIFF" + struct.pack("<I", len(body)) + body
assert len(wav) == 352078, len(wav)
open(sys.argv[2], "wb").write(wav)
PY
echo "wrote $out ($(stat -c %s "$out") bytes)"
