#!/usr/bin/python3
# Times zfec on a k + m group of `length`-byte blocks: prints encode and decode microseconds
# per group (decode rebuilds the first m blocks from the others and the m parity blocks).
import os
import sys
import time
import zfec

k, m, length, seconds = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
blocks = tuple(os.urandom(length) for _ in range(k))
enc = zfec.Encoder(k, k + m)
dec = zfec.Decoder(k, k + m)
parity = enc.encode(blocks, tuple(range(k, k + m)))
held = tuple(blocks[m:]) + tuple(parity)
nums = tuple(range(m, k)) + tuple(range(k, k + m))
assert list(dec.decode(held, nums))[:m] == list(blocks[:m])


def rate(fn):
    n, start = 0, time.perf_counter()
    while time.perf_counter() - start < seconds:
        for _ in range(20):
            fn()
        n += 20
    return (time.perf_counter() - start) * 1e6 / n


want = tuple(range(k, k + m))
print(rate(lambda: enc.encode(blocks, want)), rate(lambda: dec.decode(held, nums)))
