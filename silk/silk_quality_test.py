#!/usr/bin/env python3
"""Quality of the SILK encoder against its input, with libopus's SILK-only mode printed beside.

    silk_quality_test.py path/to/silk_codec

Speech comes from espeak-ng, resampled with sox; sox also makes test signals. Each file is encoded
and decoded with silk_codec, aligned by correlation and scored by segmental SNR (silk_quality.py).
Fails when the female voice at 20 kbit/s scores under 5 dB against the input, when either voice
scores under 10 dB against what the codec chain means to deliver (see chain_reference), when a
score does not rise from 12 to 20 to 32 kbit/s, when any internal rate or complexity falls under a
floor, or when a signal breaks the codec.
"""
import ctypes
import os
import struct
import subprocess
import sys
import tempfile
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from silk_quality import chain_reference, segmental_snr  # noqa: E402

TEXT = ("Please call Stella. Ask her to bring these things with her from the store: six spoons of "
        "fresh snow peas, five thick slabs of blue cheese, and maybe a snack for her brother Bob.")


def run(*cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def read(path):
    with wave.open(path, "rb") as w:
        rate = w.getframerate()
        data = w.readframes(w.getnframes())
    return rate, list(struct.unpack(f"<{len(data) // 2}h", data))


def write(path, rate, samples):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(struct.pack(f"<{len(samples)}h", *samples))


def codec(tool, tmp, src, rate, bit_rate, complexity):
    """Encodes and decodes src (at rate); returns the decoded samples at that rate."""
    silk = os.path.join(tmp, "o.silk")
    out = os.path.join(tmp, "o.wav")
    run(tool, "encode", src, silk, "-b", str(bit_rate), "-c", str(complexity))
    if rate in (8000, 16000):
        run(tool, "decode", silk, out, "-r", str(rate))
    else:  # the decoder's rates are 8, 16 and 32 kHz: decode at 32 kHz and bring it back
        out32 = os.path.join(tmp, "o32.wav")
        run(tool, "decode", silk, out32, "-r", "32000")
        run("sox", out32, "-r", str(rate), out)
    return read(out)[1]


def libopus_decode(x, rate, bit_rate):
    """x through libopus in SILK-only wideband mode (VOIP, 20 ms): (decoded, all packets SILK-only),
    or None when the library is missing."""
    try:
        lib = ctypes.CDLL("libopus.so.0")
    except OSError:
        return None
    lib.opus_encoder_create.restype = ctypes.c_void_p
    lib.opus_decoder_create.restype = ctypes.c_void_p
    lib.opus_encoder_ctl.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
    lib.opus_encode.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
    lib.opus_decode.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_int,
                                ctypes.c_int]
    err = ctypes.c_int()
    enc = lib.opus_encoder_create(rate, 1, 2048, ctypes.byref(err))  # OPUS_APPLICATION_VOIP
    dec = lib.opus_decoder_create(rate, 1, ctypes.byref(err))
    lib.opus_encoder_ctl(enc, 4002, bit_rate)  # OPUS_SET_BITRATE
    lib.opus_encoder_ctl(enc, 4008, 1103)  # OPUS_SET_BANDWIDTH wideband
    lib.opus_encoder_ctl(enc, 4010, 10)  # OPUS_SET_COMPLEXITY
    n = rate // 50
    buf = (ctypes.c_ubyte * 1500)()
    pcm = (ctypes.c_short * n)()
    y = []
    configs = set()
    for p in range(0, len(x) - n + 1, n):
        frame = (ctypes.c_short * n)(*x[p:p + n])
        nb = lib.opus_encode(enc, frame, n, buf, 1500)
        configs.add(buf[0] >> 3)
        got = lib.opus_decode(dec, buf, nb, pcm, n, 0)
        y.extend(pcm[:got])
    lib.opus_encoder_destroy(ctypes.c_void_p(enc))
    lib.opus_decoder_destroy(ctypes.c_void_p(dec))
    return y, configs == {9}


def libopus_snr(x, rate, bit_rate):
    peer = libopus_decode(x, rate, bit_rate)
    return None if peer is None else (segmental_snr(x, peer[0], rate), peer[1])


