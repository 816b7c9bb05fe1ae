#!/usr/bin/python3
"""Generates a ggml whisper model with random weights that whisper.cpp 1.9.1 loads.

The model transcribes every 30-second window of audio as one fixed phrase
(" hello world" by default). It exists so that the serve path, the benchmark
and the client can be exercised against a real whisper-server without a real
model; it recognises nothing. Users bring a real model (for example
ggml-base.en.bin).

How the fixed phrase comes out: the decoder's final layer norm has weight 0 and
bias e0, so its output is the unit vector e0 whatever the audio, and the logits
are column 0 of the token embedding. That column is set so that greedy decoding
picks, in order:
  step 1: the phrase token (end-of-text is suppressed at the first step and the
          allowed initial timestamps are far below it);
  step 2: the 30.00 s timestamp (the timestamps' total probability beats every
          text token, so a timestamp is forced, and the last one is the largest),
          which closes the window; with timestamps switched off in the request,
          end-of-text wins instead.
Every other token sits far below, so the sequence's average log-probability
stays near 0 and no temperature fallback is triggered.

File layout (little endian): u32 magic "ggml"; 11 i32 hyperparameters; the mel
filter bank (i32 n_mel, i32 n_fft, n_mel*n_fft f32); the vocabulary (i32 count,
then u32 length + bytes per token); then tensor records to the end of the file
(i32 n_dims, i32 name length, i32 type 0=F32/1=F16, n_dims i32 sizes with the
fastest-varying first, the name, the data).

Usage: gen_model.py --preset test|demo --output PATH [--phrase TEXT] [--seed N]
Needs Debian's python3-numpy (run with /usr/bin/python3).
"""

import argparse
import os
import struct
import sys
import tempfile

import numpy as np

MAGIC = 0x67676D6C
N_VOCAB = 51864  # English-only vocabulary size: no language tokens
N_FFT_BINS = 201  # 400-point FFT -> 201 bins
SAMPLE_RATE = 16000

# Special token ids of an English-only vocabulary.
TOKEN_EOT = 50256
TOKEN_NOSP = 50361
TOKEN_BEG = 50363
N_TIMESTAMPS = N_VOCAB - TOKEN_BEG  # 0.00 s .. 30.00 s in 20 ms steps

F32 = 0
F16 = 1
FTYPE_F16 = 1

PRESETS = {
    # Smallest model that loads: one head, one layer each.
    "test": dict(n_audio_ctx=1500, n_state=8, n_head=1, n_layer=1, n_text_ctx=448, n_mels=80),
    # The dimensions of the tiny English model, so timings are realistic.
    "demo": dict(n_audio_ctx=1500, n_state=384, n_head=6, n_layer=4, n_text_ctx=448, n_mels=80),
}

# Column 0 of the token embedding = the logits (see the module comment).
LOGIT_FLOOR = -30.0
LOGIT_PHRASE = 10.0
LOGIT_EOT = 15.0
LOGIT_TIMESTAMP = 0.0
LOGIT_LAST_TIMESTAMP = 20.0


def mel_filters(n_mels):
    """Triangular filters evenly spaced on the mel scale, 0..8 kHz (HTK formula)."""
    def hz_to_mel(f):
        return 2595.0 * np.log10(1.0 + f / 700.0)

    def mel_to_hz(m):
        return 700.0 * (10.0 ** (m / 2595.0) - 1.0)

    bins_hz = np.linspace(0.0, SAMPLE_RATE / 2, N_FFT_BINS)
    edges = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(SAMPLE_RATE / 2), n_mels + 2))
    fb = np.zeros((n_mels, N_FFT_BINS), dtype=np.float32)
    for m in range(n_mels):
        lo, mid, hi = edges[m], edges[m + 1], edges[m + 2]
        up = (bins_hz - lo) / (mid - lo)
        down = (hi - bins_hz) / (hi - mid)
        fb[m] = np.maximum(0.0, np.minimum(up, down)) * (2.0 / (hi - lo))
    return fb


class Writer:
    def __init__(self, f):
        self.f = f

    def i32(self, *values):
        self.f.write(struct.pack("<%di" % len(values), *values))

    def tensor(self, name, array, ttype):
        """array's numpy shape is slowest-first; the file wants fastest-first sizes."""
        data = np.ascontiguousarray(array, dtype=np.float16 if ttype == F16 else np.float32)
        dims = list(reversed(data.shape))
        raw_name = name.encode("utf-8")
        self.i32(len(dims), len(raw_name), ttype)
        self.i32(*dims)
        self.f.write(raw_name)
        self.f.write(data.astype("<f2" if ttype == F16 else "<f4", copy=False).tobytes())


