#!/usr/bin/env python3
"""Builds a mirroring record stream from an x264 clip, encrypted with an independent AES-CTR.

Writes into OUT_DIR:
  records.bin   the record stream (a codec-data record before every key frame, then video)
  expected.bin  FFmpeg's own Annex B of each packet (h264_mp4toannexb): u32 length, u64 ms, bytes
  key.bin       the 16-byte key and the 16-byte IV
"""
import os
import re
import struct
import subprocess
import sys
from fractions import Fraction

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def hexdump_blocks(text, field):
    """The bytes of every 'field=' hex dump in ffprobe's -show_data output, in order."""
    out, cur = [], None
    for line in text.splitlines():
        if line == field + "=":
            cur = bytearray()
            out.append(cur)
            continue
        m = re.match(r"^[0-9a-f]{8}: ((?:[0-9a-f]{2,4} ?){1,8})", line)
        if cur is not None and m:
            cur += bytes.fromhex(m.group(1).replace(" ", ""))
        else:
            cur = None
    return [bytes(b) for b in out]


def packets(path):
    text = subprocess.run(["ffprobe", "-loglevel", "error", "-show_packets", "-show_data",
                           "-select_streams", "v", path],
                          check=True, capture_output=True, text=True).stdout
    datas = hexdump_blocks(text, "data")
    keys = [f == "K" for f in re.findall(r"^flags=(.)", text, re.M)]
    pts = [int(p) for p in re.findall(r"^pts=(-?\d+)", text, re.M)]
    return datas, keys, pts


def main(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    clip = os.path.join(out_dir, "clip.mp4")
    annexb = os.path.join(out_dir, "annexb.nut")
    subprocess.run(["ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi",
                    "-i", "testsrc=size=128x96:rate=10", "-frames:v", "24", "-c:v", "libx264",
                    "-g", "7", "-bf", "0", "-pix_fmt", "yuv420p", clip], check=True)
    subprocess.run(["ffmpeg", "-y", "-loglevel", "error", "-i", clip, "-c", "copy",
                    "-bsf:v", "h264_mp4toannexb", "-f", "nut", annexb], check=True)
    streams = subprocess.run(["ffprobe", "-loglevel", "error", "-show_streams", "-show_data",
                              "-select_streams", "v", clip],
                             check=True, capture_output=True, text=True).stdout
    avcc = hexdump_blocks(streams, "extradata")[0]
    tb = Fraction(re.search(r"^time_base=(\d+/\d+)", streams, re.M).group(1))

    datas, keys, pts = packets(clip)
    expected, _, _ = packets(annexb)
    assert len(datas) == len(expected) == len(keys)

    key, iv = os.urandom(16), os.urandom(16)
    enc = Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor()

    def header(size, kind, option, x):
        return struct.pack("<IHHQ", size, kind, option, x) + bytes(112)

    records, exp = bytearray(), bytearray()
    for data, is_key, p, annex in zip(datas, keys, pts, expected):
        x = int(Fraction(p) * tb * (1 << 32))
        if is_key:
            records += header(len(avcc), 1, 6, x) + avcc
        records += header(16, 2, 30, 0) + bytes(16)  # a heartbeat between frames
        records += header(len(data), 0, 6, x) + enc.update(data)
        ms = (x >> 22) - (x >> 28) - (x >> 29)
        exp += struct.pack(">IQ", len(annex), ms) + annex
    with open(os.path.join(out_dir, "records.bin"), "wb") as f:
        f.write(records)
    with open(os.path.join(out_dir, "expected.bin"), "wb") as f:
        f.write(exp)
    with open(os.path.join(out_dir, "key.bin"), "wb") as f:
        f.write(key + iv)


if __name__ == "__main__":
    main(sys.argv[1])
