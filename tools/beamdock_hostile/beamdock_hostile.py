#!/usr/bin/env python3
"""Hostile local users and LAN hosts against the real beamdock, in a private network and mount
namespace (its own loopback, /tmp and /run/user), one case after another:

  caps      five addresses per kind keep connections open on 7000 (POST /reverse) and 50000
            (ANNOUNCE, or nothing), reopened when closed, past both ports' caps; a sender from
            another address gets every POST /reverse and ANNOUNCE answered while it goes on
            (standalone, and hosted by the stand-in with a passcode)
  rpc       RPC contexts created and destroyed, by call and by connection rundown: descriptors
            come back to where they started
  log       a request flood: the log stays small, says what it left out, and each line is in the
            file at once
  runtime   another user made /tmp/beamdock-<uid> first: the stand-in still hosts beamdock
  idle      an AirTunes audio session played and torn down: afterwards the receiver wakes no
            more often than before it, and uses no CPU
  plist_bombs
            binary property lists that expand to millions of nodes, nest 6,000 levels, hold a
            cycle or an offset past their objects, and an XML one of 5,000 elements, to
            SETUP, TEARDOWN, POST /play and PUT /slideshows/1: each answered 400, then the test
            sender mirrors and RSS is within 64 MB of its start
  slot_churn
            a host holds a connection on 50000 asking for options and opens a new one whenever
            it is closed; meanwhile the test sender mirrors and an audio session plays ten times
            in a row, each on its first attempt (standalone, and hosted with a passcode)
  mirror_churn
            a host holds connections on 7100 (silent, asking for options, sending junk) and one
            on 50000 asking for options, each opened again as soon as it is closed; meanwhile
            the test sender mirrors ten times in a row, each on its first attempt and with its
            mirroring connection kept to the end (standalone, and hosted with a passcode)
  buffers   one address holds four SETUPs on 50000, then four photos on 7000, each declaring
            16 MiB and stopping one byte short, opened again whenever closed; meanwhile the test
            sender mirrors ten times in a row on its first attempt, probes on 7000 and 50000 are
            answered within 2 s, and RSS is back within 64 MB of its start afterwards
            (standalone, and hosted with a passcode)
  xml_bodies
            PUT /slideshows/1 again and again with XML of 40,000 attributes (389 KB), 2,000,000
            comments (14 MB), and the same within 64 KB; the same checks as for buffers
  stalled_slot
            hosts that stop after pair-setup, after the first pair-verify or (with a passcode)
            after a challenged ANNOUNCE, each reconnecting at once when closed, while the test
            sender mirrors every 10 s for 5 minutes: 30 of 30 on the first try (standalone, and
            hosted with a passcode, side by side in network namespaces of their own)
  takeover  with a passcode, fixed or made afresh for every sender, a device that proves it
            takes a running session over; pairing (answered) or a wrong passcode from other
            devices ends nothing
  session, session_quick
            the AirTunes session's cases of session_attacks.py: a second presenter, a dropped
            sender, the meeting client's link beside connections to 50000, and (session only)
            five minutes of slot attacks
  flood_pairing
            300 sockets on 50000, 7000 and 7100 reopened when closed, while the test sender pairs
            and mirrors ten times and probes on 7000 and 50000 are answered
  huge_photos
            16000x16000 JPEGs (baseline and progressive 4:4:4, a header that says so over a
            scan of 100 bytes, a 64x64 picture that goes on as a 16000x16000 one), each three
            times by PUT /photo and as AirTunes cover art: the RSS stays bounded and comes back
            within 64 MB of its start, and the test sender mirrors at once
  picture_bombs
            (picture_attacks.py) scan bombs, second frame headers and lying headers as photos
            and cover art, photos in a loop from eight senders while the test sender mirrors,
            12-megapixel photos shown; probes answered within 1.5 s throughout
  photo_budgets
            (picture_attacks.py) a frame header hidden from the reader, three times as cover art
            and as a photo, and six honest 7678x4318 photos on one connection: RSS within 160 MB
            of its start and back within 16 MB; 48-megapixel progressive 4:2:0 and 4:4:4 photos
            shown; at most two photo decoders through session switches; a decoder killed from
            outside logged as killed; 12-megapixel photos shown 10 of 10 on a busy core

  guard     passcode guessing and the AirPlay port's photo sessions (guard_attacks.py)
  guard_person, guard_many
            a person with the passcode beside guessing addresses (guard_attacks.py)
  access    a sender whose user types the code and a photo over a slow network on a full port,
            a stranger's reverse channel beside a slideshow, what identifies a remembered
            sender (access_attacks.py)

  beamdock_hostile.py --beamdock PATH --standin PATH [--sender PATH --key-module PATH]
                      [--only NAME ...]
"""
import argparse
import collections
import hashlib
import os
import plistlib
import select
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                "meeting_standin"))
import rpc_client  # noqa: E402  (the RPC frames and the sink, written from docs/rpc.md)

RAOP, AIRPLAY, MIRROR = 50000, 7000, 7100
OP_CREATE, OP_DESTROY = 0, 7
FAILURES = []


def check(cond, what):
    if not cond:
        FAILURES.append(what)
        print("FAILED:", what, flush=True)
    return cond


# ---- the process under test ------------------------------------------------------------------

def proc_fds(pid):
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return -1


def fd_targets(pid):
    """What each open descriptor refers to ("socket:[123]", "anon_inode:[eventfd]", a path)."""
    names = []
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            names.append(os.readlink("/proc/%d/fd/%s" % (pid, fd)))
        except OSError:
            pass
    return names


def added_fds(before, after):
    """The kinds of descriptor after has more of than before, with the counts."""
    def kinds(names):
        return collections.Counter(
            n.split("[")[0] if n.startswith(("socket:", "anon_inode:")) else n for n in names)
    return ", ".join("%s +%d" % kv for kv in sorted((kinds(after) - kinds(before)).items()))


def proc_rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def private_env(extra=None):
    root = tempfile.mkdtemp(prefix="bd-hostile-")
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("XDG_", "BEAMDOCK_", "DISPLAY", "PULSE_"))}
    for name in ("run", "state", "config", "cache", "home"):
        os.makedirs(os.path.join(root, name), mode=0o700)
    env.update(XDG_RUNTIME_DIR=root + "/run", XDG_STATE_HOME=root + "/state",
               XDG_CONFIG_HOME=root + "/config", XDG_CACHE_HOME=root + "/cache",
               HOME=root + "/home", BEAMDOCK_NO_DNSSD_DAEMON="1",
               BEAMDOCK_AUDIO_DEVICE="alsa:null")
    env.update(extra or {})
    return env, root


class Standalone:
    """beamdock started by hand, headless: it runs the receiver itself."""

    def __init__(self, program, env):
        self.env = env
        self.proc = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        self.pid = self.proc.pid
        end = time.time() + 20
        while time.time() < end and not (answers(AIRPLAY) and answers(RAOP)):
            time.sleep(0.1)
        check(answers(AIRPLAY) and answers(RAOP), "beamdock listens on 7000 and 50000")

    def log_path(self):
        return os.path.join(self.env["XDG_STATE_HOME"], "vexo/logs/beamdock-problem.log")

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def settle(pid, value, start, slack, seconds=8.0):
    """Waits until value(pid) is within slack of start; the last value."""
    end = time.time() + seconds
    v = value(pid)
    while time.time() < end and v - start > slack:
        time.sleep(0.2)
        v = value(pid)
    return v


def steady(pid, value, seconds=10.0):
    """value(pid) once it has stayed the same for a second (or after seconds)."""
    end = time.time() + seconds
    v, since = value(pid), time.time()
    while time.time() < end and time.time() - since < 1.0:
        time.sleep(0.1)
        w = value(pid)
        if w != v:
            v, since = w, time.time()
    return v


# ---- senders ---------------------------------------------------------------------------------

