#!/usr/bin/python3
# Reads "k m length" then k + m blocks of `length` bytes (media zero-extended, then parity) and a
# line of the indices to treat as received; writes the k media blocks zfec rebuilds from them.
import sys
import zfec

data = sys.stdin.buffer.read()
end = data.index(b"\n")
k, m, length = (int(x) for x in data[:end].split())
pos = end + 1
blocks = [data[pos + i * length:pos + (i + 1) * length] for i in range(k + m)]
pos += (k + m) * length
received = [int(x) for x in data[pos:].split()][:k]
out = zfec.Decoder(k, k + m).decode([blocks[i] for i in received], received)
for b in out:
    sys.stdout.buffer.write(bytes(b))
