#!/usr/bin/env python3
"""A small pkg protocol client, written from the wire format, used to test the server.

Units: a type byte; on TCP followed by a big-endian u16 body length, on UDP the body runs
to the end of the datagram. Types: 1 request, 2 response, 3 keepalive, 4 keepalive
answer, 5 data, 6 empty, 7 close. Run as a program it performs a handshake and echoes
lines of data (see --help); the tests import it as a module.
"""
import argparse
import hashlib
import os
import socket
import struct
import sys

REQUEST, RESPONSE, KEEPALIVE, KEEPALIVE_RESP, DATA, EMPTY, CLOSE = 1, 2, 3, 4, 5, 6, 7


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

    def keepalive(self, ticks=42):
        self.seq += 1
        self.send_unit(KEEPALIVE, struct.pack(">III", self.seq, ticks, self.channel_id))

    def send_data(self, payload):
        self.send_unit(DATA, payload)

    def send_close(self, reason=0):
        self.send_unit(CLOSE, struct.pack(">I", reason))


def main():
    ap = argparse.ArgumentParser(description="pkg client: handshake, then send each line as a data unit")
    ap.add_argument("host")
    ap.add_argument("port", type=int)
    ap.add_argument("--udp", action="store_true")
    args = ap.parse_args()
    c = Client(args.host, args.port, udp=args.udp)
    resp = c.handshake()
    print("response:", resp)
    if not resp or resp["status"]:
        return 1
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
