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
  takeover  with a passcode, fixed or made afresh for every sender, a device that proves it
            takes a running session over; pairing (answered) or a wrong passcode from other
            devices ends nothing
  session, session_quick
            the AirTunes session's cases of session_attacks.py: a second presenter, a dropped
            sender, the meeting client's link beside connections to 50000, and (session only)
            five minutes of stalled handshakes and requests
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
            12-megapixel photos shown; probes answered within 1.5 s beyond the slowest before
            the attack (never past 3 s) throughout
  photo_budgets
            (picture_attacks.py) a frame header hidden from the reader, three times as cover art
            and as a photo, and six honest 7678x4318 photos on one connection: RSS within 160 MB
            of its start and back within 16 MB; 48-megapixel progressive 4:2:0 and 4:4:4 photos
            shown; at most two photo decoders through session switches; a decoder killed from
            outside logged as killed; 12-megapixel photos shown 10 of 10 on a busy core

  pipelined_options
            (pipeline_attacks.py) 300 sockets writing OPTIONS back to back without reading:
            probes answered within 2 s, RSS bounded and back
  guard     passcode guessing and the AirPlay port's photo sessions (guard_attacks.py)
  guard_person, guard_many, guard_fresh
            a person with the passcode beside guessing addresses, or a host with new addresses
            (guard_attacks.py)
  access    a sender whose user types the code and a photo over a slow network on a full port,
            a stranger's reverse channel beside a slideshow, a device on the presenter's
            address (on 7000 and on 7100), a copied session id, a copier proving a key of its
            own, a neighbour without the passcode, empty channels reopened, a reopened reverse
            channel, a sender uploading beside newcomers (and a copier of its session id), what
            identifies a remembered sender and a device's restart (access_attacks.py)
  returning a sender that opens a connection per request on 7000, and the test sender on 50000,
            beside 64 hosts that keep coming back once closed (access_attacks.py)

The cases named with a module live in it; what all cases share is in hostile_common.py.

  beamdock_hostile.py --beamdock PATH --standin PATH [--sender PATH --key-module PATH]
                      [--only NAME ...]