def answers(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def connect(port, source, timeout=3.0):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def first_line(s, timeout=3.0):
    """The status line of the first reply, or None when the peer closed or stayed silent."""
    s.settimeout(timeout)
    data = b""
    end = time.time() + timeout
    while b"\r\n" not in data and time.time() < end:
        try:
            chunk = s.recv(4096)
        except (socket.timeout, OSError):
            return None
        if not chunk:
            return None
        data += chunk
    return data.split(b"\r\n", 1)[0].decode("latin-1") if b"\r\n" in data else None


SDP = (b"v=0\r\no=iTunes 1 0 IN IP4 127.0.0.1\r\ns=iTunes\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
       b"m=audio 0 RTP/AVP 96\r\na=rtpmap:96 L16/44100/2\r\n")
ANNOUNCE = (b"ANNOUNCE rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 1\r\nContent-Type: application/sdp\r\n"
            b"Content-Length: %d\r\n\r\n" % len(SDP)) + SDP
REVERSE = (b"POST /reverse HTTP/1.1\r\nUpgrade: PTTH/1.0\r\nConnection: Upgrade\r\n"
           b"X-Apple-Purpose: event\r\nContent-Length: 0\r\n\r\n")


# ---- cases -----------------------------------------------------------------------------------

def hosted_receiver(standin):
    """The pid of the beamdock that the stand-in started, once it listens on 7000 and 50000."""
    pid = 0
    end = time.time() + 20
    while time.time() < end and not (pid and answers(AIRPLAY) and answers(RAOP)):
        try:
            with open("/proc/%d/task/%d/children" % (standin.pid, standin.pid)) as f:
                kids = f.read().split()
            pid = int(kids[0]) if kids else 0
        except OSError:
            pass
        time.sleep(0.1)
    check(pid and answers(AIRPLAY) and answers(RAOP), "hosted beamdock listens on 7000 and 50000")
    return pid


class Hosted:
    """beamdock hosted by the meeting-client stand-in, with a passcode."""

    def __init__(self, standin, program, env, password, seconds=120):
        self.proc = subprocess.Popen([standin, "--beamdock", program, "--password", password,
                                      "--no-publish", "--seconds", str(seconds)], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.pid = hosted_receiver(self.proc)

    def alive(self):
        return self.proc.poll() is None and os.path.exists("/proc/%d" % self.pid)

    def stop(self):
        self.proc.send_signal(2)
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def attacker(stop, port, host, payload):
    """Eight connections from one address, each reopened as soon as it is closed."""
    socks = [None] * 8
    while not stop.is_set():
        for i in range(8):
            s = socks[i]
            if s is not None:
                r, _, _ = select.select([s], [], [], 0)
                if not r:
                    continue
                try:
                    alive = bool(s.recv(65536))
                except OSError:
                    alive = False
                if alive:
                    continue
                s.close()
                socks[i] = None
            try:
                s = connect(port, host, timeout=1)
                if payload:
                    s.sendall(payload)
                socks[i] = s
            except OSError:
                pass
        time.sleep(0.02)
    for s in socks:
        if s:
            s.close()


def caps_attack(name, pid, alive, attacks, seconds=10):
    """Runs the attacks (port, payload) from five addresses each while a sender from another
    address sends POST /reverse to 7000 and ANNOUNCE to 50000; every one must be answered."""
    # A receiver that has just begun to answer may still be opening the rest of what it runs
    # (a loaded machine showed 19 descriptors at the first answer and 22 a moment later).
    fds0 = steady(pid, proc_fds)
    rss0, names0 = proc_rss_kb(pid), fd_targets(pid)
    stop = threading.Event()
    threads = []
    for n, (port, payload) in enumerate(attacks):
        for host in range(1, 6):
            t = threading.Thread(target=attacker,
                                 args=(stop, port, "127.0.%d.%d" % (10 + n, host), payload),
                                 daemon=True)
            t.start()
            threads.append(t)
    time.sleep(2)
    tried = {AIRPLAY: 0, RAOP: 0}
    got = {AIRPLAY: 0, RAOP: 0}
    end = time.time() + seconds
    while time.time() < end:
        for port, payload in ((AIRPLAY, REVERSE), (RAOP, ANNOUNCE)):
            tried[port] += 1
            try:
                s = connect(port, "127.0.0.200")
                s.sendall(payload)
                line = first_line(s)
                s.close()
            except OSError:
                line = None
            # A refusal (453 while another holds the one AirTunes session, 401 without the
            # passcode) is still an answer: the sender was heard.
            if line and line.split(" ")[0] in ("HTTP/1.1", "RTSP/1.0"):
                got[port] += 1
        time.sleep(0.2)
    stop.set()
    for t in threads:
        t.join()
    print("caps %s: POST /reverse answered %d of %d, ANNOUNCE %d of %d"
          % (name, got[AIRPLAY], tried[AIRPLAY], got[RAOP], tried[RAOP]), flush=True)
    check(got[AIRPLAY] == tried[AIRPLAY], "%s: every POST /reverse answered" % name)
    check(got[RAOP] == tried[RAOP], "%s: every ANNOUNCE answered" % name)
    check(alive(), "%s: beamdock lives" % name)
    fds = settle(pid, proc_fds, fds0, 2)
    check(fds - fds0 <= 2, "%s: descriptors back after the attack: %d -> %d (%s)"
          % (name, fds0, fds, added_fds(names0, fd_targets(pid))))
    rss = proc_rss_kb(pid)
    check(rss - rss0 <= 16 * 1024, "%s: RSS back after the attack: %d -> %d kB"
          % (name, rss0, rss))


def case_caps(args):
    # Standalone, no passcode: reverse channels on 7000, connections that only wait on 50000
    # (an ANNOUNCE there would be a session, which any sender may take without a passcode).
    env, _ = private_env()
    bd = Standalone(args.beamdock, env)
    caps_attack("standalone", bd.pid, lambda: bd.proc.poll() is None,
                [(AIRPLAY, REVERSE), (RAOP, b"")])
    bd.stop()
    # Hosted with a passcode: the ANNOUNCEs are challenged and hold nothing.
    env, _ = private_env()
    hosted = Hosted(args.standin, args.beamdock, env, "4821")
    caps_attack("hosted", hosted.pid, hosted.alive,
                [(AIRPLAY, REVERSE), (RAOP, ANNOUNCE), (RAOP, b"")])
    hosted.stop()


def case_rpc(args):
    env, _ = private_env()
    rdir = env["XDG_RUNTIME_DIR"]
    uid = os.geteuid()
    sink = rpc_client.Sink(os.path.join(rdir, "snxhostsink%d%d" % (uid, os.getpid())))
    sink.start()
    efd = os.eventfd(0)
    child = subprocess.Popen([args.beamdock, "-event", str(efd), "-pid", str(os.getpid())],
                             pass_fds=(efd,), env=env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    ready, _, _ = select.select([efd], [], [], 20)
    if not check(bool(ready), "beamdock signals its event"):
        child.kill()
        return
    endpoint = os.path.join(rdir, "beamdock%d%d" % (uid, child.pid))
    # One context stays for the whole case, so the rundowns below never end the process.
    keep = rpc_client.connect(endpoint)
    st, res, handle, _ = rpc_client.call(keep, OP_CREATE, arg=1)
    check(st == 0 and res == 1, "first create")
    s = rpc_client.connect(endpoint)
    st, res, h, _ = rpc_client.call(s, OP_CREATE, arg=2)
    rpc_client.call(s, OP_DESTROY, h)
    fds0 = proc_fds(child.pid)
    for i in range(30):
        st, res, h, _ = rpc_client.call(s, OP_CREATE, arg=3)
        check(st == 0 and res == 1, "create %d" % i)
        st, res, _, _ = rpc_client.call(s, OP_DESTROY, h)
        check(st == 0 and res == 1, "destroy %d" % i)
    fds = settle(child.pid, proc_fds, fds0, 2)
    print("rpc: descriptors %d after 30 create/destroy, %d before" % (fds, fds0), flush=True)
    check(fds - fds0 <= 2, "descriptors after create/destroy: %d -> %d" % (fds0, fds))
    s.close()
    fds0 = settle(child.pid, proc_fds, 0, 1 << 20)
    for i in range(30):
        c = rpc_client.connect(endpoint)
        st, res, h, _ = rpc_client.call(c, OP_CREATE, arg=4)
        check(st == 0 and res == 1, "create before rundown %d" % i)
        c.close()
        time.sleep(0.05)
    time.sleep(0.5)
    fds = settle(child.pid, proc_fds, fds0, 2)
    print("rpc: descriptors %d after 30 rundowns, %d before" % (fds, fds0), flush=True)
    check(fds - fds0 <= 2, "descriptors after rundowns: %d -> %d" % (fds0, fds))
    check(child.poll() is None, "beamdock lives")
    rpc_client.call(keep, OP_DESTROY, handle)
    keep.close()
    child.terminate()
    child.wait(10)


def case_log(args):
    env, _ = private_env()
    bd = Standalone(args.beamdock, env)
    path = bd.log_path()
    # A line of a new connection is in the file while beamdock runs on.
    probe = connect(AIRPLAY, "127.0.0.77")
    probe.sendall(b"GET /server-info HTTP/1.1\r\nContent-Length: 0\r\n\r\n")
    first_line(probe)
    time.sleep(0.3)
    with open(path, "rb") as f:
        text = f.read()
    check(b"GET /server-info" in text or b"airplay server response" in text,
          "the lines of a request are in the file at once")
    probe.close()
    # Many requests, each logging the same few lines.
    request = b"GET /server-info HTTP/1.1\r\nContent-Length: 0\r\n\r\n"
    size0 = os.path.getsize(path)
    done = 0
    for c in range(8):
        s = connect(AIRPLAY, "127.0.1.%d" % (c + 1))
        for _ in range(10):
            s.sendall(request * 200)
            got = b""
            while got.count(b"HTTP/1.1 200") < 200:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
            done += got.count(b"HTTP/1.1 200")
        s.close()
    time.sleep(1.2)
    # One more line after the window: the summaries of what was left out come with it.
    probe = connect(AIRPLAY, "127.0.0.78")
    probe.sendall(request)
    first_line(probe)
    probe.close()
    time.sleep(0.3)
    grown = os.path.getsize(path) - size0
    with open(path, "rb") as f:
        text = f.read()
    print("log: %d requests answered, the log grew by %d bytes" % (done, grown), flush=True)
    check(done == 16000, "every request answered: %d" % done)
    check(grown < 1024 * 1024, "the log grew by %d bytes for %d requests" % (grown, done))
    check(b"left out " in text, "the log says how many lines it left out")
    bd.stop()


def case_runtime(args):
    env, root = private_env()
    del env["XDG_RUNTIME_DIR"]
    uid = os.geteuid()
    squatted = "/tmp/beamdock-%d" % uid
    os.mkdir(squatted, 0o700)
    os.chown(squatted, 4242, 4242)
    try:
        out = subprocess.run([args.standin, "--beamdock", args.beamdock, "--no-publish",
                              "--seconds", "3"], env=env, capture_output=True, text=True,
                             timeout=60)
        text = out.stdout + out.stderr
        print("runtime: stand-in exit %d" % out.returncode, flush=True)
        check(out.returncode == 0, "the stand-in hosts beamdock: %s" % text[-600:])
        check("sink message 772" in text, "beamdock started (772): %s" % text[-600:])
    finally:
        os.rmdir(squatted)


def wakeups(pid):
    """Context switches of each of the process's threads so far (each wake-up of a sleeping
    thread ends in one)."""
    counts = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                counts[tid] = sum(int(line.split()[1]) for line in f
                                  if line.startswith(("voluntary_ctxt_switches",
                                                      "nonvoluntary_ctxt_switches")))
        except OSError:
            pass
    return counts


def cpu_ns(pid):
    """Time on a processor so far, every thread's, in nanoseconds (exact, where the tick counts of
    /proc/PID/stat are samples that a busy machine charges whole ticks for a short wake-up)."""
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total


def idle_window(pid, seconds=3.0):
    """Wake-ups of the threads alive at its end, and processor milliseconds, over a window."""
    w0, c0 = wakeups(pid), cpu_ns(pid)
    time.sleep(seconds)
    w1 = wakeups(pid)
    return sum(n - w0.get(tid, 0) for tid, n in w1.items()), (cpu_ns(pid) - c0) // 1000000


def digest_answer(reply, method, uri, password):
    """The Authorization line that answers the Digest challenge in reply."""
    def field(name):
        at = reply.find(name + '="')
        return reply[at + len(name) + 2:reply.find('"', at + len(name) + 2)] if at >= 0 else ""

    def md5(text):
        return hashlib.md5(text.encode()).hexdigest()
    realm, nonce = field("realm"), field("nonce")
    response = md5(md5("hostile:%s:%s" % (realm, password)) + ":" + nonce + ":" +
                   md5(method + ":" + uri))
    return ('Authorization: Digest username="hostile", realm="%s", nonce="%s", uri="%s", '
            'response="%s"\r\n' % (realm, nonce, uri, response))


def rtsp(s, text, cseq, body=b"", password=None):
    """One request (the request line and headers in text) and the head of its reply; a challenge
    is answered once when a password is given."""
    method, uri = text.split(" ")[:2]
    auth = ""
    for _ in range(2):
        head = "%s\r\nCSeq: %d\r\n%s" % (text, cseq, auth)
        if body:
            head += "Content-Length: %d\r\n" % len(body)
        s.sendall(head.encode() + b"\r\n" + body)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        reply = data.decode("latin-1")
        if not (password and reply.startswith("RTSP/1.0 401")):
            return reply
        auth = digest_answer(reply, method, uri, password)
    return reply


def play_audio_session(seconds=5.0, password=None, label="idle", sample=0):
    """ANNOUNCE, SETUP and RECORD of clear L16 audio (every sample `sample`), RTP for `seconds`,
    then TEARDOWN; True when every request was answered with 200."""
    try:
        return audio_session(seconds, password, label, sample)
    except OSError as e:
        return check(False, "%s: the audio session's connection failed: %s" % (label, e))


def audio_session(seconds, password, label, sample):
    control = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    timing = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    control.bind(("127.0.0.1", 0))
    timing.bind(("127.0.0.1", 0))
    s = connect(RAOP, "127.0.0.1", timeout=5)
    reply = rtsp(s, "ANNOUNCE rtsp://127.0.0.1/1 RTSP/1.0\r\nContent-Type: application/sdp", 1,
                 SDP, password)
    ok = check(reply.startswith("RTSP/1.0 200"), "%s: ANNOUNCE answered: %r" % (label, reply[:40]))
    reply = rtsp(s, "SETUP rtsp://127.0.0.1/1 RTSP/1.0\r\nTransport: RTP/AVP/UDP;unicast;"
                 "interleaved=0-1;mode=record;control_port=%d;timing_port=%d"
                 % (control.getsockname()[1], timing.getsockname()[1]), 2, password=password)
    port = 0
    for field in reply.split(";"):
        if field.startswith("server_port="):
            port = int(field.split("=")[1].split("\r")[0])
    ok = check(port > 0, "%s: SETUP gives a data port: %r" % (label, reply[:200])) and ok
    ok = check(rtsp(s, "RECORD rtsp://127.0.0.1/1 RTSP/1.0\r\nRTP-Info: seq=0;rtptime=0", 3,
                    password=password).startswith("RTSP/1.0 200"),
               "%s: RECORD answered" % label) and ok
    data = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    frames = 352
    payload = sample.to_bytes(2, "big") * (frames * 2)
    start = time.time()
    for n in range(int(seconds * 44100 / frames)):
        header = bytes([0x80, 0x60]) + (n & 0xFFFF).to_bytes(2, "big") + \
            (n * frames).to_bytes(4, "big") + (0x1234).to_bytes(4, "big")
        if port:
            data.sendto(header + payload, ("127.0.0.1", port))
        time.sleep(max(0.0, start + (n + 1) * frames / 44100 - time.time()))
    reply = rtsp(s, "TEARDOWN rtsp://127.0.0.1/1 RTSP/1.0", 4, password=password)
    ok = check(reply.startswith("RTSP/1.0 200"), "%s: TEARDOWN answered: %r" % (label, reply)) and ok
    s.close()
    for sock in (data, control, timing):
        sock.close()
    return ok


def case_idle(args):
    env, _ = private_env()
    bd = Standalone(args.beamdock, env)
    # Start-up and a session's end take a few seconds of work before the process rests.
    time.sleep(6)
    before = idle_window(bd.pid)
    play_audio_session()
    time.sleep(6)
    after = idle_window(bd.pid)
    print("idle: %d wake-ups and %d ms on a processor in 3 s before an audio session, %d and %d "
          "after" % (before + after), flush=True)
    check(after[0] <= before[0] + 15, "idle: wake-ups after the session %d, before %d"
          % (after[0], before[0]))
    # What the session's end left running (480 wake-ups a second) took 60 ms in 3 s.
    check(after[1] <= before[1] + 10, "idle: %d ms on a processor after the session, %d before"
          % (after[1], before[1]))
    check(bd.proc.poll() is None, "idle: beamdock lives")
    bd.stop()


def case_audio_twice(args):
    """Two AirTunes sessions in a row, headless: the second is heard too. Each session's audio
    goes to a file of its own (played.wav, then played-2.wav)."""
    env, root = private_env()
    env["BEAMDOCK_AUDIO_DEVICE"] = "wav:" + os.path.join(root, "played.wav")
    bd = Standalone(args.beamdock, env)
    play_audio_session(2.0, label="first audio session", sample=0x1000)
    time.sleep(1)
    play_audio_session(2.0, label="second audio session", sample=0x2000)
    time.sleep(1)
    try:
        with open(os.path.join(root, "played-2.wav"), "rb") as f:
            pcm = f.read()[44:]
    except OSError:
        pcm = b""
    heard = sum(1 for k in range(0, len(pcm) - 1, 2) if pcm[k:k + 2] != b"\0\0")
    print("audio twice: %d of the second session's %d samples are not silent"
          % (heard, len(pcm) // 2), flush=True)
    check(heard >= 44100, "audio twice: the second session is heard (%d samples)" % heard)
    check(bd.proc.poll() is None, "audio twice: beamdock lives")
    bd.stop()


# ---- property-list bombs and the AirTunes slot ------------------------------------------------

def make_clip():
    """A short H.264 clip for the test sender."""
    path = os.path.join(tempfile.mkdtemp(prefix="bd-hostile-clip-"), "clip.h264")
    subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                    "testsrc=size=160x120:rate=10", "-frames:v", "10", "-c:v", "libx264",
                    "-bf", "0", "-g", "5", "-f", "h264", path], check=True)
    return path


def mirror_once(args, clip, password=None, label="mirror", hold_ms=0):
    """The project's test sender mirrors the clip through 50000 and 7100; True when it did (with
    hold_ms, also when the receiver kept its connections open that long after the last record)."""
    cmd = [args.sender, "127.0.0.1", str(RAOP), clip, "--mirror-port", str(MIRROR)]
    if password:
        cmd += ["--password", password]
    if hold_ms:
        cmd += ["--hold-ms", str(hold_ms)]
    try:
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=30)
        text, code = out.stdout + out.stderr, out.returncode
    except subprocess.TimeoutExpired:
        text, code = "timed out", -1
    return check(code == 0 and "access units sent" in text,
                 "%s: the test sender mirrored: %s" % (label, text.strip()[-300:]))


def bplist(objects, top=0):
    """A binary property list of hand-made objects, offsets and references of 4 bytes."""
    out, offsets = bytearray(b"bplist00"), []
    for o in objects:
        offsets.append(len(out))
        out += o
    table = len(out)
    for o in offsets:
        out += struct.pack(">I", o)
    return bytes(out + bytes(6) + bytes([4, 4]) + struct.pack(">QQQ", len(objects), top, table))


def array_of(*refs):
    return bytes([0xA0 | len(refs)]) + b"".join(struct.pack(">I", r) for r in refs)


def plist_bombs():
    """(name, body): bodies a few hundred bytes long that expand to a million nodes and more,
    6,000 levels of nesting, a cycle and an offset past the objects."""
    def binary(value):
        return plistlib.dumps(value, fmt=plistlib.FMT_BINARY)
    doubling = [1]
    for _ in range(20):
        doubling = [doubling, doubling]
    wide = [1]
    for _ in range(5):
        wide = [wide] * 16
    past = bytearray(bplist([array_of(1), b"\x09"]))
    past[-33] = 0xF0
    return [("2^20 nodes", binary({"streams": doubling})),
            ("16^5 nodes", binary({"streams": wide})),
            # As deep as a body the route takes (64 KB) can be; deeper ones are refused for
            # their size before their nesting is looked at.
            ("6,000 levels", bplist([array_of(i + 1) for i in range(6000)] + [b"\x08"])),
            ("a cycle", bplist([array_of(1), array_of(0)])),
            ("an offset past the objects", bytes(past))]


def status_of(port, head, body):
    """The status line of the reply to one request on a new connection (None when none came)."""
    try:
        s = connect(port, "127.0.0.50", timeout=20)
        s.sendall(head.replace(b"LEN", b"%d" % len(body)) + body)
        line = first_line(s, timeout=20)
        s.close()
        return line
    except OSError:
        return None


def case_plist_bombs(args):
    env, _ = private_env({"BEAMDOCK_KEY_MODULE": args.key_module})
    bd = Standalone(args.beamdock, env)
    clip = make_clip()
    rss0 = steady(bd.pid, proc_rss_kb)
    binary = b"Content-Type: application/x-apple-binary-plist\r\nContent-Length: LEN\r\n\r\n"
    requests = [(RAOP, b"SETUP rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 3\r\n" + binary),
                (RAOP, b"TEARDOWN rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 4\r\n" + binary),
                (AIRPLAY, b"POST /play HTTP/1.1\r\n" + binary)]
    peak = rss0
    for name, body in plist_bombs():
        for port, head in requests:
            line = status_of(port, head, body)
            peak = max(peak, proc_rss_kb(bd.pid) if bd.proc.poll() is None else 0)
            check(line is not None and " 400 " in line, "%s to %s: answered %r" %
                  (name, head.split(b" ")[0].decode(), line))
    xml = b"<plist><dict>" + b"<key>k</key>" * 5000 + b"</dict></plist>"
    line = status_of(AIRPLAY, b"PUT /slideshows/1 HTTP/1.1\r\nContent-Type: "
                     b"text/x-apple-plist+xml\r\nContent-Length: LEN\r\n\r\n", xml)
    check(line is not None and " 400 " in line, "5,000 XML elements: answered %r" % line)
    alive = check(bd.proc.poll() is None, "plist: beamdock lives")
    if alive:
        mirror_once(args, clip, label="plist")
        rss = proc_rss_kb(bd.pid)
        print("plist: RSS %d kB at the start, %d kB at most during, %d kB after" % (rss0, peak, rss),
              flush=True)
        check(rss - rss0 <= 64 * 1024, "plist: RSS within 64 MB of its start: %d -> %d kB"
              % (rss0, rss))
    bd.stop()


def churner(stop, counts, host="127.0.0.9"):
    """One connection on 50000 from its own address asking for options every 0.2 s, opened again
    as soon as the receiver closes it."""
    s = None
    while not stop.is_set():
        if s is None:
            try:
                s = connect(RAOP, host, timeout=1)
                counts["connections"] += 1
            except OSError:
                time.sleep(0.05)
                continue
        try:
            s.sendall(b"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n")
            if first_line(s, timeout=1) is None:
                raise OSError("closed")
            stop.wait(0.2)
        except OSError:
            s.close()
            s = None
    if s:
        s.close()


MIRROR_JUNK = [b"",  # silent
               b"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n",
               b"GET /stream.xml HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
               b"\x00\x01junk\r\n\r\n"]


def mirror_churner(stop, counts, host="127.0.0.8"):
    """Connections on 7100 from one address, one of each kind in MIRROR_JUNK (the talking ones
    say it again every 0.2 s), each opened again within 20 ms of the receiver closing it."""
    socks = [None] * len(MIRROR_JUNK)
    said = [0.0] * len(MIRROR_JUNK)
    while not stop.is_set():
        for i, payload in enumerate(MIRROR_JUNK):
            s = socks[i]
            if s is not None:
                try:
                    r, _, _ = select.select([s], [], [], 0)
                    if r and not s.recv(65536):
                        raise OSError("closed")
                    if payload and time.time() - said[i] >= 0.2:
                        s.sendall(payload)
                        said[i] = time.time()
                    continue
                except OSError:
                    s.close()
                    socks[i] = None
            try:
                s = connect(MIRROR, host, timeout=1)
                counts["connections"] += 1
                if payload:
                    s.sendall(payload)
                socks[i], said[i] = s, time.time()
            except OSError:
                pass
        stop.wait(0.02)
    for s in socks:
        if s:
            s.close()


def churn_attack(args, name, pid, alive, password, churners, audio):
    """Ten mirroring sessions of the test sender, each followed by an audio session when asked,
    while the churners run: every one on its first attempt."""
    clip = make_clip()
    rss0 = steady(pid, proc_rss_kb)
    stop, counts = threading.Event(), {"connections": 0}
    threads = [threading.Thread(target=c, args=(stop, counts), daemon=True) for c in churners]
    for t in threads:
        t.start()
    time.sleep(1)
    mirrored = played = 0
    for i in range(10):
        # A hold shows whether the receiver kept the sender's mirroring connection.
        mirrored += mirror_once(args, clip, password, "%s, session %d" % (name, i),
                                hold_ms=0 if audio else 200)
        if audio:
            played += play_audio_session(0.3, password, "%s, audio %d" % (name, i))
    stop.set()
    for t in threads:
        t.join()
    rss = proc_rss_kb(pid)
    print("%s: %d of 10 mirrored, %d of 10 played, the churners opened %d connections; RSS "
          "%d -> %d kB" % (name, mirrored, played, counts["connections"], rss0, rss), flush=True)
    check(alive(), "%s: beamdock lives" % name)
    check(rss - rss0 <= 64 * 1024, "%s: RSS within 64 MB of its start" % name)


def churn_case(args, label, churners, audio):
    env, _ = private_env({"BEAMDOCK_KEY_MODULE": args.key_module})
    bd = Standalone(args.beamdock, env)
    churn_attack(args, label + " standalone", bd.pid, lambda: bd.proc.poll() is None, None,
                 churners, audio)
    bd.stop()
    env, _ = private_env({"BEAMDOCK_KEY_MODULE": args.key_module})
    hosted = Hosted(args.standin, args.beamdock, env, "4821")
    churn_attack(args, label + " hosted", hosted.pid, hosted.alive, "4821", churners, audio)
    hosted.stop()


def case_slot_churn(args):
    churn_case(args, "slot", [churner], audio=True)


def case_mirror_churn(args):
    # One host on both ports: while it holds the AirTunes slot, its mirroring connections come
    # from the address of the slot's holder.
    churn_case(args, "mirror",
               [mirror_churner, lambda stop, counts: churner(stop, counts, "127.0.0.8")],
               audio=False)


# ---- stalled bodies and costly XML: the shared request room and the shared worker ------------

def stalled_body(stop, counts, port, head, source, length=16 << 20):
    """One connection from source: head (with the body's length), then the body up to where the
    request's bytes are one short of `length` (four such fill 64 MiB to within 4 bytes), held
    until the receiver closes it; then opened again."""
    chunk = bytes(256 << 10)
    while not stop.is_set():
        try:
            s = connect(port, source, timeout=2)
        except OSError:
            stop.wait(0.02)
            continue
        counts["connections"] += 1
        try:
            s.sendall(head % length)
            sent, short = 0, length - 1 - len(head % length)
            while sent < short and not stop.is_set():
                n = min(len(chunk), short - sent)
                s.sendall(chunk[:n])
                sent += n
            while not stop.is_set():
                r, _, _ = select.select([s], [], [], 0.2)
                if r and not s.recv(65536):
                    break
        except OSError:
            pass
        s.close()
        stop.wait(0.02)


def body_repeater(stop, counts, head, body, source, expect):
    """One request after another on 7000 from source, each on a new connection; a reply that
    came with none of the texts in `expect` is counted as wrong."""
    while not stop.is_set():
        try:
            s = connect(AIRPLAY, source, timeout=20)
            s.sendall(head % len(body))
            try:
                s.sendall(body)
            except OSError:
                pass  # refused at its header block
            line = first_line(s, timeout=20)
            s.close()
        except OSError:
            line = None
        counts["requests"] += 1
        if line and not any(e in line for e in expect):
            if not counts["wrong"]:
                print("unexpected reply: %r" % line, flush=True)
            counts["wrong"] += 1
        stop.wait(0.05)


def probe(stop, lags):
    """Every 0.3 s a request to 7000 and one to 50000, each on a new connection: how long each
    took to be answered (None when it was not within 10 s)."""
    requests = [(AIRPLAY, b"GET /server-info HTTP/1.1\r\nContent-Length: 0\r\n\r\n"),
                (RAOP, b"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n")]
    while not stop.is_set():
        for port, request in requests:
            start = time.time()
            try:
                s = connect(port, "127.0.0.70", timeout=10)
                s.sendall(request)
                line = first_line(s, timeout=10)
                s.close()
            except OSError:
                line = None
            lags.append(time.time() - start if line else None)
        stop.wait(0.3)


def attack_while_mirroring(args, name, pid, alive, password, attackers):
    """Ten mirroring sessions of the test sender while the attackers (functions of stop and
    counts) run and a prober asks both ports: every session on its first attempt, every probe
    answered within 2 s, RSS back within 64 MB of its start afterwards."""
    clip = make_clip()
    rss0 = steady(pid, proc_rss_kb)
    stop = threading.Event()
    counts = collections.Counter()
    lags = []
    threads = [threading.Thread(target=a, args=(stop, counts), daemon=True) for a in attackers]
    threads.append(threading.Thread(target=probe, args=(stop, lags), daemon=True))
    for t in threads:
        t.start()
    time.sleep(2)
    peak = rss0
    mirrored = 0
    for i in range(10):
        mirrored += mirror_once(args, clip, password, "%s, session %d" % (name, i))
        peak = max(peak, proc_rss_kb(pid) if alive() else 0)
    stop.set()
    for t in threads:
        t.join()
    answered = [lag for lag in lags if lag is not None]
    slowest = max(answered) if answered else -1
    check(alive(), "%s: beamdock lives" % name)
    rss = settle(pid, proc_rss_kb, rss0, 64 * 1024, seconds=15) if alive() else 0
    print("%s: %d of 10 mirrored; %d probes, %d answered, the slowest in %.2f s; attackers: %s; "
          "RSS %d kB at the start, %d at most, %d after"
          % (name, mirrored, len(lags), len(answered), slowest, dict(counts), rss0, peak, rss),
          flush=True)
    check(len(answered) == len(lags) and slowest <= 2.0,
          "%s: every probe answered within 2 s (%d of %d, the slowest %.2f s)"
          % (name, len(answered), len(lags), slowest))
    check(counts["wrong"] == 0, "%s: %d wrong replies to the attacker" % (name, counts["wrong"]))
    check(rss - rss0 <= 64 * 1024, "%s: RSS within 64 MB of its start: %d -> %d kB"
          % (name, rss0, rss))


def attack_case(args, label, attackers):
    env, _ = private_env({"BEAMDOCK_KEY_MODULE": args.key_module})
    bd = Standalone(args.beamdock, env)
    attack_while_mirroring(args, label + " standalone", bd.pid, lambda: bd.proc.poll() is None,
                           None, attackers)
    bd.stop()
    env, _ = private_env({"BEAMDOCK_KEY_MODULE": args.key_module})
    hosted = Hosted(args.standin, args.beamdock, env, "4821")
    attack_while_mirroring(args, label + " hosted", hosted.pid, hosted.alive, "4821", attackers)
    hosted.stop()


def case_buffers(args):
    setup = (b"SETUP rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 1\r\n"
             b"Content-Type: application/x-apple-binary-plist\r\nContent-Length: %d\r\n\r\n")
    photo = b"PUT /photo HTTP/1.1\r\nX-Apple-AssetKey: k\r\nContent-Length: %d\r\n\r\n"

    def stalled(port, head):
        return lambda stop, counts: stalled_body(stop, counts, port, head, "127.0.0.60")
    # Four requests of 16 MiB filled the shared 64 MiB to within bytes of its cap, and every
    # sender's pairing got 503; photos may be that large, and take the address's share.
    attack_case(args, "buffers, SETUP", [stalled(RAOP, setup)] * 4)
    attack_case(args, "buffers, photos", [stalled(AIRPLAY, photo)] * 4)


def case_xml_bodies(args):
    head = (b"PUT /slideshows/1 HTTP/1.1\r\nContent-Type: text/x-apple-plist+xml\r\n"
            b"Content-Length: %d\r\n\r\n")

    def document(inner):
        return (b'<?xml version="1.0" encoding="UTF-8"?><plist version="1.0">' + inner +
                b"</plist>")

    def attributes(n):
        return document(b"<dict" + b"".join(b' a%d=""' % i for i in range(n)) + b"/>")
    bodies = [attributes(40000), document(b"<!---->" * 2000000 + b"<dict/>"),
              attributes(5000), document(b"<!---->" * 9000 + b"<dict/>")]

    def repeater(body, n):
        # Refused for their size (413) or their nodes (400), or challenged (401) without the
        # passcode: never parsed.
        return lambda stop, counts: body_repeater(stop, counts, head, body, "127.0.0.%d" % (61 + n),
                                                  (" 400 ", " 401 ", " 413 "))
    attack_case(args, "xml", [repeater(body, n) for n, body in enumerate(bodies)])

# ---- the AirTunes slot against stalled handshakes, takeover, a flood -------------------------

def rtsp_reply(s, timeout=5.0):
    """One reply's head and body (by its Content-Length); b"" when the peer closed first."""
    s.settimeout(timeout)
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                return b""
            data += chunk
        head, body = data.split(b"\r\n\r\n", 1)
        length = 0
        for line in head.split(b"\r\n"):
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":")[1])
        while len(body) < length:
            chunk = s.recv(4096)
            if not chunk:
                break
            body += chunk
        return head + b"\r\n\r\n" + body
    except OSError:
        return b""


