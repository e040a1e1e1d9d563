#!/usr/bin/python3
# Reads cases "k n length" followed by k blocks of `length` bytes from stdin and writes the
# n - k parity blocks that zfec computes for each case to stdout.
import sys
import zfec

data = sys.stdin.buffer.read()
pos = 0
out = sys.stdout.buffer
while pos < len(data):
    end = data.index(b"\n", pos)
    k, n, length = (int(x) for x in data[pos:end].split())
    pos = end + 1
    blocks = [data[pos + i * length:pos + (i + 1) * length] for i in range(k)]
    pos += k * length
    parity = zfec.Encoder(k, n).encode(blocks, tuple(range(k, n)))
    for b in parity:
        out.write(bytes(b))
