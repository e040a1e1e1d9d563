#!/usr/bin/env python3
"""Hostile clients against beamdock-air-servers on loopback.

Starts the servers, runs each case (malformed and abusive requests, resource exhaustion,
framing edge cases, passcode memory, the one-session rule) and after every case checks that
the process lives, that its memory and descriptors come back near where they started, and that
a valid OPTIONS and GET /server-info are still answered.

  air_hostile.py SERVERS_PROGRAM [--only NAME ...] [--list]
"""
import argparse
import hashlib
import os
import plistlib
import re
import select
import socket
import subprocess
import sys
import time

RAOP, AIRPLAY, MIRROR = 50000, 7000, 7100
HOST = "127.0.0.1"

# Slack allowed after a case once the servers have settled.
# Growth of RSS that a case may leave behind, measured from just before it. Big request bodies
# give their memory back when their connections end; a case of many connections may leave
# the allocator holding a little more; every later case is measured from there, so a leak
# still shows.
RSS_SLACK_KB = 48 * 1024
RSS_SLACK_BUFFERS_KB = 160 * 1024
BUFFER_CASES = ("many_connections",)
FD_SLACK = 6


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


# ---- talking to the servers -----------------------------------------------------------------

def connect(port, source=None, timeout=5.0):
    s = socket.create_connection((HOST, port), timeout=timeout,
                                 source_address=(source, 0) if source else None)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_reply(s, timeout=5.0):
    """One reply: status line, headers and a Content-Length body. None when the peer closed
    or nothing came in time."""
    s.settimeout(timeout)
    data = b""
    deadline = time.monotonic() + timeout
    while b"\r\n\r\n" not in data:
        if time.monotonic() > deadline:
            return None
        try:
            chunk = s.recv(65536)
        except (socket.timeout, ConnectionError):
            return None
        if not chunk:
            return None
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    length = int(headers.get("content-length", "0") or 0)
    while len(rest) < length and time.monotonic() < deadline:
        try:
            chunk = s.recv(65536)
        except (socket.timeout, ConnectionError):
            break
        if not chunk:
            break
        rest += chunk
    status = lines[0]
    parts = status.split(" ", 2)
    code = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
    return {"status": status, "code": code, "headers": headers, "body": rest[:length]}


def read_replies(s, n, timeout=5.0):
    """n replies from one stream, however the bytes were split."""
    s.settimeout(timeout)
    data = b""
    out = []
    deadline = time.monotonic() + timeout
    while len(out) < n and time.monotonic() < deadline:
        while True:
            head_end = data.find(b"\r\n\r\n")
            if head_end < 0:
                break
            head = data[:head_end].decode("latin-1")
            m = re.search(r"(?im)^content-length:\s*(\d+)", head)
            length = int(m.group(1)) if m else 0
            if len(data) < head_end + 4 + length:
                break
            out.append(head.split("\r\n")[0])
            data = data[head_end + 4 + length:]
        if len(out) >= n:
            break
        try:
            chunk = s.recv(65536)
        except (socket.timeout, ConnectionError):
            break
        if not chunk:
            break
        data += chunk
    return out


def request(port, text, body=b"", source=None, timeout=5.0):
    s = connect(port, source)
    try:
        s.sendall(text.encode("latin-1") + body)
        return read_reply(s, timeout)
    finally:
        s.close()


