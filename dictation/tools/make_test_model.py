#!/usr/bin/env python3
"""Writes a whisper speech model with random weights, deterministic from a seed.

The file uses whisper's legacy ggml layout (magic, hyper-parameters, mel filters, vocabulary,
then tensors until end of file). It loads and transcribes, but the text it yields is
meaningless: it exists so the worker can be tested end to end without a real model.

  make_test_model.py OUT [--seed N] [--width 64] [--layers 4] [--heads 4]
"""
import argparse
import math
import random
import struct
import sys

N_VOCAB = 51864          # English-only vocabulary size
N_TEXT_TOKENS = 50256    # ordinary tokens; the library adds its control tokens after them
N_AUDIO_CTX = 1500
N_TEXT_CTX = 448
N_MELS = 80
N_FFT = 201
FTYPE_F16 = 1
TYPE_F32, TYPE_F16 = 0, 1


def tensor_list(width, layers):
    """(name, ggml shape with the fastest dimension first, type) in whisper's naming."""
    s = width
    out = [
        ("encoder.positional_embedding", [s, N_AUDIO_CTX], TYPE_F32),
        ("encoder.conv1.weight", [3, N_MELS, s], TYPE_F16),
        ("encoder.conv1.bias", [1, s], TYPE_F32),
        ("encoder.conv2.weight", [3, s, s], TYPE_F16),
        ("encoder.conv2.bias", [1, s], TYPE_F32),
        ("encoder.ln_post.weight", [s], TYPE_F32),
        ("encoder.ln_post.bias", [s], TYPE_F32),
        ("decoder.positional_embedding", [s, N_TEXT_CTX], TYPE_F32),
        ("decoder.token_embedding.weight", [s, N_VOCAB], TYPE_F16),
        ("decoder.ln.weight", [s], TYPE_F32),
        ("decoder.ln.bias", [s], TYPE_F32),
    ]

    def block(prefix, attn_names):
        t = [
            (prefix + "mlp_ln.weight", [s], TYPE_F32),
            (prefix + "mlp_ln.bias", [s], TYPE_F32),
            (prefix + "mlp.0.weight", [s, 4 * s], TYPE_F16),
            (prefix + "mlp.0.bias", [4 * s], TYPE_F32),
            (prefix + "mlp.2.weight", [4 * s, s], TYPE_F16),
            (prefix + "mlp.2.bias", [s], TYPE_F32),
        ]
        for a in attn_names:
            t += [
                (prefix + a + "_ln.weight", [s], TYPE_F32),
                (prefix + a + "_ln.bias", [s], TYPE_F32),
                (prefix + a + ".query.weight", [s, s], TYPE_F16),
                (prefix + a + ".query.bias", [s], TYPE_F32),
                (prefix + a + ".key.weight", [s, s], TYPE_F16),
                (prefix + a + ".value.weight", [s, s], TYPE_F16),
                (prefix + a + ".value.bias", [s], TYPE_F32),
                (prefix + a + ".out.weight", [s, s], TYPE_F16),
                (prefix + a + ".out.bias", [s], TYPE_F32),
            ]
        return t

    for i in range(layers):
        out += block("encoder.blocks.%d." % i, ["attn"])
    for i in range(layers):
        out += block("decoder.blocks.%d." % i, ["attn", "cross_attn"])
    return out


def mel_filters():
    """Triangular bands over the 201 FFT bins: shaped like a real filter bank."""
    values = []
    edges = [round(i * (N_FFT - 1) / (N_MELS + 1)) for i in range(N_MELS + 2)]
    for m in range(N_MELS):
        lo, mid, hi = edges[m], edges[m + 1], max(edges[m + 2], edges[m + 1] + 1)
        for k in range(N_FFT):
            if lo <= k <= mid and mid > lo:
                v = (k - lo) / (mid - lo)
            elif mid < k <= hi:
                v = (hi - k) / (hi - mid)
            else:
                v = 0.0
            values.append(v * 0.02)
    return values


SPACE_TOKEN = 220  # the recogniser looks up " " to suppress blank output


def token_text(rng, i):
    letters = "abcdefghijklmnopqrstuvwxyz"
    word = "".join(rng.choice(letters) for _ in range(1 + i % 6))
    return (" " + word if i % 3 else word).encode("ascii")


def write_model(path, seed, width, layers, heads, space_token=True):
    if width % heads:
        sys.exit("width must be a multiple of heads")
    rng = random.Random(seed)
    with open(path, "wb") as f:
        f.write(struct.pack("<I", 0x67676D6C))
        f.write(struct.pack("<11i", N_VOCAB, N_AUDIO_CTX, width, heads, layers,
                            N_TEXT_CTX, width, heads, layers, N_MELS, FTYPE_F16))
        f.write(struct.pack("<ii", N_MELS, N_FFT))
        f.write(struct.pack("<%df" % (N_MELS * N_FFT), *mel_filters()))
        f.write(struct.pack("<i", N_TEXT_TOKENS))
        for i in range(N_TEXT_TOKENS):
            t = token_text(rng, i)
            if i == SPACE_TOKEN and space_token:
                t = b" "
            f.write(struct.pack("<I", len(t)) + t)
        for name, shape, ttype in tensor_list(width, layers):
            n = math.prod(shape)
            raw = name.encode("ascii")
            f.write(struct.pack("<iii", len(shape), len(raw), ttype))
            f.write(struct.pack("<%di" % len(shape), *shape))
            f.write(raw)
            if name.endswith("ln.weight") or name.endswith("ln_post.weight"):
                vals = [1.0 + rng.uniform(-0.1, 0.1) for _ in range(n)]
            else:
                scale = 1.0 / math.sqrt(shape[0])
                vals = [rng.uniform(-scale, scale) for _ in range(n)]
            f.write(struct.pack("<%d%s" % (n, "e" if ttype == TYPE_F16 else "f"), *vals))


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("out")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--width", type=int, default=64)
    p.add_argument("--layers", type=int, default=4)
    p.add_argument("--heads", type=int, default=4)
    p.add_argument("--no-space-token", action="store_true",
                   help="leave out the blank token: a model that loads but fails in recognition")
    a = p.parse_args()
    write_model(a.out, a.seed, a.width, a.layers, a.heads, not a.no_space_token)


if __name__ == "__main__":
    main()