def write_model(f, preset, phrase, seed):
    p = PRESETS[preset]
    n_state, n_layer, n_mels = p["n_state"], p["n_layer"], p["n_mels"]
    n_audio_ctx, n_text_ctx = p["n_audio_ctx"], p["n_text_ctx"]
    rng = np.random.default_rng(seed)
    w = Writer(f)

    def rand(*shape):
        fan_in = shape[-1]
        return rng.standard_normal(shape, dtype=np.float32) * (0.5 / np.sqrt(fan_in))

    def ones(n):
        return np.ones(n, dtype=np.float32)

    def zeros(*shape):
        return np.zeros(shape, dtype=np.float32)

    f.write(struct.pack("<I", MAGIC))
    w.i32(N_VOCAB, n_audio_ctx, n_state, p["n_head"], n_layer,
          n_text_ctx, n_state, p["n_head"], n_layer, n_mels, FTYPE_F16)

    w.i32(n_mels, N_FFT_BINS)
    f.write(mel_filters(n_mels).astype("<f4").tobytes())

    # Vocabulary: the blank token the decoder suppresses at the start, then the
    # phrase. whisper.cpp names the ids that are not listed itself.
    vocab = [b" ", phrase.encode("utf-8")]
    phrase_id = 1
    w.i32(len(vocab))
    for tok in vocab:
        f.write(struct.pack("<I", len(tok)))
        f.write(tok)

    # Encoder.
    w.tensor("encoder.positional_embedding", rand(n_audio_ctx, n_state), F32)
    w.tensor("encoder.conv1.weight", rand(n_state, n_mels, 3), F16)
    w.tensor("encoder.conv1.bias", zeros(n_state, 1), F32)
    w.tensor("encoder.conv2.weight", rand(n_state, n_state, 3), F16)
    w.tensor("encoder.conv2.bias", zeros(n_state, 1), F32)
    for i in range(n_layer):
        b = "encoder.blocks.%d." % i
        write_block(w, b, rand, ones, zeros, n_state, cross=False)
    w.tensor("encoder.ln_post.weight", ones(n_state), F32)
    w.tensor("encoder.ln_post.bias", zeros(n_state), F32)

    # Decoder.
    w.tensor("decoder.positional_embedding", rand(n_text_ctx, n_state), F32)
    te = rand(N_VOCAB, n_state)
    te[:, 0] = LOGIT_FLOOR
    te[phrase_id, 0] = LOGIT_PHRASE
    te[TOKEN_EOT, 0] = LOGIT_EOT
    te[TOKEN_BEG:, 0] = LOGIT_TIMESTAMP
    te[N_VOCAB - 1, 0] = LOGIT_LAST_TIMESTAMP
    assert te[TOKEN_NOSP, 0] == LOGIT_FLOOR  # no-speech probability stays ~0
    w.tensor("decoder.token_embedding.weight", te, F16)
    for i in range(n_layer):
        b = "decoder.blocks.%d." % i
        write_block(w, b, rand, ones, zeros, n_state, cross=True)
    e0 = zeros(n_state)
    e0[0] = 1.0
    w.tensor("decoder.ln.weight", zeros(n_state), F32)
    w.tensor("decoder.ln.bias", e0, F32)


def write_block(w, b, rand, ones, zeros, n, cross):
    def attention(prefix):
        w.tensor(prefix + "attn.query.weight", rand(n, n), F16)
        w.tensor(prefix + "attn.query.bias", zeros(n), F32)
        w.tensor(prefix + "attn.key.weight", rand(n, n), F16)
        w.tensor(prefix + "attn.value.weight", rand(n, n), F16)
        w.tensor(prefix + "attn.value.bias", zeros(n), F32)
        w.tensor(prefix + "attn.out.weight", rand(n, n), F16)
        w.tensor(prefix + "attn.out.bias", zeros(n), F32)

    w.tensor(b + "attn_ln.weight", ones(n), F32)
    w.tensor(b + "attn_ln.bias", zeros(n), F32)
    attention(b)
    if cross:
        w.tensor(b + "cross_attn_ln.weight", ones(n), F32)
        w.tensor(b + "cross_attn_ln.bias", zeros(n), F32)
        attention(b + "cross_")
    w.tensor(b + "mlp_ln.weight", ones(n), F32)
    w.tensor(b + "mlp_ln.bias", zeros(n), F32)
    w.tensor(b + "mlp.0.weight", rand(4 * n, n), F16)
    w.tensor(b + "mlp.0.bias", zeros(4 * n), F32)
    w.tensor(b + "mlp.2.weight", rand(n, 4 * n), F16)
    w.tensor(b + "mlp.2.bias", zeros(n), F32)


def main(argv):
    ap = argparse.ArgumentParser(description="Generate a random-weight ggml whisper model with a fixed transcript.")
    ap.add_argument("--preset", choices=sorted(PRESETS), required=True)
    ap.add_argument("--output", "-o", required=True, help="model file to write (replaced atomically)")
    ap.add_argument("--phrase", default=" hello world", help="the transcript of every window")
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args(argv)
    if not args.phrase.strip():
        ap.error("--phrase must contain a visible character")

    out = os.path.abspath(args.output)
    fd, tmp = tempfile.mkstemp(prefix=".gen-model-", dir=os.path.dirname(out))
    try:
        with os.fdopen(fd, "wb") as f:
            write_model(f, args.preset, args.phrase, args.seed)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(tmp, 0o644)
        os.replace(tmp, out)
    except BaseException:
        os.unlink(tmp)
        raise
    print(out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
