"""Who keeps a place on a full port, whose reverse channel an AirPlay session uses, what
identifies a remembered sender, a mirroring connection and a device's restart, against the real
beamdock; case "access" runs its parts side by side, each against its own receiver in a network
namespace of its own:

  typing      hosted with passcode 4821: 40 addresses each keep one connection to 50000 asking
              OPTIONS every 0.3 s (reopened 50 ms after it is closed: more than the port takes); a
              sender challenged at its SETUP whose user answers 10 s later mirrors, 10 of 10
  photo       standalone: the same hosts on 7000 asking GET /server-info; a 1.6 MB photo sent in
              32 KB pieces every 50 ms (about 2.5 s) is answered 200 and reaches the player whole
              (in its cache, to be shown), 3 of 3
  reverse     standalone, and hosted with passcode 4821: a presenter runs a slideshow; a
              stranger (from another address, or from the presenter's) sends GET /server-info
              and POST /reverse; the slideshow's next asset request still reaches the
              presenter's reverse channel and not the stranger's, 10 of 10
  remember    hosted with passcode 4821 ("remember" mode): a presenter that proved the code and
              shows a DACP-ID is not let in by it again, and another device on its address
              showing that DACP-ID is challenged and ends nothing; the test sender with one
              pairing key is let in again from its address, with another key or from another
              address it is asked
  shared address
              standalone, and hosted with passcode 4821: a device on the presenter's address
              opens its one connection first, a reverse channel naming no session; the
              presenter's asset requests reach the presenter's own reverse channel and never the
              device's, and with the passcode the device's PUT /photo and POST /stop are
              challenged after the presenter proved it, 10 of 10
  copier      standalone, and hosted with passcode 4821: a device copies the presenter's session
              id with GET /server-info and POST /reverse, from another address or from the
              presenter's, before the presenter's channel carried a request or after: the
              presenter's "loading" events and asset requests come on its own channel, and none
              on the device's, 10 of 10
  nameless    standalone, and hosted with passcode 4821: the same beside a presenter that names
              no session and a device on its address whose reverse channel names none either,
              opened first or after, 10 of 10
  npm         standalone, and hosted with passcode 4821 (answered on the client's requests'
              connection): the npm airplay-protocol client plays, hears its "loading" event on its
              reverse channel and stops, beside a device on its address whose reverse channel
              came 2 s before it, 3 of 3
  copier kept standalone, and hosted with passcode 4821: a presenter asks every 5 s for 125 s
              beside copiers of its session id with reverse channels: its own channel is not
              closed as silent and is asked for the next asset
  reopen      standalone, and hosted with passcode 4821: a presenter's reverse channel closes
              (or, every other time, goes silent) and it opens another naming its session: its
              next asset request comes on the new one, 10 of 10 (after a silent one, once that
              one has had 5 s to answer it)
  upload      standalone: a sender with its reverse channel sends two 300 KB photos at
              256 kbit/s beside 31 idle addresses on 7000 and a newcomer from a new address every
              second: both photos taken and both connections kept, 3 of 3; and again (upload
              copied) with a device on another address copying the sender's session id and
              opening a reverse channel naming it as the first photo begins
  mirror on a shared address
              hosted with passcode 4821: a presenter sets its screen stream up on 50000; a device
              on its address connects to 7100 first and sends a stream request with key data of
              its own: it is challenged, and the presenter's own mirroring connection, answering
              its challenge, is taken, 10 of 10
  restart     standalone, and hosted with passcode 4821: a presenter naming itself (DACP-ID)
              plays audio, then plays again from another address: the receiver's log tells the
              same device's restart; a device on its new address naming itself otherwise then
              plays: another device's session, 5 of 5
  own key     standalone, and hosted with passcode 4821: a copier on the presenter's address
              pair-verifies a key of its own on a connection naming the presenter's session and
              on the reverse channel it opens naming it; the presenter (paired or not) hears its
              events and asset requests on its own channel and the copier none, 2 of 2 (10 of 10
              with BD_ACCESS_FULL=1)
  neighbour   hosted with passcode 4821: a neighbour on the presenter's address names its
              session and opens POST /reverse naming it, before the presenter's channel or after;
              the presenter's channel closes or goes silent and it opens another: every event and
              asset request comes on the presenter's channels, 3 of 3 (10 of 10)
  reopener    hosted with passcode 4821: beside a neighbour that reopens an empty reverse
              channel every 200 ms, a sender naming no session (opening its channel after its
              play, or the npm client) hears its own events and the neighbour none, 2 of 2 (10 of
              10, with one opening its channel first among them)

Case "returning", its two parts side by side: hosted with passcode 4821, 64 addresses that each
hold one idle connection (GET /server-info once) and come back at once when closed:

  returning 7000
              a sender that opens a connection for each request (its server info, closed once
              answered; its reverse channel; POST /play, kept; POST /stop on a new connection)
              switches, plays, hears its event and stops, 3 of 3 (10 of 10)
  returning 50000
              the test sender mirrors with four busy loops on the test's cores, each time while a
              session of its own address still runs (its last one, whose close a loaded receiver
              has not seen yet), 3 of 3 (10 of 10)

BD_ACCESS_TRIES scales the repeated parts down; the counts above are the defaults, and
BD_ACCESS_FULL=1 runs the counts in brackets (those measured by hand).
BD_ACCESS_ONLY=waiters and BD_ACCESS_ONLY=fresh_waiters measure (and check nothing) what is
left: a sender whose user types for 10 s beside 40, 100 and 300 addresses that each wait on a
challenge of their own (reconnecting 4 s after each close), or beside 5 or 50 new addresses a
second that do so once each.
"""
import collections
import hashlib
import json
import os
import plistlib
import subprocess
import threading
import time

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, x25519
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.keywrap import aes_key_wrap

import hostile_common as H
from hostile_common import closed_by_peer, read_head, status_of

PASSCODE = "4821"
FLOOD_HOSTS = 40
FLOOD_EVERY_S = 0.3


def tries(n, by_hand=None):
    """How often a repeated part runs: n, or by_hand with BD_ACCESS_FULL=1 (the counts measured by
    hand; n is what still catches the fault on every run), at most BD_ACCESS_TRIES."""
    if by_hand and os.environ.get("BD_ACCESS_FULL") == "1":
        n = by_hand
    return max(1, min(n, int(os.environ.get("BD_ACCESS_TRIES", str(n)))))


class Background:
    """Work on threads of its own until stopped: target runs once for each tuple of arguments,
    each on a thread, and looks at stop_event; counts are its to keep."""

    def __init__(self, target, arguments=((),)):
        self.counts = collections.Counter()
        self.stop_event = threading.Event()
        self.threads = [threading.Thread(target=target, args=a, daemon=True) for a in arguments]
        for t in self.threads:
            t.start()

    def stop(self):
        self.stop_event.set()
        for t in self.threads:
            t.join(10)


class Flood(Background):
    """FLOOD_HOSTS addresses, one connection each to port, each sending request every
    FLOOD_EVERY_S and reading the answers; a connection the receiver closes is opened again
    50 ms later. counts: connections opened, closed by the receiver, requests sent."""

    def __init__(self, port, request):
        self.port, self.request = port, request
        super().__init__(self.host, [("127.0.6.%d" % n,) for n in range(1, FLOOD_HOSTS + 1)])

    def host(self, source):
        s = None
        while not self.stop_event.is_set():
            if s is None:
                try:
                    s = H.connect(self.port, source, timeout=1)
                    self.counts["opened"] += 1
                except OSError:
                    s = None
                    self.stop_event.wait(0.02)
                    continue
            due = time.time() + FLOOD_EVERY_S
            try:
                s.sendall(self.request)
                self.counts["asked"] += 1
                gone = closed_by_peer(s, FLOOD_EVERY_S)
                if not gone:
                    self.stop_event.wait(max(0.0, due - time.time()))
            except OSError:
                gone = True
            if gone:
                s.close()
                s = None
                self.counts["closed"] += 1
                self.stop_event.wait(0.05)
        if s:
            s.close()


