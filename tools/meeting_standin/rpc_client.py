#!/usr/bin/env python3
"""An independent client of beamdock's local RPC, written from docs/rpc.md.

  rpc_client.py --beamdock PATH   starts beamdock as its child, serves the sink, drives every
                                  operation and a set of hostile frames; exits 0 when all held.
  rpc_client.py --probe SOCKET    connects and sends one stop call; prints "refused" when the
                                  server closed the connection without a reply, else "answered".
"""
import argparse
import os
import secrets
import select
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time

FAILURES = []


def check(cond, what):
    if not cond:
        FAILURES.append(what)
        print("FAILED:", what, flush=True)


def private_folder(d):
    try:
        st = os.lstat(d)
    except OSError:
        return False
    return stat.S_ISDIR(st.st_mode) and st.st_uid == os.geteuid() and (st.st_mode & 0o077) == 0


def runtime_dir():
    d = os.environ.get("XDG_RUNTIME_DIR")
    if d and d.startswith("/") and private_folder(d):
        return d
    # As beamdock chooses: the user's runtime folder, else a new private one in $TMPDIR (or
    # /tmp), handed to the child through the environment.
    d = "/run/user/%d" % os.geteuid()
    if not private_folder(d):
        base = os.environ.get("TMPDIR", "")
        if not (base.startswith("/") and os.path.isdir(base)):
            base = "/tmp"
        d = tempfile.mkdtemp(prefix="beamdock-%d-" % os.geteuid(), dir=base)
    os.environ["XDG_RUNTIME_DIR"] = d
    return d


def recv_exact(s, n):
    out = b""
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk:
            return None
        out += chunk
    return out


def read_frame(s):
    head = recv_exact(s, 4)
    if head is None:
        return None
    (n,) = struct.unpack("<I", head)
    return recv_exact(s, n)


def write_frame(s, body):
    s.sendall(struct.pack("<I", len(body)) + body)


def call_body(op, handle=0, arg=0, data=None):
    flags = 1 if data is not None else 0
    data = data or b""
    return struct.pack("<IQiII", op, handle, arg, flags, len(data)) + data


def call(s, op, handle=0, arg=0, data=None):
    write_frame(s, call_body(op, handle, arg, data))
    body = read_frame(s)
    if body is None:
        return None
    status, result, h, n = struct.unpack_from("<IiQI", body)
    return status, result, h, body[20:20 + n]


class Sink(threading.Thread):
    def __init__(self, path):
        super().__init__(daemon=True)
        self.path = path
        self.messages = []
        self.lock = threading.Lock()
        if os.path.exists(path):
            os.unlink(path)
        old = os.umask(0o177)
        self.srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.srv.bind(path)
        os.umask(old)
        self.srv.listen(4)

    def run(self):
        while True:
            try:
                conn, _ = self.srv.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        while True:
            body = read_frame(conn)
            if body is None:
                return
            op, client, code, value, flags, n = struct.unpack_from("<IiiiII", body)
            with self.lock:
                self.messages.append((op, client, code, value, body[24:24 + n]))
            write_frame(conn, struct.pack("<Ii", 0, 0))

    def codes(self):
        with self.lock:
            return [m[2] for m in self.messages if m[0] == 1]

    def find(self, code):
        with self.lock:
            return [m for m in self.messages if m[0] == 1 and m[2] == code]

    def wait(self, code, timeout=5.0):
        end = time.time() + timeout
        while time.time() < end:
            if self.find(code):
                return True
            time.sleep(0.02)
        return False