def staller(stop, counts, host, steps):
    """One connection from host that goes through steps (request bytes, each answered) and then
    says nothing; opened again and taken through the steps at once whenever the receiver closes
    it (the 453 of a refusal included)."""
    s = None
    while not stop.is_set():
        if s is None:
            try:
                s = connect(RAOP, host, timeout=5)
                counts[host] = counts.get(host, 0) + 1
                for step in steps:
                    s.sendall(step)
                    reply = rtsp_reply(s)
                    if not reply or b" 453 " in reply.split(b"\r\n", 1)[0]:
                        raise OSError("refused")
            except OSError:
                if s:
                    s.close()
                s = None
                stop.wait(0.02)
                continue
        try:
            r, _, _ = select.select([s], [], [], 0.02)
            if r and not s.recv(65536):
                raise OSError("closed")
        except OSError:
            s.close()
            s = None
    if s:
        s.close()


def post_rtsp(path, body, cseq):
    return (b"POST %s RTSP/1.0\r\nCSeq: %d\r\nContent-Length: %d\r\n\r\n" % (path, cseq, len(body))
            + body)


# The stalled prefixes of the handshake: after pair-setup (any 32 bytes are answered 200), after
# the first pair-verify (68 bytes), and after an ANNOUNCE challenged for the passcode.
STALLED_PAIR_SETUP = [post_rtsp(b"/pair-setup", os.urandom(32), 1)]
STALLED_PAIR_VERIFY = STALLED_PAIR_SETUP + [post_rtsp(b"/pair-verify", b"\x01\x00\x00\x00" +
                                                      os.urandom(64), 2)]
