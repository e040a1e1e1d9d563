#!/usr/bin/env python3
"""Hostile local clients against the rodozev link of a real beamdock, in a private network
namespace (root): beamdock hosted by the stand-in (with a link password) and beamdock started
by hand (no arguments).

Cases: reliable mode asked before any password, a flood of data-port senders that complete
the pkg handshake, password guesses from several loopback addresses, one-byte segments,
password guesses from 127.0.0.1 by this and another user while the meeting client binds, two
other users holding 1,550 connections that guess again after every answer, two other users
holding or trickling connections that never finish the pkg handshake, two other users connecting
and resetting at full rate, one other user connecting and closing (or resetting) at full rate
while the receiver runs as root and as an ordinary user. The meeting client's bind is timed
against the time the receiver and this script could run (BIND_BOUND), not against the wall clock
alone. The receiver starts
with the soft descriptor limit of a desktop session below its hard limit of 1024. After each case
the receiver must live, its RSS and descriptors must come back to within 16 MB (64 MB after the
holders) and 2 of where they were, and while the case runs the stand-in's own link must still
bind (hosted).

  link_hostile.py STANDIN BEAMDOCK PKG_CLIENT_DIR [--host HOST] [--only CASE ...]
HOST: hosted (the stand-in and the receiver run as root), hosted_user (as RECEIVER_UID),
standalone, or all of them (both, the default).
Exit 0 when every case passed, 1 otherwise, 77 when skipped (no root or no unshare).
"""
import argparse
import os
import resource
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                "beamdock_hostile"))
from hostile_common import cpu_waits  # noqa: E402  (time spent waiting for a CPU)

CMD_PORT, DATA_PORT = 8888, 8889
HOST = "127.0.0.1"
PASSWORD = "hostile-case-pass-17"
RSS_SLACK_KB = 16 * 1024
FD_SLACK = 2
# The receiver's descriptor limits as it starts: a desktop session's soft limit under a hard one
# of 1024 (the receiver raises the soft one to the hard one).
SOFT_FDS, HARD_FDS = 512, 1024
# The ordinary user the receiver runs as on the hosted_user host, and the other users that attack.
RECEIVER_UID = 65531

pkg = None  # the pkg client module, imported from PKG_CLIENT_DIR


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


# ---- the receiver ---------------------------------------------------------------------------

def proc_status(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def port_open(port):
    try:
        socket.create_connection((HOST, port), timeout=1).close()
        return True
    except OSError:
        return False


class Receiver:
    """The receiver, hosted by the stand-in or started by hand; `uid`: hosted, the user the
    stand-in and the receiver run as (0: root)."""

    def own_copy(self, path, uid):
        """A copy of the program PATH in the receiver's folder, owned by UID."""
        copy = os.path.join(self.dir, os.path.basename(path))
        shutil.copy2(path, copy)
        os.chown(copy, uid, uid)
        return copy

    def __init__(self, standin, beamdock, hosted, uid=0):
        self.hosted = hosted
        self.uid = uid
        self.dir = tempfile.mkdtemp(prefix="bd_link_hostile")
        env = dict(os.environ, BEAMDOCK_NO_DNSSD_DAEMON="1", XDG_RUNTIME_DIR=self.dir,
                   XDG_STATE_HOME=self.dir, XDG_CONFIG_HOME=self.dir, HOME=self.dir,
                   BEAMDOCK_AUDIO_DEVICE="null")
        os.chmod(self.dir, 0o700)
        os.chown(self.dir, uid, uid)
        if uid:
            # Another user may not reach the build (a clone in a private temporary folder):
            # it runs copies of its own.
            standin, beamdock = (self.own_copy(path, uid) for path in (standin, beamdock))
        self.xvfb = None
        if hosted:
            env.pop("DISPLAY", None)
            args = [standin, "--beamdock", beamdock, "--no-publish", "--link-password", PASSWORD,
                    "--seconds", "900"]
        else:
            # Started by hand, it needs a display for its window: a private Xvfb, on a number
            # that it found free itself (another run's server may hold any other), which it
            # writes once it takes connections.
            ready, told = os.pipe()
            self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(told), "-nolisten", "tcp"],
                                         pass_fds=(told,), stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
            os.close(told)
            with os.fdopen(ready) as f:
                number = f.readline().strip()
            if not number:
                raise RuntimeError("Xvfb did not start")
            env["DISPLAY"] = ":" + number
            args = [beamdock]
        self.out = open(os.path.join(self.dir, "out"), "w")
        self.err = open(os.path.join(self.dir, "err"), "w")

        def limits_and_user():
            resource.setrlimit(resource.RLIMIT_NOFILE, (SOFT_FDS, HARD_FDS))
            if uid:
                os.setgroups([])
                os.setresgid(uid, uid, uid)
                os.setresuid(uid, uid, uid)

        self.proc = subprocess.Popen(args, stdout=self.out, stderr=self.err, env=env,
                                     start_new_session=True, preexec_fn=limits_and_user)
        self.pid = self.proc.pid if not hosted else 0
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if hosted and not self.pid:
                with open(os.path.join(self.dir, "out")) as f:
                    text = f.read()
                if "beamdock pid " in text:
                    self.pid = int(text.split("beamdock pid ")[1].split()[0])
            if self.pid and port_open(CMD_PORT):
                break
            time.sleep(0.2)
        check(self.pid and port_open(CMD_PORT), "the receiver's link never listened")
        # The data listener opens with the first command connection.
        self.as_own_user(first_hello)
        time.sleep(0.5)

    def as_own_user(self, f, *args):
        """f(*args) run by the receiver's own user (the meeting client's): here, or in a child
        of that user when the receiver runs as another one. What f returned (a dict)."""
        if self.uid == os.geteuid():
            return f(*args)
        return collect([as_other_user(self.uid, 256, f, *args)])[0]

    def timed_bind(self):
        """timed_bind() by the meeting client, of the receiver's own user."""
        return self.as_own_user(lambda: {"bind": timed_bind(self.pid)}).get("bind", (None, 0))

    def alive(self):
        return os.path.exists("/proc/%d" % self.pid) and \
            "State:\tZ" not in open("/proc/%d/status" % self.pid).read()

    def stop(self):
        try:
            os.killpg(self.proc.pid, 2)
            self.proc.wait(timeout=20)
        except (OSError, subprocess.TimeoutExpired):
            pass
        try:
            os.killpg(self.proc.pid, 9)
        except OSError:
            pass
        # Hosted, the receiver has a process group of its own and ends after the stand-in: its
        # ports are free again before the next receiver starts.
        def receiver_alive():
            try:
                return self.hosted and self.pid and self.alive()
            except OSError:
                return False
        deadline = time.monotonic() + 20
        while receiver_alive() and time.monotonic() < deadline:
            time.sleep(0.1)
        if receiver_alive():
            try:
                os.kill(self.pid, 9)
            except OSError:
                pass
        if self.xvfb:
            self.xvfb.kill()
            self.xvfb.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def first_hello():
    c = LinkClient()
    c.hello()
    c.close()
    return {}


