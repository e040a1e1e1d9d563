"""The AirTunes session against the real beamdock: who starts, keeps and takes it over, each part
in a network namespace of its own, all parts of a run side by side (so the five minutes of the
stalls are the run's wall time):

  presenter  a second presenter (the test sender, from another address, pairing first) takes a
             running mirroring session and a running audio session over on its first try, 10 of
             10 each; with the passcode an unproved device is refused first and the session runs
             on (standalone, and hosted with passcode 4821)
  dropped    a sender whose packets are dropped (no FIN) comes back from the same address and
             has its session (mirroring, then audio) again within 5 s (less what the receiver and
             this run waited for a CPU) on its first try, 10 of 10 each (standalone, and hosted
             with passcode 4821)
  link       idle connections to 50000, connections that close and reopen, and pairings leave the
             meeting client's link bound within 1 s of the time the receiver and the client could
             run (less what they waited for a CPU) and its shared screen running, 10 of 10
             (hosted with passcode 4821: only a hosted receiver has a link the client can bind)
  stalls     for 5 minutes a holder that closes itself with a second connection opened
             beforehand, pair-setups from a fresh address every 20 ms and stalled steps of every
             kind (silent, an unfinished body, after pair-setup, after the first pair-verify,
             after an ANNOUNCE, and with the passcode challenged SETUPs of a screen stream and of
             announced audio), while the test sender mirrors every 10 s: 30 of 30 on the first
             try
             (standalone, and hosted with passcode 4821)

beamdock_hostile.py runs them as the case "session" (all parts) or as "session_quick" (all but
the stalls); BD_SESSION_ONLY runs only the parts whose names start with it.
"""
import os
import select
import signal
import subprocess
import threading
import time

import hostile_common as h

PASSCODE = "4821"
LINK_PASSWORD = "session-link-77"
LINK_PORT = 8888


# ---- devices ---------------------------------------------------------------------------------

def sender(args, clip, source, password=None, hold_ms=0, fps=0, background=False):
    """The project's test sender mirroring the clip from `source`: the finished process, or the
    running one (background)."""
    cmd = [args.sender, "127.0.0.1", str(h.RAOP), clip, "--mirror-port", str(h.MIRROR),
           "--from", source]
    if password:
        cmd += ["--password", password]
    if hold_ms:
        cmd += ["--hold-ms", str(hold_ms)]
    if fps:
        cmd += ["--fps", str(fps)]
    if background:
        return subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        return subprocess.run(cmd, capture_output=True, text=True, timeout=30)
    except subprocess.TimeoutExpired as e:
        return subprocess.CompletedProcess(cmd, -1, e.stdout or "", "timed out")


def mirrored(done):
    return done.returncode == 0 and "access units sent" in (done.stdout or "") + (done.stderr or "")


class MirroringDevice:
    """The test sender mirroring from `source` at 10 pictures a second, then holding its
    connections for 30 s unless the receiver closes its stream."""

    def __init__(self, args, clip, source, password):
        self.proc = sender(args, clip, source, password, hold_ms=30000, fps=10, background=True)
        self.out = []
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        for line in self.proc.stdout:
            self.out.append(line)

    def runs(self, seconds=10.0):
        """Waits until its pictures went out; True while it still holds its stream."""
        end = time.time() + seconds
        while time.time() < end and self.proc.poll() is None and \
                not any("access units sent" in line for line in self.out):
            time.sleep(0.05)
        return self.proc.poll() is None and any("access units sent" in line for line in self.out)

    def ended_within(self, seconds):
        try:
            self.proc.wait(seconds)
            return True
        except subprocess.TimeoutExpired:
            return False

    def pause(self):
        self.proc.send_signal(signal.SIGSTOP)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.reader.join(5)

    def text(self):
        return "".join(self.out).strip()[-300:]