STALLED_ANNOUNCE = [ANNOUNCE]


def stalled_slot_part(args, hosted):
    """The test sender mirrors every 10 s for 5 minutes while stalled hosts keep taking the slot
    and reopen whenever closed: every try on its first attempt."""
    env, _ = private_env({"BEAMDOCK_KEY_MODULE": args.key_module})
    password = "4821" if hosted else None
    name = "stalled slot " + ("hosted" if hosted else "standalone")
    bd = (Hosted(args.standin, args.beamdock, env, "4821", seconds=400) if hosted
          else Standalone(args.beamdock, env))
    alive = bd.alive if hosted else (lambda: bd.proc.poll() is None)
    clip = make_clip()
    rss0 = steady(bd.pid, proc_rss_kb)
    # Without a passcode a new device that announces takes a session over by design: only the
    # pairing prefixes stall there.
    attacks = [("127.0.0.11", STALLED_PAIR_SETUP), ("127.0.0.12", STALLED_PAIR_VERIFY)]
    if hosted:
        attacks.append(("127.0.0.13", STALLED_ANNOUNCE))
    stop, counts = threading.Event(), {}
    threads = [threading.Thread(target=staller, args=(stop, counts, host, steps), daemon=True)
               for host, steps in attacks]
    for t in threads:
        t.start()
    mirrored, tries = 0, 30
    start = time.time()
    for i in range(tries):
        stop.wait(max(0.0, start + 10 * (i + 1) - time.time()))
        mirrored += mirror_once(args, clip, password, "%s, try %d" % (name, i))
    stop.set()
    for t in threads:
        t.join()
    rss = settle(bd.pid, proc_rss_kb, rss0, 64 * 1024)
    print("%s: %d of %d mirrored on the first try; the stalled hosts connected %s times; RSS "
          "%d -> %d kB" % (name, mirrored, tries, counts, rss0, rss), flush=True)
    check(mirrored == tries, "%s: %d of %d mirrored" % (name, mirrored, tries))
    check(alive(), "%s: beamdock lives" % name)
    check(rss - rss0 <= 64 * 1024, "%s: RSS within 64 MB of its start: %d -> %d kB"
          % (name, rss0, rss))
    bd.stop()