def closed_by_peer(s, timeout):
    """True when the peer closes the connection within timeout (reading and dropping data)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        r, _, _ = select.select([s], [], [], max(0.0, deadline - time.monotonic()))
        if not r:
            continue
        try:
            if not s.recv(65536):
                return True
        except ConnectionError:
            return True
    return False


def options_ok():
    r = request(RAOP, "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n")
    return r is not None and r["code"] == 200 and r["headers"].get("cseq") == "1"


def server_info_ok():
    r = request(AIRPLAY, "GET /server-info HTTP/1.1\r\nContent-Length: 0\r\n\r\n")
    return r is not None and r["code"] == 200


# ---- the process under test -----------------------------------------------------------------

class Servers:
    def __init__(self, program, password=None):
        self.program = program
        self.password = password
        self.proc = None

    def start(self):
        args = [self.program, "--no-publish", "--raop-port", str(RAOP),
                "--airplay-port", str(AIRPLAY), "--mirror-port", str(MIRROR)]
        if self.password:
            args += ["--password", self.password]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True)
        listening = 0
        deadline = time.monotonic() + 15
        while listening < 3 and time.monotonic() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                break
            listening += "listening" in line
        check(listening == 3, "the servers did not start")
        # Drain the message log in the background so the pipe never fills.
        self.drain = subprocess.Popen(["cat"], stdin=self.proc.stdout, stdout=subprocess.DEVNULL)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if getattr(self, "drain", None):
            self.drain.wait(5)

    def alive(self):
        return self.proc.poll() is None

    def rss_kb(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def fds(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))


# ---- cases ----------------------------------------------------------------------------------

CASES = []


def case(fn):
    CASES.append(fn)
    return fn


def nul_plist():
    # A UTF-16 string with an embedded U+0000, as some senders' "model" values carry.
    return plistlib.dumps({"model": "Ph\u00f6ne\u0000X", "deviceID": "a\u0000b",
                           "name": "x\u0000", "streams": [{"type": 110}]},
                          fmt=plistlib.FMT_BINARY)


@case
def plist_with_embedded_nul(ctx):
    body = nul_plist()
    for port, line in ((RAOP, "SETUP rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 3\r\n"),
                       (AIRPLAY, "SETUP rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 3\r\n"),
                       (AIRPLAY, "POST /play HTTP/1.1\r\n")):
        request(port, line + "Content-Type: application/x-apple-binary-plist\r\n"
                f"Content-Length: {len(body)}\r\n\r\n", body)
        check(ctx.servers.alive(), f"crashed on a plist with NUL through {line.split()[0]}")


@case
def garbage(ctx):
    import random
    rnd = random.Random(7)
    for port in (RAOP, AIRPLAY, MIRROR):
        for _ in range(20):
            s = connect(port)
            s.sendall(bytes(rnd.getrandbits(8) for _ in range(rnd.randint(1, 4000))))
            s.close()


@case
def long_line(ctx):
    for port in (RAOP, AIRPLAY):
        s = connect(port)
        try:
            s.sendall(b"GET /" + b"A" * (10 << 20))
        except ConnectionError:
            pass
        s.close()


@case
def many_headers(ctx):
    for port in (RAOP, AIRPLAY):
        s = connect(port)
        try:
            s.sendall(b"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n" + b"X-A: b\r\n" * 100000 + b"\r\n")
            read_reply(s, 3)
        except ConnectionError:
            pass
        s.close()


@case
def absurd_length(ctx):
    for port in (RAOP, AIRPLAY):
        r = request(port, "POST /x HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n",
                    timeout=3)
        check(r is None or r["code"] >= 400, f"absurd length answered {r and r['status']}")


@case
def conflicting_lengths(ctx):
    for port, line in ((RAOP, "SET_PARAMETER rtsp://x RTSP/1.0\r\nCSeq: 4\r\n"),
                       (AIRPLAY, "POST /rate?value=1 HTTP/1.1\r\n")):
        s = connect(port)
        s.sendall((line + "Content-Length: 4\r\nContent-Length: 10\r\n\r\nabcd").encode())
        r = read_reply(s, 3)
        check(r is not None and r["code"] == 400, f"two lengths: {r and r['status']}")
        check(closed_by_peer(s, 3), "two lengths: the connection stays open")
        s.close()


@case
def pipelined_http(ctx):
    s = connect(AIRPLAY)
    one = "GET /server-info HTTP/1.1\r\nContent-Length: 0\r\n\r\n"
    s.sendall((one * 3).encode())
    got = read_replies(s, 3)
    s.close()
    check(len(got) == 3 and all(" 200 " in g + " " for g in got), f"pipelined: {got}")


@case
def pipelined_rtsp(ctx):
    s = connect(RAOP)
    s.sendall(b"".join(b"OPTIONS * RTSP/1.0\r\nCSeq: %d\r\n\r\n" % i for i in range(1, 4)))
    got = read_replies(s, 3)
    s.close()
    check(len(got) == 3, f"pipelined RTSP: {got}")


@case
def bare_lf(ctx):
    r = request(RAOP, "OPTIONS * RTSP/1.0\nCSeq: 9\n\n")
    check(r is not None and r["code"] == 200 and r["headers"].get("cseq") == "9",
          f"bare LF RTSP: {r and r['status']}")
    r = request(AIRPLAY, "GET /server-info HTTP/1.1\nContent-Length: 0\n\n")
    check(r is not None and r["code"] == 200, f"bare LF HTTP: {r and r['status']}")


@case
def every_request_answered(ctx):
    http = ["GET / HTTP/1.1\r\n\r\n",
            "GET /nothing-here HTTP/1.1\r\n\r\n",
            "GET /slideshow-features HTTP/1.1\r\n\r\n",
            "POST /play HTTP/1.1\r\n\r\n",
            "POST /play HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n",
            "BREW /pot HTTP/1.1\r\n\r\n"]
    for text in http:
        s = connect(AIRPLAY)
        s.sendall(text.encode())
        r = read_reply(s, 3)
        check(r is not None and r["code"] >= 200, f"no answer to {text.splitlines()[0]!r}")
        if "chunked" not in text:
            # The connection stays usable.
            s.sendall(b"GET /server-info HTTP/1.1\r\nContent-Length: 0\r\n\r\n")
            r2 = read_reply(s, 3)
            check(r2 is not None and r2["code"] == 200,
                  f"connection unusable after {text.splitlines()[0]!r}")
        s.close()
    s = connect(RAOP)
    s.sendall(b"FROB * RTSP/1.0\r\nCSeq: 5\r\n\r\n")
    r = read_reply(s, 3)
    check(r is not None and r["code"] in (400, 405, 501) and r["headers"].get("cseq") == "5",
          f"unknown RTSP method: {r and r['status']}")
    s.close()


@case
def lowercase_headers(ctx):
    s = connect(AIRPLAY)
    body = b"value=1"
    s.sendall(b"POST /rate?value=1 HTTP/1.1\r\ncontent-length: %d\r\n\r\n" % len(body) + body +
              b"GET /server-info HTTP/1.1\r\nCONTENT-LENGTH: 0\r\n\r\n")
    got = read_replies(s, 2)
    s.close()
    check(len(got) == 2 and " 200" in got[1], f"lowercase length: {got}")


@case
def slowloris(ctx):
    socks = []
    for i in range(20):
        s = connect(RAOP if i % 2 else AIRPLAY, source=f"127.0.1.{i + 1}")
        s.sendall(b"OPTIONS * RTSP/1.0\r\n")
        socks.append(s)
    for _ in range(4):
        time.sleep(0.5)
        for s in socks:
            try:
                s.sendall(b"X: y\r\n")
            except ConnectionError:
                pass
    check(options_ok() and server_info_ok(), "slow clients block others")
    for s in socks:
        s.close()


@case
def idle_connection_closed(ctx):
    # A connection that never completes a request is closed after about 10 s.
    s = connect(RAOP)
    s.sendall(b"OPTIONS * RTSP/1.0\r\n")
    check(closed_by_peer(s, 14), "a half request is kept open")
    s.close()


@case
def idle_socket_does_not_lock_out(ctx):
    idle = connect(RAOP, source="127.0.2.1")
    time.sleep(0.3)
    body = sdp()
    r = request(RAOP, "ANNOUNCE rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 2\r\n"
                f"Content-Type: application/sdp\r\nContent-Length: {len(body)}\r\n\r\n", body)
    check(r is not None and r["code"] != 453, f"idle socket locks out: {r and r['status']}")
    idle.close()


def sdp():
    return (b"v=0\r\no=iTunes 1 0 IN IP4 127.0.0.1\r\ns=iTunes\r\nc=IN IP4 127.0.0.1\r\n"
            b"t=0 0\r\nm=audio 0 RTP/AVP 96\r\na=rtpmap:96 AppleLossless\r\n"
            b"a=fmtp:96 352 0 16 40 10 14 2 255 0 0 44100\r\n")


@case
def second_device_answered_beside_a_session(ctx):
    # A second device's announcement is answered and takes nothing: the session runs on.
    a = connect(RAOP, source="127.0.3.1")
    body = sdp()
    a.sendall(b"ANNOUNCE rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 1\r\n"
              b"Content-Type: application/sdp\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
    r = read_reply(a, 3)
    check(r is not None and r["code"] == 200, f"first session: {r and r['status']}")
    a.sendall(b"SETUP rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/UDP;unicast;"
              b"mode=record;control_port=6001;timing_port=6002\r\n\r\n")
    r = read_reply(a, 3)
    a.sendall(b"RECORD rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 3\r\n\r\n")
    r = read_reply(a, 3)
    check(r is not None and r["code"] == 200, f"first session's RECORD: {r and r['status']}")
    b = connect(RAOP, source="127.0.3.2")
    b.sendall(b"ANNOUNCE rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 1\r\n"
              b"Content-Type: application/sdp\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
    r = read_reply(b, 3)
    check(r is not None and r["code"] == 200, f"second device: {r and r['status']}")
    a.sendall(b"OPTIONS * RTSP/1.0\r\nCSeq: 4\r\n\r\n")
    r = read_reply(a, 3)
    check(r is not None and r["code"] == 200, f"the session runs on: {r and r['status']}")
    b.close()
    a.close()


@case
def connection_caps(ctx):
    # One address: at most a few connections stay; many addresses: the port's cap holds.
    socks = []
    for i in range(40):
        try:
            socks.append(connect(AIRPLAY, source="127.0.4.1", timeout=2))
        except OSError:
            pass
    time.sleep(0.5)
    open_ones = [s for s in socks if not closed_by_peer(s, 0.05)]
    check(len(open_ones) <= 8, f"{len(open_ones)} connections from one address stay open")
    for s in socks:
        s.close()


@case
def big_bodies(ctx):
    # Sixty 16 MiB bodies from many addresses: buffered bytes stay bounded. A PUT /photo may
    # carry one (no passcode is set), the unknown POST is refused at its header block.
    socks = []
    heads = [b"%s /photo HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % (m, 16 << 20)
             for m in (b"PUT", b"POST")]
    chunk = b"\0" * (1 << 20)
    for i in range(60):
        try:
            s = connect(AIRPLAY, source=f"127.0.5.{i + 1}", timeout=2)
            s.sendall(heads[i % 2])
            socks.append(s)
        except OSError:
            pass
    for _ in range(15):
        for s in socks:
            try:
                s.setblocking(False)
                s.send(chunk)
            except (BlockingIOError, ConnectionError, OSError):
                pass
    time.sleep(1)
    check(ctx.servers.rss_kb() < ctx.rss0 + 200 * 1024, f"RSS {ctx.servers.rss_kb()} kB")
    for s in socks:
        s.close()


@case
def many_connections(ctx):
    socks = []
    for i in range(500):
        try:
            socks.append(connect((RAOP, AIRPLAY, MIRROR)[i % 3], source=f"127.0.6.{i % 250 + 1}",
                                 timeout=2))
        except OSError:
            pass
    time.sleep(0.5)
    for s in socks:
        s.close()


# ---- passcode memory (servers with a password) ----------------------------------------------

def digest(method, uri, password, challenge, user="iTunes"):
    realm = re.search(r'realm="([^"]*)"', challenge).group(1)
    nonce = re.search(r'nonce="([^"]*)"', challenge).group(1)
    md5 = lambda t: hashlib.md5(t.encode()).hexdigest()
    response = md5(f"{md5(f'{user}:{realm}:{password}')}:{nonce}:{md5(f'{method}:{uri}')}")
    return (f'Digest username="{user}", realm="{realm}", nonce="{nonce}", uri="{uri}", '
            f'response="{response}"')


def announce(s, cseq, auth=None, device="AABBCCDDEEFF"):
    body = sdp()
    extra = f"Authorization: {auth}\r\n" if auth else ""
    s.sendall((f"ANNOUNCE rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: {cseq}\r\n"
               f"DACP-ID: {device}\r\nActive-Remote: 1\r\n{extra}"
               f"Content-Type: application/sdp\r\nContent-Length: {len(body)}\r\n\r\n").encode()
              + body)
    return read_reply(s, 3)


def passcode_memory(program):
    password = "4321"
    servers = Servers(program, password)
    servers.start()
    try:
        a = connect(RAOP)
        r = announce(a, 1)
        check(r is not None and r["code"] == 401, f"no challenge: {r and r['status']}")
        auth = digest("ANNOUNCE", "rtsp://127.0.0.1/1", password, r["headers"]["www-authenticate"])
        r = announce(a, 2, auth)
        check(r is not None and r["code"] == 200, f"right passcode refused: {r and r['status']}")
        a.sendall(b"TEARDOWN rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 3\r\n\r\n")
        read_reply(a, 3)
        a.close()
        time.sleep(0.5)
        # Another client from the same address, without credentials or with the old header.
        b = connect(RAOP)
        r = announce(b, 1, device="112233445566")
        check(r is not None and r["code"] == 401, f"remembered by address: {r and r['status']}")
        b.close()
        c = connect(RAOP)
        r = announce(c, 1, auth, device="112233445566")
        check(r is not None and r["code"] == 401, f"old Authorization replayed: {r and r['status']}")
        c.close()
        check(servers.alive(), "crashed")
    finally:
        servers.stop()


# ---- driver ---------------------------------------------------------------------------------

class Context:
    pass


def settle(ctx, name):
    deadline = time.monotonic() + 15
    while True:
        rss, fds = ctx.servers.rss_kb(), ctx.servers.fds()
        slack = RSS_SLACK_BUFFERS_KB if name in BUFFER_CASES else RSS_SLACK_KB
        ok = rss <= ctx.rss0 + slack and fds <= ctx.fd0 + FD_SLACK
        if ok or time.monotonic() > deadline:
            break
        time.sleep(0.5)
    check(ok, f"after {name}: RSS {rss} kB (start {ctx.rss0}), fds {fds} (start {ctx.fd0})")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("program")
    ap.add_argument("--only", action="append")
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--ports", default="50000,7000,7100", help="AirTunes, AirPlay, mirroring")
    args = ap.parse_args()
    global RAOP, AIRPLAY, MIRROR
    RAOP, AIRPLAY, MIRROR = (int(p) for p in args.ports.split(","))
    names = [c.__name__ for c in CASES] + ["passcode_memory"]
    if args.list:
        print("\n".join(names))
        return 0
    chosen = set(args.only or names)
    passed = failed = 0
    ctx = Context()
    ctx.servers = Servers(args.program)
    ctx.servers.start()
    try:
        time.sleep(0.5)
        ctx.rss0, ctx.fd0 = ctx.servers.rss_kb(), ctx.servers.fds()
        for fn in CASES:
            if fn.__name__ not in chosen:
                continue
            try:
                ctx.rss0 = ctx.servers.rss_kb()
                fn(ctx)
                check(ctx.servers.alive(), "the process died")
                settle(ctx, fn.__name__)
                check(options_ok(), "OPTIONS no longer answered")
                check(server_info_ok(), "GET /server-info no longer answered")
                print(f"ok   {fn.__name__}", flush=True)
                passed += 1
            except (Failure, OSError) as e:
                print(f"FAIL {fn.__name__}: {e}", flush=True)
                failed += 1
                if not ctx.servers.alive():
                    ctx.servers.stop()
                    ctx.servers = Servers(args.program)
                    ctx.servers.start()
                    ctx.rss0, ctx.fd0 = ctx.servers.rss_kb(), ctx.servers.fds()
    finally:
        ctx.servers.stop()
    if "passcode_memory" in chosen:
        try:
            passcode_memory(args.program)
            print("ok   passcode_memory", flush=True)
            passed += 1
        except (Failure, OSError) as e:
            print(f"FAIL passcode_memory: {e}", flush=True)
            failed += 1
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
