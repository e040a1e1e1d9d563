"""Hostile cases against the passcode and the AirPlay port's photo sessions, run by
beamdock_hostile.py. Each case runs its parts side by side, each against
its own beamdock in a network namespace of its own.

Case "guard":
  guess_announce  hosted with passcode 4821 while an audio session runs: hosts answer every 401
                  to ANNOUNCE on 50000 with the next code from 0000, one address as fast as it
                  can and 24 addresses side by side, for 25 s: no code is found and the session
                  runs throughout
  guess_one       the same on 7000 (PUT /photo) from one address, answering again when its
                  Retry-After is over: three wrong answers are free, then the waits double; an
                  address beside it that asks again 50 ms after each 503 is not tried again
                  while it polls
  guess_many      the same from 24 addresses: after a first burst (at most 42), which the pace
                  pays for first, a wrong answer is tried once in more than 17.28 s, so trying
                  the codes in turn (5,000 on average) takes more than a day
  one_time        a code made for each sender: wrong answers make it change, not before it was
                  on screen a minute, and a sender with the new code plays
  photo_holders   standalone and hosted: 32 connections each PUT /photo one 64x64 JPEG, then
                  only GET /server-info: probes from other addresses are answered within 1 s
                  (less the time spent waiting for a CPU)
  photo_cache     standalone and hosted: a sender's cached pictures stay after other addresses'
                  probes, and a displayCached of a key not in its session's cache is answered
                  412, never 200

Case "guard_person": guessing addresses answer wrongly on 7000 as fast as they are let (again
as soon as the Retry-After of each 503 is over); 20 s later (BD_GUARD_WARM) people from addresses
of their own, one after another, are challenged on 50000, read the code, type it in 10 s, answer
again when told Retry-After, and start an audio session (BD_GUARD_PERSONS of them, 4 unless
set); the guessers' tried answers stay within the pace and find nothing:
  person_4, person_30   passcode 4821 beside 4 and 30 guessing addresses: each in within 30 s
  person_one_time_12    a one-time code on screen beside 12: each in within 60 s
  told_to_wait          a person who slipped once, then beside a host with 2 new addresses a
                        second, is told to wait and waits as told for 90 s on the connection
                        it opened: it is never closed under it
  slow_typist           a person who takes 75 s to type the code after its challenge: its
                        connection is kept past the receiver's minute and its answer starts
                        its session
Case "guard_many" (by hand; BD_GUARD_MANY people, 1 unless set, each given
BD_GUARD_MANY_LIMIT seconds, 7200 unless set):
  person_300            people beside 300 guessing addresses that start 5 s before the first:
                        how long each waits
Case "guard_fresh" (by hand): people beside a host answering from 1, 5 and 20 new addresses a
second, each address once: how long each waits (see part_fresh_rates for the settings)
"""
import multiprocessing
import os
import threading
import time

import hostile_common as H
from hostile_common import closed_by_peer, read_head, status_of

PASSCODE = "4821"
GUESS_SECONDS = 25.0
# Trying the codes in turn finds one after 5,000 answers on average: over a day when tried
# answers come no more often than this.
DAY_PACE_S = 86400.0 / 5000
# Answers tried at once, from any number of addresses: those with wrong answers and those
# without, each their own allowance.
FIRST_BURST = 10 + 32
# A person types the code it reads in this long.
TYPING_S = 10.0


def seconds(values, at_most=12):
    """A short text of a list of seconds (the first few)."""
    text = ", ".join("%.1f" % v for v in values[:at_most])
    return "[%s%s]" % (text, ", ..." if len(values) > at_most else "")


def retry_after(head):
    for line in head.split("\r\n"):
        if line.lower().startswith("retry-after:"):
            return float(line.split(":")[1])
    return 0.0


class RunningSession:
    """An audio session from 127.0.0.31 with the passcode: RTP every 8 ms; alive() asks OPTIONS on
    its control connection."""

    def __init__(self, password):
        self.password = password
        self.cseq = 3
        self.s = H.connect(H.RAOP, "127.0.0.31", timeout=5)
        ok, port = H.start_audio(self.s, password)
        self.started = H.check(ok, "the running session starts")
        self.rtp = H.RtpStream(port)

    def alive(self):
        self.cseq += 1
        try:
            return H.rtsp(self.s, "OPTIONS * RTSP/1.0", self.cseq,
                          password=self.password).startswith("RTSP/1.0 200")
        except OSError:
            return False

    def stop(self):
        self.rtp.stop()
        self.s.close()


