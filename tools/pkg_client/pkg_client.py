#!/usr/bin/env python3
"""A small pkg protocol client, written from the wire format, used to test the server.

Units: a type byte; on TCP followed by a big-endian u16 body length, on UDP the body runs
to the end of the datagram. Types: 1 request, 2 response, 3 keepalive, 4 keepalive
answer, 5 data, 6 empty, 7 close. Run as a program it performs a handshake and echoes
lines of data (see --help); the tests import it as a module.

Reliable mode (request mode bit 2) carries, inside each data unit, units of its own:
  10 acknowledgement: count (u8, even) then count u16 values, (first, last) pairs of received
     sequence numbers (inclusive, on the 16-bit circle)
  13 data: [stamp u16 when the session is version 3 over UDP] seq u16, an acknowledgement
     block as above, then the message bytes
  82 the same as 13 with every message byte inverted (bitwise NOT)
A receiver hands messages up in sequence order, each once; a sender keeps each message until
a pair covers it, and over UDP sends it again when no acknowledgement came in time.
"""
import argparse
import hashlib
import os
import select
import socket
import struct
import sys
import time

REQUEST, RESPONSE, KEEPALIVE, KEEPALIVE_RESP, DATA, EMPTY, CLOSE = 1, 2, 3, 4, 5, 6, 7
R_ACK, R_DATA, R_DATA_INV = 10, 13, 82
MODE_RELIABLE = 2


def digest(rand, uid, mode):
    """SHA-512 over rand and mode (least significant byte first) around the 16 uid bytes."""
    return hashlib.sha512(struct.pack("<I", rand) + uid + struct.pack("<I", mode)).digest()


def uid_halves(uid):
    lo, hi = struct.unpack("<QQ", uid)
    return lo, hi


def request_body(version=3, uid=None, channel_id=0, mode=0, rand=None, ticks=1234,
                 bad_digest=False, retries=0xFFFFFFFF, rcv=64, snd=64, alive=30000):
    uid = uid if uid is not None else os.urandom(16)
    rand = rand if rand is not None else struct.unpack("<I", os.urandom(4))[0]
    d = digest(rand, uid, mode)
    if bad_digest:
        d = bytes([d[0] ^ 1]) + d[1:]
    lo, hi = uid_halves(uid)
    body = struct.pack(">HQQIIII", version, lo, hi, channel_id, mode, rand, ticks)
    body += struct.pack(">I", len(d)) + d
    if version >= 2:
        body += struct.pack(">I", retries)
    if version >= 3:
        body += struct.pack(">HHIHHH", rcv, snd, alive, 1, 3, 64) + bytes(64)
    return body


def parse_response(body):
    version, lo, hi, channel_id, ticks, status, tlen = struct.unpack(">HQQIIII", body[:34])
    out = {"version": version, "uid": struct.pack("<QQ", lo, hi), "channel_id": channel_id,
           "ticks": ticks, "status": status}
    rest = body[34 + tlen:]
    if version >= 3 and len(rest) >= 6:
        out["rlb_rcv"], out["rlb_snd"], ext_len = struct.unpack(">HHH", rest[:6])
    return out


