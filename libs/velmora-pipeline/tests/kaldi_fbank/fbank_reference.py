"""Filterbank features of raw little-endian float32 samples, written the plain numpy way.

Usage: fbank_reference.py SAMPLES.f32 OUT.f32   (output: frames x 80 float32, frame-major)
Every step is float32 in the recipe's order, except the FFT, which numpy computes in float64.
"""
import sys

import numpy as np

f32 = np.float32


def window():
    i = np.arange(400, dtype=f32)
    return np.power(f32(0.5) - np.cos(i * f32(6.2831855) / f32(399)) * f32(0.5), f32(0.85)).astype(f32)


def mel_banks():
    mel_low, spacing = f32(31.748579), f32(34.670235)
    k = np.arange(256, dtype=f32)
    mel = f32(1127) * np.log(k * f32(31.25) / f32(700) + f32(1))
    banks = np.zeros((80, 257), dtype=f32)
    for m in range(80):
        left = f32(m) * spacing + mel_low
        centre = f32(m + 1) * spacing + mel_low
        right = f32(m + 2) * spacing + mel_low
        up = (mel - left) / (centre - left)
        down = (right - mel) / (right - centre)
        banks[m, :256] = np.maximum(np.minimum(up, down), f32(0))
    return banks


def fbank(x):
    if len(x) < 400:
        return np.zeros((0, 80), dtype=f32)
    frames = (len(x) - 400) // 160 + 1
    idx = np.arange(400)[None, :] + 160 * np.arange(frames)[:, None]
    s = x[idx]
    s = s - (s.sum(axis=1, dtype=f32) / f32(400))[:, None]
    prev = np.concatenate([s[:, :1], s[:, :-1]], axis=1)
    z = (s - f32(0.97) * prev) * window()[None, :]
    spec = np.fft.rfft(z.astype(np.float64), n=512, axis=1)
    power = (spec.real ** 2 + spec.imag ** 2).astype(f32)
    energy = power @ mel_banks().T
    floor = f32(1.1920929e-7)
    out = np.log(np.where(energy > floor, energy, floor)).astype(f32)
    return (out - out.mean(axis=0, dtype=f32)[None, :]).astype(f32)


if __name__ == "__main__":
    samples = np.fromfile(sys.argv[1], dtype="<f4")
    fbank(samples).astype("<f4").tofile(sys.argv[2])