def in_own_network(args, part):
    """This case again for one part, in a network namespace of its own (so that two receivers
    with the same ports run side by side); the process."""
    argv = [sys.executable, os.path.abspath(__file__), "--beamdock", args.beamdock,
            "--standin", args.standin, "--sender", args.sender, "--key-module", args.key_module,
            "--only", "stalled_slot"]
    return subprocess.Popen(["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh"]
                            + argv, env=dict(os.environ, BD_HOSTILE_PART=part))


def case_stalled_slot(args):
    part = os.environ.get("BD_HOSTILE_PART")
    if part:
        stalled_slot_part(args, part == "hosted")
        return
    parts = [in_own_network(args, name) for name in ("standalone", "hosted")]
    for p in parts:
        check(p.wait() == 0, "stalled slot: a part failed (see above)")


def audio_from(host, password, label, seconds=1.0):
    """An audio session (ANNOUNCE, SETUP, RECORD, RTP, TEARDOWN) from host: True when each
    request was answered 200."""
    try:
        s = connect(RAOP, host, timeout=5)
        uri = "rtsp://127.0.0.1/1"
        ok = rtsp(s, "ANNOUNCE %s RTSP/1.0\r\nContent-Type: application/sdp" % uri, 1, SDP,
                  password).startswith("RTSP/1.0 200")
        reply = rtsp(s, "SETUP %s RTSP/1.0\r\nTransport: RTP/AVP/UDP;unicast;mode=record;"
                     "control_port=6001;timing_port=6002" % uri, 2, password=password)
        port = 0
        for field in reply.split(";"):
            if field.startswith("server_port="):
                port = int(field.split("=")[1].split("\r")[0])
        ok = ok and port > 0 and rtsp(s, "RECORD %s RTSP/1.0" % uri, 3, password=password) \
            .startswith("RTSP/1.0 200")
        data = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for n in range(int(seconds * 125)):
            if port:
                data.sendto(bytes([0x80, 0x60]) + n.to_bytes(2, "big") + (n * 352).to_bytes(
                    4, "big") + bytes(4) + bytes(1408), ("127.0.0.1", port))
            time.sleep(0.008)
        data.close()
        ok = ok and rtsp(s, "TEARDOWN %s RTSP/1.0" % uri, 4,
                         password=password).startswith("RTSP/1.0 200")
        s.close()
        return check(ok, "%s: the audio session from %s played" % (label, host))
    except OSError as e:
        return check(False, "%s: the audio session from %s failed: %s" % (label, host, e))