def main():
    tool = sys.argv[1]
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        voices = {}
        for voice in ("en+f3", "en"):
            raw = os.path.join(tmp, f"{voice}.wav")
            run("espeak-ng", "-v", voice, "-w", raw, TEXT)
            voices[voice] = raw

        # Scored twice: against the input, and against the input through the two deliberate
        # high-pass stages (encoder input filter, decoder output low-cut; chain_reference). At a
        # 100 Hz fundamental their phase shift alone costs the uncoded chain several dB against
        # the input, so the coding itself is judged on the second figure. libopus applies a
        # comparable input high-pass but no output low-cut: it is shown against the input and
        # against the encoder high-pass alone.
        print("speech at 16 kHz, complexity 2 (segmental SNR in dB: against the input / against "
              "what the codec chain means to deliver)")
        for voice, raw in voices.items():
            src = os.path.join(tmp, "s16.wav")
            run("sox", raw, "-r", "16000", "-b", "16", src)
            x = read(src)[1]
            ref = chain_reference(x, 16000)
            hp_only = chain_reference(x, 16000, decoder_lowcut=False)
            print(f"  {voice:6s} uncoded chain against the input: {segmental_snr(x, ref, 16000):5.2f}")
            scores, chain_scores = [], []
            for bit_rate in (12000, 20000, 32000):
                y = codec(tool, tmp, src, 16000, bit_rate, 2)
                snr, chain = segmental_snr(x, y, 16000), segmental_snr(ref, y, 16000)
                peer = libopus_decode(x, 16000, bit_rate)
                peer_text = "libopus not found" if peer is None else \
                    f"libopus SILK-only {segmental_snr(x, peer[0], 16000):5.2f} / " \
                    f"{segmental_snr(hp_only, peer[0], 16000):5.2f}" + ("" if peer[1] else " (not SILK-only)")
                print(f"  {voice:6s} {bit_rate:6d} bit/s: ours {snr:5.2f} / {chain:5.2f}   {peer_text}")
                scores.append(snr)
                chain_scores.append(chain)
            if voice == "en+f3" and scores[1] < 5.0:
                failures.append(f"{voice}: {scores[1]:.2f} dB at 20 kbit/s, under 5 dB")
            if chain_scores[1] < 10.0:
                failures.append(f"{voice}: {chain_scores[1]:.2f} dB against the chain at 20 kbit/s, under 10 dB")
            for name, row in (("input", scores), ("chain", chain_scores)):
                if not row[0] < row[1] < row[2]:
                    failures.append(f"{voice}: scores against the {name} do not rise with the rate: {row}")

        print("every internal rate and complexity")
        raw = voices["en+f3"]
        for rate, bit_rate, floor in ((8000, 12000, 3.0), (12000, 14000, 3.0), (16000, 20000, 3.5),
                                      (24000, 32000, 3.5)):
            src = os.path.join(tmp, f"s{rate}.wav")
            run("sox", raw, "-r", str(rate), "-b", "16", src)
            x = read(src)[1]
            for complexity in (0, 1, 2):
                snr = segmental_snr(x, codec(tool, tmp, src, rate, bit_rate, complexity), rate)
                print(f"  {rate // 1000:2d} kHz {bit_rate:6d} bit/s complexity {complexity}: {snr:5.2f}")
                if snr < floor:
                    failures.append(f"{rate} Hz complexity {complexity}: {snr:.2f} dB under {floor}")

        print("signals at 16 kHz, 20 kbit/s")
        signals = {
            "sawtooth 120 Hz": ["synth", "3", "sawtooth", "120", "vol", "0.5"],
            "white noise": ["synth", "3", "whitenoise", "vol", "0.3"],
            "silence": ["trim", "0", "3"],
            "full-scale square": ["synth", "3", "square", "200"],
            "DC": ["synth", "3", "sine", "0", "vol", "0.5"],
        }
        for name, effect in signals.items():
            src = os.path.join(tmp, "sig.wav")
            run("sox", "-n", "-r", "16000", "-b", "16", "-c", "1", src, *effect)
            x = read(src)[1]
            y = codec(tool, tmp, src, 16000, 20000, 2)
            if abs(len(y) - len(x)) > 320:
                failures.append(f"{name}: {len(y)} samples back for {len(x)}")
            rms_in = (sum(v * v for v in x) / max(1, len(x))) ** 0.5
            rms = (sum(v * v for v in y) / max(1, len(y))) ** 0.5
            snr = segmental_snr(x, y, 16000)
            peer = libopus_snr(x, 16000, 20000)
            peer_text = "" if peer is None else f"   libopus SILK-only {peer[0]:6.2f} dB"
            print(f"  {name:18s}: segmental SNR {snr:6.2f} dB, RMS {rms_in:8.1f} in, {rms:8.1f} out{peer_text}")
            if name == "silence" and rms > 10:
                failures.append(f"silence decodes to RMS {rms:.1f}")
            if rms > 1.5 * rms_in + 10:
                failures.append(f"{name}: output RMS {rms:.1f} for {rms_in:.1f} in")

    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
