#!/usr/bin/env python3
"""Damaged packet files through `silk_codec decode`: does the output keep the packets' time?

    damage_timeline.py SILK_CODEC WAV_FOLDER KIND FILES [SEED] [--dtx]

Encodes each 16 kHz WAV file of the folder (make_speech.sh makes such folders) at 16 and 24
kbit/s, 20, 40 or 60 ms packets, with and without in-band FEC (and with DTX under --dtx), and
decodes FILES damaged copies of those streams, each with damage of one KIND a second or more
before the end:
    nb20, nb40, nb60  one flipped bit in each of two neighbouring packets of that length
    lenhi, lenlo      one flipped bit in the high or the low byte of one entry's length field
    cut               the file cut inside an entry (its length field or its packet)
    gap               1-199 bytes lost from inside one packet
Prints how many files kept their time (as many samples as the undamaged stream decodes to, and
its last half second within 20 dB of that decode), how many kept the length only, how many did
not and by how many samples, and how many ended with status 0 or not and printed a message or not. A cut file keeps its time when
the output holds the packets before the cut one and that one.
"""
import math
import os
import random
import struct
import subprocess
import sys
import tempfile


def entries(raw):
    """(offset, length) of each entry of a packet file, up to the first that runs past its end."""
    out, pos = [], 10
    while pos + 2 <= len(raw):
        n = raw[pos] | raw[pos + 1] << 8
        if n > len(raw) - pos - 2:
            break
        out.append((pos, n))
        pos += 2 + n
    return out


def samples(path):
    with open(path, 'rb') as f:
        b = f.read()[44:]
    return struct.unpack('<%dh' % (len(b) // 2), b[:len(b) // 2 * 2])


def tail_db(ref, out, n=8000):
    e = sum(x * x for x in ref[-n:])
    d = sum((x - y) * (x - y) for x, y in zip(ref[-n:], out[-n:]))
    return 10 * math.log10(max(e, 1) / max(d, 1))


def main():
    args = [a for a in sys.argv[1:] if a != '--dtx']
    if len(args) < 4:
        sys.exit(__doc__)
    tool, folder, kind, files = args[0], args[1], args[2], int(args[3])
    rng = random.Random(int(args[4]) if len(args) > 4 else 1)
    dtx = '--dtx' in sys.argv
    sources = sorted(os.path.join(folder, f) for f in os.listdir(folder) if f.endswith('.wav'))
    work = tempfile.mkdtemp(prefix='damage_timeline_')
    streams, tally, shifts = {}, {}, []
    for _ in range(files):
        ms = int(kind[2:]) if kind.startswith('nb') else rng.choice([20, 40, 60])
        key = (rng.choice(sources), ms, rng.choice([0, 1]), rng.choice([16000, 24000]))
        if key not in streams:
            base = os.path.join(work, str(len(streams)))
            enc = [tool, 'encode', key[0], base + '.silk', '-b', str(key[3]), '-p', str(ms)]
            enc += (['-f', '-l', '10'] if key[2] else []) + (['-d'] if dtx else [])
            subprocess.run(enc, check=True, capture_output=True)
            subprocess.run([tool, 'decode', base + '.silk', base + '.wav'], check=True,
                           capture_output=True)
            with open(base + '.silk', 'rb') as f:
                streams[key] = (f.read(), samples(base + '.wav'))
        raw, ref = streams[key]
        data, at = bytearray(raw), entries(raw)
        last = len(at) - 50 // (ms // 20)  # a second before the end
        expect = len(ref)
        if kind.startswith('nb'):
            i = rng.randrange(5, last - 1)
            while at[i][1] == 0 or at[i + 1][1] == 0:  # DTX leaves empty entries
                i = rng.randrange(5, last - 1)
            for pos, n in at[i:i + 2]:
                data[pos + 2 + rng.randrange(n)] ^= 1 << rng.randrange(8)
        elif kind in ('lenhi', 'lenlo'):
            data[at[rng.randrange(5, last)][0] + (kind == 'lenhi')] ^= 1 << rng.randrange(8)
        elif kind == 'cut':
            i = rng.randrange(5, len(at))
            data = data[:at[i][0] + rng.randrange(1, 2 + at[i][1])]
            expect = (i + 1) * 16 * ms
        elif kind == 'gap':
            pos, n = at[rng.randrange(5, last)]
            lost = rng.randrange(1, 200)
            data = data[:pos + 3] + data[pos + 3 + lost:]
        else:
            sys.exit('unknown kind ' + kind)
        damaged, wav = os.path.join(work, 'damaged.silk'), os.path.join(work, 'damaged.wav')
        with open(damaged, 'wb') as f:
            f.write(data)
        r = subprocess.run([tool, 'decode', damaged, wav], capture_output=True, text=True)
        out = samples(wav) if os.path.exists(wav) else ()
        if len(out) != expect:
            shifts.append(len(out) - expect)
            time = 'time not kept'
        elif kind == 'cut' or tail_db(ref, out) >= 20:
            time = 'time kept'
        else:  # a stream that ends in silence ends in comfort noise the damage reseeded
            time = 'length kept, end not within 20 dB'
        verdict = time + \
            (', status 0' if r.returncode == 0 else ', status %d' % r.returncode) + \
            (', a message' if r.stderr.strip() else ', no message')
        tally[verdict] = tally.get(verdict, 0) + 1
    print('%s, %d files: %s' % (kind, files, '; '.join('%d %s' % (v, k) for k, v in
                                                       sorted(tally.items()))))
    if shifts:
        print('  samples off: %d to %d' % (min(shifts), max(shifts)))


if __name__ == '__main__':
    main()