class OneTimeHosted(Hosted):
    """beamdock hosted by the stand-in with a passcode made afresh for every sender session; the
    stand-in shows it itself and prints it, which this reads as a user reads the screen."""

    def __init__(self, standin, program, env, seconds=120):
        self.proc = subprocess.Popen([standin, "--beamdock", program, "--code-on-screen",
                                      "--print-codes", "--no-publish", "--seconds", str(seconds)],
                                     env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True)
        self.codes = []
        threading.Thread(target=self.read_codes, daemon=True).start()
        self.pid = hosted_receiver(self.proc)

    def read_codes(self):
        for line in self.proc.stdout:
            if line.startswith(("sink message 774", "sink message 777")) and \
                    'passcode "' in line:
                self.codes.append(line.split('passcode "')[1].split('"')[0])

    def code(self, seconds=5):
        """The passcode on screen now (the last shown), waiting for a first one."""
        end = time.time() + seconds
        while time.time() < end and not self.codes:
            time.sleep(0.1)
        time.sleep(0.3)  # one shown with the challenge just answered
        return self.codes[-1] if self.codes else ""


def takeover_run(args, one_time):
    """A running audio session; pairing and a wrong passcode from other devices end nothing; a
    device that proves the passcode takes it over and then plays, and the test sender mirrors."""
    env, _ = private_env({"BEAMDOCK_KEY_MODULE": args.key_module})
    name = "takeover " + ("one-time passcode" if one_time else "fixed passcode")
    hosted = (OneTimeHosted(args.standin, args.beamdock, env) if one_time
              else Hosted(args.standin, args.beamdock, env, "4821"))
    try:
        takeover_steps(args, name, hosted, one_time)
    except OSError as e:
        check(False, "%s: a connection failed: %s" % (name, e))
    finally:
        hosted.stop()


