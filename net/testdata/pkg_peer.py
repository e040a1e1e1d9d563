#!/usr/bin/env python3
"""Drives the pkg server under test with the independent client. Usage:
pkg_peer.py CLIENT_DIR CASE TCP_PORT UDP_PORT; exits 0 when every check holds."""
import struct
import sys
import time

sys.path.insert(0, sys.argv[1])
import pkg_client as pc  # noqa: E402

case, tcp_port, udp_port = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
HOST = "127.0.0.1"


def check(cond, what):
    if not cond:
        print("FAILED:", what)
        sys.exit(1)


def recv_data(c):
    u = c.recv_skipping_keepalives()
    check(u is not None and u[0] == pc.DATA, "a data unit, got %r" % (u,))
    return u[1]


def handshake():
    for version in (1, 2, 3):
        c = pc.Client(HOST, tcp_port)
        r = c.handshake(version=version, rcv=128, snd=256)
        check(r and r["status"] == 0, "v%d handshake accepted: %r" % (version, r))
        check(r["channel_id"] != 0, "a channel id")
        check(r["version"] == (3 if version == 3 else 1), "response form of v%d" % version)
        if version == 3:
            check(r["rlb_rcv"] == 256 and r["rlb_snd"] == 128, "windows mirrored")
        c.send_data(b"hello")
        check(recv_data(c) == b"hello", "echo")
        big = bytes(range(256)) * 200
        c.send_data(big)
        got = b""
        while len(got) < len(big):
            got += recv_data(c)
        check(got == big, "large unit echoed intact")
        c.send_close(0)
        c.close()
    a, b = pc.Client(HOST, tcp_port), pc.Client(HOST, tcp_port)
    ra, rb = a.handshake(), b.handshake()
    check(ra["channel_id"] != rb["channel_id"], "distinct channel ids")


def expect_refused(status, **kw):
    c = pc.Client(HOST, tcp_port)
    r = c.handshake(**kw)
    check(r is not None and r["status"] == status, "status %d for %r, got %r" % (status, kw, r))
    check(c.recv_unit() is None, "connection closed after refusal %d" % status)
    c.close()


def errors():
    expect_refused(507, bad_digest=True)
    expect_refused(513, channel_id=12345)
    c = pc.Client(HOST, tcp_port)
    c.send_unit(pc.REQUEST, struct.pack(">H", 4) + bytes(100))
    u = c.recv_unit()
    check(u is not None and u[0] == pc.CLOSE and struct.unpack(">I", u[1])[0] == 506, "close 506, got %r" % (u,))
    check(c.recv_unit() is None, "closed after 506")
    # Data before the handshake on a stream is a protocol error: the server hangs up.
    c = pc.Client(HOST, tcp_port)
    c.send_data(b"early")
    check(c.recv_unit() is None, "closed after early data")


def keepalive():
    c = pc.Client(HOST, tcp_port, timeout=10)
    r = c.handshake(alive=10000)
    check(r["status"] == 0, "accepted")
    # The server keeps a quiet session alive on its own (interval 3750 ms here).
    u = c.recv_unit()
    check(u is not None and u[0] == pc.KEEPALIVE, "server keepalive, got %r" % (u,))
    seq, ticks, ch = struct.unpack(">III", u[1])
    check(ch == r["channel_id"], "keepalive names the channel")
    c.keepalive(ticks=4242)
    time.sleep(0.2)
    c.send_data(b"still here")
    check(recv_data(c) == b"still here", "session alive")


def silence():
    c = pc.Client(HOST, tcp_port, timeout=25)
    r = c.handshake(alive=10000)
    check(r["status"] == 0, "accepted")
    t0 = time.time()
    while True:
        u = c.recv_unit()
        if u is None:
            break
        check(u[0] == pc.KEEPALIVE, "only keepalives while silent")
    waited = time.time() - t0
    check(14 <= waited <= 20, "closed after 15 s of silence, took %.1f" % waited)


def udp():
    c = pc.Client(HOST, udp_port, udp=True)
    r = c.handshake()
    check(r and r["status"] == 0 and r["channel_id"] != 0, "udp handshake: %r" % r)
    for i in range(20):
        payload = bytes([i]) * (100 + i)
        c.send_data(payload)
        check(recv_data(c) == payload, "udp echo %d" % i)
    d = pc.Client(HOST, udp_port, udp=True)
    d.send_data(b"no session")
    u = d.recv_unit()
    check(u is not None and u[0] == pc.CLOSE and struct.unpack(">I", u[1])[0] == 509, "509 to data without session")


def closing():
    c = pc.Client(HOST, tcp_port)
    check(c.handshake()["status"] == 0, "accepted")
    c.send_close(77)
    check(c.recv_unit() is None, "closed after close unit")


{"handshake": handshake, "errors": errors, "keepalive": keepalive, "silence": silence, "udp": udp,
 "closing": closing}[case]()
print("ok")