class AudioDevice:
    """An audio session from `source` (ANNOUNCE, SETUP, RECORD) whose RTP goes on until stopped
    or paused."""

    def __init__(self, source, password):
        self.sock = h.connect(h.RAOP, source, timeout=5)
        self.password = password
        self.started, port = h.start_audio(self.sock, password)
        self.cseq = 3
        self.rtp = h.RtpStream(port, source)

    def request(self, text, body=b""):
        self.cseq += 1
        return h.rtsp(self.sock, text, self.cseq, body, self.password)

    def ask(self, text, body=b""):
        return self.request(text, body).startswith("RTSP/1.0 200")

    def runs(self):
        try:
            self.sock.settimeout(5)
            return self.started and self.ask("OPTIONS * RTSP/1.0")
        except OSError:
            return False

    def ended_within(self, seconds):
        """True when the receiver closed the session's connection within seconds."""
        end = time.time() + seconds
        while time.time() < end:
            r, _, _ = select.select([self.sock], [], [], max(0.0, end - time.time()))
            if not r:
                break
            try:
                if not self.sock.recv(65536):
                    return True
            except OSError:
                return True
        return False

    def pause(self):
        self.rtp.pause()

    def stop(self):
        self.rtp.stop()
        self.sock.close()


def receiver(args, hosted, env, seconds=900, link=False):
    if not hosted:
        bd = h.Standalone(args.beamdock, env)
        return bd, (lambda: bd.proc.poll() is None)
    # With link: a link password of its own, for the meeting client's link.
    bd = h.Hosted(args.standin, args.beamdock, env, PASSCODE, seconds=seconds,
                  options=["--link-password", LINK_PASSWORD] if link else [])
    return bd, bd.alive


# ---- presenter -------------------------------------------------------------------------------

def presenter_part(args, hosted):
    env, _ = h.private_env({"BEAMDOCK_KEY_MODULE": args.key_module})
    password = PASSCODE if hosted else None
    name = "presenter " + ("hosted" if hosted else "standalone")
    bd, alive = receiver(args, hosted, env)
    clip = h.make_clip()
    took = {"mirroring": 0, "audio": 0}
    start = time.time()
    for i in range(10):
        for kind in ("mirroring", "audio"):
            label = "%s, %s %d" % (name, kind, i)
            first = (MirroringDevice(args, clip, "127.0.0.41", password) if kind == "mirroring"
                     else AudioDevice("127.0.0.41", password))
            if not h.check(first.runs(), "%s: the first device's session runs" % label):
                first.stop()
                continue
            if hosted:
                # A device that has not proved the passcode ends nothing.
                guess = sender(args, clip, "127.0.0.43")
                h.check(not mirrored(guess), "%s: a device without the passcode is refused: %s"
                        % (label, (guess.stdout + guess.stderr).strip()[-200:]))
                h.check(first.runs(), "%s: the session runs on after the refusal" % label)
            second = sender(args, clip, "127.0.0.42", password, hold_ms=1000)
            ok = h.check(mirrored(second), "%s: the second presenter mirrored on its first try: "
                         "%s" % (label, (second.stdout + second.stderr).strip()[-300:]))
            ok = h.check(first.ended_within(5), "%s: the first device's session ended" % label) \
                and ok
            took[kind] += ok
            first.stop()
    print("%s: took a running session over %s of 10 each, in %.0f s" %
          (name, took, time.time() - start), flush=True)
    for kind, n in took.items():
        h.check(n == 10, "%s: %s taken over %d of 10" % (name, kind, n))
    h.check(alive(), "%s: beamdock lives" % name)
    bd.stop()


# ---- dropped ---------------------------------------------------------------------------------

def drop(source, on):
    """Drops every packet from and to source on this namespace's loopback (no FIN, no RST)."""
    for chain, flag in (("INPUT", "-s"), ("OUTPUT", "-d")):
        subprocess.run(["iptables", "-I" if on else "-D", chain, flag, source, "-j", "DROP"],
                       check=True)


