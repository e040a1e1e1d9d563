"""What the hostile cases share: the count of failed checks, the receiver under test and what it
holds, CPU waits, connections and their replies, audio sessions, the test sender, and parts run
side by side in network namespaces of their own. It imports none of the case modules;
beamdock_hostile.py, the runner, imports them.
"""
import hashlib
import os
import select
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

RAOP, AIRPLAY, MIRROR = 50000, 7000, 7100
RUNNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "beamdock_hostile.py")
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


def proc_rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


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


def schedstat(pid, tid, field):
    """A field of a thread's scheduler statistics (0 time on a CPU, 1 time waiting for one, both
    in ns; 2 the times it ran); None for a thread that has gone."""
    try:
        with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
            return int(f.read().split()[field])
    except (OSError, IndexError, ValueError):
        return None


def tids_of(pid):
    try:
        return [int(tid) for tid in os.listdir("/proc/%d/task" % pid)]
    except OSError:
        return []


class CpuWaits(dict):
    """Seconds threads had waited for a CPU (the scheduler's run delay), by (pid, tid). One less an
    earlier one is what the threads alive at both waited in between: a thread that ended took its
    waiting with it, and one that started had none before."""

    def __sub__(self, earlier):
        return sum(w - earlier[key] for key, w in self.items() if key in earlier)


def thread_waits(watched):
    """CpuWaits of the watched threads: each a pid (all its threads) or a (pid, tid) pair."""
    waits = CpuWaits()
    for w in watched:
        pid, tids = (w, tids_of(w)) if isinstance(w, int) else (w[0], [w[1]])
        for tid in tids:
            ns = schedstat(pid, tid, 1)
            if ns is not None:
                waits[(pid, tid)] = ns / 1e9
    return waits


def cpu_waits(*pids):
    """CpuWaits of the given processes and this one. A time measured less what these waited
    meanwhile (a later one less an earlier one) leaves out a loaded machine, which is no fault of
    the receiver's."""
    return thread_waits(pids + (os.getpid(),))


# ---- the receiver ----------------------------------------------------------------------------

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