class Client:
    def __init__(self, host, port, udp=False, timeout=5.0):
        self.udp = udp
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM if udp else socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect((host, port))
        self.buf = b""
        self.channel_id = 0
        self.seq = 0

    def close(self):
        self.sock.close()

    def send_unit(self, utype, body=b""):
        if self.udp:
            self.sock.send(bytes([utype]) + body)
        else:
            if len(body) > 0xFFFF:
                raise ValueError("body too long for a stream unit")
            self.sock.sendall(struct.pack(">BH", utype, len(body)) + body)

    def recv_unit(self):
        """(type, body), or None when the peer closed."""
        if self.udp:
            data = self.sock.recv(65536)
            return (data[0], data[1:]) if data else None
        while True:
            if len(self.buf) >= 3:
                utype, n = struct.unpack(">BH", self.buf[:3])
                if len(self.buf) >= 3 + n:
                    body = self.buf[3:3 + n]
                    self.buf = self.buf[3 + n:]
                    return utype, body
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.buf += chunk

    def recv_skipping_keepalives(self):
        while True:
            u = self.recv_unit()
            if u is None or u[0] not in (KEEPALIVE, KEEPALIVE_RESP, EMPTY):
                return u

    def handshake(self, **kw):
        self.send_unit(REQUEST, request_body(**kw))
        u = self.recv_skipping_keepalives()
        if u is None or u[0] != RESPONSE:
            return None
        resp = parse_response(u[1])
        self.channel_id = resp["channel_id"]
        return resp

    def poll_units(self, wait, stop_at=None):
        """Units that arrive within wait seconds; returns as soon as some are there (or one of
        type stop_at, when given)."""
        out = []
        end = time.monotonic() + wait
        while True:
            if not self.udp:
                while len(self.buf) >= 3:
                    utype, n = struct.unpack(">BH", self.buf[:3])
                    if len(self.buf) < 3 + n:
                        break
                    out.append((utype, self.buf[3:3 + n]))
                    self.buf = self.buf[3 + n:]
            done = any(u[0] == stop_at for u in out) if stop_at is not None else bool(out)
            left = end - time.monotonic()
            ready = select.select([self.sock], [], [], 0 if done else max(left, 0))[0]
            if not ready:
                return out
            if self.udp:
                data = self.sock.recv(65536)
                if data:
                    out.append((data[0], data[1:]))
            else:
                chunk = self.sock.recv(1 << 20)
                if not chunk:
                    raise ConnectionError("peer closed")
                self.buf += chunk
            if len(out) > 256:
                return out

    def poll_data(self, wait):
        """Bodies of data units within wait seconds; keepalives are answered."""
        out = []
        for utype, body in self.poll_units(wait):
            if utype == DATA:
                out.append(body)
            elif utype == KEEPALIVE and len(body) >= 12:
                self.send_unit(KEEPALIVE_RESP, body[:12])
            elif utype == CLOSE:
                raise ConnectionError("peer sent close %r" % (body,))
        return out

    def keepalive(self, ticks=42):
        self.seq += 1
        self.send_unit(KEEPALIVE, struct.pack(">III", self.seq, ticks, self.channel_id))

    def send_data(self, payload):
        self.send_unit(DATA, payload)

    def send_close(self, reason=0):
        self.send_unit(CLOSE, struct.pack(">I", reason))


def seq_add(a, n):
    return (a + n) & 0xFFFF


def seq_diff(a, b):
    """b - a on the 16-bit circle, signed."""
    d = (b - a) & 0xFFFF
    return d - 0x10000 if d >= 0x8000 else d