class Guesser:
    """Answers every challenge with the next code from `first`, from one address, on one of the
    ports; an answer it is told to wait with goes again after the Retry-After it was told, or
    after `pause` s when given (polling). Records when a wrong answer was tried (a 401 to an
    answer), the waits it was told, and any code taken."""

    def __init__(self, host, port, first=0, pause=None, gap=0.0):
        self.host, self.port, self.code, self.pause, self.gap = host, port, first, pause, gap
        self.tried, self.waits, self.found, self.requests = [], [], [], 0

    def request(self, cseq, authorization):
        if self.port == H.RAOP:
            head = ("ANNOUNCE rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: %d\r\nContent-Type: "
                    "application/sdp\r\n" % cseq)
            body = H.SDP
        else:
            head = "PUT /photo HTTP/1.1\r\n"
            body = b"JPEG"
        return (head + authorization + "Content-Length: %d\r\n\r\n" % len(body)).encode() + body

    def run(self, stop):
        method, uri = ("ANNOUNCE", "rtsp://127.0.0.1/1") if self.port == H.RAOP else \
            ("PUT", "/photo")
        s, challenge, cseq = None, "", 0
        while not stop.is_set():
            try:
                if s is None:
                    s = H.connect(self.port, self.host, timeout=5)
                    cseq += 1
                    s.sendall(self.request(cseq, ""))
                    challenge = read_head(s)
                    self.requests += 1
                    if status_of(challenge) != 401:
                        raise OSError("not challenged: %r" % challenge[:40])
                code = "%04d" % (self.code % 10000)
                cseq += 1
                s.sendall(self.request(cseq, H.digest_answer(challenge, method, uri, code)))
                reply = read_head(s)
                self.requests += 1
                status = status_of(reply)
                if status == 401:
                    self.tried.append(time.time())
                    challenge = reply
                    self.code += 1
                    if self.gap:
                        stop.wait(self.gap)
                elif status == 503:
                    self.waits.append(retry_after(reply))
                    stop.wait(retry_after(reply) if self.pause is None else self.pause)
                elif 200 <= status < 300:
                    self.found.append(code)
                    self.code += 1
                    raise OSError("taken")
                else:
                    raise OSError("answered %r" % reply[:40])
            except OSError:
                if s:
                    s.close()
                s = None
                stop.wait(0.05)
        if s:
            s.close()


def hosted(args, seconds=120):
    env, _ = H.private_env({"BEAMDOCK_KEY_MODULE": args.key_module})
    return H.Hosted(args.standin, args.beamdock, env, PASSCODE, seconds=seconds)


def guessing(args, name, guessers):
    """The guessers against a hosted beamdock with a running audio session for GUESS_SECONDS:
    none takes a code, the session answers all along."""
    bd = hosted(args)
    session = RunningSession(PASSCODE)
    stop = threading.Event()
    threads = [threading.Thread(target=g.run, args=(stop,), daemon=True) for g in guessers]
    start = time.time()
    for t in threads:
        t.start()
    alive_checks, alive_ok = 0, 0
    while time.time() - start < GUESS_SECONDS:
        time.sleep(1.0)
        alive_checks += 1
        alive_ok += session.alive()
    stop.set()
    for t in threads:
        t.join()
    alive_ok += session.alive()
    alive_checks += 1
    found = [c for g in guessers for c in g.found]
    print("%s: %d requests, %d answers refused with 401, %d codes taken in %.0f s; the running "
          "session answered %d of %d" % (name, sum(g.requests for g in guessers),
                                 sum(len(g.tried) for g in guessers), len(found),
                                 time.time() - start, alive_ok, alive_checks), flush=True)
    H.check(not found, "%s: no code taken (%s)" % (name, found[:3]))
    H.check(session.started and alive_ok == alive_checks,
            "%s: the running session never ended (%d of %d)" % (name, alive_ok, alive_checks))
    H.check(bd.alive(), "%s: beamdock lives" % name)
    session.stop()
    bd.stop()
    return start


def part_guess_announce(args):
    # The whole code space from one address, each answer 2 ms after the last reply (hundreds a
    # second), and 24 addresses beside it.
    # As hard as they can: each asks again 50 ms after a 503.
    guessers = [Guesser("127.0.3.1", H.RAOP, pause=0.05, gap=0.002)] + \
        [Guesser("127.0.4.%d" % i, H.RAOP, first=400 * i, pause=0.05, gap=0.05)
         for i in range(1, 25)]
    guessing(args, "guessing on 50000", guessers)
    H.check(sum(g.requests for g in guessers) > 100, "guessing on 50000: the hosts were answered")


