#!/usr/bin/python3
"""Measures the speech detectors on a table of recordings made here and now
with espeak-ng and sox (nothing stored), and prints each detector's verdict
per recording and its time per 10 s of audio, with the targets:

  - every recording with speech kept, every recording without speech dropped;
  - under 5 ms per 10 s of audio.

For the recordings with speech it also prints what trimming to the energy
gate's voiced range plus a 300 ms margin keeps: how much of the recording goes,
and whether the whole utterance stays (from its first to its last sample within
40 dB of its peak, taken from the clean synthesis).

The recordings are 16 kHz mono signed 16-bit, 3 to 10 s long:
  speech at normal level and at -25 dB, speech in pink noise at 10 dB SNR
  (speech RMS over the synthesised utterance against the noise RMS), one short
  word (also at -25 dB and in noise), digital silence, a microphone's hiss,
  pink noise alone, pink noise that starts halfway, keyboard-like clicks
  (short sox-made bursts at random intervals, key down and key up) alone and
  over pink noise.

Usage: speech_bench.py --program build/bench/app_core/speech_clips [--repeat N] [--keep DIR]
Needs espeak-ng and sox.
"""

import argparse
import array
import json
import math
import os
import random
import subprocess
import sys
import tempfile

RATE = 16000
RAW = ["-t", "raw", "-r", str(RATE), "-c", "1", "-b", "16", "-e", "signed-integer"]
TARGET_MS_PER_10S = 5.0
TRIM_MARGIN_S = 0.3

SENTENCE = ("Please send the quarterly report to the whole team before Friday, "
            "and remember to attach the budget figures.")


def run(cmd):
    subprocess.run(cmd, check=True)


def read_raw(path):
    a = array.array("h")
    with open(path, "rb") as f:
        a.frombytes(f.read())
    return [float(x) for x in a]


def write_raw(path, samples):
    a = array.array("h", (max(-32768, min(32767, int(round(x)))) for x in samples))
    with open(path, "wb") as f:
        f.write(a.tobytes())


def rms(samples):
    return math.sqrt(sum(x * x for x in samples) / max(1, len(samples)))


def db(gain_db):
    return 10 ** (gain_db / 20)


def utterance_extent(speech, offset):
    """Seconds from the first to past the last sample within 40 dB of the peak."""
    floor = max(abs(x) for x in speech) * db(-40)
    loud = [i for i, x in enumerate(speech) if abs(x) >= floor]
    return ((offset + loud[0]) / RATE, (offset + loud[-1] + 1) / RATE)


def speak(tmp, name, text, pad_before, pad_after):
    """espeak-ng's utterance at 16 kHz, with silence around it (samples)."""
    wav = os.path.join(tmp, name + ".wav")
    raw = os.path.join(tmp, name + ".raw")
    run(["espeak-ng", "-v", "en-us", "-s", "160", "-w", wav, text])
    run(["sox", "-V1", "-R", wav] + RAW + [raw, "rate", str(RATE)])
    speech = read_raw(raw)
    return speech, ([0.0] * int(pad_before * RATE) + speech + [0.0] * int(pad_after * RATE))


def sox_noise(tmp, name, kind, seconds, level_dbfs):
    """sox-made noise of `kind` scaled to an RMS of `level_dbfs` (samples)."""
    raw = os.path.join(tmp, name + ".raw")
    run(["sox", "-V1", "-R", "-n"] + RAW + [raw, "synth", str(seconds), kind])
    noise = read_raw(raw)
    scale = 32768 * db(level_dbfs) / rms(noise)
    return [x * scale for x in noise]


def mix(a, b):
    n = max(len(a), len(b))
    return [(a[i] if i < len(a) else 0.0) + (b[i] if i < len(b) else 0.0) for i in range(n)]


def clicks(tmp, seconds, seed):
    """Keyboard-like typing: a sox-made click (a few ms of band-passed noise
    dying away) for each key down, a softer one for its key up 60-110 ms later,
    keys 120-450 ms apart."""
    raw = os.path.join(tmp, "click.raw")
    run(["sox", "-V1", "-R", "-n"] + RAW + [raw, "synth", "0.012", "whitenoise",
                                            "sinc", "1500-6000", "fade", "q", "0.0005", "0.012", "0.011"])
    click = read_raw(raw)
    peak = max(abs(x) for x in click)
    click = [x / peak for x in click]
    rng = random.Random(seed)
    out = [0.0] * int(seconds * RATE)
    t = rng.uniform(0.1, 0.4)
    while t < seconds - 0.2:
        for at, level in ((t, rng.uniform(-12, -6)), (t + rng.uniform(0.06, 0.11), rng.uniform(-20, -12))):
            start = int(at * RATE)
            for i, x in enumerate(click):
                if start + i < len(out):
                    out[start + i] += x * 32768 * db(level)
        t += rng.uniform(0.12, 0.45)
    return out