class Reliable:
    """The reliable layer over a Client whose handshake asked for reliable mode."""

    def __init__(self, client, window, stamp):
        self.c = client
        self.window = window
        self.stamp = stamp
        self.next_seq = 0
        self.unacked = {}      # seq -> [message, sends, last send time]
        self.order = []        # unacknowledged seqs, oldest first
        self.recv_next = 0
        self.held = {}         # seq -> message, received ahead of recv_next
        self.delivered = 0
        self.since_ack = 0
        self.last_ack = time.monotonic()
        self.rto = 0.2
        self.retransmissions = 0

    # -- acknowledgements --
    def block(self, max_values):
        """Pairs: everything below recv_next (one window back), then runs held ahead."""
        pairs = []
        if self.delivered:
            back = min(self.window, self.delivered)
            pairs.append((seq_add(self.recv_next, -back), seq_add(self.recv_next, -1)))
        ahead = sorted(self.held, key=lambda q: seq_diff(self.recv_next, q))
        i = 0
        while i < len(ahead) and 2 * (len(pairs) + 1) <= max_values:
            j = i
            while j + 1 < len(ahead) and ahead[j + 1] == seq_add(ahead[j], 1):
                j += 1
            pairs.append((ahead[i], ahead[j]))
            i = j + 1
        pairs = pairs[:max_values // 2]
        out = struct.pack(">B", 2 * len(pairs))
        for a, b in pairs:
            out += struct.pack(">HH", a, b)
        return out

    def apply(self, values):
        for k in range(0, len(values), 2):
            first, last = values[k], values[k + 1]
            span = (last - first) & 0xFFFF
            for q in list(self.order):
                if (q - first) & 0xFFFF <= span:
                    del self.unacked[q]
                    self.order.remove(q)

    @staticmethod
    def read_block(body, pos, limit):
        if pos >= len(body):
            raise ValueError("no block")
        n = body[pos]
        if n % 2 or n >= limit or pos + 1 + 2 * n > len(body):
            raise ValueError("bad block")
        values = list(struct.unpack(">%dH" % n, body[pos + 1:pos + 1 + 2 * n]))
        return values, pos + 1 + 2 * n

    # -- sending --
    def can_send(self):
        if not self.order:
            return True
        return seq_diff(self.order[0], self.next_seq) < self.window

    def send(self, message):
        q = self.next_seq
        self.next_seq = seq_add(q, 1)
        self.unacked[q] = [message, 0, 0.0]
        self.order.append(q)
        self.transmit(q)

    def transmit(self, q):
        entry = self.unacked[q]
        entry[1] += 1
        entry[2] = time.monotonic()
        head = bytes([R_DATA])
        if self.stamp:
            head += struct.pack(">H", int(time.monotonic() * 1000) & 0xFFFF)
        head += struct.pack(">H", q) + self.block(8)
        self.c.send_data(head + entry[0])
        self.since_ack = 0

    def send_ack(self):
        self.c.send_data(bytes([R_ACK]) + self.block(32))
        self.since_ack = 0
        self.last_ack = time.monotonic()

    def on_timer(self):
        now = time.monotonic()
        if self.c.udp:
            for q in list(self.order)[:64]:
                entry = self.unacked[q]
                if now - entry[2] >= min(1.0, entry[1] * self.rto + 0.05):
                    self.retransmissions += 1
                    self.transmit(q)
        if self.since_ack and (self.since_ack >= 8 or now - self.last_ack >= 0.03):
            self.send_ack()

    # -- receiving --
    def on_data(self, body):
        """One pkg data unit; returns the messages now in order."""
        kind = body[0]
        if kind == R_ACK:
            values, pos = self.read_block(body, 1, 128)
            self.apply(values)
            return []
        if kind not in (R_DATA, R_DATA_INV):
            raise ValueError("unknown unit %d" % kind)
        pos = 3 if self.stamp else 1
        (q,) = struct.unpack(">H", body[pos:pos + 2])
        values, pos = self.read_block(body, pos + 2, 32)
        self.apply(values)
        message = body[pos:]
        if kind == R_DATA_INV:
            message = bytes(b ^ 0xFF for b in message)
        self.since_ack += 1
        d = seq_diff(self.recv_next, q)
        if 0 <= d < self.window and q not in self.held:
            self.held[q] = message
        out = []
        while self.recv_next in self.held:
            out.append(self.held.pop(self.recv_next))
            self.recv_next = seq_add(self.recv_next, 1)
        self.delivered += len(out)
        return out


def count_mode(c, rel, count, size, timeout):
    """Sends count numbered messages and checks that the echoes come back once, in order."""
    def message(i):
        return struct.pack("<Q", i) + bytes(((i * 31 + k) & 0xFF) for k in range(8, size))
    start = time.monotonic()
    sent = received = 0
    tick = time.monotonic()
    while received < count:
        if time.monotonic() - start > timeout:
            print("time-out: %d of %d back" % (received, count), file=sys.stderr)
            return 1
        while sent < count and sent - received < 2048 and (rel is None or rel.can_send()):
            payload = message(sent)
            if rel:
                rel.send(payload)
            else:
                c.send_data(payload)
            sent += 1
            if c.udp and sent % 32 == 0:
                break
        for body in c.poll_data(0.005):
            messages = rel.on_data(body) if rel else [body]
            for m in messages:
                if m != message(received):
                    print("message %d wrong or out of order" % received, file=sys.stderr)
                    return 1
                received += 1
        if rel and time.monotonic() - tick >= 0.01:
            tick = time.monotonic()
            rel.on_timer()
    took = time.monotonic() - start
    print("ok %d messages of %d bytes in %.3f s, %.2f MB/s%s" % (
        count, size, took, count * size / took / 1e6,
        ", %d sent again" % rel.retransmissions if rel else ""))
    return 0


def main():
    ap = argparse.ArgumentParser(description="pkg client: handshake, then send each line as a data unit")
    ap.add_argument("host")
    ap.add_argument("port", type=int)
    ap.add_argument("--udp", action="store_true")
    ap.add_argument("--reliable", action="store_true", help="reliable mode (units 10, 13, 82)")
    ap.add_argument("--window", type=int, default=64, help="reliable window (16..512)")
    ap.add_argument("--count", type=int, default=0, help="send this many numbered messages")
    ap.add_argument("--size", type=int, default=1200)
    ap.add_argument("--timeout", type=float, default=100)
    args = ap.parse_args()
    c = Client(args.host, args.port, udp=args.udp, timeout=args.timeout)
    if args.udp:
        c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
    mode = MODE_RELIABLE if args.reliable else 0
    resp = None
    for _ in range(30 if args.udp else 1):  # datagrams: repeat the request until answered
        c.send_unit(REQUEST, request_body(mode=mode, rcv=args.window, snd=args.window))
        units = c.poll_units(0.2 if args.udp else args.timeout, stop_at=RESPONSE)
        got = [u for u in units if u[0] == RESPONSE]
        if got:
            resp = parse_response(got[0][1])
            break
    if not args.count:
        print("response:", resp)
    if not resp or resp["status"]:
        print("refused: %r" % (resp,), file=sys.stderr)
        return 1
    c.channel_id = resp["channel_id"]
    rel = Reliable(c, window=args.window, stamp=args.udp) if args.reliable else None
    if args.count:
        return count_mode(c, rel, args.count, args.size, args.timeout)
    for line in sys.stdin:
        c.send_data(line.encode())
        u = c.recv_skipping_keepalives()
        if u is None:
            break
        print(u[1].decode(errors="replace"), end="")
    c.send_close()
    c.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