Without --only, every case above in turn.
"""
import argparse
import collections
import ctypes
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

import access_attacks  # places on a full port, reverse channels, remembered senders
import guard_attacks  # the passcode's pace and the photo sessions
import picture_attacks  # pictures that would hold the receiver
import pipeline_attacks  # pipelined requests
import session_attacks  # the AirTunes session: who starts, keeps and takes it over
from hostile_common import (AIRPLAY, ANNOUNCE, MIRROR, RAOP, REVERSE, SDP, STALLED_PAIR_SETUP,
                            FAILURES, PROBES, Hosted, OneTimeHosted, Standalone, answer_lag,
                            artwork_session, audio_from, check, connect, first_line, flat_jpeg,
                            http_exchange, make_clip, mirror_once, private_env, proc_fds,
                            proc_rss_kb, rtsp, server_port, serving_threads, settle, start_audio,
                            steady, RtpStream, attacker)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                "meeting_standin"))
import rpc_client  # noqa: E402  (the RPC frames and the sink, written from docs/rpc.md)

OP_CREATE, OP_DESTROY = 0, 7


# ---- the process under test ------------------------------------------------------------------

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


# ---- cases -----------------------------------------------------------------------------------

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
            # A refusal (401 without the passcode) is still an answer: the sender was heard.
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


_libc = ctypes.CDLL(None, use_errno=True)


def cpu_ns(pid):
    """Time on a processor so far, in nanoseconds, of the whole process: threads that have ended
    count too (a sum over the threads alive at each end of a window drops an ended thread's time
    and can come out negative). The process's CPU clock is exact, where the tick counts of
    /proc/PID/stat are samples that a busy machine charges whole ticks for a short wake-up."""
    clock = ctypes.c_int()
    error = _libc.clock_getcpuclockid(pid, ctypes.byref(clock))
    if error:
        raise OSError(error, os.strerror(error))
    return time.clock_gettime_ns(clock.value)


def idle_window(pid, seconds=3.0):
    """Wake-ups of the threads alive at its end, and processor milliseconds, over a window."""
    w0, c0 = wakeups(pid), cpu_ns(pid)
    time.sleep(seconds)
    w1 = wakeups(pid)
    return sum(n - w0.get(tid, 0) for tid, n in w1.items()), (cpu_ns(pid) - c0) // 1000000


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
    port = server_port(reply)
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


def publications_ended(bd):
    """How many publications the log tells the end of (made, or given up)."""
    try:
        with open(bd.log_path(), errors="replace") as f:
            return sum(1 for line in f if "]publication failed: " in line or "]published " in line)
    except OSError:
        return 0


def wait_publications(bd, count, limit=120):
    """Waits until the log tells the end of `count` publications: until then the receiver is at
    work trying to publish (seconds, more on a busy machine), not resting."""
    end = time.time() + limit
    while publications_ended(bd) < count and time.time() < end:
        time.sleep(0.1)
    return check(publications_ended(bd) >= count, "idle: %d publications ended, %d awaited"
                 % (publications_ended(bd), count))


def case_idle(args):
    env, _ = private_env()
    bd = Standalone(args.beamdock, env)
    # Start-up publishes both services, and a session's end publishes them again: with no DNS-SD
    # daemon here each attempt takes seconds of work before the process rests.
    wait_publications(bd, 2)
    before = idle_window(bd.pid)
    play_audio_session()
    wait_publications(bd, 4)
    # What the session's end left running shows in every window; a piece of work that ends (a
    # late clean-up that a busy machine put off into the first window) does not.
    after = tuple(map(min, idle_window(bd.pid), idle_window(bd.pid)))
    print("idle: %d wake-ups and %d ms on a processor in 3 s before an audio session, %d and %d "
          "after (the lesser of two windows)" % (before + after), flush=True)
    check(after[0] <= before[0] + 15, "idle: wake-ups after the session %d, before %d"
          % (after[0], before[0]))
    # What the session's end left running (480 wake-ups a second) took 60 ms in 3 s.
    check(after[1] <= before[1] + 10, "idle: %d ms on a processor after the session, %d before"
          % (after[1], before[1]))
    check(bd.proc.poll() is None, "idle: beamdock lives")
    bd.stop()


def case_audio_twice(args):
    """Two AirTunes sessions in a row, headless: the second is heard too. Each session's audio
    goes to a file of its own (played.wav, then played-2.wav). The sender sends no sync packet,
    so each session plays at the usual 2 s delay and the last 2 s are still held at TEARDOWN."""
    env, root = private_env()
    env["BEAMDOCK_AUDIO_DEVICE"] = "wav:" + os.path.join(root, "played.wav")
    bd = Standalone(args.beamdock, env)
    play_audio_session(4.0, label="first audio session", sample=0x1000)
    time.sleep(1)
    play_audio_session(4.0, label="second audio session", sample=0x2000)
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


# ---- property-list bombs, connections that churn ---------------------------------------------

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


def status_line_of(port, head, body):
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
            line = status_line_of(port, head, body)
            peak = max(peak, proc_rss_kb(bd.pid) if bd.proc.poll() is None else 0)
            check(line is not None and " 400 " in line, "%s to %s: answered %r" %
                  (name, head.split(b" ")[0].decode(), line))
    xml = b"<plist><dict>" + b"<key>k</key>" * 5000 + b"</dict></plist>"
    line = status_line_of(AIRPLAY, b"PUT /slideshows/1 HTTP/1.1\r\nContent-Type: "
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
    # One host on both ports: its mirroring connections come from the address that keeps asking
    # on 50000.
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


def probe(stop, lags, serving):
    """Every 0.3 s a request to 7000 and one to 50000, each on a new connection: how long each
    took to be answered, less what the receiver's serving threads and the probing one waited for
    a CPU (None when it was not within 10 s)."""
    requests = [(port, request) for port, request in PROBES if port != MIRROR]
    while not stop.is_set():
        for port, request in requests:
            lags.append(answer_lag(port, request, *serving))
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
    serving = serving_threads(pid)
    check(serving, "%s: the threads that serve a connection found" % name)
    threads.append(threading.Thread(target=probe, args=(stop, lags, serving), daemon=True))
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


# ---- the AirTunes session taken over, a flood ------------------------------------------------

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
    ok, port = start_audio(first, first_code)
    check(ok, "%s: the first session runs" % name)
    player = RtpStream(port)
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
    player.stop()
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
                # A host that asks once: one address asking twenty times in a few seconds is a
                # host that keeps asking, which a full port closes first.
                s = connect(port, "127.0.1.%d" % probes)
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


# ---- photos that decode to gigabytes ----------------------------------------------------------

def huge_photos():
    """(name, JPEG): 16000x16000 baseline and progressive, a header that says 16000x16000 over a
    scan of 100 bytes, and a 64x64 picture followed, before its end, by a 16000x16000 one."""
    small, huge = flat_jpeg(64, 64), flat_jpeg(16000, 16000)
    return [("16000x16000 baseline", huge),
            ("16000x16000 progressive", flat_jpeg(16000, 16000, progressive=True)),
            ("a 16000x16000 header over 100 bytes", flat_jpeg(16000, 16000, scan_bytes=100)),
            ("64x64, then 16000x16000", small[:-2] + huge[2:])]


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
         "huge_photos": case_huge_photos, "takeover": case_takeover,
         "flood_pairing": case_flood_pairing}
for module in (pipeline_attacks, session_attacks, guard_attacks, picture_attacks,
               access_attacks):
    CASES.update(module.CASES)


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
    p.add_argument("--npm-modules", help="the node_modules folder holding the npm "
                   "airplay-protocol client (access)")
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