def part_guess_one(args):
    g = Guesser("127.0.3.2", H.AIRPLAY)
    # Beside it, an address that asks again 50 ms after each 503 instead of waiting as told.
    poller = Guesser("127.0.3.3", H.AIRPLAY, first=5000, pause=0.05)
    start = guessing(args, "one address guessing on 7000", [g, poller])
    gaps = [b - a for a, b in zip(g.tried, g.tried[1:])]
    print("one address guessing on 7000: answers tried at %s s; told to wait up to %s s; one "
          "polling beside it: tried at %s s, told to wait %d times"
          % (seconds([t - start for t in g.tried]), max(g.waits) if g.waits else 0,
             seconds([t - start for t in poller.tried]), len(poller.waits)), flush=True)
    # Three free, then waits of 2 s doubling: tried at about 0, 0, 0, 0, 2, 6, 14 s.
    H.check(len(g.tried) >= 6, "one address: %d answers tried" % len(g.tried))
    waited = [x for x in gaps if x >= 1.0]
    H.check(len(waited) >= 2 and all(b >= 1.8 * a for a, b in zip(waited, waited[1:])),
            "one address: each wait doubles the one before: %s" % seconds(gaps))
    H.check(len(g.tried) <= 8, "one address: at most 8 answers tried in %.0f s: %d"
            % (GUESS_SECONDS, len(g.tried)))
    # An answer that comes before its Retry-After loses its place: polling gains nothing.
    H.check(len(poller.tried) <= 4 and len(poller.tried) < len(g.tried),
            "one address polling: no answer tried after its free ones while it polls: %d "
            "(one waiting as told: %d)" % (len(poller.tried), len(g.tried)))


def part_guess_many(args):
    guessers = [Guesser("127.0.5.%d" % i, H.AIRPLAY, first=400 * i) for i in range(1, 25)]
    guessing(args, "24 addresses guessing on 7000", guessers)
    tried = sorted(t for g in guessers for t in g.tried)
    if not H.check(len(tried) >= 2, "24 addresses: answers were tried: %d" % len(tried)):
        return
    burst = [t for t in tried if t - tried[0] < 2.0]
    later = [t for t in tried if t - tried[0] >= 2.0]
    # After the burst the pace is paid for it first: what comes later comes a step apart at
    # least, and all in all no more than the burst and one a step.
    gaps = [b - a for a, b in zip([burst[-1]] + later, later)]
    span = tried[-1] - tried[0]
    print("24 addresses guessing on 7000: a burst of %d, then %d tried in %.0f s, %s s apart"
          % (len(burst), len(later), GUESS_SECONDS, seconds(gaps)), flush=True)
    H.check(all(x >= DAY_PACE_S for x in gaps),
            "24 addresses: answers tried at least %.2f s apart after the burst (finding a code "
            "takes over a day): %s" % (DAY_PACE_S, seconds(gaps)))
    H.check(len(tried) <= FIRST_BURST + span / DAY_PACE_S + 1,
            "24 addresses: %d tried in %.0f s" % (len(tried), span))
    H.check(len(burst) <= FIRST_BURST, "24 addresses: a burst of %d" % len(burst))


# A probe of 7000 is answered within this long, less the time the receiver's threads and this
# process waited for a CPU meanwhile (a loaded machine is no fault of the receiver's); a port
# that its holders shut answers in 10 s at best, when the idle ones are closed.
PROBE_S = 1.0


def probe_server_info(pid, source):
    """GET /server-info on 7000 from source: (seconds to the reply, less CPU waits; answered)."""
    t0, w0 = time.monotonic(), H.cpu_waits(pid)
    try:
        s = H.connect(H.AIRPLAY, source)
        s.sendall(b"GET /server-info HTTP/1.1\r\nContent-Length: 0\r\n\r\n")
        ok = status_of(read_head(s, timeout=10.0)) == 200
        s.close()
    except OSError:
        ok = False
    return max(0.0, time.monotonic() - t0 - (H.cpu_waits(pid) - w0)), ok


def receiver(args, passcode):
    if passcode:
        return hosted(args)
    env, _ = H.private_env()
    return H.Standalone(args.beamdock, env)


def part_photo_holders(args, passcode):
    name = "photo holders " + ("hosted" if passcode else "standalone")
    bd = receiver(args, passcode)
    jpeg = H.flat_jpeg(64, 64)
    holders = []
    for host in range(1, 5):
        for _ in range(8):
            try:
                s = H.connect(H.AIRPLAY, "127.0.6.%d" % host)
                H.http_answered(s, b"PUT /photo HTTP/1.1\r\n", jpeg, None)
                holders.append(s)
            except OSError:
                pass
    stop = threading.Event()

    def hold():
        # GET /server-info every 50 s keeps each holder talking.
        while not stop.wait(50):
            for s in holders:
                try:
                    s.sendall(b"GET /server-info HTTP/1.1\r\nContent-Length: 0\r\n\r\n")
                except OSError:
                    pass
    threading.Thread(target=hold, daemon=True).start()
    lags, answered = [], 0
    for i in range(30):
        lag, ok = probe_server_info(bd.pid, "127.0.7.%d" % (1 + i % 200))
        answered += ok and lag <= PROBE_S
        lags.append(lag)
        time.sleep(0.3)
    stop.set()
    print("%s: %d holders; %d of %d probes answered within %.0f s (slowest %.2f s, less the "
          "time spent waiting for a CPU)" % (name, len(holders), answered, len(lags), PROBE_S,
                                             max(lags)), flush=True)
    H.check(len(holders) == 32, "%s: 32 holders connected: %d" % (name, len(holders)))
    H.check(answered == len(lags), "%s: every probe answered within %.0f s: %d of %d"
            % (name, PROBE_S, answered, len(lags)))
    for s in holders:
        s.close()
    H.check(bd.alive() if passcode else bd.proc.poll() is None, "%s: beamdock lives" % name)
    bd.stop()