def dropped_part(args, hosted):
    env, _ = h.private_env({"BEAMDOCK_KEY_MODULE": args.key_module})
    password = PASSCODE if hosted else None
    name = "dropped " + ("hosted" if hosted else "standalone")
    bd, alive = receiver(args, hosted, env)
    clip = h.make_clip()
    back = {"mirroring": 0, "audio": 0}
    waits = []
    source = "127.0.0.51"
    for i in range(10):
        for kind in ("mirroring", "audio"):
            label = "%s, %s %d" % (name, kind, i)
            first = (MirroringDevice(args, clip, source, password) if kind == "mirroring"
                     else AudioDevice(source, password))
            if not h.check(first.runs(), "%s: the session runs" % label):
                first.stop()
                continue
            # The sender's network goes: it says nothing more and the receiver's packets to it
            # are lost; its connections stay open at the receiver.
            first.pause()
            drop(source, True)
            time.sleep(1.0)
            drop(source, False)
            t0, w0 = time.time(), h.cpu_waits(bd.pid)
            if kind == "mirroring":
                ok = mirrored(sender(args, clip, source, password))
            else:
                again = AudioDevice(source, password)
                ok = again.started
                again.stop()
            # A loaded machine is no fault of the receiver's.
            waited = max(0.0, time.time() - t0 - (h.cpu_waits(bd.pid) - w0))
            waits.append(waited)
            ok = h.check(ok and waited <= 5.0, "%s: back on the first try within 5 s (%.1f s)"
                         % (label, waited)) and ok
            back[kind] += ok and waited <= 5.0
            first.stop()
    print("%s: sessions back %s of 10 each, the longest after %.1f s" %
          (name, back, max(waits or [0])), flush=True)
    for kind, n in back.items():
        h.check(n == 10, "%s: %s back %d of 10" % (name, kind, n))
    h.check(alive(), "%s: beamdock lives" % name)
    bd.stop()


# ---- the meeting client's link ---------------------------------------------------------------

def reconnector(stop, counts, host, payload):
    """Connects from host, sends payload, closes after 50 ms and connects again."""
    while not stop.is_set():
        try:
            s = h.connect(h.RAOP, host, timeout=1)
            if payload:
                s.sendall(payload)
            counts[host] = counts.get(host, 0) + 1
            stop.wait(0.05)
            s.close()
        except OSError:
            stop.wait(0.05)