# ---- link clients ---------------------------------------------------------------------------

def doc(cmd, extra=""):
    return ('<protocol name="asp" ver="1" cmd="%s"%s' % (cmd, extra)).encode()


NEGOTIATE = doc("negotiate", '><ele name="share audio" value="0"/><ele name="as profile" '
                'value="3"/><ele name="audio codec" value=""/></protocol>') + b"\0"


def authenticate(pwd):
    return doc("authenticate", ' pwd="%s"/>' % pwd) + b"\0"


class LinkClient:
    """A command connection: pkg over TCP, then the command documents."""

    def __init__(self, source=None, mode=0, timeout=5.0):
        self.c = pkg.Client.__new__(pkg.Client)
        self.c.udp = False
        self.c.buf = b""
        self.c.channel_id = 0
        self.c.seq = 0
        self.c.sock = socket.create_connection((HOST, CMD_PORT), timeout=timeout,
                                               source_address=(source, 0) if source else None)
        self.c.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.mode = mode

    def handshake(self, **kw):
        return self.c.handshake(mode=self.mode, **kw)

    def next_doc(self):
        while True:
            u = self.c.recv_skipping_keepalives()
            if u is None or u[0] == pkg.CLOSE:
                return None
            if u[0] == pkg.DATA:
                return u[1]

    def hello(self):
        """Handshake and negotiate; the server's answer to the negotiate."""
        r = self.handshake()
        check(r is not None and r["status"] == 0, "handshake refused: %r" % (r,))
        check(b'cmd="negotiate"' in (self.next_doc() or b""), "no negotiate from the server")
        self.c.send_data(NEGOTIATE)
        return self.next_doc() or b""

    def guess(self, pwd):
        self.c.send_data(authenticate(pwd))
        return self.next_doc() or b""

    def close(self):
        try:
            self.c.sock.close()
        except OSError:
            pass


def legit_link_binds(standin):
    """The stand-in's own link end: True when it bound."""
    r = subprocess.run([standin, "--link", "--port", str(CMD_PORT), "--password", PASSWORD,
                        "--packets", "20", "--rate", "100", "--seconds", "6"],
                       capture_output=True, text=True, timeout=60)
    return r.returncode == 0 and "bind: 1" in r.stdout, r.stdout + r.stderr


class Attack:
    """Runs f(stop_event) on a thread until stopped."""

    def __init__(self, f):
        self.stop_event = threading.Event()
        self.error = None
        self.thread = threading.Thread(target=self.run, args=(f,), daemon=True)
        self.thread.start()

    def run(self, f):
        try:
            f(self.stop_event)
        except Exception as e:  # the receiver may drop the attacker at any point
            self.error = e

    def stop(self):
        self.stop_event.set()
        self.thread.join(60)


# ---- the cases ------------------------------------------------------------------------------

def case_reliable_before_password(rx, standin, report):
    """Ten command connections ask the reliable layer and send messages 1..511 of 60 KB that
    never get message 0."""
    conns = []
    statuses = []
    for i in range(10):
        c = LinkClient(mode=pkg.MODE_RELIABLE)
        r = c.handshake(version=3, rcv=512, snd=512, alive=3600000)
        statuses.append(None if r is None else r["status"])
        conns.append(c)
    body = bytes(60000)

    def blast(stop):
        for c in conns:
            for q in range(1, 512):
                if stop.is_set():
                    return
                try:
                    c.c.send_data(bytes([pkg.R_DATA]) + struct.pack(">HB", q, 0) + body)
                except OSError:
                    break

    a = Attack(blast)
    if rx.hosted:
        ok, out = legit_link_binds(standin)
        check(ok, "the stand-in's link did not bind during the case:\n" + out)
    a.stop()
    peak = proc_status(rx.pid, "VmRSS")
    for c in conns:
        c.close()
    report("reliable mode statuses %s, RSS during %d kB" % (statuses, peak))
    check(all(s == 508 for s in statuses), "reliable mode was not refused: %s" % statuses)