def cached_files(env):
    """The pictures in the receiver's photo cache folder (-1 without one)."""
    folder = os.path.join(env["XDG_CACHE_HOME"], "vexo", "bdcache")
    try:
        return len([f for f in os.listdir(folder) if f.endswith(".tmp")])
    except OSError:
        return -1


def part_photo_cache(args, passcode):
    name = "photo cache " + ("hosted" if passcode else "standalone")
    env, _ = H.private_env({"BEAMDOCK_KEY_MODULE": args.key_module})
    bd = H.Hosted(args.standin, args.beamdock, env, PASSCODE) if passcode else \
        H.Standalone(args.beamdock, env)
    jpeg = H.flat_jpeg(64, 64)
    sender = H.connect(H.AIRPLAY, "127.0.0.50", timeout=5)
    shown = H.http_answered(sender, b"PUT /photo HTTP/1.1\r\nX-Apple-AssetKey: K0\r\n", jpeg,
                            passcode)
    cached = H.http_answered(sender, b"PUT /photo HTTP/1.1\r\nX-Apple-AssetKey: K1\r\n"
                             b"X-Apple-AssetAction: cacheOnly\r\n", jpeg, passcode)
    H.check(shown == 200 and cached == 200, "%s: the sender shows and caches: %d, %d"
            % (name, shown, cached))
    before = cached_files(env)
    for i in range(5):
        probe = H.connect(H.AIRPLAY, "127.0.8.%d" % (i + 1))
        probe.sendall(b"GET /server-info HTTP/1.1\r\nContent-Length: 0\r\n\r\n")
        read_head(probe)
        probe.close()
    time.sleep(1.0)  # the probes' closes reach the receiver
    after = cached_files(env)
    display = b"PUT /photo HTTP/1.1\r\nX-Apple-AssetKey: K1\r\nX-Apple-AssetAction: displayCached\r\n"
    again = H.http_answered(sender, display, b"", passcode)
    print("%s: %d pictures cached, %d after five probes; the cached key shown: %d"
          % (name, before, after, again), flush=True)
    H.check(before == 2 and after == 2, "%s: the cache keeps the session's pictures after other "
            "addresses' probes: %d -> %d" % (name, before, after))
    H.check(again == 200, "%s: the session's cached key is shown: %d" % (name, again))
    if not passcode:
        stranger = H.connect(H.AIRPLAY, "127.0.0.60")
        theirs = H.http_answered(stranger, display, b"", None)
        stranger.close()
        H.check(theirs == 412, "%s: another session's displayCached of that key: %d (not 200)"
                % (name, theirs))
    # The session ends with its connection; the sender comes back and asks for its key: it is
    # told to send the picture.
    sender.close()
    time.sleep(1.0)
    back = H.connect(H.AIRPLAY, "127.0.0.50", timeout=5)
    returned = H.http_answered(back, display, b"", passcode)
    back.close()
    H.check(returned == 412, "%s: a displayCached after the session ended: %d (not 200)"
            % (name, returned))
    H.check(bd.alive() if passcode else bd.proc.poll() is None, "%s: beamdock lives" % name)
    bd.stop()


def part_one_time(args):
    """A one-time code on screen: a host that answers wrongly makes it change, but not before it
    has been on screen a minute, and a sender with the new code gets in."""
    name = "one-time code"
    env, _ = H.private_env({"BEAMDOCK_KEY_MODULE": args.key_module})
    bd = H.OneTimeHosted(args.standin, args.beamdock, env)
    asker = H.connect(H.RAOP, "127.0.0.40", timeout=5)
    H.rtsp(asker, "ANNOUNCE rtsp://127.0.0.1/1 RTSP/1.0\r\nContent-Type: application/sdp", 1,
           H.SDP)
    asker.close()
    shown = bd.code()
    shown_at = time.time()
    g = Guesser("127.0.9.9", H.AIRPLAY)
    stop = threading.Event()
    t = threading.Thread(target=g.run, args=(stop,), daemon=True)
    t.start()
    end = time.time() + 100
    changed_at = None
    while time.time() < end and changed_at is None:
        time.sleep(0.1)
        if bd.codes and bd.codes[-1] != shown:
            changed_at = time.time()
    time.sleep(0.5)  # the new code reaches the screen
    stop.set()
    t.join()
    renewed = bd.codes[-1] if bd.codes else ""
    after = changed_at - shown_at if changed_at else 0.0
    print("%s: %d wrong answers; the code on screen %s -> %s after %.0f s" %
          (name, len(g.tried), shown, renewed, after), flush=True)
    H.check(shown and len(g.tried) >= 5, "%s: a code was shown and five wrong answers tried"
            % name)
    H.check(renewed and renewed != shown, "%s: the code on screen changed after wrong answers"
            % name)
    H.check(after >= 55.0, "%s: not before it was on screen a minute: %.0f s" % (name, after))
    H.check(H.audio_from("127.0.0.41", renewed, name), "%s: a sender with the new code plays"
            % name)
    H.check(bd.alive(), "%s: beamdock lives" % name)
    bd.stop()