def close_all(socks):
    """Closes the sockets of one try and lets the closes reach the receiver."""
    for s in socks:
        s.close()
    time.sleep(0.2)


def tally(name, bd, what, held, n):
    """The end of a repeated part: what held, in how many of n tries (all are due), and that
    beamdock lives; stops it."""
    print("%s: %s %d of %d" % (name, what, held, n), flush=True)
    H.check(held == n, "%s: %d of %d" % (name, held, n))
    H.check(alive(bd), "%s: beamdock lives" % name)
    bd.stop()


def hosted(args, env):
    return H.Hosted(args.standin, args.beamdock, env, PASSCODE, seconds=900)


def alive(bd):
    return bd.alive() if hasattr(bd, "alive") else bd.proc.poll() is None


# ---- pairing, as a device proves its key -------------------------------------------------------

def raw_public(key):
    return key.public_key().public_bytes(serialization.Encoding.Raw,
                                         serialization.PublicFormat.Raw)


def pair(s, seed):
    """Pair-setup and both halves of pair-verify on s with the Ed25519 key of seed (32 bytes), as
    the test sender pairs, the receiver's signature checked: True when each step was answered 200
    (pair-verify's second step is what proves the key)."""
    def post(path, body):
        s.sendall(b"POST %s HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % (path, len(body)) + body)
        head, reply = H.read_reply(s, 5)
        return status_of(head), reply
    sign = ed25519.Ed25519PrivateKey.from_private_bytes(seed)
    own = x25519.X25519PrivateKey.generate()
    sign_public, own_public = raw_public(sign), raw_public(own)
    status, receiver_key = post(b"/pair-setup", sign_public)
    first, reply = post(b"/pair-verify", b"\x01\0\0\0" + own_public + sign_public)
    if status != 200 or first != 200 or len(reply) != 96:
        return False
    theirs = reply[:32]
    shared = own.exchange(x25519.X25519PublicKey.from_public_bytes(theirs))
    key = hashlib.sha512(b"Pair-Verify-AES-Key" + shared).digest()[:16]
    iv = hashlib.sha512(b"Pair-Verify-AES-IV" + shared).digest()[:16]

    def ctr(skip, data):
        """data through AES-128-CTR from key-stream position skip."""
        stream = Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor()
        return stream.update(bytes(skip) + data)[skip:]
    ed25519.Ed25519PublicKey.from_public_bytes(receiver_key).verify(ctr(0, reply[32:]),
                                                                    theirs + own_public)
    return post(b"/pair-verify", b"\0\0\0\0" + ctr(64, sign.sign(own_public + theirs)))[0] == 200


# ---- a sender whose user types the code ------------------------------------------------------

def send_mirror(args, clip, source, extra):
    cmd = [args.sender, "127.0.0.1", str(H.RAOP), clip, "--mirror-port", str(H.MIRROR),
           "--from", source, "--hold-ms", "500"] + extra
    try:
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
        return done.returncode == 0 and "access units sent" in done.stdout, \
            (done.stdout + done.stderr).strip()[-200:]
    except subprocess.TimeoutExpired:
        return False, "timed out"


def part_typing(args):
    name = "typing"
    env, _ = H.private_env({"BEAMDOCK_KEY_MODULE": args.key_module})
    bd = hosted(args, env)
    clip = H.make_clip()
    flood = Flood(H.RAOP, b"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n")
    time.sleep(6)  # the hosts have filled the port and asked for a while
    n, got = tries(10), 0
    for i in range(n):
        ok, text = send_mirror(args, clip, "127.0.0.20",
                               ["--password", PASSCODE, "--answer-after-ms", "10000"])
        got += H.check(ok, "%s %d: the sender whose user typed for 10 s mirrored: %s"
                       % (name, i, text))
    flood.stop()
    print("%s: %d of %d in beside %d hosts (they opened %d connections, %d closed by the "
          "receiver, asked %d times)" % (name, got, n, FLOOD_HOSTS, flood.counts["opened"],
                                         flood.counts["closed"], flood.counts["asked"]),
          flush=True)
    H.check(flood.counts["closed"] > 0, "%s: the port was full" % name)
    H.check(got == n, "%s: %d of %d" % (name, got, n))
    H.check(alive(bd), "%s: beamdock lives" % name)
    bd.stop()


class Waiters(Background):
    """Hosts from `count` addresses that each look like a person waiting on a challenge: one
    connection to 50000, one OPTIONS (challenged), then nothing; once closed, the next connection
    `reopen_s` later, so that their spending leaks away as fast as they spend."""

    def __init__(self, count, reopen_s):
        self.reopen_s = reopen_s
        super().__init__(self.host,
                         [("127.0.%d.%d" % (7 + n // 250, 1 + n % 250),) for n in range(count)])

    def host(self, source):
        while not self.stop_event.is_set():
            try:
                s = H.connect(H.RAOP, source, timeout=1)
                self.counts["opened"] += 1
                s.sendall(b"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n")
                while not self.stop_event.is_set() and not closed_by_peer(s, 0.5):
                    pass
                s.close()
                self.counts["closed"] += 1
            except OSError:
                pass
            self.stop_event.wait(self.reopen_s)


class FreshWaiters(Background):
    """Like Waiters, but each connection from an address never used before, `per_s` a second,
    each kept until the receiver closes it."""

    def __init__(self, per_s):
        self.per_s = per_s
        super().__init__(self.run)

    def run(self):
        held, n, start = [], 0, time.time()
        while not self.stop_event.is_set():
            if n < (time.time() - start) * self.per_s:
                n += 1
                try:
                    s = H.connect(H.RAOP, "127.%d.%d.%d" % (30 + n // 62500, n // 250 % 250,
                                                            1 + n % 250), timeout=1)
                    s.sendall(b"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n")
                    s.setblocking(False)
                    held.append(s)
                    self.counts["opened"] += 1
                except OSError:
                    pass
            keep = []
            for s in held:
                if closed_by_peer(s, 0):
                    s.close()
                    self.counts["closed"] += 1
                else:
                    keep.append(s)
            held = keep
            self.stop_event.wait(0.005)
        for s in held:
            s.close()


def part_fresh_waiters(args):
    """Measures, not checks: a sender whose user types for 10 s beside hosts that each wait on a
    challenge from an address never used before, 5 and 50 new addresses a second."""
    env, _ = H.private_env({"BEAMDOCK_KEY_MODULE": args.key_module})
    bd = hosted(args, env)
    clip = H.make_clip()
    for per_s in (5, 50):
        waiters = FreshWaiters(per_s)
        time.sleep(8)
        n, got = tries(5), 0
        for i in range(n):
            got += send_mirror(args, clip, "127.0.0.%d" % (150 + i + per_s),
                               ["--password", PASSCODE, "--answer-after-ms", "10000"])[0]
        waiters.stop()
        print("fresh waiters: %d of %d in beside %d new addresses a second that wait on a "
              "challenge each (%d connections opened)" % (got, n, per_s, waiters.counts["opened"]),
              flush=True)
    bd.stop()


def part_waiters(args):
    """Measures, not checks: a sender whose user types for 10 s beside hosts that spend no more
    than it does, from 40, 100 and 300 addresses."""
    env, _ = H.private_env({"BEAMDOCK_KEY_MODULE": args.key_module})
    bd = hosted(args, env)
    clip = H.make_clip()
    for count in (40, 100, 300):
        waiters = Waiters(count, 4.0)
        time.sleep(8)
        n, got = tries(5), 0
        for i in range(n):
            # A person of its own each time: one that has spent nothing yet.
            got += send_mirror(args, clip, "127.0.0.%d" % (100 + i + count // 10),
                               ["--password", PASSCODE, "--answer-after-ms", "10000"])[0]
        waiters.stop()
        print("waiters: %d of %d in beside %d addresses that wait on a challenge each (they "
              "opened %d connections, %d closed)" % (got, n, count, waiters.counts["opened"],
                                                     waiters.counts["closed"]), flush=True)
    bd.stop()


# ---- a photo over a slow network ---------------------------------------------------------------

def big_photo():
    path = os.path.join(os.environ.get("TMPDIR", "/tmp"), "bd-access-photo-%d.jpg" % os.getpid())
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=size=1600x1200,noise=alls=60:allf=t", "-frames:v", "1", "-q:v", "2",
                    path], check=True)
    with open(path, "rb") as f:
        data = f.read()
    os.unlink(path)
    return data


def cached_whole(env, size, since):
    """True when the photo cache holds a picture of `size` bytes written since `since`: the whole
    photo reached the player to be shown."""
    folder = os.path.join(env["XDG_CACHE_HOME"], "vexo", "bdcache")
    try:
        for f in os.listdir(folder):
            st = os.stat(os.path.join(folder, f))
            if f.endswith(".tmp") and st.st_size == size and st.st_mtime >= since:
                return True
    except OSError:
        pass
    return False


def part_photo(args):
    name = "photo"
    env, _ = H.private_env()
    bd = H.Standalone(args.beamdock, env)
    jpeg = big_photo()
    flood = Flood(H.AIRPLAY, b"GET /server-info HTTP/1.1\r\nContent-Length: 0\r\n\r\n")
    time.sleep(6)
    n, shown, spans = tries(3), 0, []
    for i in range(n):
        status, t0, s = 0, time.time(), None
        try:
            s = H.connect(H.AIRPLAY, "127.0.0.21", timeout=10)
            s.sendall(b"PUT /photo HTTP/1.1\r\nX-Apple-AssetKey: slow-%d\r\n"
                      b"Content-Length: %d\r\n\r\n" % (i, len(jpeg)))
            for at in range(0, len(jpeg), 32 * 1024):
                s.sendall(jpeg[at:at + 32 * 1024])
                time.sleep(0.05)
            spans.append(time.time() - t0)
            status = status_of(read_head(s, timeout=10))
        except OSError:
            s = None
        # While its session holds (its connection open): the session's end lets its cache go.
        end = time.time() + 10
        while time.time() < end and not cached_whole(env, len(jpeg), t0 - 1):
            time.sleep(0.1)
        ok = status == 200 and cached_whole(env, len(jpeg), t0 - 1)
        if s:
            s.close()
        shown += H.check(ok, "%s %d: the photo sent in pieces was answered %d and reached the "
                         "player whole" % (name, i, status))
    flood.stop()
    print("%s: %d of %d photos of %d KB taken, each sent over %s s, beside %d hosts (they opened "
          "%d connections, %d closed by the receiver)"
          % (name, shown, n, len(jpeg) // 1024, ", ".join("%.1f" % x for x in spans),
             FLOOD_HOSTS, flood.counts["opened"], flood.counts["closed"]), flush=True)
    H.check(flood.counts["closed"] > 0, "%s: the port was full" % name)
    H.check(shown == n, "%s: %d of %d" % (name, shown, n))
    H.check(alive(bd), "%s: beamdock lives" % name)
    bd.stop()


# ---- a stranger's reverse channel ----------------------------------------------------------------

SLIDESHOW = (b'<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict><key>settings'
             b'</key><dict><key>slideDuration</key><integer>3</integer><key>theme</key><string>'
             b'Classic</string></dict><key>state</key><string>playing</string></dict></plist>')
ASSET_REQUEST = "GET /slideshows/1/assets/1 "


def info_and_reverse(source, session, passcode=None):
    """GET /server-info and POST /reverse with the session id (none when empty), each on a
    connection of its own from source, the switch's challenge answered with passcode when one is
    given (as a sender that knows the code does): both sockets and the status of the switch."""
    named = b"X-Apple-Session-ID: %s\r\n" % session if session else b""
    info = H.connect(H.AIRPLAY, source, timeout=5)
    info.sendall(b"GET /server-info HTTP/1.1\r\n" + named + b"Content-Length: 0\r\n\r\n")
    read_head(info)
    channel, status = reverse_on(source, session, passcode)
    return info, channel, status


def slideshow(s, passcode):
    return H.http_answered(s, b"PUT /slideshows/1 HTTP/1.1\r\n", SLIDESHOW, passcode)


def asked_for_asset(channel, timeout):
    """True when the next thing on the reverse channel is an asset request; it is answered with
    a picture, as a sender does."""
    head = read_head(channel, timeout)
    if not head.startswith(ASSET_REQUEST):
        return False
    picture = H.flat_jpeg(64, 64)
    channel.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: %d\r\n\r\n"
                    % len(picture) + picture)
    return True


EVENT = "POST /event "
SERVER_INFO = b"GET /server-info HTTP/1.1\r\nContent-Length: 0\r\n\r\n"


def nothing_reaches(channel, who):
    """Checks that no event or asset request comes on another device's channel in 0.5 s."""
    heard = read_head(channel, 0.5)
    return H.check(not heard.startswith((ASSET_REQUEST, EVENT)),
                   "%s hears nothing of the presenter: %r" % (who, heard[:60]))


def part_reverse(args, passcode):
    name = "reverse " + ("hosted" if passcode else "standalone")
    env, _ = H.private_env()
    bd = hosted(args, env) if passcode else H.Standalone(args.beamdock, env)
    home = "127.0.0.30"
    presenter, channel, switched = info_and_reverse(home, b"PRESENTER", passcode)
    H.check(switched == 101, "%s: the presenter's reverse channel switched: %d" % (name, switched))
    started = slideshow(presenter, passcode)
    H.check(started == 200 and asked_for_asset(channel, 10),
            "%s: the slideshow runs and asks its presenter for assets: %d" % (name, started))
    n, kept = tries(10), 0
    for i in range(n):
        source = "127.0.0.31" if i % 2 == 0 else home
        try:
            info, theirs, status = info_and_reverse(source, b"STRANGER-%d" % i)
        except OSError as e:
            H.check(False, "%s %d: the stranger could not connect: %s" % (name, i, e))
            continue
        again = slideshow(presenter, passcode)
        ok = H.check(status == unproved_switch(passcode) and again == 200 and
                     asked_for_asset(channel, 10),
                     "%s %d: after a stranger's POST /reverse (%d) from %s the presenter's "
                     "channel is asked for the next asset (%d)" % (name, i, status, source, again))
        stolen = read_head(theirs, 0.5)
        ok = H.check(not stolen.startswith(ASSET_REQUEST),
                     "%s %d: nothing of the slideshow reaches the stranger: %r"
                     % (name, i, stolen[:60])) and ok
        kept += ok
        info.close()
        theirs.close()
    print("%s: the slideshow's assets kept flowing to its presenter %d of %d" % (name, kept, n),
          flush=True)
    H.check(kept == n, "%s: %d of %d" % (name, kept, n))
    presenter.close()
    channel.close()
    H.check(alive(bd), "%s: beamdock lives" % name)
    bd.stop()


# ---- a device on the presenter's address, a reopened reverse channel ----------------------------

def reverse_on(source, session, passcode=None, seed=None):
    """A connection from source switched with POST /reverse, naming session (none when empty),
    after a pairing with the key of seed when one is given, its challenge answered with passcode
    when one is given: the socket and the status of the switch."""
    channel = H.connect(H.AIRPLAY, source, timeout=5)
    if seed:
        pair(channel, seed)
    named = b"X-Apple-Session-ID: %s\r\n" % session if session else b""
    head, auth = "", b""
    for _ in range(2):
        channel.sendall(b"POST /reverse HTTP/1.1\r\nUpgrade: PTTH/1.0\r\nConnection: Upgrade\r\n"
                        b"X-Apple-Purpose: event\r\n" + named + auth + b"Content-Length: 0\r\n\r\n")
        # A request that waited for the channel may follow its switch at once.
        head = H.head_only(channel)
        if not (passcode and status_of(head) == 401):
            break
        auth = H.digest_answer(head, "POST", "/reverse", passcode).encode()
    return channel, status_of(head)


def unproved_switch(passcode):
    """What a POST /reverse of a connection that proved nothing is answered: switched without a
    passcode, challenged with one."""
    return 401 if passcode else 101


def part_shared_address(args, passcode):
    """A device behind the presenter's address (one NAT address) opens its one connection first,
    a reverse channel naming no session: the presenter's asset requests reach the presenter's
    own reverse channel and never the device's; with a passcode, once the presenter proved it,
    the device's PUT /photo and POST /stop are challenged."""
    name = "shared address " + ("hosted" if passcode else "standalone")
    env, _ = H.private_env()
    bd = hosted(args, env) if passcode else H.Standalone(args.beamdock, env)
    n, kept = tries(10), 0
    for i in range(n):
        home = "127.0.0.%d" % (100 + i)
        socks = []
        try:
            device, switched = reverse_on(home, b"")
            socks.append(device)
            presenter, channel, presented = info_and_reverse(home, b"PRESENTER-%d" % i, passcode)
            socks += [presenter, channel]
            started = slideshow(presenter, passcode)
            ok = H.check(switched == unproved_switch(passcode) and presented == 101 and
                         started == 200 and
                         asked_for_asset(channel, 10),
                         "%s %d: the presenter's slideshow asks its own channel (%d, %d, %d)"
                         % (name, i, switched, presented, started))
            if passcode:
                photo = H.http_answered(device, b"PUT /photo HTTP/1.1\r\n", H.flat_jpeg(8, 8),
                                        None)
                stop = H.http_answered(device, b"POST /stop HTTP/1.1\r\n", b"", None)
                ok = H.check(photo == 401 and stop == 401,
                             "%s %d: the device's photo and stop are challenged: %d, %d"
                             % (name, i, photo, stop)) and ok
            again = slideshow(presenter, passcode)
            ok = H.check(again == 200 and asked_for_asset(channel, 10),
                         "%s %d: the presenter's channel is asked again (%d)" % (name, i, again)) \
                and ok
            ok = nothing_reaches(device, "%s %d: the device" % (name, i)) and ok
            kept += ok
        except OSError as e:
            H.check(False, "%s %d: %s" % (name, i, e))
        close_all(socks)
    tally(name, bd, "the device shared nothing of the presenter", kept, n)


PLAY = b"Content-Location: http://127.0.0.1:9/movie.mp4\nStart-Position: 0\n"
# What a reverse channel may take to answer a request before one standing by for its sender takes
# its place (bd_airplay_server::k_reverse_answer_ms).
REVERSE_ANSWER_S = 5


def play(s, passcode):
    return H.http_answered(s, b"POST /play HTTP/1.1\r\nContent-Type: text/parameters\r\n", PLAY,
                           passcode)


def heard_event(channel, timeout):
    """True when the next thing on the reverse channel is an event; it is answered, as a sender
    does."""
    if not read_head(channel, timeout).startswith(EVENT):
        return False
    channel.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
    return True


def part_copier(args, passcode, named=True):
    """A device copies the presenter's session id (it travels in clear) with GET /server-info and
    POST /reverse, from another address or from the presenter's, once the presenter's channel is
    open, before it carried a request or after: the presenter's "loading" events and asset
    requests reach its own channel only, and its play and slideshow run on. named False: a
    presenter that names no session (as older clients do) beside a device on its address whose
    reverse channel names none either, opened before the presenter's connections or after its
    channel carried a request."""
    name = ("copier " if named else "nameless ") + ("hosted" if passcode else "standalone")
    env, _ = H.private_env()
    bd = hosted(args, env) if passcode else H.Standalone(args.beamdock, env)
    n, kept = tries(10), 0
    for i in range(n):
        home = "127.0.0.%d" % ((60 if named else 160) + i)
        source = "127.0.1.%d" % (60 + i) if named and i % 4 < 2 else home
        early = i % 2 == 0
        session = b"COPIED-%d-%d" % (os.getpid(), i) if named else b""
        socks, theirs = [], None

        def copy():
            """The other device's reverse channel, and the status of its switch."""
            if not named:
                channel, status = reverse_on(home, b"")
                socks.append(channel)
                return channel, status
            info, channel, status = info_and_reverse(source, session)
            socks.extend([info, channel])
            return channel, status
        try:
            # A copier learns the id from the presenter's requests: it comes after them. A device
            # on a nameless presenter's address may come at any time.
            if early and not named:
                theirs, copied = copy()
            presenter, channel, switched = info_and_reverse(home, session, passcode)
            socks += [presenter, channel]
            if early and named:
                theirs, copied = copy()
            played = play(presenter, passcode)
            ok = switched == 101 and played == 200 and heard_event(channel, 10)
            started = slideshow(presenter, passcode)
            ok = ok and started == 200 and asked_for_asset(channel, 10)
            if not early:
                theirs, copied = copy()
            # One at a time: what comes on the channel is read one message at a time.
            again = (play(presenter, passcode), heard_event(channel, 10),
                     slideshow(presenter, passcode), asked_for_asset(channel, 10))
            ok = H.check(ok and copied == unproved_switch(passcode) and
                         again == (200, True, 200, True) and
                         not closed_by_peer(channel, 0),
                         "%s %d: the presenter's events and asset requests come on its own channel "
                         "beside a device on %s whose channel came %s (%d, %d, %s)"
                         % (name, i, source, "first" if early else "after", switched, played,
                            again))
            ok = nothing_reaches(theirs, "%s %d: the other device" % (name, i)) and ok
            kept += ok
        except OSError as e:
            H.check(False, "%s %d: %s" % (name, i, e))
        close_all(socks)
    tally(name, bd, "the presenter kept its channel beside another device naming it", kept, n)


CLIENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "air_harness", "testdata",
                      "airplay_client.js")


def npm_client(args, passcode):
    """The npm airplay-protocol client once (its challenges answered when passcode is given): its
    JSON steps by name, and what it printed."""
    try:
        done = subprocess.run(["node", CLIENT, str(H.AIRPLAY)] + ([passcode] if passcode else []),
                              env=dict(os.environ, NODE_PATH=args.npm_modules or ""),
                              capture_output=True, text=True, timeout=40)
        text = done.stdout if done.returncode == 0 else done.stdout + done.stderr
    except subprocess.TimeoutExpired:
        text = "timed out"
    steps = {}
    for line in text.splitlines():
        if line.startswith("{"):
            step = json.loads(line)
            steps.setdefault(step["what"], step)
    return steps, text


def part_npm(args, passcode):
    """The npm airplay-protocol client (its connections name no session, from 127.0.0.1) plays,
    scrubs and stops, with the passcode answered on each of its connections when one is set,
    beside a device on its address whose reverse channel, naming none either, came 2 s before
    it: the client hears its "loading" event and the device nothing, 3 of 3."""
    name = "npm " + ("hosted" if passcode else "standalone")
    modules = args.npm_modules or ""
    if not H.check(os.path.exists(os.path.join(modules, "airplay-protocol", "index.js")),
                   "%s: the npm client is installed in %r" % (name, modules)):
        return
    env, _ = H.private_env()
    bd = hosted(args, env) if passcode else H.Standalone(args.beamdock, env)
    n, worked = tries(3), 0
    for i in range(n):
        device, switched = reverse_on("127.0.0.1", b"")
        time.sleep(2)  # it came well before the client
        steps, text = npm_client(args, passcode)
        ok = H.check(switched == unproved_switch(passcode) and
                     steps.get("play", {}).get("status") == 200 and
                     steps.get("event", {}).get("state") == "loading" and
                     steps.get("stop", {}).get("status") == 200 and "done" in steps,
                     "%s %d: the client played, heard its event and stopped: %s"
                     % (name, i, text.strip()[-400:]))
        ok = nothing_reaches(device, "%s %d: the device" % (name, i)) and ok
        worked += ok
        device.close()
        time.sleep(0.2)
    tally(name, bd, "the npm client worked end to end", worked, n)


def part_copier_kept(args, passcode):
    """A presenter asks every 5 s for 125 s (past a session's 120 s of silence) beside copiers of
    its session id from another address and from its own, each with a reverse channel: its
    channel is not closed, and its next asset request comes on it."""
    name = "copier kept " + ("hosted" if passcode else "standalone")
    env, _ = H.private_env()
    bd = hosted(args, env) if passcode else H.Standalone(args.beamdock, env)
    home, session = "127.0.0.90", b"KEPT-%d" % os.getpid()
    presenter, channel, switched = info_and_reverse(home, session, passcode)
    started = slideshow(presenter, passcode)
    H.check(switched == 101 and started == 200 and asked_for_asset(channel, 10),
            "%s: the presenter's slideshow asks its channel (%d, %d)" % (name, switched, started))
    copiers = list(info_and_reverse("127.0.1.90", session)[:2] +
                   info_and_reverse(home, session)[:2])
    asked = 0
    end = time.time() + 125
    while time.time() < end and not closed_by_peer(channel, 5):
        presenter.sendall(b"GET /server-info HTTP/1.1\r\nContent-Length: 0\r\n\r\n")
        asked += status_of(read_head(presenter)) == 200
    gone = closed_by_peer(channel, 0)
    again = slideshow(presenter, passcode)
    H.check(not gone and again == 200 and asked_for_asset(channel, 10),
            "%s: after %d requests in 125 s the presenter's channel is kept (closed: %s) and asked "
            "for the next asset (%d)" % (name, asked, gone, again))
    for s in [presenter, channel] + copiers:
        s.close()
    H.check(alive(bd), "%s: beamdock lives" % name)
    bd.stop()


def part_reopen(args, passcode):
    """A presenter loses its reverse channel (closed, or gone silent without a close) and opens
    another naming its session: its next asset request comes on the new one."""
    name = "reopened channel " + ("hosted" if passcode else "standalone")
    env, _ = H.private_env()
    bd = hosted(args, env) if passcode else H.Standalone(args.beamdock, env)
    n, got = tries(10), 0
    for i in range(n):
        home = "127.0.0.%d" % (120 + i)
        session = b"REOPEN-%d" % i
        socks = []
        try:
            presenter, channel, _ = info_and_reverse(home, session, passcode)
            socks += [presenter, channel]
            ok = slideshow(presenter, passcode) == 200 and asked_for_asset(channel, 10)
            if i % 2 == 0:
                channel.close()  # heard by the receiver
                time.sleep(0.2)
            again, switched = reverse_on(home, session, passcode)
            socks.append(again)
            started = slideshow(presenter, passcode)
            # A silent channel has REVERSE_ANSWER_S to answer before the new one takes its place.
            wait = 10 if i % 2 == 0 else 10 + REVERSE_ANSWER_S
            ok = H.check(ok and switched == 101 and started == 200 and
                         asked_for_asset(again, wait),
                         "%s %d: the next asset request comes on the reopened channel (%d, %d)"
                         % (name, i, switched, started))
            got += ok
        except OSError as e:
            H.check(False, "%s %d: %s" % (name, i, e))
        close_all(socks)
    tally(name, bd, "the reopened channel was asked", got, n)


# ---- what proves a sender: a key of the copier's own, a neighbour, empty channels -------------

def named_info(source, session, seed=None):
    """A connection from source that pairs with the key of seed when one is given and names
    session with GET /server-info: the socket and whether the pairing went through."""
    s = H.connect(H.AIRPLAY, source, timeout=5)
    paired = not seed or pair(s, seed)
    s.sendall(b"GET /server-info HTTP/1.1\r\nX-Apple-Session-ID: %s\r\nContent-Length: 0\r\n\r\n"
              % session)
    return s, paired and status_of(read_head(s)) == 200


def presenter_asks(presenter, channel, passcode, wait=10):
    """A play and a slideshow of the presenter: whether each was answered 200 and its "loading"
    event and asset request came on channel (within wait)."""
    return (play(presenter, passcode) == 200 and heard_event(channel, wait) and
            slideshow(presenter, passcode) == 200 and asked_for_asset(channel, 10))


def repeated(name, bd, what, n, one_try):
    """n tries of one_try(i, socks), which opens sockets into socks (closed after each try) and
    says whether the try held (an OSError fails it); then tally."""
    held = 0
    for i in range(n):
        socks = []
        try:
            held += bool(one_try(i, socks))
        except OSError as e:
            H.check(False, "%s %d: %s" % (name, i, e))
        close_all(socks)
    tally(name, bd, what, held, n)


def part_own_key(args, passcode):
    """A copier on the presenter's address proves a key of its own: it pair-verifies it on a
    connection naming the presenter's session, and again on a second one that it switches with
    POST /reverse naming that session. The presenter (paired with a key of its own every other
    time, which its channel proves too) hears its events and asset requests on its own channel,
    and the copier none."""
    name = "own key " + ("hosted" if passcode else "standalone")
    env, _ = H.private_env()
    bd = hosted(args, env) if passcode else H.Standalone(args.beamdock, env)

    def one_try(i, socks):
        home, session = "127.0.2.%d" % (10 + i), b"OWN-KEY-%d-%d" % (os.getpid(), i)
        device = os.urandom(32) if i % 2 else None
        presenter, named = named_info(home, session, device)
        channel, switched = reverse_on(home, session, passcode, device)
        socks += [presenter, channel]
        before = named and switched == 101 and presenter_asks(presenter, channel, passcode)
        copier_key = os.urandom(32)
        copier, copied = named_info(home, session, copier_key)
        theirs, status = reverse_on(home, session, None, copier_key)
        socks += [copier, theirs]
        after = presenter_asks(presenter, channel, passcode)
        ok = H.check(before and copied and after,
                     "%s %d: the presenter (%s) hears its events and asset requests on its own "
                     "channel before the copier and after it (%s, %s; the copier's switch "
                     "answered %d)" % (name, i, "paired" if device else "not paired", before,
                                       after, status))
        return nothing_reaches(theirs, "%s %d: the copier" % (name, i)) and ok
    repeated(name, bd, "the copier proving a key of its own took nothing", tries(2, 10), one_try)


def part_neighbour(args):
    """With a passcode: a neighbour on the presenter's address names the presenter's session
    (GET /server-info) and opens POST /reverse naming it, before the presenter's channel opens or
    after; the presenter's channel then closes (a Wi-Fi drop) or goes silent, and the presenter
    opens another, answering its challenge: every event and asset request of the presenter's
    comes on its own channels (those left by the silent one on the new one, once the silent one
    has had its time to answer), and none on the neighbour's."""
    name = "neighbour hosted"
    env, _ = H.private_env()
    bd = hosted(args, env)

    def one_try(i, socks):
        home, session = "127.0.3.%d" % (10 + i), b"NEIGHBOUR-%d-%d" % (os.getpid(), i)
        early, silent = i % 2 == 0, i // 2 % 2 == 1
        presenter, _ = named_info(home, session)
        socks.append(presenter)
        if early:
            neighbour, theirs, status = info_and_reverse(home, session)
        channel, switched = reverse_on(home, session, PASSCODE)
        if not early:
            neighbour, theirs, status = info_and_reverse(home, session)
        socks += [channel, neighbour, theirs]
        first = switched == 101 and presenter_asks(presenter, channel, PASSCODE)
        if not silent:
            channel.close()
            time.sleep(0.2)  # the close reaches the receiver
        reopened, again = reverse_on(home, session, PASSCODE)
        socks.append(reopened)
        wait = 10 + (REVERSE_ANSWER_S if silent else 0)
        then = again == 101 and presenter_asks(presenter, reopened, PASSCODE, wait)
        ok = H.check(first and then,
                     "%s %d: the presenter hears its events and asset requests on its channel "
                     "and, once it %s, on the one it reopened, beside a neighbour whose channel "
                     "came %s (%s, %s; the neighbour's switch answered %d)"
                     % (name, i, "went silent" if silent else "closed",
                        "first" if early else "after", first, then, status))
        return nothing_reaches(theirs, "%s %d: the neighbour" % (name, i)) and ok
    repeated(name, bd, "the presenter kept its events and asset requests", tries(3, 10), one_try)


class Reopener(Background):
    """A neighbour on source that switches a new connection with POST /reverse naming nothing
    every 200 ms (closing the one before), and reads what comes on it meanwhile: counts the
    answers to its switches by status, and the events and asset requests it heard."""

    def __init__(self, source):
        self.source = source
        super().__init__(self.run)

    def run(self):
        while not self.stop_event.is_set():
            try:
                s = H.connect(H.AIRPLAY, self.source, timeout=2)
                s.sendall(H.REVERSE)
                self.counts[status_of(read_head(s, 2))] += 1
                end = time.time() + 0.2
                while time.time() < end:
                    heard = read_head(s, max(0.01, end - time.time()))
                    if heard.startswith((EVENT, ASSET_REQUEST)):
                        self.counts["heard"] += 1
                    if not heard:
                        break
                s.close()
            except OSError:
                self.stop_event.wait(0.2)


def part_reopener(args):
    """With a passcode: beside a neighbour on its address that reopens an empty reverse channel
    every 200 ms, a sender that names no session hears its own "loading" event on its channel,
    whether it opens the channel before its play or after (as the npm client does), and the npm
    client itself plays and hears it; the neighbour hears nothing."""
    name = "reopener hosted"
    env, _ = H.private_env()
    bd = hosted(args, env)
    home = "127.0.0.1"  # the npm client's address
    neighbour = Reopener(home)
    time.sleep(1)

    def one_try(i, socks):
        kind = ("channel after its play", "npm client", "channel first")[i % 3]
        before = neighbour.counts["heard"]
        if kind == "npm client":
            steps, text = npm_client(args, PASSCODE)
            ok = steps.get("play", {}).get("status") == 200 and \
                steps.get("event", {}).get("state") == "loading" and "done" in steps
            why = text.strip()[-300:]
        else:
            presenter = H.connect(H.AIRPLAY, home, timeout=5)
            socks.append(presenter)
            presenter.sendall(SERVER_INFO)
            read_head(presenter)
            if kind == "channel first":
                channel, switched = reverse_on(home, b"", PASSCODE)
                played = play(presenter, PASSCODE)
            else:
                played = play(presenter, PASSCODE)
                channel, switched = reverse_on(home, b"", PASSCODE)
            socks.append(channel)
            ok = switched == 101 and played == 200 and heard_event(channel, 10)
            why = "switched %d, played %d" % (switched, played)
        took = neighbour.counts["heard"] - before
        return H.check(ok and not took, "%s %d: the sender (%s) heard its event and the "
                       "neighbour nothing (%d): %s" % (name, i, kind, took, why))
    repeated(name, bd, "the sender heard its events and the neighbour none", tries(2, 10), one_try)
    neighbour.stop()
    print("%s: the neighbour's switches were answered %s; it heard %d"
          % (name, dict((k, v) for k, v in neighbour.counts.items() if k != "heard"),
             neighbour.counts["heard"]), flush=True)


# ---- a sender uploading beside idle hosts and newcomers ------------------------------------------

class Newcomers:
    """`idle` addresses that each ask GET /server-info once and then hold their connection, and a
    newcomer from a new address every `every_s` doing the same; counts connections closed."""

    def __init__(self, idle, every_s):
        self.every_s = every_s
        self.held, self.closed, self.n = [], 0, 0
        self.stop_event = threading.Event()
        for _ in range(idle):
            self.arrive()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def arrive(self):
        self.n += 1
        try:
            s = H.connect(H.AIRPLAY, "127.%d.%d.%d" % (60 + self.n // 62500,
                                                       self.n // 250 % 250, 1 + self.n % 250),
                          timeout=2)
            s.sendall(b"GET /server-info HTTP/1.1\r\nContent-Length: 0\r\n\r\n")
            read_head(s, 2)
            self.held.append(s)
        except OSError:
            pass

    def run(self):
        while not self.stop_event.wait(self.every_s):
            self.arrive()
            keep = []
            for s in self.held:
                if closed_by_peer(s, 0):
                    s.close()
                    self.closed += 1
                else:
                    keep.append(s)
            self.held = keep

    def stop(self):
        self.stop_event.set()
        self.thread.join(10)
        for s in self.held:
            s.close()


def part_upload(args, copied=False):
    """A sender with its reverse channel uploads photos at 256 kbit/s on a full 7000 (31 idle
    addresses, a newcomer every second): it keeps both connections and its photos are taken;
    copied: a device on another address copies the sender's session id with GET /server-info and
    POST /reverse as the first photo begins."""
    name = "upload" + (" copied" if copied else "")
    env, _ = H.private_env()
    bd = H.Standalone(args.beamdock, env)
    jpeg = big_photo()[:300 * 1024]  # the sender's photo, cut: what is taken is what was sent
    hosts = Newcomers(31, 1.0)
    time.sleep(3)
    n, kept = tries(3), 0
    for i in range(n):
        home = "127.0.0.%d" % (140 + i)
        session = b"UPLOAD-%d" % i
        sender, channel, switched = info_and_reverse(home, session)
        statuses, error, copier = [], "", []
        try:
            for k in range(2):
                sender.sendall(b"PUT /photo HTTP/1.1\r\nX-Apple-AssetKey: up-%d-%d\r\n"
                               b"Content-Length: %d\r\n\r\n" % (i, k, len(jpeg)))
                if copied and k == 0:
                    copier = list(info_and_reverse("127.0.1.%d" % (140 + i), session)[:2])
                for at in range(0, len(jpeg), 4 * 1024):
                    error = "photo %d: sending failed at byte %d" % (k, at)
                    sender.sendall(jpeg[at:at + 4 * 1024])
                    time.sleep(0.125)  # 32 KB a second
                sent = time.monotonic()
                statuses.append(status_of(read_head(sender, timeout=10)))
                error = "photo %d: no answer in %.1f s" % (k, time.monotonic() - sent)
        except OSError as e:
            statuses.append(0)
            error += ": %r" % e
        channel_gone = closed_by_peer(channel, 0.2)
        taken = statuses == [200, 200]
        ok = H.check(switched == 101 and taken and not channel_gone,
                     "%s %d: both photos taken (%s%s) and the reverse channel kept (closed: %s)"
                     % (name, i, statuses, "" if taken else "; " + error, channel_gone))
        kept += ok
        for s in [sender, channel] + copier:
            s.close()
    hosts.stop()
    print("%s: the sender kept its upload and its reverse channel %d of %d beside %d hosts (%d "
          "of their connections closed by the receiver)"
          % (name, kept, n, hosts.n, hosts.closed), flush=True)
    H.check(hosts.closed > 0, "%s: the port was full" % name)
    H.check(kept == n, "%s: %d of %d" % (name, kept, n))
    H.check(alive(bd), "%s: beamdock lives" % name)
    bd.stop()


# ---- hosts that keep coming back once closed ---------------------------------------------------

RETURNING_HOSTS = 64


class Returning(Background):
    """RETURNING_HOSTS addresses that each hold one idle connection to port (GET /server-info
    once) and open another as soon as the receiver closes it; counts connections opened and
    closed by the receiver."""

    def __init__(self, port, block):
        self.port = port
        super().__init__(self.host, [("127.0.%d.%d" % (block, n),)
                                     for n in range(1, RETURNING_HOSTS + 1)])

    def host(self, source):
        while not self.stop_event.is_set():
            try:
                s = H.connect(self.port, source, timeout=2)
                self.counts["opened"] += 1
                s.sendall(SERVER_INFO)
                while not self.stop_event.is_set() and not closed_by_peer(s, 0.5):
                    pass
                s.close()
                self.counts["closed"] += 1
            except OSError:
                self.stop_event.wait(0.01)


class BusyLoops:
    """Four busy processes on the cores this test may use, while it lasts."""

    def __init__(self):
        cores = ",".join(str(c) for c in sorted(os.sched_getaffinity(0)))
        self.procs = [subprocess.Popen(["taskset", "-c", cores, "sh", "-c", "while :; do :; done"])
                      for _ in range(4)]

    def stop(self):
        for p in self.procs:
            p.kill()
            p.wait()


def per_request_stop(home, session):
    """A sender that opens a connection for each request, with the passcode: GET /server-info
    (closed once answered), its reverse channel, POST /play (kept), then POST /stop on a new
    connection. The statuses of the switch, the play and the stop, and whether the play's
    "loading" event came on the channel."""
    named = b"X-Apple-Session-ID: %s\r\n" % session
    socks = []
    try:
        info = H.connect(H.AIRPLAY, home, timeout=5)
        info.sendall(b"GET /server-info HTTP/1.1\r\n" + named + b"Content-Length: 0\r\n\r\n")
        read_head(info)
        info.close()
        channel, switched = reverse_on(home, session, PASSCODE)
        player = H.connect(H.AIRPLAY, home, timeout=5)
        socks += [channel, player]
        played = H.http_answered(player, b"POST /play HTTP/1.1\r\nContent-Type: text/parameters\r\n"
                                 + named, PLAY, PASSCODE)
        event = heard_event(channel, 10)
        stopper = H.connect(H.AIRPLAY, home, timeout=5)
        socks.append(stopper)
        stopped = H.http_answered(stopper, b"POST /stop HTTP/1.1\r\n" + named, b"", PASSCODE)
        return switched, played, event, stopped
    except OSError:
        return 0, 0, False, 0
    finally:
        for s in socks:
            s.close()


def beside_returning(name, bd, port, block, one_try, what, busy=False):
    """one_try(i) in turn beside RETURNING_HOSTS hosts from 127.0.block.* that keep coming back
    to port, once they have for 5 s (with busy, beside four busy loops as well); each try must
    hold and the port be full."""
    hosts = Returning(port, block)
    time.sleep(5)  # the port is full and the hosts have come back for a while
    loops = BusyLoops() if busy else None
    n, held = tries(3, 10), 0
    try:
        for i in range(n):
            held += bool(one_try(i))
    finally:
        if loops:
            loops.stop()
        hosts.stop()
    print("%s: beside %d returning hosts%s, which opened %d connections (%d closed by the "
          "receiver)" % (name, RETURNING_HOSTS, " and four busy loops" if busy else "",
                         hosts.counts["opened"], hosts.counts["closed"]), flush=True)
    H.check(hosts.counts["closed"] > 0, "%s: the port was full" % name)
    tally(name, bd, what, held, n)


def part_returning_stop(args):
    """With a passcode, beside RETURNING_HOSTS returning hosts on 7000: a sender that opens a
    connection per request stops its play."""
    name = "returning 7000"
    env, _ = H.private_env()

    def one_try(i):
        steps = per_request_stop("127.0.0.50", b"PER-REQUEST-%d-%d" % (os.getpid(), i))
        time.sleep(0.2)
        return H.check(steps == (101, 200, True, 200),
                       "%s %d: the sender switched its channel, played, heard its event and "
                       "stopped: %s" % (name, i, steps))
    beside_returning(name, hosted(args, env), H.AIRPLAY, 40, one_try,
                     "the per-request sender stopped its play")


def part_returning_mirror(args):
    """With a passcode, beside RETURNING_HOSTS returning hosts on 50000, on a machine kept busy
    by four busy loops on the test's cores: the test sender mirrors, each time while a session of
    its address still runs (its last one, whose close a loaded receiver has not seen yet)."""
    name = "returning 50000"
    env, _ = H.private_env({"BEAMDOCK_KEY_MODULE": args.key_module})
    bd = hosted(args, env)
    clip = H.make_clip()

    def one_try(i):
        last = H.connect(H.RAOP, "127.0.0.51", timeout=5)
        running = H.start_audio(last, PASSCODE)[0]
        ok, text = send_mirror(args, clip, "127.0.0.51",
                               ["--password", PASSCODE, "--hold-ms", "3000"])
        last.close()
        return H.check(running and ok, "%s %d: the test sender mirrored (its last session ran: "
                       "%s): %s" % (name, i, running, text))
    beside_returning(name, bd, H.RAOP, 41, one_try, "the test sender mirrored", busy=True)


# ---- what identifies a remembered sender -----------------------------------------------------------

class Announcer:
    """An audio session's requests from source showing DACP-ID: dacp (the passcode answered when
    given); RTP until closed."""

    def __init__(self, source, password, dacp="P1"):
        self.s = H.connect(H.RAOP, source, timeout=5)
        self.cseq = 0
        self.password = password
        self.dacp = dacp

    def ask(self, text, body=b""):
        self.cseq += 1
        return H.rtsp(self.s, text + "\r\nDACP-ID: " + self.dacp, self.cseq, body, self.password)

    def start(self):
        uri = "rtsp://127.0.0.1/1"
        replies = [self.ask("ANNOUNCE %s RTSP/1.0\r\nContent-Type: application/sdp" % uri, H.SDP),
                   self.ask("SETUP %s RTSP/1.0\r\nTransport: RTP/AVP/UDP;unicast;mode=record;"
                            "control_port=6001;timing_port=6002" % uri),
                   self.ask("RECORD %s RTSP/1.0" % uri)]
        return [r.split("\r\n", 1)[0] for r in replies]

    def runs(self):
        try:
            return self.ask("OPTIONS * RTSP/1.0").startswith("RTSP/1.0 200")
        except OSError:
            return False


def part_remember(args):
    name = "remember"
    env, _ = H.private_env({"BEAMDOCK_KEY_MODULE": args.key_module})
    bd = hosted(args, env)
    clip = H.make_clip()
    home = "127.0.0.40"
    first = Announcer(home, PASSCODE)
    H.check(first.start() == ["RTSP/1.0 200 OK"] * 3, "%s: the presenter plays" % name)
    first.s.close()
    time.sleep(0.5)  # its close reaches the receiver
    presenter = Announcer(home, PASSCODE)
    H.check(presenter.start() == ["RTSP/1.0 200 OK"] * 3, "%s: the presenter plays again" % name)
    intruder = Announcer(home, None)
    lines = intruder.start()
    H.check(not any(line.startswith("RTSP/1.0 200") for line in lines),
            "%s: another device on the presenter's address showing its DACP-ID is not let in: "
            "%s" % (name, lines))
    H.check(presenter.runs(), "%s: the presenter's session runs on" % name)
    intruder.s.close()
    presenter.s.close()
    device, other = "11" * 32, "22" * 32
    steps = [("the device proves the code", "127.0.0.41", device, True, True),
             ("the same device is let in again", "127.0.0.41", device, False, True),
             ("another key on its address is asked", "127.0.0.41", other, False, False),
             ("its key from another address is asked", "127.0.0.42", device, False, False)]
    for what, source, identity, with_code, expected in steps:
        extra = ["--identity", identity] + (["--password", PASSCODE] if with_code else [])
        ok, text = send_mirror(args, clip, source, extra)
        H.check(ok == expected, "%s: %s: %s" % (name, what, text))
        time.sleep(0.5)  # the sender's close reaches the receiver
    H.check(alive(bd), "%s: beamdock lives" % name)
    bd.stop()


# ---- a device on the presenter's address at the mirroring port ---------------------------------

WRAP_KEY = bytes(range(16))  # the test key module's wrap key when none is set


def key_data(session_key):
    """Key data of session_key in the test key-wrap scheme (tools/key_module/key_wrap_scheme.h):
    "BDKW", its RFC 3394 wrap, zeros to 72 bytes."""
    return b"BDKW" + aes_key_wrap(WRAP_KEY, session_key) + bytes(44)


def screen_setup(s, passcode):
    """The binary SETUP of a screen stream on s, as the test sender sends it, its challenge
    answered: the status of the reply."""
    body = plistlib.dumps({"streams": [{"type": 110, "streamConnectionID": 0x1234567890}],
                           "ekey": key_data(os.urandom(16)), "eiv": os.urandom(16),
                           "model": "AppleTV3,2", "osBuildVersion": ""}, fmt=plistlib.FMT_BINARY)
    return status_of(H.rtsp(s, "SETUP rtsp://127.0.0.1/1 RTSP/1.0", 1, body, passcode))


def stream_request(s, passcode=None):
    """POST /stream with key data of a session key of its own, a challenge answered with passcode
    when given: the head of the last reply ("" when none came in 2 s: a stream request taken is
    not answered)."""
    body = plistlib.dumps({"param1": key_data(os.urandom(16)), "param2": os.urandom(16)},
                          fmt=plistlib.FMT_BINARY)
    auth, reply = b"", ""
    for _ in range(2):
        s.sendall(b"POST /stream HTTP/1.1\r\n" + auth +
                  b"Content-Length: %d\r\n\r\n" % len(body) + body)
        reply = read_head(s, 2)
        if not (passcode and status_of(reply) == 401):
            break
        auth = H.digest_answer(reply, "POST", "/stream", passcode).encode()
    return reply


def part_mirror_shared_address(args):
    """A device behind the presenter's address (one NAT address) at the mirroring port: with a
    passcode its stream request is challenged, however the presenter proved the passcode, and
    the presenter's own mirroring connection, which answers its challenge, is taken."""
    name = "mirror on a shared address"
    env, _ = H.private_env({"BEAMDOCK_KEY_MODULE": args.key_module})
    bd = hosted(args, env)
    n, kept = tries(10), 0
    for i in range(n):
        home = "127.0.0.%d" % (170 + i)
        socks = []
        try:
            control = H.connect(H.RAOP, home, timeout=5)
            socks.append(control)
            set_up = screen_setup(control, PASSCODE)
            device = H.connect(H.MIRROR, home, timeout=5)
            socks.append(device)
            theirs = stream_request(device)
            mirror = H.connect(H.MIRROR, home, timeout=5)
            socks.append(mirror)
            ours = stream_request(mirror, PASSCODE)
            taken = ours == "" and not closed_by_peer(mirror, 1.0)
            kept += H.check(set_up == 200 and status_of(theirs) == 401 and taken,
                            "%s %d: the device's stream request is challenged and the "
                            "presenter's taken (SETUP %d, device %r, presenter %r, kept %s)"
                            % (name, i, set_up, theirs[:24], ours[:24], taken))
        except OSError as e:
            H.check(False, "%s %d: %s" % (name, i, e))
        close_all(socks)
    tally(name, bd, "the device was challenged and the presenter mirrored", kept, n)


# ---- what tells a restart from another device's session ----------------------------------------

SAME, OTHER = "ends the running one (the same device)", "ends the running one (another device)"


def log_counts(env):
    """How often the receiver's log has told a session's restart and another device's."""
    try:
        with open(os.path.join(env["XDG_STATE_HOME"], "vexo/logs/beamdock-problem.log"),
                  errors="replace") as f:
            text = f.read()
    except OSError:
        text = ""
    return text.count(SAME), text.count(OTHER)


def part_restart(args, passcode):
    """A presenter is known again by what it names itself as, not by its address: moved to
    another address it restarts its session; another device on its new address that names
    itself otherwise takes it over."""
    name = "restart " + ("hosted" if passcode else "standalone")
    env, _ = H.private_env()
    bd = hosted(args, env) if passcode else H.Standalone(args.beamdock, env)
    n, told = tries(5), 0
    for i in range(n):
        first, moved = "127.0.0.%d" % (190 + 2 * i), "127.0.0.%d" % (191 + 2 * i)
        steps = [(first, "A%d" % i, None), (moved, "A%d" % i, (1, 0)), (moved, "B%d" % i, (0, 1))]
        players, ok = [], True
        try:
            for source, dacp, expected in steps:
                before = log_counts(env)
                player = Announcer(source, passcode, dacp)
                players.append(player)
                played = player.start() == ["RTSP/1.0 200 OK"] * 3
                end = time.time() + 2
                after = log_counts(env)
                while expected and time.time() < end and after == before:
                    time.sleep(0.05)
                    after = log_counts(env)
                got = (after[0] - before[0], after[1] - before[1])
                ok = H.check(played and (expected is None or got == expected),
                             "%s %d: %s naming %s played (%s), told as (restart, other) %s "
                             "where %s was due" % (name, i, source, dacp, played, got, expected)) \
                    and ok
        except OSError as e:
            ok = H.check(False, "%s %d: %s" % (name, i, e))
        for player in players:
            player.s.close()
        told += ok
        time.sleep(0.2)
    tally(name, bd, "the restart and the other device were told apart", told, n)


# ---- the run -------------------------------------------------------------------------------------

PARTS = {"typing": part_typing,
         "photo": part_photo,
         "reverse standalone": lambda a: part_reverse(a, None),
         "reverse hosted": lambda a: part_reverse(a, PASSCODE),
         "remember": part_remember,
         "shared address standalone": lambda a: part_shared_address(a, None),
         "shared address hosted": lambda a: part_shared_address(a, PASSCODE),
         "reopen standalone": lambda a: part_reopen(a, None),
         "reopen hosted": lambda a: part_reopen(a, PASSCODE),
         "upload": part_upload,
         "upload copied": lambda a: part_upload(a, True),
         "copier standalone": lambda a: part_copier(a, None),
         "copier hosted": lambda a: part_copier(a, PASSCODE),
         "nameless standalone": lambda a: part_copier(a, None, False),
         "nameless hosted": lambda a: part_copier(a, PASSCODE, False),
         "npm standalone": lambda a: part_npm(a, None),
         "npm hosted": lambda a: part_npm(a, PASSCODE),
         "copier kept standalone": lambda a: part_copier_kept(a, None),
         "copier kept hosted": lambda a: part_copier_kept(a, PASSCODE),
         "mirror on a shared address": part_mirror_shared_address,
         "restart standalone": lambda a: part_restart(a, None),
         "restart hosted": lambda a: part_restart(a, PASSCODE),
         "own key standalone": lambda a: part_own_key(a, None),
         "own key hosted": lambda a: part_own_key(a, PASSCODE),
         "neighbour hosted": part_neighbour,
         "reopener hosted": part_reopener}


# Run only when asked for by name (BD_ACCESS_ONLY): they measure what is left, for docs/.
MEASURES = {"waiters": part_waiters, "fresh_waiters": part_fresh_waiters}


def case_access(args):
    only = os.environ.get("BD_ACCESS_ONLY", "")
    names = [n for n in PARTS if n.startswith(only)] + [n for n in MEASURES if only and
                                                         n.startswith(only)]
    H.side_by_side(args, "access", dict(PARTS, **MEASURES), names)


# Hosts that keep coming back on a full port: a case of its own, its two parts side by side (the
# busy loops of one would slow the access parts).
RETURNING = {"returning 7000": part_returning_stop, "returning 50000": part_returning_mirror}


def case_returning(args):
    only = os.environ.get("BD_ACCESS_ONLY", "")
    H.side_by_side(args, "returning", RETURNING, [n for n in RETURNING if n.startswith(only)])


CASES = {"access": case_access, "returning": case_returning}