def takeover_steps(args, name, hosted, one_time):
    rss0 = steady(hosted.pid, proc_rss_kb)
    uri = "rtsp://127.0.0.1/1"
    first = connect(RAOP, "127.0.0.31", timeout=5)
    announce = "ANNOUNCE %s RTSP/1.0\r\nContent-Type: application/sdp" % uri
    if one_time:
        # The passcode shows with the challenge.
        rtsp(first, announce, 0, SDP)
    first_code = hosted.code() if one_time else "4821"
    ok = rtsp(first, announce, 1, SDP, first_code).startswith("RTSP/1.0 200")
    reply = rtsp(first, "SETUP %s RTSP/1.0\r\nTransport: RTP/AVP/UDP;unicast;mode=record;"
                 "control_port=6001;timing_port=6002" % uri, 2, password=first_code)
    port = 0
    for field in reply.split(";"):
        if field.startswith("server_port="):
            port = int(field.split("=")[1].split("\r")[0])
    ok = ok and port > 0 and rtsp(first, "RECORD %s RTSP/1.0" % uri, 3,
                                  password=first_code).startswith("RTSP/1.0 200")
    check(ok, "%s: the first session runs" % name)
    stop = threading.Event()

    def play():
        data, n = socket.socket(socket.AF_INET, socket.SOCK_DGRAM), 0
        while not stop.wait(0.008):
            data.sendto(bytes([0x80, 0x60]) + (n & 0xFFFF).to_bytes(2, "big") +
                        (n * 352 & 0xFFFFFFFF).to_bytes(4, "big") + bytes(4) + bytes(1408),
                        ("127.0.0.1", port))
            n += 1
        data.close()
    player = threading.Thread(target=play, daemon=True)
    player.start()
    cseq = [3]

    def first_still_runs():
        cseq[0] += 1
        return rtsp(first, "OPTIONS * RTSP/1.0", cseq[0], password=first_code) \
            .startswith("RTSP/1.0 200")
    pairer = connect(RAOP, "127.0.0.32")
    pairer.sendall(STALLED_PAIR_SETUP[0])
    line = first_line(pairer)
    check(line is not None and " 200 " in line, "%s: pairing is answered: %r" % (name, line))
    pairer.close()
    guesser = connect(RAOP, "127.0.0.33")
    reply = rtsp(guesser, announce, 1, SDP, "00000")
    check(reply.startswith("RTSP/1.0 401"), "%s: a wrong passcode is challenged again: %r"
          % (name, reply[:40]))
    guesser.close()
    check(first_still_runs(), "%s: pairing and a wrong passcode end nothing" % name)
    device = connect(RAOP, "127.0.0.34")
    reply = rtsp(device, announce, 1, SDP)
    check(reply.startswith("RTSP/1.0 401"), "%s: the device is challenged, not refused: %r"
          % (name, reply[:40]))
    # In one-time mode the first session made a new passcode, shown with this challenge.
    code = hosted.code() if one_time else "4821"
    rtsp(device, announce, 2, SDP, code)
    # Its RECORD starts its session, which ends the first one.
    rtsp(device, "SETUP %s RTSP/1.0\r\nTransport: RTP/AVP/UDP;unicast;mode=record;"
         "control_port=6001;timing_port=6002" % uri, 3, password=code)
    check(rtsp(device, "RECORD %s RTSP/1.0" % uri, 4, password=code).startswith("RTSP/1.0 200"),
          "%s: the device's session starts" % name)
    device.close()
    try:
        first.settimeout(5)
        ended = not first_still_runs()
    except OSError:
        ended = True
    check(ended, "%s: the first session ended for the device that proved the passcode" % name)
    stop.set()
    player.join()
    first.close()
    audio_from("127.0.0.34", code, name)
    if not one_time:
        mirror_once(args, make_clip(), "4821", "%s, afterwards" % name)
    rss = settle(hosted.pid, proc_rss_kb, rss0, 64 * 1024)
    check(hosted.alive(), "%s: beamdock lives" % name)
    check(rss - rss0 <= 64 * 1024, "%s: RSS within 64 MB of its start: %d -> %d kB"
          % (name, rss0, rss))


def case_takeover(args):
    takeover_run(args, one_time=False)
    takeover_run(args, one_time=True)


def flooder(stop, counts, port, hosts, per_host, payload):
    """per_host connections from each host to port, each reopened within 20 ms of its close."""
    slots = [(h, None) for h in hosts for _ in range(per_host)]
    while not stop.is_set():
        for i, (h, s) in enumerate(slots):
            if s is not None:
                try:
                    r, _, _ = select.select([s], [], [], 0)
                    if not r or s.recv(65536):
                        continue
                except OSError:
                    pass
                s.close()
                slots[i] = (h, None)
            try:
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setblocking(False)
                s.bind((h, 0))
                s.connect_ex(("127.0.0.1", port))
                if payload:
                    try:
                        s.send(payload)
                    except OSError:
                        pass
                counts["connections"] += 1
                slots[i] = (h, s)
            except OSError:
                pass
        stop.wait(0.02)
    for _, s in slots:
        if s:
            s.close()


def case_flood_pairing(args):
    """300 sockets reopened as soon as closed on 50000, 7000 and 7100 while the test sender
    mirrors ten times (pairing mid-flood) and probes on 7000 and 50000 are answered."""
    env, _ = private_env({"BEAMDOCK_KEY_MODULE": args.key_module})
    bd = Standalone(args.beamdock, env)
    clip = make_clip()
    rss0 = steady(bd.pid, proc_rss_kb)
    stop, counts = threading.Event(), {"connections": 0}
    floods = [(RAOP, b"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 10\r\n\r\n"),
              (AIRPLAY, b"GET /server-info HTTP/1.1\r\nContent-Length: 10\r\n\r\n"), (MIRROR, b"")]
    threads = []
    for n, (port, payload) in enumerate(floods):
        # One connection per address: the address's count singles none of them out.
        hosts = ["127.0.%d.%d" % (20 + n, h) for h in range(1, 101)]
        threads.append(threading.Thread(target=flooder,
                                        args=(stop, counts, port, hosts, 1, payload), daemon=True))
    for t in threads:
        t.start()
    time.sleep(2)
    mirrored = probes = answered = 0
    for i in range(10):
        mirrored += mirror_once(args, clip, None, "flood, session %d" % i)
        for port, request in ((AIRPLAY, b"GET /server-info HTTP/1.1\r\nContent-Length: 0\r\n\r\n"),
                              (RAOP, b"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n")):
            probes += 1
            try:
                s = connect(port, "127.0.0.200")
                s.sendall(request)
                answered += first_line(s, timeout=3) is not None
                s.close()
            except OSError:
                pass
    stop.set()
    for t in threads:
        t.join()
    rss = settle(bd.pid, proc_rss_kb, rss0, 64 * 1024)
    print("flood: %d of 10 mirrored, %d of %d probes answered, the flood opened %d connections; "
          "RSS %d -> %d kB" % (mirrored, answered, probes, counts["connections"], rss0, rss),
          flush=True)
    check(mirrored == 10, "flood: %d of 10 mirrored" % mirrored)
    check(answered == probes, "flood: %d of %d probes answered" % (answered, probes))
    check(bd.proc.poll() is None, "flood: beamdock lives")
    check(rss - rss0 <= 64 * 1024, "flood: RSS within 64 MB of its start: %d -> %d kB"
          % (rss0, rss))
    bd.stop()


SLOT_CASES = {"stalled_slot": case_stalled_slot, "takeover": case_takeover,
              "flood_pairing": case_flood_pairing}


# ---- photos that decode to gigabytes ----------------------------------------------------------