# ---- a person with the code beside guessers ------------------------------------------------

def guessing_process(hosts, port, stop, results):
    """Guessers from hosts until stop, in a process of their own (so that the person's CPU waits
    are its own); sends back when each wrong answer was tried and any code taken."""
    guessers = [Guesser(host, port, first=397 * i) for i, host in enumerate(hosts)]
    threads = [threading.Thread(target=g.run, args=(stop,), daemon=True) for g in guessers]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    results.send(([t for g in guessers for t in g.tried], [c for g in guessers for c in g.found],
                  sum(1 for g in guessers if g.tried)))


class Person:
    """A sender's user: challenged on 50000, reads the code on screen, types it in TYPING_S and
    answers; told to wait (503) it answers again after Retry-After; challenged anew (the code
    changed) it reads and types again; a closed connection is opened again and asked again. Then
    SETUP and RECORD: the session starts. How long from the first challenge to the session, less
    the time the receiver's threads and this process waited for a CPU while it waited for an
    answer (a loaded machine is no fault of the receiver's; waits for a CPU while the person
    types or waits as told delay nothing)."""

    def __init__(self, bd, host, read_code, limit_s, slip=False, typing_s=TYPING_S):
        self.bd, self.host, self.read_code, self.limit = bd, host, read_code, limit_s
        self.typing_s = typing_s
        self.uri = "rtsp://127.0.0.1/1"
        self.cseq, self.waits, self.typed, self.cpu_waits, self.wall = 0, [], 0, 0.0, 0.0
        # Its first answer a wrong code; how often its connection was closed under it, and the
        # longest it stayed on one connection (from its opening to its last answer there).
        self.slip, self.reopened, self.longest_s = slip, 0, 0.0
        # Called when an answer of its was tried and found wrong.
        self.on_wrong = None

    def asked(self, ask):
        """ask(), with the CPU waits meanwhile counted."""
        w0 = H.cpu_waits(self.bd.pid)
        try:
            return ask()
        finally:
            self.cpu_waits += H.cpu_waits(self.bd.pid) - w0

    def announce(self, s, authorization):
        self.cseq += 1
        s.sendall(("ANNOUNCE %s RTSP/1.0\r\nCSeq: %d\r\nContent-Type: application/sdp\r\n%s"
                   "Content-Length: %d\r\n\r\n" % (self.uri, self.cseq, authorization,
                                                   len(H.SDP))).encode() + H.SDP)
        return self.asked(lambda: read_head(s, timeout=10))

    def run(self):
        """Seconds to the session (corrected), or None when not within the limit."""
        t0 = time.monotonic()
        end = time.time() + self.limit
        s, challenge, code, opened = None, "", None, 0.0
        while time.time() < end:
            try:
                if s is None:
                    if opened:
                        self.reopened += 1
                    s = self.asked(lambda: H.connect(H.RAOP, self.host, timeout=10))
                    opened = time.monotonic()
                    challenge = self.announce(s, "")
                    if status_of(challenge) != 401:
                        raise OSError("not challenged: %r" % challenge[:40])
                if code is None:
                    code = "0000" if self.slip and not self.typed else self.read_code()
                    self.typed += 1
                    time.sleep(self.typing_s)
                reply = self.announce(s, H.digest_answer(challenge, "ANNOUNCE", self.uri, code))
                if reply:
                    self.longest_s = max(self.longest_s, time.monotonic() - opened)
                status = status_of(reply)
                if status == 200:
                    break
                if status == 503:
                    self.waits.append(retry_after(reply))
                    time.sleep(max(0.0, min(retry_after(reply), end - time.time())))
                elif status == 401:
                    challenge, code = reply, None
                    if self.on_wrong:
                        self.on_wrong()
                else:
                    raise OSError("answered %r" % reply[:40])
            except OSError:
                if s:
                    s.close()
                s = None
                time.sleep(0.2)
        else:
            # Out of time: whether the receiver kept the connection it waits on.
            if s:
                if closed_by_peer(s, 0.2):
                    self.reopened += 1
                else:
                    self.longest_s = max(self.longest_s, time.monotonic() - opened)
                s.close()
            return None
        try:
            reply_setup = self.asked(lambda: H.rtsp(
                s, "SETUP %s RTSP/1.0\r\nTransport: RTP/AVP/UDP;unicast;mode=record;"
                "control_port=6001;timing_port=6002" % self.uri, self.cseq + 1, password=code))
            ok = reply_setup.startswith("RTSP/1.0 200")
            ok = ok and self.asked(lambda: H.rtsp(
                s, "RECORD %s RTSP/1.0" % self.uri, self.cseq + 2,
                password=code)).startswith("RTSP/1.0 200")
            self.wall = time.monotonic() - t0
            took = max(0.0, self.wall - self.cpu_waits)
            # A second of sound: the session shows (and a one-time code is made anew).
            if ok and H.server_port(reply_setup):
                H.send_rtp(H.server_port(reply_setup))
            H.rtsp(s, "TEARDOWN %s RTSP/1.0" % self.uri, self.cseq + 3, password=code)
        except OSError as e:
            # Let in, then closed under it before its session ended.
            print("a person let in lost its connection before its session ended: %s" % e,
                  flush=True)
            self.reopened += 1
            ok = False
        s.close()
        return took if ok else None


