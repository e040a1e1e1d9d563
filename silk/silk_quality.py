#!/usr/bin/env python3
"""Segmental SNR of a decoded WAV against its input, after aligning the two by correlation.

    silk_quality.py input.wav decoded.wav   -> prints the segmental SNR in dB

20 ms frames, each frame's SNR clamped to -10..35 dB; frames whose input RMS is under 100 are
skipped. The delay is searched over 0..40 ms (the decoded signal lags the input).
"""
import math
import struct
import sys
import wave


def read(path):
    with wave.open(path, "rb") as w:
        if w.getsampwidth() != 2 or w.getnchannels() != 1:
            raise SystemExit(f"{path}: need 16-bit mono")
        rate = w.getframerate()
        data = w.readframes(w.getnframes())
    return rate, list(struct.unpack(f"<{len(data) // 2}h", data))


def best_delay(x, y, max_lag):
    # Correlation over the middle part of the signal, coarse then fine.
    n = min(len(x), len(y)) - max_lag
    if n <= 0:
        return 0
    def corr(d):
        return sum(x[i] * y[i + d] for i in range(0, n, 3))
    coarse = max(range(0, max_lag, 4), key=corr)
    return max(range(max(0, coarse - 4), min(max_lag, coarse + 5)), key=corr)


def _biquad(x, b, a1, a2):
    s0 = s1 = 0.0
    y = []
    for v in x:
        o = b[0] * v + s0
        s0 = s1 + b[1] * v - a1 * o
        s1 = b[2] * v - a2 * o
        y.append(o)
    return y


# Decoder output low-cut per internal rate (Q13 denominators).
_LOWCUT_A = {8000: (-15885, 7710), 12000: (-16043, 7859), 16000: (-16127, 7940), 24000: (-16220, 8030)}


def chain_reference(x, rate, cutoff_hz=80.0, decoder_lowcut=True):
    """The input as the codec means to deliver it: through the encoder's high-pass at the given
    cut-off (80 Hz is its floor, where clean speech keeps it) and the decoder's output low-cut, in
    float. Both filters are deliberate, so their phase shift at a low fundamental is no coding loss."""
    fc = 2.8274333 * cutoff_hz / rate
    r = 1 - 0.92 * fc
    y = _biquad(x, (r, -2 * r, r), -2 * r * (1 - 0.5 * fc * fc), r * r)
    if not decoder_lowcut:
        return y
    a1, a2 = _LOWCUT_A[rate]
    b = 8000 / 8192
    return _biquad(y, (b, -2 * b, b), a1 / 8192, a2 / 8192)


def segmental_snr(x, y, rate):
    d = best_delay(x, y, rate // 25)
    y = y[d:]
    n = min(len(x), len(y))
    frame = rate // 50
    snrs = []
    for s in range(0, n - frame + 1, frame):
        xs = x[s:s + frame]
        ys = y[s:s + frame]
        sig = sum(v * v for v in xs)
        if math.sqrt(sig / frame) < 100:
            continue
        err = sum((a - b) ** 2 for a, b in zip(xs, ys))
        snr = 35.0 if err == 0 else 10 * math.log10(sig / err)
        snrs.append(min(35.0, max(-10.0, snr)))
    return sum(snrs) / len(snrs) if snrs else 0.0


def main():
    ra, x = read(sys.argv[1])
    rb, y = read(sys.argv[2])
    if ra != rb:
        raise SystemExit("rates differ")
    print(f"{segmental_snr(x, y, ra):.2f}")


if __name__ == "__main__":
    main()