def link_part(args, hosted):
    env, _ = h.private_env({"BEAMDOCK_KEY_MODULE": args.key_module})
    name = "link"
    bd, alive = receiver(args, True, env, link=True)
    stop, counts = threading.Event(), {}
    threads = [threading.Thread(target=h.attacker, args=(stop, h.RAOP, "127.0.0.%d" % n, b""),
                                daemon=True) for n in (81, 82, 83)]
    threads += [threading.Thread(target=reconnector, args=(stop, counts, host, payload),
                                 daemon=True)
                for host, payload in (("127.0.0.84", b""),
                                      ("127.0.0.85", h.STALLED_PAIR_SETUP[0]),
                                      ("127.0.0.86", b"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n"))]
    for t in threads:
        t.start()
    bound = 0
    slowest = 0.0
    for i in range(10):
        t0 = time.time()
        link = subprocess.Popen([args.standin, "--link", "--port", str(LINK_PORT), "--password",
                                 LINK_PASSWORD, "--packets", "100000", "--rate", "200",
                                 "--seconds", "3"],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        at = None
        lines = []
        w0 = h.cpu_waits(bd.pid, link.pid)
        for line in link.stdout:
            lines.append(line)
            # From its command connection (the client's own start-up is not the receiver's).
            if "command link: connected" in line:
                t0, w0 = time.time(), h.cpu_waits(bd.pid, link.pid)
            if at is None and "bind: 1" in line:
                # Less what the receiver, the client and this run waited for a CPU meanwhile.
                at = max(0.0, time.time() - t0 - (h.cpu_waits(bd.pid, link.pid) - w0))
        rc = link.wait()
        text = "".join(lines)
        ok = h.check(at is not None and at <= 1.0, "%s %d: bound within 1 s of run time (%s)" %
                     (name, i, at if at is None else "%.2f s" % at))
        ok = h.check(rc == 0 and "reached" in text, "%s %d: the shared screen ran to its end: %s"
                     % (name, i, text.strip()[-300:])) and ok
        bound += ok
        slowest = max(slowest, at or 0.0)
    stop.set()
    for t in threads:
        t.join()
    print("%s: bound and ran %d of 10 (the slowest bind %.2f s) beside connections to 50000 "
          "(reconnections %s)" % (name, bound, slowest, counts), flush=True)
    h.check(bound == 10, "%s: %d of 10" % (name, bound))
    h.check(alive(), "%s: beamdock lives" % name)
    bd.stop()


# ---- the stalls ------------------------------------------------------------------------------

def self_closing_holder(stop, counts, host):
    """Pairs on one connection, closes it itself after 2.8 s and at once pairs again on a
    connection it opened beforehand."""
    spare = None
    while not stop.is_set():
        try:
            holder = spare or h.connect(h.RAOP, host, timeout=5)
            spare = h.connect(h.RAOP, host, timeout=5)
            holder.sendall(h.post_rtsp(b"/pair-setup", os.urandom(32), 1))
            h.read_head(holder)
            counts[host] = counts.get(host, 0) + 1
            stop.wait(2.8)
            holder.close()
        except OSError:
            if spare:
                spare.close()
            spare = None
            stop.wait(0.02)
    if spare:
        spare.close()


def fresh_addresses(stop, counts):
    """One pair-setup every 20 ms, each from an address not used before; each connection kept
    until the receiver closes it or for 3 s."""
    n = 0
    held = []
    while not stop.is_set():
        n += 1
        host = "127.%d.%d.%d" % (100 + n // 65536 % 100, n // 256 % 256, n % 256 or 1)
        try:
            s = h.connect(h.RAOP, host, timeout=1)
            s.setblocking(False)
            s.send(h.post_rtsp(b"/pair-setup", os.urandom(32), 1))
            held.append((time.time(), s))
            counts["fresh"] = counts.get("fresh", 0) + 1
        except OSError:
            pass
        now = time.time()
        keep = []
        for since, s in held:
            try:
                gone = bool(select.select([s], [], [], 0)[0]) and not s.recv(65536)
            except OSError:
                gone = True
            if gone or now - since > 3.0:
                s.close()
            else:
                keep.append((since, s))
        held = keep
        stop.wait(0.02)
    for _, s in held:
        s.close()


def stalled(stop, counts, host, steps, unfinished=b""):
    """One connection from host that goes through steps (request bytes, each answered), then
    sends the first bytes of a request it never finishes (unanswered) and says nothing more;
    opened again and taken through the steps at once whenever the receiver closes it."""
    s = None
    while not stop.is_set():
        if s is None:
            try:
                s = h.connect(h.RAOP, host, timeout=5)
                counts[host] = counts.get(host, 0) + 1
                for step in steps:
                    s.sendall(step)
                    if not h.read_head(s):
                        raise OSError("closed")
                if unfinished:
                    s.sendall(unfinished)
            except OSError:
                if s:
                    s.close()
                s = None
                stop.wait(0.02)
                continue
        try:
            r, _, _ = select.select([s], [], [], 0.05)
            if r and not s.recv(65536):
                raise OSError("closed")
        except OSError:
            s.close()
            s = None
            stop.wait(0.02)
    if s:
        s.close()


SETUP_AUDIO = (b"SETUP rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/UDP;unicast;"
               b"mode=record;control_port=6001;timing_port=6002\r\n\r\n")
SETUP_SCREEN = (b"SETUP rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 3\r\nContent-Length: 10\r\n\r\n" +
                b"bplist0000")


def stalls_part(args, hosted):
    env, _ = h.private_env({"BEAMDOCK_KEY_MODULE": args.key_module})
    password = PASSCODE if hosted else None
    name = "stalls " + ("hosted" if hosted else "standalone")
    bd, alive = receiver(args, hosted, env, seconds=500)
    clip = h.make_clip()
    rss0 = h.steady(bd.pid, h.proc_rss_kb)
    stop, counts = threading.Event(), {}
    unfinished = b"OPTIONS * RTSP/1.0\r\nCSeq: 9\r\nContent-Length: 1000\r\n\r\nabc"
    stalls = [("127.0.0.71", [], b""), ("127.0.0.72", [], unfinished),
              ("127.0.0.73", h.STALLED_PAIR_SETUP, b""),
              ("127.0.0.74", h.STALLED_PAIR_VERIFY, b"")]
    stalls += [("127.0.0.75", [h.ANNOUNCE], b"")]
    if hosted:
        # Without the passcode a SETUP is challenged. With none a SETUP starts a session, which
        # any device may take over by design: a host that sets up whenever it is closed takes
        # turns with the sender, and is no stall.
        stalls += [("127.0.0.76", h.STALLED_PAIR_VERIFY[:1] + [SETUP_SCREEN], b""),
                   ("127.0.0.77", [h.ANNOUNCE, SETUP_AUDIO], b"")]
    threads = [threading.Thread(target=stalled, args=(stop, counts, host, steps, rest),
                                daemon=True) for host, steps, rest in stalls]
    threads.append(threading.Thread(target=self_closing_holder,
                                    args=(stop, counts, "127.0.0.61"), daemon=True))
    threads.append(threading.Thread(target=fresh_addresses, args=(stop, counts), daemon=True))
    for t in threads:
        t.start()
    tries = int(os.environ.get("BD_SLOT_TRIES", "30"))
    done, start = 0, time.time()
    for i in range(tries):
        stop.wait(max(0.0, start + 10 * (i + 1) - time.time()))
        done += h.mirror_once(args, clip, password, "%s, try %d" % (name, i))
    stop.set()
    for t in threads:
        t.join()
    rss = h.settle(bd.pid, h.proc_rss_kb, rss0, 64 * 1024)
    print("%s: %d of %d mirrored on the first try; the attackers connected %s times; RSS %d -> "
          "%d kB" % (name, done, tries, counts, rss0, rss), flush=True)
    h.check(done == tries, "%s: %d of %d mirrored" % (name, done, tries))
    h.check(alive(), "%s: beamdock lives" % name)
    h.check(rss - rss0 <= 64 * 1024, "%s: RSS within 64 MB of its start: %d -> %d kB"
            % (name, rss0, rss))
    bd.stop()


# ---- the run ---------------------------------------------------------------------------------

PARTS = {"presenter standalone": lambda a: presenter_part(a, False),
         "presenter hosted": lambda a: presenter_part(a, True),
         "dropped standalone": lambda a: dropped_part(a, False),
         "dropped hosted": lambda a: dropped_part(a, True),
         "link hosted": lambda a: link_part(a, True),
         "stalls standalone": lambda a: stalls_part(a, False),
         "stalls hosted": lambda a: stalls_part(a, True)}


def run_parts(args, case, names):
    # BD_SESSION_ONLY: the parts whose names start with it (a shorter run while working on one).
    h.side_by_side(args, case, PARTS,
                   [n for n in names if n.startswith(os.environ.get("BD_SESSION_ONLY", ""))])


def case_session(args):
    run_parts(args, "session", list(PARTS))


def case_session_quick(args):
    run_parts(args, "session_quick", [p for p in PARTS if not p.startswith("stalls")])


CASES = {"session": case_session, "session_quick": case_session_quick}