def person_beside_guessers(args, name, guessers, one_time, persons, within_s,
                           warm_s=float(os.environ.get("BD_GUARD_WARM", "20"))):
    """guessers addresses answer wrongly on 7000 all along; after warm_s, persons people, one
    after another from addresses of their own, start a session with the code: each within
    within_s of its challenge. The guessers' tried answers stay within the pace."""
    env, _ = H.private_env({"BEAMDOCK_KEY_MODULE": args.key_module})
    run_s = int(warm_s + persons * max(within_s * 3, 120) + 60)
    bd = H.OneTimeHosted(args.standin, args.beamdock, env, run_s) if one_time else \
        H.Hosted(args.standin, args.beamdock, env, PASSCODE, seconds=run_s)
    fork = multiprocessing.get_context("fork")
    stop = fork.Event()
    results, out = fork.Pipe(False)
    hosts = ["127.0.%d.%d" % (20 + i // 200, 1 + i % 200) for i in range(guessers)]
    proc = fork.Process(target=guessing_process, args=(hosts, H.AIRPLAY, stop, out), daemon=True)
    start = time.time()
    proc.start()
    time.sleep(warm_s)
    took, typed = [], []
    for i in range(persons):
        if one_time:
            def read_code():
                time.sleep(0.3)  # the code shown with this challenge
                return bd.codes[-1] if bd.codes else ""
        else:
            def read_code():
                return PASSCODE
        person = Person(bd, "127.0.30.%d" % (1 + i), read_code, max(within_s * 3, 120))
        t = person.run()
        took.append(t)
        typed.append(person.typed)
        print("%s: person %d in after %s (%.1f s on the clock; typed %d, told to wait %s)" %
              (name, i + 1, "%.1f s" % t if t is not None else "never", person.wall,
               person.typed, seconds(person.waits)), flush=True)
    stop.set()
    tried, found, answering = results.recv()
    proc.join(30)
    span = time.time() - start
    within = [t for t in took if t is not None and t <= within_s]
    print("%s: %d of %d people in within %.0f s (%s); %d guessing addresses tried %d answers in "
          "%.0f s, %d codes taken%s" %
          (name, len(within), persons, within_s, seconds([t for t in took if t is not None]),
           answering, len(tried), span, len(found),
           "; %d codes shown" % len(set(bd.codes)) if one_time else ""), flush=True)
    H.check(len(within) == persons, "%s: %d of %d people started a session within %.0f s"
            % (name, len(within), persons, within_s))
    H.check(not found, "%s: no guesser took a code (%s)" % (name, found[:3]))
    H.check(len(tried) <= FIRST_BURST + span / DAY_PACE_S + 1,
            "%s: the guessers' tried answers within the pace: %d in %.0f s" %
            (name, len(tried), span))
    H.check(bd.alive(), "%s: beamdock lives" % name)
    bd.stop()


# ---- a host with new addresses ---------------------------------------------------------------

def fresh_address(n):
    """The n-th address of a host that never asks from one address twice."""
    return "127.%d.%d.%d" % (40 + n // 62500, n // 250 % 250, 1 + n % 250)


def fresh_host(per_s, stop, results):
    """Answers from addresses never used before, per_s a second, until stop: each a connection to
    7000 whose PUT /photo is challenged and answered once with the next code, then closed,
    whatever it was told (a 401 for a tried answer, a 503 it does not wait for). Sends back the
    count of tried answers, of 503s and of failed connections, and any code taken."""
    counts, found, lock = {"tried": 0, "told": 0, "failed": 0}, [], threading.Lock()

    def one(n):
        outcome = "failed"
        try:
            s = H.connect(H.AIRPLAY, fresh_address(n), timeout=5)
            try:
                s.sendall(b"PUT /photo HTTP/1.1\r\nContent-Length: 4\r\n\r\nJPEG")
                challenge = read_head(s)
                if status_of(challenge) == 401:
                    code = "%04d" % (n % 10000)
                    s.sendall(b"PUT /photo HTTP/1.1\r\n" +
                              H.digest_answer(challenge, "PUT", "/photo", code).encode() +
                              b"Content-Length: 4\r\n\r\nJPEG")
                    status = status_of(read_head(s))
                    outcome = {401: "tried", 503: "told"}.get(status, "failed")
                    if 200 <= status < 300:
                        with lock:
                            found.append(code)
            finally:
                s.close()
        except OSError:
            pass
        with lock:
            counts[outcome] += 1

    pool, start, n = [], time.time(), 0
    while not stop.is_set():
        due = start + n / per_s
        if time.time() < due:
            stop.wait(min(0.05, due - time.time()))
            continue
        t = threading.Thread(target=one, args=(n,), daemon=True)
        t.start()
        pool.append(t)
        pool = [t for t in pool if t.is_alive()]
        n += 1
    for t in pool:
        t.join(10)
    results.send((counts, found, n))


def beside_fresh_host(args, per_s, warm_s, persons, limit_s, slip):
    """A hosted receiver with passcode 4821 and a host answering from per_s new addresses a
    second; after warm_s, people one after another from addresses of their own (a slip first
    when slip is set), each given limit_s. The people, and what the host did."""
    env, _ = H.private_env({"BEAMDOCK_KEY_MODULE": args.key_module})
    bd = H.Hosted(args.standin, args.beamdock, env, PASSCODE,
                  seconds=int(warm_s + persons * limit_s + 120))
    fork = multiprocessing.get_context("fork")
    stop = fork.Event()
    results, out = fork.Pipe(False)
    proc = fork.Process(target=fresh_host, args=(per_s, stop, out), daemon=True)
    proc.start()
    time.sleep(warm_s)
    people = []
    for i in range(persons):
        person = Person(bd, "127.0.31.%d" % (1 + i), lambda: PASSCODE, limit_s, slip)
        person.took = person.run()
        people.append(person)
        print("%g new addresses a second%s: person %d in after %s (told to wait %d times, its "
              "connection closed under it %d times)" %
              (per_s, ", a slip first" if slip else "", i + 1,
               "%.0f s" % person.took if person.took is not None else "never within %.0f s"
               % limit_s, len(person.waits), person.reopened), flush=True)
    stop.set()
    counts, found, asked = results.recv()
    proc.join(30)
    print("%g new addresses a second: %d addresses asked, %d answers tried, %d told to wait, %d "
          "failed; %d codes taken" % (per_s, asked, counts["tried"], counts["told"],
                                      counts["failed"], len(found)), flush=True)
    H.check(bd.alive(), "beside %g new addresses a second: beamdock lives" % per_s)
    bd.stop()
    return people, found


def part_told_to_wait(args):
    """A person told to wait (503) is not closed while it waits as told: one who slipped once,
    then beside a host with 2 new addresses a second, is told to wait, and waits as told on the
    one connection it opened, past the minute the receiver gives a connection to start a
    session: 90 s."""
    name = "a person told to wait"
    env, _ = H.private_env({"BEAMDOCK_KEY_MODULE": args.key_module})
    bd = H.Hosted(args.standin, args.beamdock, env, PASSCODE, seconds=300)
    fork = multiprocessing.get_context("fork")
    stop = fork.Event()
    results, out = fork.Pipe(False)
    proc = fork.Process(target=fresh_host, args=(2, stop, out), daemon=True)
    person = Person(bd, "127.0.31.1", lambda: PASSCODE, 90.0, slip=True)
    # The host comes once the slip was tried: the person's right answer then finds every step
    # of the pace taken.
    person.on_wrong = lambda: proc.is_alive() or proc.start()
    took = person.run()
    stop.set()
    counts, found, asked = results.recv() if proc.is_alive() else ({}, [], 0)
    proc.join(30)
    print("%s: in after %s; told to wait %d times (%s s); on one connection for %.0f s; its "
          "connection closed under it %d times; the host asked from %d addresses (%s)"
          % (name, "%.0f s" % took if took is not None else "never within 90 s",
             len(person.waits), seconds(person.waits), person.longest_s, person.reopened, asked,
             counts), flush=True)
    H.check(person.waits, "%s: it was told to wait" % name)
    H.check(person.reopened == 0, "%s: its connection was never closed under it (%d times)"
            % (name, person.reopened))
    H.check(took is not None or person.longest_s >= 70.0,
            "%s: it waited on its connection past the receiver's minute (%.0f s)"
            % (name, person.longest_s))
    H.check(not found, "%s: no code taken (%s)" % (name, found[:3]))
    H.check(bd.alive(), "%s: beamdock lives" % name)
    bd.stop()


def part_slow_typist(args):
    """A person whose user takes 75 s to type the code after its challenge, past the minute the
    receiver gives a connection to start a session: its connection is kept while it types, and
    its answer starts its session."""
    name = "a person typing for 75 s"
    env, _ = H.private_env()
    bd = H.Hosted(args.standin, args.beamdock, env, PASSCODE, seconds=300)
    person = Person(bd, "127.0.32.1", lambda: PASSCODE, 100.0, typing_s=75.0)
    took = person.run()
    print("%s: in after %s; its connection closed under it %d times"
          % (name, "%.0f s" % took if took is not None else "never within 100 s",
             person.reopened), flush=True)
    H.check(took is not None and person.reopened == 0,
            "%s: in on the connection it was challenged on (closed under it %d times)"
            % (name, person.reopened))
    H.check(bd.alive(), "%s: beamdock lives" % name)
    bd.stop()


def part_fresh_rates(args):
    """Measures, not checks: people (BD_GUARD_FRESH_PERSONS, 3 unless set, each given
    BD_GUARD_FRESH_LIMIT s, 900 unless set; with BD_GUARD_FRESH_SLIP=1 a slip first) beside a
    host with 1, 5 and 20 (BD_GUARD_FRESH_RATES) new addresses a second."""
    persons = int(os.environ.get("BD_GUARD_FRESH_PERSONS", "3"))
    limit = float(os.environ.get("BD_GUARD_FRESH_LIMIT", "900"))
    slip = os.environ.get("BD_GUARD_FRESH_SLIP") == "1"
    for rate in (float(r) for r in os.environ.get("BD_GUARD_FRESH_RATES", "1,5,20").split(",")):
        people, _ = beside_fresh_host(args, rate, 60.0, persons, limit, slip)
        took = [p.took for p in people]
        print("beside %g new addresses a second%s: %d of %d people in within %.0f s: %s"
              % (rate, ", a slip first" if slip else "", sum(t is not None for t in took),
                 persons, limit, seconds([t for t in took if t is not None])), flush=True)


# People in CI run a few times each; the figures in docs/sessions.md were taken with ten.
PERSONS = int(os.environ.get("BD_GUARD_PERSONS", "4"))


PARTS = {
    "guess_announce": part_guess_announce,
    "guess_one": part_guess_one,
    "guess_many": part_guess_many,
    "photo_holders_standalone": lambda args: part_photo_holders(args, None),
    "photo_holders_hosted": lambda args: part_photo_holders(args, PASSCODE),
    "photo_cache_standalone": lambda args: part_photo_cache(args, None),
    "photo_cache_hosted": lambda args: part_photo_cache(args, PASSCODE),
    "one_time": part_one_time,
}
PERSON_PARTS = {
    "person_4": lambda args: person_beside_guessers(args, "a person beside 4 guessers", 4,
                                                    False, PERSONS, 30.0),
    "person_30": lambda args: person_beside_guessers(args, "a person beside 30 guessers", 30,
                                                     False, PERSONS, 30.0),
    "person_one_time_12": lambda args: person_beside_guessers(
        args, "a person with a one-time code beside 12 guessers", 12, True, PERSONS, 60.0),
    "told_to_wait": part_told_to_wait,
    "slow_typist": part_slow_typist,
}
# Hundreds of addresses, each with its first try unspent when the person comes (run by hand:
# the wait is written in docs/sessions.md).
MANY_PARTS = {
    "person_300": lambda args: person_beside_guessers(
        args, "a person beside 300 guessers", 300, False,
        int(os.environ.get("BD_GUARD_MANY", "1")),
        float(os.environ.get("BD_GUARD_MANY_LIMIT", "7200")), warm_s=5.0),
}
# People beside a host with new addresses (run by hand: the waits are written in
# docs/sessions.md).
FRESH_PARTS = {"fresh_rates": part_fresh_rates}
ALL_PARTS = dict(PARTS, **PERSON_PARTS, **MANY_PARTS, **FRESH_PARTS)


def side_by_side(args, case, parts):
    H.side_by_side(args, case, ALL_PARTS, list(parts))


CASES = {"guard": lambda args: side_by_side(args, "guard", PARTS),
         "guard_person": lambda args: side_by_side(args, "guard_person", PERSON_PARTS),
         "guard_many": lambda args: side_by_side(args, "guard_many", MANY_PARTS),
         "guard_fresh": lambda args: side_by_side(args, "guard_fresh", FRESH_PARTS)}