def connect(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(20)
    s.connect(path)
    return s


def drive(beamdock):
    rdir = runtime_dir()
    uid = os.geteuid()
    sink = Sink(os.path.join(rdir, "snxhostsink%d%d" % (uid, os.getpid())))
    sink.start()
    efd = os.eventfd(0)
    env = dict(os.environ, BEAMDOCK_NO_DNSSD_DAEMON="1")
    child = subprocess.Popen([beamdock, "-event", str(efd), "-pid", str(os.getpid())],
                             pass_fds=(efd,), env=env)
    ready, _, _ = select.select([efd], [], [], 10)
    check(bool(ready), "beamdock signals its event")
    if not ready:
        child.kill()
        return
    os.eventfd_read(efd)
    endpoint = os.path.join(rdir, "beamdock%d%d" % (uid, child.pid))
    check((os.stat(endpoint).st_mode & 0o777) == 0o600, "endpoint is 0600")
    s = connect(endpoint)

    st, res, handle, _ = call(s, 0, arg=7)
    check(st == 0 and res == 1 and handle != 0, "create gives a handle")
    m769 = sink.find(769)
    check(len(m769) == 1 and m769[0][3] == child.pid and m769[0][1] == 7,
          "769 carries beamdock's pid and the client value")

    name = "Py Room".encode("utf-16-le") + b"\0\0"
    check(call(s, 5, handle, 48, name)[1] == 1, "caps 48")
    check(call(s, 5, handle, 50, struct.pack("<i", 1))[1] == 1, "caps 50")
    check(call(s, 5, handle, 49, b"2468\0")[1] == 1, "caps 49")
    check(call(s, 5, handle, 49, b"12345678\0")[1] == 0, "caps 49 refuses 8 characters")
    check(call(s, 5, handle, 50, struct.pack("<i", 3))[1] == 0, "caps 50 refuses 3")
    check(call(s, 5, handle, 50, None)[1] == 0, "caps 50 needs data")
    check(call(s, 5, handle, 51, struct.pack("<i", 0))[1] == 1, "caps 51")
    check(call(s, 5, handle, 52, struct.pack("<4i", 0, 0, 1280, 720))[1] == 1, "caps 52")
    check(call(s, 5, handle, 53, struct.pack("<i", 0))[1] == 1, "caps 53")
    check(call(s, 5, handle, 54, struct.pack("<i", 0))[1] == 1, "caps 54")
    check(call(s, 5, handle, 55, b"linkpass\0")[1] == 1, "caps 55")
    check(call(s, 5, handle, 99, struct.pack("<i", 0))[1] == 0, "unknown caps code")

    st, res, _, _ = call(s, 1, handle, 0)
    check(st == 0 and res == 1, "start")
    check(sink.wait(772), "772 after start")
    m770 = sink.find(770)
    check(len(m770) == 1 and m770[0][3] != 0, "770 carries a window id")
    m773 = sink.find(773)
    check(len(m773) == 1 and len(m773[0][4]) == 264, "773 carries 264 bytes")
    if m773:
        info = m773[0][4]
        check(info[128:136] == b"Py Room\0", "773 service name")
        check(info[256:261] == b"2468\0", "773 passcode")
    check(call(s, 3, handle, 1)[0] == 0, "publish answers")
    check(call(s, 4, handle, 1)[1] == 1, "show")

    record = struct.pack("<6i", 1, 0, 0, 640, 360, 0)
    st, res, _, back = call(s, 6, handle, 0, record)
    check(st == 0 and res == 1 and len(back) == 24, "operate 1")
    vid = struct.unpack("<6i", back)[5] if len(back) == 24 else 0
    check(vid != 0, "operate 1 echoes the new id")
    for op in (2, 5, 3, 4):
        r = call(s, 6, handle, 0, struct.pack("<6i", op, 5, 5, 320, 180, vid))
        check(r[1] == 1, "operate %d" % op)
    check(call(s, 6, handle, 0, struct.pack("<5i", 1, 0, 0, 1, 1))[1] == 0,
          "operate refuses a short record")

    # Hostile requests: error replies, and the connection goes on serving.
    write_frame(s, b"\x01\x02\x03")
    body = read_frame(s)
    check(body is not None and struct.unpack_from("<I", body)[0] == 1, "short body: status 1")
    check(call(s, 99, handle)[0] == 2, "unknown op: status 2")
    check(call(s, 2, secrets.randbits(64) | 1)[0] == 3, "made-up handle: status 3")
    bad = struct.pack("<IQiII", 5, handle, 48, 1, 1000) + b"ab"
    write_frame(s, bad)
    body = read_frame(s)
    check(body is not None and struct.unpack_from("<I", body)[0] == 1,
          "data length past the body: status 1")
    # The handle is worth nothing on another connection.
    s2 = connect(endpoint)
    check(call(s2, 2, handle)[0] == 3, "foreign connection: status 3")
    # A frame over 64 KiB closes that connection only.
    s2.sendall(struct.pack("<I", 65537))
    check(s2.recv(1) == b"", "oversized frame closes its connection")
    s2.close()

    check(call(s, 2, handle)[1] == 1, "stop")
    st, res, h, _ = call(s, 7, handle)
    check(st == 0 and res == 1 and h == 0, "destroy")
    check(call(s, 2, handle)[0] == 3, "stale handle: status 3")
    check(call(s, 7, handle)[0] == 3, "second destroy: status 3")
    time.sleep(0.3)
    check(child.poll() is None, "destroy of the last context keeps beamdock")

    # A context left behind runs down with its connection, and beamdock quits.
    st, res, handle2, _ = call(s, 0, arg=7)
    check(res == 1 and handle2 != 0, "second create")
    s.close()
    try:
        code = child.wait(timeout=10)
    except subprocess.TimeoutExpired:
        child.kill()
        code = None
    check(code == 0, "rundown of the last context ends beamdock with 0 (got %r)" % code)
    sink.srv.close()
    os.unlink(sink.path)


def probe(path):
    try:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(5)
        s.connect(path)
        r = call(s, 2, 1)
        print("refused" if r is None else "answered", flush=True)
    except (OSError, struct.error) as e:
        print("refused (%s)" % e.__class__.__name__, flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--beamdock")
    ap.add_argument("--probe")
    a = ap.parse_args()
    if a.probe:
        probe(a.probe)
        return 0
    drive(a.beamdock)
    print("%d failures" % len(FAILURES), flush=True)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