def answers(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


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

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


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
    """beamdock hosted by the meeting-client stand-in, with a passcode (and the stand-in's
    further options)."""

    def __init__(self, standin, program, env, password, seconds=120, options=()):
        self.proc = subprocess.Popen([standin, "--beamdock", program, "--password", password] +
                                     list(options) + ["--no-publish", "--seconds", str(seconds)],
                                     env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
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


# ---- connections and their replies -----------------------------------------------------------

def connect(port, source, timeout=3.0):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def read_reply(s, timeout=None):
    """One reply (or request) on s: its head through the blank line, as text, and its body by its
    Content-Length; ("", b"") when the peer closed before the head was whole. Each read waits
    timeout (the socket's own when None); a failed or timed-out read raises OSError."""
    if timeout is not None:
        s.settimeout(timeout)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            return "", b""
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    while len(body) < length:
        chunk = s.recv(65536)
        if not chunk:
            break
        body += chunk
    return head.decode("latin-1") + "\r\n\r\n", body


def read_head(s, timeout=5.0):
    """The head of one reply or request ("" when the peer closed, failed or stayed silent); its
    body is read and dropped."""
    try:
        return read_reply(s, timeout)[0]
    except OSError:
        return ""


def head_only(s, timeout=5.0):
    """The head of one reply on s ("" when the peer closed, failed or stayed silent), read to its
    blank line and no further: what follows it (a request on a reverse channel that has just
    switched) stays to be read."""
    end = time.time() + timeout
    data = b""
    try:
        while time.time() < end:
            r, _, _ = select.select([s], [], [], max(0.0, end - time.time()))
            if not r:
                break
            data = s.recv(65536, socket.MSG_PEEK)
            if not data:
                break
            at = data.find(b"\r\n\r\n")
            if at >= 0:
                return s.recv(at + 4).decode("latin-1")
            time.sleep(0.01)
    except OSError:
        pass
    return ""


def first_line(s, timeout=3.0):
    """The status line of the first reply, or None when the peer closed or stayed silent (what
    follows it is left unread)."""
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


def status_of(head):
    """The status code of a reply's head (0 when it has none)."""
    parts = head.split(" ", 2)
    return int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0


def closed_by_peer(s, timeout):
    """Reads what comes on s for up to timeout; True once the peer has closed (or reset) it."""
    end = time.time() + timeout
    while True:
        r, _, _ = select.select([s], [], [], max(0.0, end - time.time()))
        if not r:
            return False
        try:
            if not s.recv(65536):
                return True
        except BlockingIOError:
            pass
        except OSError:
            return True
        if time.time() >= end:
            return False


# A request for each port that every receiver answers at once (the mirroring port by closing a
# connection without an AirTunes session).
PROBES = [(AIRPLAY, b"GET /server-info HTTP/1.1\r\nContent-Length: 0\r\n\r\n"),
          (MIRROR, b"GET /stream.xml HTTP/1.1\r\nContent-Length: 0\r\n\r\n"),
          (RAOP, b"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n")]


def ask(port, request, timeout=10):
    """Whether the receiver answered request on a new connection within timeout (on the mirroring
    port: closed it)."""
    try:
        s = connect(port, "127.0.0.70", timeout=timeout)
        s.sendall(request)
        if port == MIRROR:
            heard = closed_by_peer(s, timeout)
        else:
            heard = first_line(s, timeout=timeout) is not None
        s.close()
        return heard
    except OSError:
        return False


def serving_threads(pid, probes=PROBES, rounds=3):
    """The threads of a receiver that has nothing else to do that serve a connection: those that
    ran for every one of `rounds` probes of a port, over the ports probed (its network thread and
    its worker, where the rest sleep or wake on their own timers), as (pid, tid) pairs."""
    serving = set()
    for port, request in probes:
        ran = None
        for _ in range(rounds):
            before = {tid: schedstat(pid, tid, 2) for tid in tids_of(pid)}
            ask(port, request)
            now = {tid for tid, n in before.items() if n is not None and
                   schedstat(pid, tid, 2) not in (None, n)}
            ran = now if ran is None else ran & now
        serving |= ran
    return [(pid, tid) for tid in sorted(serving)]


def answer_lag(port, request, *watched):
    """Seconds until the receiver answered one request on a new connection, less what the
    threads the answer needs waited for a CPU meanwhile (a loaded machine is no fault of the
    receiver's): the watched ones, as thread_waits takes them (the receiver's serving_threads
    rather than its pid, since a busy decoder's wait excuses no lag), and the one asking. Only
    threads alive at both ends count, and no more than the time itself. None when no answer came
    within 10 s."""
    watched += ((os.getpid(), threading.get_native_id()),)
    start, wait0 = time.time(), thread_waits(watched)
    heard = ask(port, request)
    took = time.time() - start
    return took - min(took, max(0.0, thread_waits(watched) - wait0)) if heard else None


def http_exchange(s, head, body=b""):
    """One HTTP request on s; the status line of its reply (None when none came)."""
    s.sendall(head + b"Content-Length: %d\r\n\r\n" % len(body) + body)
    reply = read_reply(s)[0]
    return reply.split("\r\n", 1)[0] if reply else None


def http_answered(s, head, body, passcode):
    """An HTTP request (its request line and headers in head) on s, its challenge answered with
    passcode when one is given; the status of the reply."""
    s.sendall(head + b"Content-Length: %d\r\n\r\n" % len(body) + body)
    reply = read_head(s)
    if passcode and status_of(reply) == 401:
        method, uri = head.decode("latin-1").split(" ")[:2]
        auth = digest_answer(reply, method, uri, passcode).encode()
        s.sendall(head + auth + b"Content-Length: %d\r\n\r\n" % len(body) + body)
        reply = read_head(s)
    return status_of(reply)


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
        reply = read_reply(s)[0]
        if not (password and reply.startswith("RTSP/1.0 401")):
            return reply
        auth = digest_answer(reply, method, uri, password)
    return reply


def post_rtsp(path, body, cseq):
    return (b"POST %s RTSP/1.0\r\nCSeq: %d\r\nContent-Length: %d\r\n\r\n" % (path, cseq, len(body))
            + body)


SDP = (b"v=0\r\no=iTunes 1 0 IN IP4 127.0.0.1\r\ns=iTunes\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
       b"m=audio 0 RTP/AVP 96\r\na=rtpmap:96 L16/44100/2\r\n")
ANNOUNCE = (b"ANNOUNCE rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 1\r\nContent-Type: application/sdp\r\n"
            b"Content-Length: %d\r\n\r\n" % len(SDP)) + SDP
REVERSE = (b"POST /reverse HTTP/1.1\r\nUpgrade: PTTH/1.0\r\nConnection: Upgrade\r\n"
           b"X-Apple-Purpose: event\r\nContent-Length: 0\r\n\r\n")
# Unfinished pairings: after pair-setup (any 32 bytes are answered 200), and after the first
# pair-verify (68 bytes).
STALLED_PAIR_SETUP = [post_rtsp(b"/pair-setup", os.urandom(32), 1)]
STALLED_PAIR_VERIFY = STALLED_PAIR_SETUP + [post_rtsp(b"/pair-verify", b"\x01\x00\x00\x00" +
                                                      os.urandom(64), 2)]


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


# ---- audio sessions --------------------------------------------------------------------------

AUDIO_URI = "rtsp://127.0.0.1/1"


def server_port(reply):
    """The data port a SETUP reply names (0 when it names none)."""
    for field in reply.split(";"):
        if field.startswith("server_port="):
            return int(field.split("=")[1].split("\r")[0])
    return 0


def start_audio(s, password=None):
    """ANNOUNCE, SETUP and RECORD of an audio session on s (CSeq 1 to 3), a challenge answered
    with password: (each answered 200, the data port)."""
    ok = rtsp(s, "ANNOUNCE %s RTSP/1.0\r\nContent-Type: application/sdp" % AUDIO_URI, 1, SDP,
              password).startswith("RTSP/1.0 200")
    port = server_port(rtsp(s, "SETUP %s RTSP/1.0\r\nTransport: RTP/AVP/UDP;unicast;"
                            "mode=record;control_port=6001;timing_port=6002" % AUDIO_URI, 2,
                            password=password))
    ok = ok and port > 0 and rtsp(s, "RECORD %s RTSP/1.0" % AUDIO_URI, 3,
                                  password=password).startswith("RTSP/1.0 200")
    return ok, port


def rtp_packet(n):
    """The n-th packet of silence (352 frames)."""
    return (bytes([0x80, 0x60]) + (n & 0xFFFF).to_bytes(2, "big") +
            (n * 352 & 0xFFFFFFFF).to_bytes(4, "big") + bytes(4) + bytes(1408))


def send_rtp(port, seconds=1.0):
    """Silence to the data port for seconds, a packet every 8 ms."""
    data = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for n in range(int(seconds * 125)):
        if port:
            data.sendto(rtp_packet(n), ("127.0.0.1", port))
        time.sleep(0.008)
    data.close()


class RtpStream:
    """Silence to the data port every 8 ms (from source, when given) until paused or stopped."""

    def __init__(self, port, source=None):
        self.port = port
        self.halt = threading.Event()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        if source:
            self.sock.bind((source, 0))
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        n = 0
        while not self.halt.wait(0.008):
            if self.port:
                try:
                    self.sock.sendto(rtp_packet(n), ("127.0.0.1", self.port))
                except OSError:
                    pass
            n += 1

    def pause(self):
        self.halt.set()

    def stop(self):
        self.halt.set()
        self.thread.join(5)
        self.sock.close()


def audio_from(host, password, label, seconds=1.0):
    """An audio session (ANNOUNCE, SETUP, RECORD, RTP, TEARDOWN) from host: True when each
    request was answered 200."""
    try:
        s = connect(RAOP, host, timeout=5)
        ok, port = start_audio(s, password)
        send_rtp(port, seconds)
        ok = ok and rtsp(s, "TEARDOWN %s RTSP/1.0" % AUDIO_URI, 4,
                         password=password).startswith("RTSP/1.0 200")
        s.close()
        return check(ok, "%s: the audio session from %s played" % (label, host))
    except OSError as e:
        return check(False, "%s: the audio session from %s failed: %s" % (label, host, e))


# ---- the test sender, pictures ---------------------------------------------------------------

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


# ---- parts side by side ----------------------------------------------------------------------

def in_own_network(args, case, part):
    """The runner again for one part of a case, in a network namespace of its own (so that
    receivers on the same ports run side by side); the process."""
    argv = [sys.executable, RUNNER, "--beamdock", args.beamdock, "--standin", args.standin,
            "--sender", args.sender or "", "--key-module", args.key_module or "",
            "--npm-modules", args.npm_modules or "",
            "--only", case]
    return subprocess.Popen(["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh"]
                            + argv, env=dict(os.environ, BD_HOSTILE_PART=part))


def side_by_side(args, case, parts, names=None):
    """In a part's own run (BD_HOSTILE_PART), that part of the table parts; otherwise each part
    in names (all of parts when None) at once, each in a network namespace of its own, each
    checked to have passed."""
    part = os.environ.get("BD_HOSTILE_PART")
    if part:
        parts[part](args)
        return
    start = time.time()
    names = list(parts) if names is None else names
    running = [(name, in_own_network(args, case, name)) for name in names]
    for name, p in running:
        check(p.wait() == 0, "%s: part %s failed (see above)" % (case, name))
        print("%s: %s done after %.0f s" % (case, name, time.time() - start), flush=True)