def case_data_port_flood(rx, standin, report):
    """4,200 senders from addresses of their own complete the pkg handshake on the data port
    with an alive time of an hour, and keep coming while the stand-in binds."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 16384), hard))
    answered = [0]

    def wave(stop, base):
        socks = []
        try:
            for i in range(4200):
                if stop.is_set():
                    break
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                s.bind(("127.%d.%d.%d" % (base, i // 250, i % 250 + 1), 0))
                s.connect((HOST, DATA_PORT))
                s.send(bytes([pkg.REQUEST]) + pkg.request_body(version=3, alive=3600000))
                socks.append(s)
                if i % 100 == 99:
                    time.sleep(0.005)
            time.sleep(0.5)
            for s in socks:
                s.setblocking(False)
                try:
                    if s.recv(2048)[:1] == bytes([pkg.RESPONSE]):
                        answered[0] += 1
                except OSError:
                    pass
        finally:
            for s in socks:
                s.close()

    wave(threading.Event(), 1)
    a = Attack(lambda stop: [wave(stop, 2 + k % 50) for k in range(1000) if not stop.is_set()])
    if rx.hosted:
        ok, out = legit_link_binds(standin)
        check(ok, "the stand-in's link did not bind during the flood:\n" + out)
    a.stop()
    report("data port: %d handshakes answered" % answered[0])
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def case_password_guesses(rx, standin, report):
    """Guessers on five loopback addresses for ten seconds, five guesses per connection; one
    address then sends the right password on the heels of its fifth wrong one."""
    counts = {"answers": 0, "connections": 0}
    cpu0 = cpu_seconds(rx.pid)

    def guesser(stop, source):
        while not stop.is_set():
            try:
                c = LinkClient(source=source, timeout=2.0)
                counts["connections"] += 1
                if b"authenticate" not in c.hello():
                    c.close()
                    continue
                for k in range(5):
                    if not c.guess("guess-%d" % k):
                        break
                    counts["answers"] += 1
                c.close()
            except (OSError, Failure):
                time.sleep(0.01)

    attacks = [Attack(lambda stop, s=s: guesser(stop, s))
               for s in ("127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6")]
    time.sleep(3)
    if rx.hosted:
        ok, out = legit_link_binds(standin)
        check(ok, "the stand-in's link did not bind during the guessing:\n" + out)
    time.sleep(2)
    stop_all(attacks)
    report("guessing: %d answers on %d connections, %.2f s of the receiver's CPU" %
           (counts["answers"], counts["connections"], cpu_seconds(rx.pid) - cpu0))
    # Four wrong guesses, then on a new connection a fifth and at once, before its answer, the
    # right one: a wrong guess costs its connection a wait that the next guess cannot skip.
    c = LinkClient(source="127.0.0.7")
    check(b"authenticate" in c.hello(), "no password asked")
    for k in range(4):
        c.guess("wrong-%d" % k)
    c.close()
    c = LinkClient(source="127.0.0.7")
    c.hello()
    c.c.send_data(authenticate("wrong-4"))
    answer = c.guess(PASSWORD)
    while answer and b'cmd="bye"' not in answer and b"welcome" not in answer:
        answer = c.next_doc() or b""
    c.close()
    check(b"welcome" not in answer, "a guess sent before the answer to the one before was heard")


def guess_loop(stop, counts, n=0):
    """One command connection after another guessing wrong passwords, each guess after the answer
    to the one before; counts the answers."""
    while not stop.is_set():
        c = None
        try:
            c = LinkClient(timeout=20.0)
            if b"authenticate" not in c.hello():
                continue
            while not stop.is_set():
                answer = c.guess("wrong-%d" % n)
                n += 1
                if not answer:
                    break
                counts["answers"] += 1
                if b'cmd="bye"' in answer:
                    break
        except (OSError, Failure):
            stop.wait(0.05)
        finally:
            if c:
                c.close()


def guessers(counts, connections):
    return [Attack(lambda stop, k=k: guess_loop(stop, counts, 1000 * k))
            for k in range(connections)]


def stop_all(attacks):
    for a in attacks:
        a.stop_event.set()
    for a in attacks:
        a.stop()


def guessing_for(seconds, connections):
    """Guesses on `connections` connections for `seconds`; how many answers came."""
    counts = {"answers": 0}
    attacks = guessers(counts, connections)
    time.sleep(seconds)
    stop_all(attacks)
    return counts


# A bind takes a few round trips through the receiver: it is due within BIND_BOUND seconds of the
# time the receiver's threads and this script could run. The time either waited for a CPU (a
# loaded machine) is not counted; a receiver that keeps the client waiting (a deadline, a paused
# listener, a dropped connect) still shows in full, but for the one case where dropping is the
# documented answer (a flood past the listener's refusal budget, closing_churn).
BIND_BOUND = 1.0
# A connect dropped by a full queue is sent again by the client's kernel after this long.
SYN_RESEND_S = 1.0


def timed_bind(rx_pid):
    """(seconds of a client bind, the part of them spent waiting for a CPU); (None, w) when it
    did not bind."""
    w0 = cpu_waits(rx_pid)
    try:
        t = client_binds()
    except (OSError, Failure):
        t = None
    return t, cpu_waits(rx_pid) - w0


def binds_in_time(binds):
    return all(t is not None and t - w < BIND_BOUND for t, w in binds)


def binds_text(binds):
    done = [(t, w) for t, w in binds if t is not None]
    slowest = max(done, key=lambda b: b[0] - b[1], default=(0, 0))
    return "the client bound %d of %d times, the slowest in %.2f s (%.2f s of it waiting for a " \
           "CPU)" % (len(done), len(binds), slowest[0], slowest[1])


def client_binds():
    """The meeting client's link: negotiate, the password, then the bind on the data port. The
    seconds it took, or None when it did not bind."""
    start = time.monotonic()
    c = LinkClient(timeout=5.0)
    d = None
    try:
        answer = c.hello()
        if b'cmd="authenticate"' in answer:
            answer = c.guess(PASSWORD)
        at = answer.find(b'name="bind token" value="')
        if b'cmd="welcome"' not in answer or at < 0:
            return None
        token = answer[at + 25:answer.index(b'"', at + 25)]
        # Datagrams: the request and the bind go again until answered (a bind is answered
        # anew on a bound connection).
        d = pkg.Client(HOST, DATA_PORT, udp=True, timeout=5.0)
        deadline = start + 5.0
        while True:
            if time.monotonic() > deadline:
                return None
            d.send_unit(pkg.REQUEST, pkg.request_body())
            if any(u[0] == pkg.RESPONSE for u in d.poll_units(0.1, pkg.RESPONSE)):
                break
        while time.monotonic() < deadline:
            d.send_data(b"\0" + token + b"\0")
            end = time.monotonic() + 0.1
            while time.monotonic() < end:
                if b"\0\1" in d.poll_data(end - time.monotonic()):
                    return time.monotonic() - start
        return None
    finally:
        c.close()
        if d:
            d.close()


# The receiver's share of a core under the guessers: a few per cent on a quiet machine, more on a
# loaded one (the kernel's accepting and closing is charged to it); one that spins or works per
# guess takes far more.
GUESSERS_SHARE = 0.25


def case_local_guessers(rx, standin, report):
    """Guessers on 127.0.0.1, as every local client is: one connection and fifty of this user,
    one and fifty of another user (nobody). The meeting client binds within a second (less the
    time it waited for a CPU) on each of 30 tries; the guesses' answers come at most ten a second
    overall; the receiver spends under GUESSERS_SHARE of a core on them. (Most of that is the
    kernel's part of accepting and closing the refused connections, some 850 a second here.)"""
    counts = {"answers": 0}
    started = time.monotonic()
    # Another user (nobody) guessing beside them.
    others = [as_other_user(65534, None, guessing_for, 12, 51)] if os.geteuid() == 0 else []
    attacks = guessers(counts, 51)
    time.sleep(3)
    cpu0, t0 = cpu_seconds(rx.pid), time.monotonic()
    time.sleep(5)
    share = (cpu_seconds(rx.pid) - cpu0) / (time.monotonic() - t0)
    binds = [timed_bind(rx.pid) for _ in range(30)]
    stop_all(attacks)
    other = sum(st.get("answers", 0) for st in collect(others))
    elapsed = time.monotonic() - started
    answers = counts["answers"] + other
    report("local guessers: %d answers in %.1f s (%d to another user), %.1f %% of a core; %s" %
           (answers, elapsed, other, 100 * share, binds_text(binds)))
    check(binds_in_time(binds), "the client did not bind in time every time: %s" % binds)
    check(answers <= 10 * elapsed + 10, "%d answers in %.1f s" % (answers, elapsed))
    check(share < GUESSERS_SHARE, "the guesses took %.1f %% of a core" % (100 * share))


def fd_limit(pid):
    """The soft descriptor limit of the process."""
    with open("/proc/%d/limits" % pid) as f:
        for line in f:
            if line.startswith("Max open files"):
                return int(line.split()[3])
    return 0


def holder(uid, connections, seconds):
    """Another user's process (uid) that keeps `connections` command connections open, each
    guessing a wrong password again after every answer and coming back at once when closed;
    what it did."""
    import selectors
    sel = selectors.DefaultSelector()
    stats = {"connects": 0, "negotiated": 0, "answers": 0, "held": 0}
    retry = []  # times at which a slot connects again
    slots = {}

    def open_one():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.connect_ex((HOST, CMD_PORT))
        slots[s] = {"buf": b"", "sent": False, "n": 0}
        sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
        stats["connects"] += 1

    def drop(s):
        sel.unregister(s)
        s.close()
        del slots[s]
        retry.append(time.monotonic() + 0.05)

    def send_unit(s, utype, body):
        try:
            s.send(struct.pack(">BH", utype, len(body)) + body)
        except OSError:
            pass

    end = time.monotonic() + seconds
    # The first connections come a few at a time, so that the listener's backlog takes them.
    retry = [time.monotonic() + 0.002 * k for k in range(connections)]
    while time.monotonic() < end:
        now = time.monotonic()
        while retry and retry[0] <= now and len(slots) < connections:
            retry.pop(0)
            open_one()
        stats["held"] = max(stats["held"], sum(1 for v in slots.values() if v["n"] > 0))
        for key, mask in sel.select(0.05):
            s = key.fileobj
            st = slots[s]
            if mask & selectors.EVENT_WRITE and not st["sent"]:
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                    drop(s)
                    continue
                send_unit(s, pkg.REQUEST, pkg.request_body())
                st["sent"] = True
                sel.modify(s, selectors.EVENT_READ)
                continue
            if not mask & selectors.EVENT_READ:
                continue
            try:
                chunk = s.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                drop(s)
                continue
            st["buf"] += chunk
            while len(st["buf"]) >= 3:
                utype, n = struct.unpack(">BH", st["buf"][:3])
                if len(st["buf"]) < 3 + n:
                    break
                body, st["buf"] = st["buf"][3:3 + n], st["buf"][3 + n:]
                if utype != pkg.DATA:
                    continue
                if b'cmd="negotiate"' in body:
                    stats["negotiated"] += 1
                    send_unit(s, pkg.DATA, NEGOTIATE)
                elif b'authenticate"' in body:
                    if st["n"]:
                        stats["answers"] += 1
                    st["n"] += 1
                    send_unit(s, pkg.DATA, authenticate("wrong-%d-%d" % (uid, st["n"])))
    return stats


def case_descriptor_holders(rx, standin, report):
    """Two other users hold 775 command connections each, guessing again after every answer and
    reconnecting as soon as one is closed. The receiver runs under a hard limit of 1024 descriptors.
    During the attack the meeting client binds within a second 8 times of 8 and a sender's probe
    on 7000 is answered."""
    limit = fd_limit(rx.pid)
    seconds = 30
    children = [as_other_user(uid, 775 + 64, holder, uid, 775, seconds) for uid in (65534, 65533)]
    started = time.monotonic()
    # Long enough for every connection to be accepted, where the receiver lets them stay.
    time.sleep(12)
    peak = fd_count(rx.pid)
    cpu0, t0 = cpu_seconds(rx.pid), time.monotonic()
    binds = []
    for _ in range(8):
        binds.append(timed_bind(rx.pid))
        peak = max(peak, fd_count(rx.pid))
        time.sleep(0.3)
    share = (cpu_seconds(rx.pid) - cpu0) / (time.monotonic() - t0)
    probe = None
    try:
        s = socket.create_connection((HOST, 7000), timeout=3)
        s.settimeout(3)
        s.sendall(b"GET /server-info HTTP/1.1\r\nContent-Length: 0\r\n\r\n")
        probe = s.recv(4096).split(b"\r\n")[0]
        s.close()
    except OSError:
        pass
    stats = [repr(st) for st in collect(children)]
    report("holders for %.0f s: %s; receiver limit %d, up to %d descriptors, %.1f %% of a core; "
           "%s; probe on 7000: %r" %
           (time.monotonic() - started, "; ".join(stats), limit, peak, 100 * share,
            binds_text(binds), probe))
    check(binds_in_time(binds), "the client did not bind in time every time: %s" % binds)
    check(probe is not None and probe.startswith(b"HTTP/1.1 "), "the probe on 7000: %r" % probe)
    check(limit == HARD_FDS,
          "the soft descriptor limit is %d, not raised to %d" % (limit, HARD_FDS))


def as_other_user(uid, fds, f, *args):
    """Forks a child that runs f(*args) as uid (with room for fds descriptors, unless None);
    (pid, pipe) whose pipe gives what f returned (a dict) when the child ends."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        code = 1
        try:
            if fds is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (fds, fds))
            os.setresgid(uid, uid, uid)
            os.setresuid(uid, uid, uid)
            os.write(w, repr(f(*args)).encode())
            code = 0
        finally:
            os._exit(code)
    os.close(w)
    return pid, r


def collect(children):
    out = []
    for pid, r in children:
        os.waitpid(pid, 0)
        text = os.read(r, 65536).decode()
        os.close(r)
        out.append(eval(text) if text else {})
    return out


def pre_handshake_holder(kind, connections, seconds):
    """Keeps up to `connections` command connections that never finish the pkg handshake, each
    coming back at once when closed: "partial" announces a 65,000-byte request and sends 60,000
    bytes of it, "short" announces 2,000 and sends 1,999, "trickle" announces 200 and sends one
    byte of it every 5 s. Stops opening after `seconds`, then waits up to 40 s for the receiver to
    close what it still holds. What it saw: the longest life of a connection (from its connect,
    queue time in the kernel included), how many stayed open at the end."""
    import selectors
    sel = selectors.DefaultSelector()
    slots = {}
    stats = {"kind": kind, "connects": 0, "longest": 0.0, "open_at_end": 0}
    prefix = {"partial": struct.pack(">BH", pkg.REQUEST, 65000) + bytes(60000),
              "short": struct.pack(">BH", pkg.REQUEST, 2000) + bytes(1999),
              "trickle": struct.pack(">BH", pkg.REQUEST, 200)}[kind]

    def open_one():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.connect_ex((HOST, CMD_PORT))
        slots[s] = {"at": time.monotonic(), "sent": False}
        sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
        stats["connects"] += 1

    def drop(s):
        stats["longest"] = max(stats["longest"], time.monotonic() - slots[s]["at"])
        sel.unregister(s)
        s.close()
        del slots[s]

    start = time.monotonic()
    stop_opening = start + seconds
    end = stop_opening + 40
    retry = [start + 0.002 * k for k in range(connections)]
    next_trickle = start + 5
    while time.monotonic() < end and (slots or time.monotonic() < stop_opening):
        now = time.monotonic()
        while now < stop_opening and retry and retry[0] <= now and len(slots) < connections:
            retry.pop(0)
            open_one()
        if kind == "trickle" and now >= next_trickle:
            next_trickle = now + 5
            for s, st in list(slots.items()):
                if st["sent"]:
                    try:
                        s.send(b"x")
                    except OSError:
                        pass
        for key, mask in sel.select(0.05):
            s = key.fileobj
            st = slots[s]
            if mask & selectors.EVENT_WRITE and not st["sent"]:
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                    drop(s)
                    retry.append(time.monotonic() + 0.05)
                    continue
                st["at"] = time.monotonic()
                try:
                    s.send(prefix)
                except OSError:
                    pass
                st["sent"] = True
                sel.modify(s, selectors.EVENT_READ)
                continue
            if mask & selectors.EVENT_READ:
                try:
                    chunk = s.recv(4096)
                except OSError:
                    chunk = b""
                if not chunk:
                    drop(s)
                    retry.append(time.monotonic() + 0.05)
    stats["open_at_end"] = len(slots)
    for s in list(slots):
        drop(s)
    return stats


def case_pre_handshake_holders(rx, standin, report):
    """Two other users hold command connections that never finish the pkg handshake: one with
    partial requests of 65,000 and of 2,000 bytes, the other trickling a byte every 5 s, 700
    connections each, coming back as soon as one is closed. The receiver holds at most a few
    hundred of them and 32 MB for them, each goes within 30 s of its connect, and the meeting
    client binds in time 10 times of 10."""
    rss0, fds0 = proc_status(rx.pid, "VmRSS"), fd_count(rx.pid)
    seconds = 14
    children = [as_other_user(65534, 800, pre_handshake_holder, "partial", 700, seconds),
                as_other_user(65534, 800, pre_handshake_holder, "short", 700, seconds),
                as_other_user(65533, 800, pre_handshake_holder, "trickle", 700, seconds)]
    time.sleep(3)
    peak_fds, peak_rss = fd_count(rx.pid), proc_status(rx.pid, "VmRSS")
    binds = []
    for _ in range(10):
        binds.append(timed_bind(rx.pid))
        peak_fds = max(peak_fds, fd_count(rx.pid))
        peak_rss = max(peak_rss, proc_status(rx.pid, "VmRSS"))
        time.sleep(0.2)
    stats = collect(children)
    report("pre-handshake holders: %s; the receiver held up to %d descriptors more and %d kB "
           "more; %s" % ("; ".join("%(kind)s: %(connects)d connects, longest life %(longest).1f "
                                   "s, %(open_at_end)d open at the end" % st for st in stats),
                         peak_fds - fds0, peak_rss - rss0, binds_text(binds)))
    check(binds_in_time(binds), "the client did not bind in time every time: %s" % binds)
    check(peak_fds - fds0 <= 400, "the receiver held %d descriptors more" % (peak_fds - fds0))
    check(peak_rss - rss0 <= 32 * 1024, "the receiver held %d kB more" % (peak_rss - rss0))
    check(all(st.get("longest", 99) <= 30 and st.get("open_at_end", 1) == 0 for st in stats),
          "a connection lived past 30 s: %s" % stats)


def churner(with_handshake, seconds, how="reset"):
    """Connects to the command port and ends the connection at once, as fast as it can, for
    `seconds` or until SIGUSR1: with a reset, or closed in order ("close": a FIN, so the peer's
    end lingers in the kernel's table without an owner). With the handshake, sends the pkg
    request before the end."""
    import signal
    stopped = []
    signal.signal(signal.SIGUSR1, lambda *_: stopped.append(1))
    request = struct.pack(">BH", pkg.REQUEST, len(pkg.request_body())) + pkg.request_body()
    abort = struct.pack("ii", 1, 0)
    end = time.monotonic() + seconds
    n = 0
    while not stopped and time.monotonic() < end:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if how == "reset":
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, abort)
        s.setblocking(False)
        if s.connect_ex((HOST, CMD_PORT)) in (0, 115) and with_handshake:
            try:
                s.send(request)
            except OSError:
                pass
        s.close()
        n += 1
    used = resource.getrusage(resource.RUSAGE_SELF)
    return {"handshake": with_handshake, "how": how, "connects": n,
            "cpu": used.ru_utime + used.ru_stime}


def listen_overflows():
    """Connects the kernel of this network namespace dropped so far because a listener's queue
    was full (TcpExt ListenOverflows)."""
    with open("/proc/net/netstat") as f:
        rows = [line.split() for line in f if line.startswith("TcpExt:")]
    names, values = rows[0], rows[1]
    return int(values[names.index("ListenOverflows")])


def cpu_times(pid):
    """(user, kernel) seconds of the process's CPU so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    return int(fields[11]) / tick, int(fields[12]) / tick


# One other user's churn at full rate: one process, some 20,000 connects a second (a connect, a
# close and the kernel's handshake on both ends, all at the churner's cost).
CHURN_PROCESSES = 1
# The receiver's share of a core under churn: each connection costs it an accept and a reset in
# the kernel, which it takes as they come, so that the queue fills only while it waits for a CPU;
# that is a third to a half of what the churner pays, and the listener spends at most half a core
# on refusals whatever the flood (its refusal budget), some more on the rest.
CHURN_SHARE = 0.6


def case_churn(rx, standin, report):
    """Two other users connect and reset at full rate, two processes each, one of them sending
    the pkg handshake first. The receiver spends under CHURN_SHARE of a core on them (its user and
    kernel parts are given apart: the kernel's accepting and resetting is most of it; past half a
    core the listener pauses), and the meeting client still binds."""
    seconds = 9
    children = [as_other_user(uid, 256, churner, hs, seconds)
                for uid in (65534, 65533) for hs in (False, True)]
    time.sleep(2)
    (u0, k0), t0 = cpu_times(rx.pid), time.monotonic()
    time.sleep(5)
    (u1, k1), t1 = cpu_times(rx.pid), time.monotonic()
    binds = [rx.timed_bind()]
    stats = collect(children)
    user, kernel = (u1 - u0) / (t1 - t0), (k1 - k0) / (t1 - t0)
    report("churn: %s; the receiver took %.1f %% of a core (%.1f %% in its own code, %.1f %% in "
           "the kernel's); %s" % ("; ".join("%(connects)d connects (handshake %(handshake)s)" % st
                                            for st in stats), 100 * (user + kernel), 100 * user,
                                  100 * kernel, binds_text(binds)))
    check(user + kernel < CHURN_SHARE,
          "the churn took %.1f %% of a core" % (100 * (user + kernel)))
    check(all(t is not None for t, _ in binds), "the client did not bind during the churn")




def case_closing_churn(rx, standin, report):
    """One other user (nobody) connects and closes at full rate from CHURN_PROCESSES processes:
    first closing in order (a FIN: the peer's end stays in the kernel's table, listed as user 0
    without an owner, which is root, perhaps the receiver's own user), then resetting. For each,
    the receiver spends less CPU time than the churner and under CHURN_SHARE of a core (its own
    CPU time, from /proc), and the meeting client binds within BIND_BOUND (less the time spent
    waiting for a CPU) 10 times of 10: the listener keeps taking what arrives. The kernel's queue
    may still fill while the receiver waits for a CPU, and a connect dropped then is retried by
    the client's kernel a second later, as it may be while the listener pauses at its refusal
    budget: a bind during which the queue dropped connects is given that second more, and the
    drops are reported. Hosted by root and by an ordinary user."""
    lines, failed = [], []
    for how in ("close", "reset"):
        children = [as_other_user(65534, 256, churner, False, 60, how)
                    for _ in range(CHURN_PROCESSES)]
        try:
            time.sleep(1.5)
            (u0, k0), t0, o0 = cpu_times(rx.pid), time.monotonic(), listen_overflows()
            binds, allowed = [], []
            for _ in range(10):
                before = listen_overflows()
                t, w = rx.timed_bind()
                binds.append((t, w))
                # The queue full meanwhile (the listener at its refusal budget): the client's
                # connect may have been dropped and sent again by its kernel a second later.
                allowed.append((t, w + SYN_RESEND_S) if listen_overflows() > before else (t, w))
                time.sleep(0.3)
            resent = sum(a[1] != b[1] for a, b in zip(allowed, binds))
            (u1, k1), t1, o1 = cpu_times(rx.pid), time.monotonic(), listen_overflows()
        finally:
            for pid, _ in children:
                try:
                    os.kill(pid, 10)  # SIGUSR1: stop churning
                except OSError:
                    pass
            stats = collect(children)
        user, kernel = (u1 - u0) / (t1 - t0), (k1 - k0) / (t1 - t0)
        connects = sum(st.get("connects", 0) for st in stats)
        churn_cpu = sum(st.get("cpu", 0) for st in stats)
        lines.append("%s churn: %d connects for %.1f s of the churner's CPU, the receiver took "
                     "%.1f %% of a core (%.1f %% in its own code); the full queue dropped %d "
                     "connects (%d binds met a full queue, a second of resending allowed each); "
                     "%s" %
                     (how, connects, churn_cpu, 100 * (user + kernel), 100 * user, o1 - o0,
                      resent, binds_text(binds)))
        if user + kernel >= CHURN_SHARE:
            failed.append("%s churn took %.1f %% of a core" % (how, 100 * (user + kernel)))
        # The churner's CPU time spans its whole run, the receiver's only the measured part.
        if (user + kernel) * (t1 - t0) >= churn_cpu:
            failed.append("%s churn cost the receiver more than the churner" % how)
        if not binds_in_time(allowed):
            failed.append("%s churn: the client did not bind in time every time: %s" %
                          (how, binds))
    for line in lines:
        report(line)
    report("the receiver runs as user %d" % rx.uid)
    check(not failed, "; ".join(failed))


def case_one_byte_segments(rx, standin, report):
    """Four connections send a unit header that promises 65,535 bytes before any handshake: each
    is ended at once. Four more promise a 2,000-byte request, the most a handshake may announce,
    and send it in one-byte segments."""
    base_vm = proc_status(rx.pid, "VmSize")
    ended = 0
    for i in range(4):
        s = socket.create_connection((HOST, CMD_PORT), timeout=5)
        s.sendall(struct.pack(">BH", pkg.REQUEST, 0xFFFF))
        try:
            ended += s.recv(1) == b""
        except OSError:
            ended += 1
        s.close()
    conns = []
    for i in range(4):
        s = socket.create_connection((HOST, CMD_PORT), timeout=5)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(struct.pack(">BH", pkg.REQUEST, 2000))
        conns.append(s)
    for k in range(1999):
        for s in conns:
            try:
                s.send(b"x")
            except OSError:
                pass
        if k % 500 == 499:
            time.sleep(0.002)
    time.sleep(1.0)
    vm = proc_status(rx.pid, "VmSize") - base_vm
    rss = proc_status(rx.pid, "VmRSS")
    for s in conns:
        s.close()
    report("one-byte segments: %d of 4 long announcements ended at once; VmSize +%d kB, RSS %d kB"
           % (ended, vm, rss))
    check(ended == 4, "%d of 4 connections announcing 65,535 bytes were ended" % ended)
    check(vm < 64 * 1024, "one-byte segments grew VmSize by %d kB" % vm)


def case_standalone_link_needs_password(rx, standin, report):
    c = LinkClient()
    answer = c.hello()
    check(b"welcome" not in answer, "welcomed without a password")
    check(b"authenticate" in answer, "no password asked: %r" % answer)
    check(b"welcome" not in c.guess(""), "welcomed with an empty password")
    c.close()


# Each case with the hosts it runs on.
BOTH = ("hosted", "standalone")
CASES = [
    ("reliable_before_password", case_reliable_before_password, BOTH),
    ("data_port_flood", case_data_port_flood, BOTH),
    ("password_guesses", case_password_guesses, BOTH),
    ("one_byte_segments", case_one_byte_segments, BOTH),
    ("local_guessers", case_local_guessers, ("hosted",)),
    ("descriptor_holders", case_descriptor_holders, ("hosted",)),
    ("pre_handshake_holders", case_pre_handshake_holders, ("hosted",)),
    ("churn", case_churn, ("hosted",)),
    ("closing_churn", case_closing_churn, ("hosted", "hosted_user")),
    ("standalone_link_needs_password", case_standalone_link_needs_password, ("standalone",)),
]


# Cases whose attack may leave more memory in the allocator's arenas than the usual slack.
RSS_SLACK_OF = {"descriptor_holders": 64 * 1024, "pre_handshake_holders": 32 * 1024}


def settle(rx, rss0, fds0, rss_slack):
    """Waits up to 20 s for RSS and descriptors to come back; (rss, fds)."""
    deadline = time.monotonic() + 20
    while True:
        rss, fds = proc_status(rx.pid, "VmRSS"), fd_count(rx.pid)
        if (rss - rss0 <= rss_slack and fds - fds0 <= FD_SLACK) or time.monotonic() > deadline:
            return rss, fds
        time.sleep(0.5)


def run_host(args, name):
    cases = [c for c in CASES if name in c[2] and (not args.only or c[0] in args.only)]
    if not cases:
        return 0
    rx = Receiver(args.standin, args.beamdock, name != "standalone",
                  RECEIVER_UID if name == "hosted_user" else 0)
    failures = 0
    try:
        time.sleep(2)
        for case, f, _ in [c for c in cases for _ in range(args.repeat)]:
            rss0, fds0 = proc_status(rx.pid, "VmRSS"), fd_count(rx.pid)
            started = time.monotonic()
            lines = []
            try:
                f(rx, args.standin, lines.append)
                check(rx.alive(), "the receiver died")
                rss_slack = RSS_SLACK_OF.get(case, RSS_SLACK_KB)
                rss, fds = settle(rx, rss0, fds0, rss_slack)
                lines.append("RSS %d -> %d kB, descriptors %d -> %d" % (rss0, rss, fds0, fds))
                check(rss - rss0 <= rss_slack, "RSS did not come back")
                check(fds - fds0 <= FD_SLACK, "descriptors did not come back")
                verdict = "ok"
            except (Failure, OSError) as e:
                failures += 1
                verdict = "FAILED: %s" % e
            print("[%s] %s: %s (%.1f s)" % (name, case, verdict, time.monotonic() - started))
            for line in lines:
                print("    " + line)
            sys.stdout.flush()
            if not rx.alive():
                break
    finally:
        rx.stop()
    return failures


def main():
    global pkg
    p = argparse.ArgumentParser()
    p.add_argument("standin")
    p.add_argument("beamdock")
    p.add_argument("pkg_client_dir")
    p.add_argument("--only", nargs="*")
    p.add_argument("--repeat", type=int, default=1, help="runs each case this many times")
    p.add_argument("--host", choices=("hosted", "hosted_user", "standalone", "both"),
                   default="both")
    args = p.parse_args()
    if os.environ.get("BD_LINK_HOSTILE_NETNS") is None:
        if os.geteuid() != 0 or subprocess.call(["unshare", "-n", "true"]) != 0:
            print("skipped: needs root and unshare for a network namespace")
            return 77
        env = dict(os.environ, BD_LINK_HOSTILE_NETNS="1")
        return subprocess.call(["unshare", "-n", sys.executable, os.path.abspath(__file__)] +
                               sys.argv[1:], env=env)
    subprocess.check_call(["ip", "link", "set", "lo", "up"])
    sys.path.insert(0, args.pkg_client_dir)
    import pkg_client
    pkg = pkg_client
    failures = 0
    for name in ("hosted", "hosted_user", "standalone"):
        if args.host in (name, "both"):
            failures += run_host(args, name)
    print("%d failed" % failures)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