def flat_jpeg(width, height, progressive=False, scan_bytes=None):
    """A valid 4:4:4 JPEG of flat grey blocks: one-code Huffman tables make every block a zero DC
    difference (and an end of block), so 16000x16000 takes 3 MB (progressive: its DC scan only,
    1.5 MB). scan_bytes cuts (or pads) the scan to that length."""
    def segment(marker, body):
        return struct.pack(">BBH", 0xFF, marker, len(body) + 2) + body
    components = b"".join(bytes([i, 0x11, 0]) for i in (1, 2, 3))
    out = b"\xff\xd8" + segment(0xDB, bytes([0]) + bytes([1] * 64))
    out += segment(0xC2 if progressive else 0xC0, struct.pack(">BHHB", 8, height, width, 3) +
                   components)
    one_code = bytes([1] + [0] * 15 + [0])
    out += segment(0xC4, bytes([0x00]) + one_code)
    if not progressive:
        out += segment(0xC4, bytes([0x10]) + one_code)
    out += segment(0xDA, bytes([3, 1, 0, 2, 0, 3, 0, 0, 0 if progressive else 63, 0]))
    bits = ((width + 7) // 8) * ((height + 7) // 8) * (3 if progressive else 6)
    n = scan_bytes if scan_bytes is not None else (bits + 7) // 8
    scan = bytearray(n)
    if scan_bytes is None and bits % 8:
        scan[-1] = (1 << (8 - bits % 8)) - 1
    return out + bytes(scan) + b"\xff\xd9"


def huge_photos():
    """(name, JPEG): 16000x16000 baseline and progressive, a header that says 16000x16000 over a
    scan of 100 bytes, and a 64x64 picture followed, before its end, by a 16000x16000 one."""
    small, huge = flat_jpeg(64, 64), flat_jpeg(16000, 16000)
    return [("16000x16000 baseline", huge),
            ("16000x16000 progressive", flat_jpeg(16000, 16000, progressive=True)),
            ("a 16000x16000 header over 100 bytes", flat_jpeg(16000, 16000, scan_bytes=100)),
            ("64x64, then 16000x16000", small[:-2] + huge[2:])]


def http_exchange(s, head, body=b""):
    """One HTTP request on s; the status line of its reply (None when none came)."""
    s.sendall(head + b"Content-Length: %d\r\n\r\n" % len(body) + body)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            return None
        data += chunk
    head_part, rest = data.split(b"\r\n\r\n", 1)
    length = 0
    for line in head_part.split(b"\r\n")[1:]:
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    while len(rest) < length:
        chunk = s.recv(65536)
        if not chunk:
            break
        rest += chunk
    return head_part.split(b"\r\n", 1)[0].decode("latin-1")


def photo_session(photos):
    """A photo sender's session on 7000 that shows each photo; the status lines."""
    sid = b"X-Apple-Session-ID: 5a5a5a5a-1111-2222-3333-444444444444\r\n"
    main, events = connect(AIRPLAY, "127.0.0.60", 30), connect(AIRPLAY, "127.0.0.60", 30)
    lines = [http_exchange(main, b"GET /server-info HTTP/1.1\r\n" + sid),
             http_exchange(events, b"POST /reverse HTTP/1.1\r\nUpgrade: PTTH/1.0\r\n"
                           b"Connection: Upgrade\r\nX-Apple-Purpose: event\r\n" + sid)]
    for n, jpeg in enumerate(photos):
        lines.append(http_exchange(main, b"PUT /photo HTTP/1.1\r\nX-Apple-AssetKey: huge%d\r\n"
                                   % n + sid, jpeg))
    main.close()
    events.close()
    return lines


def artwork_session(photos):
    """An AirTunes session on 50000 that sends each photo as its cover art; the replies' heads."""
    s = connect(RAOP, "127.0.0.61", timeout=30)
    replies = [rtsp(s, "ANNOUNCE rtsp://127.0.0.1/1 RTSP/1.0\r\nContent-Type: application/sdp",
                    1, SDP),
               rtsp(s, "SETUP rtsp://127.0.0.1/1 RTSP/1.0\r\nTransport: RTP/AVP/UDP;unicast;"
                    "interleaved=0-1;mode=record;control_port=6001;timing_port=6002", 2),
               rtsp(s, "RECORD rtsp://127.0.0.1/1 RTSP/1.0\r\nRTP-Info: seq=0;rtptime=0", 3)]
    for n, jpeg in enumerate(photos):
        replies.append(rtsp(s, "SET_PARAMETER rtsp://127.0.0.1/1 RTSP/1.0\r\n"
                            "Content-Type: image/jpeg", 4 + n, jpeg))
    replies.append(rtsp(s, "TEARDOWN rtsp://127.0.0.1/1 RTSP/1.0", 4 + len(photos)))
    s.close()
    return replies


def case_huge_photos(args):
    env, _ = private_env({"BEAMDOCK_KEY_MODULE": args.key_module})
    bd = Standalone(args.beamdock, env)
    clip = make_clip()
    rss0 = steady(bd.pid, proc_rss_kb)
    peak, stop = [rss0], threading.Event()

    def watch():
        while not stop.is_set() and bd.proc.poll() is None:
            peak[0] = max(peak[0], proc_rss_kb(bd.pid))
            stop.wait(0.05)
    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    for name, jpeg in huge_photos():
        # Each one three times, as a photo and as cover art.
        try:
            lines = photo_session([jpeg] * 3)
            check(all(line and line.startswith("HTTP/1.1 ") for line in lines),
                  "%s as a photo: every request answered: %r" % (name, lines))
            replies = artwork_session([jpeg] * 3)
            check(all(r.startswith("RTSP/1.0 ") for r in replies),
                  "%s as cover art: every request answered: %r" % (name, [r[:20] for r in replies]))
        except OSError as e:
            check(False, "%s: the connection failed: %s" % (name, e))
        if not check(bd.proc.poll() is None, "huge photos: beamdock lives after %s" % name):
            break
    # What was queued decodes (or is refused) on the receiver's own time.
    time.sleep(3)
    rss = settle(bd.pid, proc_rss_kb, rss0, 64 * 1024, seconds=20)
    stop.set()
    watcher.join()
    print("huge photos: RSS %d kB at the start, %d kB at most during, %d kB after"
          % (rss0, peak[0], rss), flush=True)
    # One picture may take what the bounds give it (about 200 MB), never a gigabyte.
    check(peak[0] - rss0 <= 320 * 1024, "huge photos: RSS at most 320 MB above its start: %d -> "
          "%d kB" % (rss0, peak[0]))
    check(rss - rss0 <= 64 * 1024, "huge photos: RSS within 64 MB of its start: %d -> %d kB"
          % (rss0, rss))
    if bd.proc.poll() is None:
        mirror_once(args, clip, label="huge photos")
    bd.stop()


CASES = {"caps": case_caps, "rpc": case_rpc, "log": case_log, "runtime": case_runtime,
         "idle": case_idle, "audio_twice": case_audio_twice, "plist_bombs": case_plist_bombs,
         "slot_churn": case_slot_churn, "mirror_churn": case_mirror_churn,
         "buffers": case_buffers, "xml_bodies": case_xml_bodies,
         "huge_photos": case_huge_photos}
CASES.update(SLOT_CASES)
# Cases kept in modules of their own reach this script's helpers by its module name.
sys.modules.setdefault("beamdock_hostile", sys.modules[__name__])
import pipeline_attacks  # noqa: E402
CASES.update(pipeline_attacks.CASES)

import session_attacks  # noqa: E402  (the AirTunes session's cases; they count failures here)
session_attacks.bind(sys.modules[__name__])
CASES.update(session_attacks.CASES)

import guard_attacks  # noqa: E402  (the passcode's pace and the photo sessions: its docstring)
CASES.update(guard_attacks.cases(sys.modules[__name__]))

import picture_attacks  # noqa: E402  (pictures that would hold the receiver)
CASES.update(picture_attacks.cases(sys.modules[__name__]))

import access_attacks  # noqa: E402  (places on a full port, reverse channels, remembered senders)
CASES.update(access_attacks.cases(sys.modules[__name__]))


def in_namespace(argv):
    """Runs this script again in fresh network and mount namespaces; its exit code."""
    if os.geteuid() != 0 or subprocess.run(["unshare", "-mn", "true"]).returncode != 0:
        print("SKIPPED: needs root and unshare for private namespaces")
        return 0
    # The namespace gets an empty /tmp of its own; what this run needs from the machine's /tmp
    # (a build or a checkout may live there) stays reachable through a bind mount elsewhere.
    outer_tmp = tempfile.mkdtemp(prefix="bd_hostile_tmp_", dir="/var/tmp")

    def reachable(arg):
        return outer_tmp + arg[len("/tmp"):] if arg.startswith("/tmp/") else arg

    inner = ("mount --make-rprivate / && mount --bind /tmp \"$BD_OUTER_TMP\" && "
             "mount -t tmpfs tmpfs /tmp && "
             "{ [ ! -d /run/user ] || mount -t tmpfs tmpfs /run/user; } && "
             "ip link set lo up && exec \"$@\"")
    env = dict(os.environ, BD_HOSTILE_NS="1", BD_OUTER_TMP=outer_tmp)
    try:
        return subprocess.run(["unshare", "-mn", "sh", "-c", inner, "sh", sys.executable,
                               reachable(os.path.abspath(__file__))] +
                              [reachable(a) for a in argv], env=env).returncode
    finally:
        os.rmdir(outer_tmp)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--beamdock", required=True)
    p.add_argument("--standin", required=True)
    p.add_argument("--sender", help="the project's test sender (plist_bombs, *_churn)")
    p.add_argument("--key-module", help="the test session-key module (plist_bombs, *_churn)")
    p.add_argument("--only", nargs="*", default=list(CASES))
    args = p.parse_args()
    if os.environ.get("BD_HOSTILE_NS") != "1":
        return in_namespace(sys.argv[1:])
    for name in args.only:
        print("== %s" % name, flush=True)
        before = len(FAILURES)
        CASES[name](args)
        print("== %s: %s" % (name, "ok" if len(FAILURES) == before else "FAILED"), flush=True)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