def make_clips(tmp):
    """(name, expected speech, samples, utterance extent) for every recording."""
    clips = []
    speech, padded = speak(tmp, "sentence", SENTENCE, 0.5, 0.5)
    said = utterance_extent(speech, int(0.5 * RATE))
    n = len(padded)
    secs = n / RATE
    clips.append(("speech", True, padded, said))
    clips.append(("speech -25 dB", True, [x * db(-25) for x in padded], said))
    speech_rms_db = 20 * math.log10(rms(speech) / 32768)
    noise = sox_noise(tmp, "pink_sentence", "pinknoise", secs, speech_rms_db - 10)
    clips.append(("speech + pink 10 dB SNR", True, mix(padded, noise), said))

    word, word_padded = speak(tmp, "word", "yes", 1.0, 2.0)
    said = utterance_extent(word, RATE)
    clips.append(("short word", True, word_padded, said))
    clips.append(("short word -25 dB", True, [x * db(-25) for x in word_padded], said))
    word_rms_db = 20 * math.log10(rms(word) / 32768)
    wnoise = sox_noise(tmp, "pink_word", "pinknoise", len(word_padded) / RATE, word_rms_db - 10)
    clips.append(("short word + pink 10 dB SNR", True, mix(word_padded, wnoise), said))

    clips.append(("silence", False, [0.0] * (5 * RATE), None))
    clips.append(("mic hiss -65 dBFS", False, sox_noise(tmp, "hiss", "whitenoise", 5, -65), None))
    clips.append(("pink noise -30 dBFS", False, sox_noise(tmp, "pink", "pinknoise", 5, -30), None))
    late = sox_noise(tmp, "pink_late", "pinknoise", 3, -30)
    clips.append(("pink noise from 3 s on", False, [0.0] * (3 * RATE) + late, None))
    typing = clicks(tmp, 8, seed=7)
    hiss = sox_noise(tmp, "hiss_typing", "whitenoise", 8, -65)
    clips.append(("keyboard clicks", False, mix(typing, hiss), None))
    clips.append(("keyboard clicks + pink", False,
                  mix(clicks(tmp, 8, seed=11), sox_noise(tmp, "pink_typing", "pinknoise", 8, -40)), None))
    return clips


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--repeat", type=int, default=50)
    ap.add_argument("--keep", help="also leave the recordings in this folder")
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        clips = make_clips(tmp)
        folder = args.keep or tmp
        os.makedirs(folder, exist_ok=True)
        expected = {}
        extents = {}
        argv = [args.program, "--repeat", str(args.repeat)]
        for i, (name, want, samples, extent) in enumerate(clips):
            path = os.path.join(folder, "clip%02d.raw" % i)
            write_raw(path, samples)
            expected[name] = want
            extents[name] = extent
            argv.append("%s=%s" % (name, path))
        out = subprocess.run(argv, check=True, capture_output=True, text=True).stdout

    rows = [json.loads(line) for line in out.splitlines() if line.strip()]
    detectors = list(dict.fromkeys(r["detector"] for r in rows))
    print("%-28s %6s %6s  " % ("recording", "secs", "want") +
          "  ".join("%-22s" % d for d in detectors))
    for name in expected:
        cells = []
        for d in detectors:
            r = next(r for r in rows if r["clip"] == name and r["detector"] == d)
            verdict = "speech" if r["speech"] else "none"
            mark = "ok" if r["speech"] == expected[name] else "WRONG"
            span = " %.2f-%.2f" % (r["begin_s"], r["end_s"]) if r["speech"] else ""
            cells.append("%-22s" % ("%s %s%s" % (mark, verdict, span)))
        secs = next(r["seconds"] for r in rows if r["clip"] == name)
        print("%-28s %6.2f %6s  " % (name, secs, "speech" if expected[name] else "none") + "  ".join(cells))
    print()
    print("trimming to the energy gate's voiced range + %.0f ms:" % (TRIM_MARGIN_S * 1000))
    for name, extent in extents.items():
        r = next(r for r in rows if r["clip"] == name and r["detector"] == "energy")
        if extent is None or not r["speech"]:
            continue
        begin = max(0.0, r["begin_s"] - TRIM_MARGIN_S)
        end = min(r["seconds"], r["end_s"] + TRIM_MARGIN_S)
        lost = max(0.0, begin - extent[0]) + max(0.0, extent[1] - end)
        print("  %-28s keeps %.2f-%.2f s of %.2f s (%2.0f %% cut); utterance %.2f-%.2f s: %s"
              % (name, begin, end, r["seconds"], 100 * (1 - (end - begin) / r["seconds"]), extent[0], extent[1],
                 "all kept" if lost == 0 else "%.0f ms lost" % (lost * 1000)))
    print()
    failed = False
    for d in detectors:
        mine = [r for r in rows if r["detector"] == d]
        right = sum(1 for r in mine if r["speech"] == expected[r["clip"]])
        worst = max(r["ms_per_10s"] for r in mine)
        median = sorted(r["ms_per_10s"] for r in mine)[len(mine) // 2]
        ok = right == len(mine) and worst < TARGET_MS_PER_10S
        failed |= d == "energy" and not ok
        print("%-16s verdicts right %2d/%d (target: all)  ms per 10 s: median %.3f, worst %.3f (target: < %.0f)  %s"
              % (d, right, len(mine), median, worst, TARGET_MS_PER_10S, "MEETS" if ok else "MISSES"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
