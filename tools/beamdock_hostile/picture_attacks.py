"""Pictures whose bytes would hold the receiver, against the real beamdock (the case
picture_bombs, which beamdock_hostile.py runs in its private namespaces):

  a progressive grey 7000x7000 JPEG with 20,000 AC scans, a 64x64 picture whose second frame
  header says progressive 7040x7040 4:4:4, and a header that says 16000x16000 over a scan of
  100 bytes, each three times as cover art (one AirTunes session each, one after another), then
  each three times as a photo (a photo session each) side by side with photos in a loop from
  eight photo sessions, while the test sender mirrors ten times, each on its first try.
  Meanwhile probes on 7000, 7100 and 50000 are answered within 1.5 s beyond the slowest
  answer of the same receiver before the attack (a loaded machine's), never past 3 s. Then a
  12-megapixel sequential and a 12-megapixel progressive photo are each shown in the receiver's
  window (on a private Xvfb). Under the attack the
  receiver's RSS stays within 160 MB of its start (taken once it has drawn pictures), and so does
  that of the receiver with its photo decoders; once the attack's senders are gone, what they
  hold (their anonymous and shared pages) is back within 16 MB of its start.

And what photos cost (the case photo_budgets): a 64x64 photo with a 7000x7000 frame header
hidden in a quantisation table's spare bytes, three times as cover art and three times as a
photo, then six honest 7678x4318 photos on one connection: the receiver's RSS stays within
160 MB of its start and what it holds comes back within 16 MB; 48-megapixel progressive 4:2:0
and 4:4:4 photos are shown; through six session switches with two 48-megapixel photos each, at
most two photo decoders run at once; a decoder killed from outside is logged as killed by its
signal; with the receiver pinned to one core beside one busy process, a 12-megapixel sequential
and a progressive photo are each shown 10 of 10.
"""
import concurrent.futures
import multiprocessing
import os
import signal
import struct
import subprocess
import tempfile
import threading
import time

import hostile_common as h

# Every probe under attack is answered within PROBE_LAG_S beyond the slowest answer of the same
# receiver before the attack (BASELINE_S of probes: a machine loaded 2.5 times over delayed a
# receiver that only answered probes by up to 0.45 s), and none past PROBE_MAX_S. Pictures
# decode in child processes and a request is answered once its body is copied, so nothing of
# the servers waits for a decode or for the renderer; beside builds that fill the disk, single
# probes took up to 1.2 s while every thread of the receiver was idle (less the time they
# waited for a CPU).
PROBE_LAG_S = 1.5
PROBE_MAX_S = 3.0
BASELINE_S = 3.0


# ---- pictures made here (no large file is kept) ----------------------------------------------

class Bits:
    """An entropy-coded segment's bits, 0xFF bytes stuffed, the last byte padded with ones."""

    def __init__(self):
        self.out, self.acc, self.n = bytearray(), 0, 0

    def put(self, value, length):
        for i in range(length - 1, -1, -1):
            self.acc = self.acc << 1 | (value >> i) & 1
            self.n += 1
            if self.n == 8:
                self.out.append(self.acc)
                if self.acc == 0xFF:
                    self.out.append(0)
                self.acc, self.n = 0, 0

    def bytes(self):
        if self.n:
            self.put((1 << (8 - self.n)) - 1, 8 - self.n)
        return bytes(self.out)


def segment(marker, body):
    return struct.pack(">BBH", 0xFF, marker, len(body) + 2) + body


def scan_bomb(size=7000, scans=20000):
    """A progressive grey JPEG of flat blocks: its DC scan, then `scans` AC scans, each one end-of-
    band run over every block (EOB14 codes and one EOB13), about 60 bytes a scan."""
    blocks = ((size + 7) // 8) ** 2
    out = b"\xff\xd8" + segment(0xDB, bytes([0]) + bytes([1] * 64))
    out += segment(0xC2, struct.pack(">BHHB", 8, size, size, 1) + bytes([1, 0x11, 0]))
    # DC: one code ("0") for a zero difference; AC: "0" for EOB14, "10" for EOB13.
    out += segment(0xC4, bytes([0x00, 1] + [0] * 15 + [0]))
    out += segment(0xC4, bytes([0x10, 1, 1] + [0] * 14 + [0xE0, 0xD0]))
    # Every DC difference is the one-bit code "0"; the last byte is padded with ones.
    dc = bytes(blocks // 8) + (bytes([(1 << (8 - blocks % 8)) - 1]) if blocks % 8 else b"")
    out += segment(0xDA, bytes([1, 1, 0x00, 0, 0, 0])) + dc
    ac = Bits()
    left = blocks
    while left >= 1 << 14:
        run = min(left, (1 << 15) - 1)
        if left - run and left - run < 1 << 13:
            run = left - (1 << 13)  # what is left stays one EOB13 run
        ac.put(0, 1)
        ac.put(run - (1 << 14), 14)
        left -= run
    if left:
        ac.put(0b10, 2)
        ac.put(left - (1 << 13), 13)
    one_scan = segment(0xDA, bytes([1, 1, 0x00, 1, 63, 0])) + ac.bytes()
    return out + one_scan * scans + b"\xff\xd9"


def bombs():
    """(name, JPEG) of the three pictures that would hold the receiver."""
    small = h.flat_jpeg(64, 64)
    big = h.flat_jpeg(7040, 7040, progressive=True)
    return [("the scan bomb", scan_bomb()),
            ("a second frame header", small[:-2] + big[2:]),
            ("a lying header", h.flat_jpeg(16000, 16000, scan_bytes=100))]


def colour_photo(folder, name, colour, size, pix_fmt="yuvj420p", progressive=False):
    """A photo of one colour with a camera's noise, made with FFmpeg (progressive: the same,
    rewritten by jpegtran, since FFmpeg writes sequential JPEG only)."""
    path = os.path.join(folder, name + ".jpg")
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "color=c=%s:s=%s" % (colour, size), "-vf", "noise=alls=12:allf=u",
                    "-frames:v", "1", "-q:v", "3", "-pix_fmt", pix_fmt, path], check=True)
    if progressive:
        return progressive_copy(path)
    with open(path, "rb") as f:
        return f.read()


def progressive_copy(path):
    """The JPEG at path rewritten as progressive by jpegtran."""
    subprocess.run(["jpegtran", "-progressive", "-outfile", path + ".p", path], check=True)
    with open(path + ".p", "rb") as f:
        return f.read()


def loop_photo(folder, size="1920x1440"):
    """A photo with noise, by default of what a phone sends to a TV-sized receiver."""
    path = os.path.join(folder, "loop%s.jpg" % size)
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=s=" + size, "-vf", "noise=alls=12:allf=u", "-frames:v", "1",
                    "-q:v", "3", path], check=True)
    with open(path, "rb") as f:
        return f.read()


# ---- the receiver: its display, its memory, its answers ---------------------------------------

def held_kb(pid):
    """What pid holds of its own: its anonymous and shared-memory pages (its RSS less the pages of
    its program and libraries, which a renderer's library faults in as it draws)."""
    total = 0
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(("RssAnon:", "RssShmem:")):
                    total += int(line.split()[1])
    except OSError:
        pass
    return total


def children_of(pid):
    """The processes pid started that are not reaped yet (its photo decoders), listed under the
    thread that started each."""
    kids = []
    try:
        for tid in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, tid)) as f:
                kids += [int(k) for k in f.read().split()]
    except OSError:
        pass
    return kids


def tree_rss_kb(pid, value=None):
    """The RSS (or `value`) of pid and of its children (the photo decoders)."""
    value = value or h.proc_rss_kb
    total = value(pid) or 0
    for k in children_of(pid):
        try:
            total += value(k) or 0
        except OSError:
            pass
    return total


def window_id(display, name):
    out = subprocess.run(["xwininfo", "-root", "-tree", "-display", display],
                         capture_output=True, text=True).stdout
    for line in out.splitlines():
        if '"%s"' % name in line:
            return line.split()[0]
    return None


def window_share(display, wid, rgb):
    """The share of the window's pixels within 64 of the colour in each channel (xwd's ZPixmap of
    32 bits a pixel on Xvfb's 24-bit screen)."""
    raw = subprocess.run(["xwd", "-silent", "-id", wid, "-display", display],
                         capture_output=True).stdout
    if len(raw) < 100:
        return 0.0
    fields = struct.unpack(">25I", raw[:100])
    header_size, width, height = fields[0], fields[4], fields[5]
    byte_order, bits_per_pixel, line_bytes, ncolors = fields[7], fields[11], fields[12], fields[19]
    if bits_per_pixel != 32 or width == 0 or height == 0:
        return 0.0
    pixels = raw[header_size + 12 * ncolors:]
    want = ((rgb >> 16) & 255, (rgb >> 8) & 255, rgb & 255)
    near = total = 0
    for y in range(0, height, 4):
        row = pixels[y * line_bytes:y * line_bytes + width * 4]
        for x in range(0, len(row) - 3, 16):
            b = row[x:x + 4]
            r, g, bl = (b[2], b[1], b[0]) if byte_order == 0 else (b[1], b[2], b[3])
            total += 1
            near += all(abs(a - w) <= 64 for a, w in zip((r, g, bl), want))
    return near / total if total else 0.0


def viewable(display, name):
    wid = window_id(display, name)
    if not wid:
        return False
    out = subprocess.run(["xwininfo", "-id", wid, "-display", display],
                         capture_output=True, text=True).stdout
    return "IsViewable" in out


def wait_hidden(display, seconds=30):
    """Waits until the receiver's window is hidden again (every sender gone); False if it stays."""
    end = time.time() + seconds
    while time.time() < end:
        if not viewable(display.name, "air render"):
            return True
        time.sleep(0.2)
    return False


def given_back(bd):
    """How often the receiver said it gave memory back (once its window is hidden and no
    picture is drawn)."""
    try:
        with open(bd.log_path(), errors="replace") as f:
            return sum("memory given back" in line for line in f)
    except OSError:
        return 0


def wait_until(test, seconds):
    """test()'s value once it is true, or its last one after seconds."""
    end = time.time() + seconds
    while True:
        value = test()
        if value or time.time() >= end:
            return value
        time.sleep(0.05)


def wait_given_back(bd, before, seconds=20):
    """Waits until the receiver has given memory back more often than `before`."""
    return wait_until(lambda: given_back(bd) > before, seconds)


class Display:
    """A private Xvfb for the receiver's window."""

    def __init__(self):
        # On a number it finds free itself, which it writes once it takes connections (however
        # long a busy machine takes to start it).
        ready, told = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(told), "-nolisten", "tcp",
                                      "-screen", "0", "1280x720x24"], pass_fds=(told,),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(told)
        with os.fdopen(ready) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.name = ":" + number

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def prober(go, stop, results, watched):
    """Every 0.1 s a request to 7000, 7100 and 50000, each on a new connection: how long each
    took to be answered (h.answer_lag, less what this process and the watched threads, the
    receiver's serving ones and its display server, waited for a CPU), sent to results at the
    end. It runs as a process of its own (started before any thread), so that the senders'
    threads do not delay it; watched comes through a pipe once go is set."""
    lags = []
    go.wait()
    threads = watched.recv()
    while not stop.is_set():
        for port, request in h.PROBES:
            start = time.time()
            lags.append((port, h.answer_lag(port, request, *threads), start))
        stop.wait(0.1)
    results.send(lags)


# ---- senders ---------------------------------------------------------------------------------

class PhotoSession:
    """A photo sender's session on 7000 from its own address: information and the reverse
    channel, then photos."""

    def __init__(self, source, sid):
        self.sid = b"X-Apple-Session-ID: %s\r\n" % sid.encode()
        self.main = h.connect(h.AIRPLAY, source, 30)
        self.events = h.connect(h.AIRPLAY, source, 30)
        self.lines = [h.http_exchange(self.main, b"GET /server-info HTTP/1.1\r\n" + self.sid),
                      h.http_exchange(self.events, b"POST /reverse HTTP/1.1\r\nUpgrade: PTTH/1.0"
                                      b"\r\nConnection: Upgrade\r\nX-Apple-Purpose: event\r\n" +
                                      self.sid)]

    def photo(self, jpeg, key):
        line = h.http_exchange(self.main, b"PUT /photo HTTP/1.1\r\nX-Apple-AssetKey: %s\r\n"
                               % key.encode() + self.sid, jpeg)
        self.lines.append(line)
        return line

    def close(self):
        self.main.close()
        self.events.close()


def answered(lines):
    return all(line and line.startswith("HTTP/1.1 ") for line in lines)


def bomb_photos(n, name, jpeg):
    """One photo session that sends the bomb three times."""
    try:
        s = PhotoSession("127.0.1.%d" % (10 + n), "5a5a5a5a-1111-2222-3333-44444444440%d" % n)
        for i in range(3):
            s.photo(jpeg, "bomb%d" % i)
        s.close()
        h.check(answered(s.lines), "%s as a photo: every request answered: %r" % (name, s.lines))
    except OSError as e:
        h.check(False, "%s as a photo: the connection failed: %s" % (name, e))


def photo_loop(n, jpeg, stop, counts):
    """A photo session that sends the photo again and again until stop."""
    try:
        s = PhotoSession("127.0.2.%d" % (10 + n), "6b6b6b6b-1111-2222-3333-44444444440%d" % n)
        i = 0
        while not stop.is_set():
            line = s.photo(jpeg, "loop%d-%d" % (n, i % 4))
            counts["photos"] += 1
            counts["answered"] += bool(line and line.startswith("HTTP/1.1 200"))
            i += 1
        s.close()
    except OSError as e:
        counts["failed"] += 1
        print("photo loop %d: %s" % (n, e), flush=True)


def warm_up(bd, display, jpeg, label):
    """Two photo sessions that show the photo, each followed by the window hidden and memory
    given back (the receiver's memory settles after its second photo session, not its first)."""
    for n in range(2):
        returns = given_back(bd)
        s = PhotoSession("127.0.3.2", "7c7c7c7c-1111-2222-3333-44444444444%d" % n)
        s.photo(jpeg, "warm%d" % n)
        shown_by = time.time() + 20
        while time.time() < shown_by and not viewable(display.name, "air render"):
            time.sleep(0.1)
        s.close()
        h.check(wait_hidden(display), "%s: the window is hidden once the warm-up ended" % label)
        h.check(wait_given_back(bd, returns),
                "%s: the receiver gave memory back after the warm-up" % label)


def shows(display, name, jpeg, rgb):
    """A photo session shows the photo: the receiver's window is mostly its colour within 20 s."""
    s = PhotoSession("127.0.3.1", "7c7c7c7c-1111-2222-3333-444444444444")
    line = s.photo(jpeg, name.replace(" ", "-"))
    share, end = 0.0, time.time() + 20
    while time.time() < end and share < 0.5:
        wid = window_id(display.name, "air render")
        share = window_share(display.name, wid, rgb) if wid else 0.0
        if share < 0.5:
            time.sleep(0.2)
    s.close()
    print("%s: %s; %.0f %% of the window its colour" % (name, line, share * 100), flush=True)
    return h.check(line and line.startswith("HTTP/1.1 200") and share >= 0.5,
                   "%s is shown: %s, %.0f %% of the window its colour" % (name, line, share * 100))


# ---- the case --------------------------------------------------------------------------------

def case_picture_bombs(args):
    started = time.time()
    fork = multiprocessing.get_context("fork")
    go, probes_stop = fork.Event(), fork.Event()
    results, lags_out = fork.Pipe(False)
    watched, watched_out = fork.Pipe(False)
    probes = fork.Process(target=prober, args=(go, probes_stop, lags_out, watched),
                          daemon=True)
    probes.start()
    folder = tempfile.mkdtemp(prefix="bd-hostile-pictures-")
    made = {}

    def make():
        made["bombs"] = bombs()
        made["loop"] = loop_photo(folder)
        made["red"] = colour_photo(folder, "red", "red", "4000x3000")
        made["blue"] = colour_photo(folder, "blue", "blue", "4000x3000", progressive=True)
    maker = threading.Thread(target=make, daemon=True)
    maker.start()
    clip = h.make_clip()
    display = Display()
    env, _ = h.private_env({"BEAMDOCK_KEY_MODULE": args.key_module, "DISPLAY": display.name})
    bd = h.Standalone(args.beamdock, env)
    alive = lambda: bd.proc.poll() is None  # noqa: E731
    # What the receiver holds once it has drawn pictures and played an AirTunes session (its
    # renderer's libraries and its audio engine are then loaded): after one mirroring session,
    # one AirTunes session with a cover art and photos of the loop's, all ended.
    h.mirror_once(args, clip, None, "pictures, warming up")
    h.artwork_session([h.flat_jpeg(64, 64)])
    maker.join()
    h.check(wait_hidden(display), "pictures: the window is hidden once the mirroring ended")
    warm_up(bd, display, made["loop"], "pictures")
    pictures = made["bombs"]
    loop_jpeg, red, blue = made["loop"], made["red"], made["blue"]
    samples, stop = [], threading.Event()

    def watch():
        while not stop.is_set() and alive():
            samples.append((time.time(), h.proc_rss_kb(bd.pid), tree_rss_kb(bd.pid),
                            tree_rss_kb(bd.pid, held_kb)))
            stop.wait(0.05)
    threads = [threading.Thread(target=watch, daemon=True)]
    for t in threads:
        t.start()
    serving = h.serving_threads(bd.pid)
    h.check(serving, "pictures: the threads that serve a connection found")
    watched_out.send(serving + [display.proc.pid])
    go.set()
    print("pictures made and the receiver up in %.1f s; threads serving connections: %r"
          % (time.time() - started, [tid for _, tid in serving]), flush=True)
    # Its answers and its memory before the attack.
    time.sleep(BASELINE_S)
    attacked = time.time()
    rss0 = max(r for at, r, _, _ in samples if at < attacked)
    tree0 = max(t for at, _, t, _ in samples if at < attacked)
    held0 = max(k for at, _, _, k in samples if at < attacked)

    # Cover art, three of each in one AirTunes session, one session after another (there is one
    # AirTunes session at a time).
    for name, jpeg in pictures:
        try:
            replies = h.artwork_session([jpeg] * 3)
            h.check(all(r.startswith("RTSP/1.0 ") for r in replies),
                    "%s as cover art: every request answered: %r"
                    % (name, [r[:20] for r in replies]))
        except OSError as e:
            h.check(False, "%s as cover art: the connection failed: %s" % (name, e))
    print("cover art done at %.1f s" % (time.time() - started), flush=True)

    # The bombs as photos, each from its own sender side by side, and photos in a loop from
    # eight senders, while the test sender mirrors ten times.
    loop_stop, counts = threading.Event(), {"photos": 0, "answered": 0, "failed": 0}
    senders = [threading.Thread(target=bomb_photos, args=(n, name, jpeg), daemon=True)
               for n, (name, jpeg) in enumerate(pictures)]
    senders += [threading.Thread(target=photo_loop, args=(n, loop_jpeg, loop_stop, counts),
                                 daemon=True) for n in range(8)]
    for t in senders:
        t.start()
    mirrored = sum(h.mirror_once(args, clip, None, "pictures, session %d" % i) for i in range(10))
    loop_stop.set()
    for t in senders:
        t.join(60)
    ended = time.time()
    attack_peak = max(r for at, r, _, _ in samples if at >= attacked)
    attack_tree_peak = max(t for at, _, t, _ in samples if at >= attacked)
    print("photos and mirroring done at %.1f s: %d of 10 mirrored, photo loop %r; RSS at most "
          "%d kB, with the decoders %d" % (time.time() - started, mirrored, counts, attack_peak,
                                           attack_tree_peak), flush=True)
    h.check(mirrored == 10, "pictures: %d of 10 mirrored" % mirrored)
    h.check(counts["failed"] == 0 and counts["photos"] >= 8 and
            counts["answered"] == counts["photos"],
            "pictures: every looped photo answered: %r" % counts)

    probes_stop.set()
    lags = results.recv() if results.poll(30) else []
    probes.join(10)
    before = [lag for _, lag, at in lags if at < attacked]
    during = [(port, lag, at) for port, lag, at in lags if at >= attacked]
    baseline = max([lag if lag is not None else PROBE_MAX_S for lag in before] + [0])
    bound = min(PROBE_LAG_S + baseline, PROBE_MAX_S)
    slow = [(port, round(lag, 2) if lag else lag, round(at - started, 1))
            for port, lag, at in during if lag is None or lag > bound]
    worst = {}
    for port, lag, _ in during:
        worst[port] = round(max(worst.get(port, 0), lag if lag is not None else 99), 2)
    print("pictures: %d probes before the attack, the slowest in %.2f s; %d during it, the "
          "slowest per port %r" % (len(before), baseline, len(during), worst), flush=True)
    h.check(before and during and not slow,
            "pictures: every probe on 7000, 7100 and 50000 answered within %.1f s beyond the "
            "slowest before the attack, %.2f s (%d of %d not; port, seconds and when: %r)"
            % (PROBE_LAG_S, bound, len(slow), len(during), slow[:10]))

    # Once every sender of the attack is gone, what the receiver holds comes back.
    returns = given_back(bd)
    h.check(wait_hidden(display), "pictures: the window is hidden after the attack")
    print("pictures: memory given back after the attack: %s"
          % wait_given_back(bd, returns), flush=True)
    held = h.settle(bd.pid, lambda pid: tree_rss_kb(pid, held_kb), held0, 16 * 1024,
                    seconds=20) if alive() else 0
    rss, tree = h.proc_rss_kb(bd.pid), tree_rss_kb(bd.pid)
    print("pictures: RSS %d kB at the start, %d at most, %d after; with the decoders %d, %d, %d; "
          "held (anonymous and shared pages, with the decoders) %d at the start, %d after"
          % (rss0, attack_peak, rss, tree0, attack_tree_peak, tree, held0, held), flush=True)
    # The receiver within 160 MB of its start; its decoders (at most two at once) within the
    # 448 MB that the two may take between them on top.
    for what, start, top, bound_mb in (("RSS", rss0, attack_peak, 160),
                                       ("RSS with the decoders", tree0, attack_tree_peak,
                                        160 + 448)):
        h.check(top - start <= bound_mb * 1024, "pictures: %s at most %d MB above its start: "
                "%d -> %d kB" % (what, bound_mb, start, top))
    h.check(held - held0 <= 16 * 1024, "pictures: what the receiver and its decoders hold back "
            "within 16 MB of its start: %d -> %d kB" % (held0, held))

    # Real photos still show, each once the senders before it are gone: the end of a session
    # closes the player, and with it what it shows. (What showing a photo costs is checked in
    # photo_budgets.)
    for name, jpeg, rgb in (("a 12-megapixel sequential photo", red, 0xFF0000),
                            ("a 12-megapixel progressive photo", blue, 0x0000FF)):
        h.check(wait_hidden(display), "pictures: the window is hidden before %s" % name)
        shows(display, name, jpeg, rgb)
    stop.set()
    for t in threads:
        t.join()
    h.check(alive(), "pictures: beamdock lives")
    bd.stop()
    display.stop()
    with open(bd.log_path(), errors="replace") as f:
        said = [line.rstrip() for line in f if "photo" in line]
    print("pictures: the receiver's log on photos (%d lines):\n  %s"
          % (len(said), "\n  ".join(said[:12] + ["..."] + said[-12:])), flush=True)
    subprocess.run(["rm", "-rf", folder])
    print("pictures: %.1f s in all" % (time.time() - started), flush=True)


# ---- what honest and hidden pictures cost, on a busy core too ---------------------------------

def hidden_frame_jpeg(folder, width=7000, height=7000):
    """A 64x64 photo (FFmpeg's, 4:2:0) with a width x height frame header hidden in the spare
    bytes of a quantisation table segment behind its own frame header (a reader that skips the
    segment by its length sees 64x64; FFmpeg reads whole tables, then looks for the next marker),
    and comments enough that FFmpeg takes its bytes for those of a picture that size."""
    path = os.path.join(folder, "small.jpg")
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc=s=64x64", "-frames:v", "1", "-pix_fmt", "yuvj420p", path], check=True)
    with open(path, "rb") as f:
        small = f.read()
    at = 2
    while small[at + 1] != 0xC0:  # the segments up to the frame header
        at += 2 + struct.unpack(">H", small[at + 2:at + 4])[0]
    end = at + 2 + struct.unpack(">H", small[at + 2:at + 4])[0]
    hidden = bytearray(small[at:end])
    hidden[5:9] = struct.pack(">HH", height, width)
    table = segment(0xDB, bytes([0]) + bytes([1] * 64) + bytes(hidden))
    pad = b"".join(segment(0xFE, bytes(65000)) for _ in range((width * height // 256) // 65000 + 1))
    return small[:2] + pad + small[2:end] + table + small[end:]


def log_lines(bd, text):
    try:
        with open(bd.log_path(), errors="replace") as f:
            return [line.rstrip() for line in f if text in line]
    except OSError:
        return []


def busy_core():
    """One ordinary busy process on the last core this test may use; (core, process)."""
    core = max(os.sched_getaffinity(0))
    busy = subprocess.Popen(["taskset", "-c", str(core), "sh", "-c", "while :; do :; done"])
    return core, busy


def pin_threads(pid, core):
    """Pins every thread of a process to one core. A thread that ends meanwhile is passed over
    (taskset -a fails on it), and the threads are read again until none is left unpinned, since
    one started by a thread not yet pinned takes that thread's processors."""
    while True:
        pinned = 0
        for tid in os.listdir("/proc/%d/task" % pid):
            try:
                if os.sched_getaffinity(int(tid)) != {core}:
                    os.sched_setaffinity(int(tid), {core})
                    pinned += 1
            except (ProcessLookupError, FileNotFoundError):
                pass
        if not pinned:
            return


def case_photo_budgets(args):
    started = time.time()
    folder = tempfile.mkdtemp(prefix="bd-hostile-budgets-")
    # Made side by side (seconds of processor each): a busy machine gives each its share.
    pool = concurrent.futures.ThreadPoolExecutor(8)
    hidden = pool.submit(hidden_frame_jpeg, folder)
    honest = pool.submit(colour_photo, folder, "honest", "green", "7678x4318")
    red = pool.submit(colour_photo, folder, "red", "red", "4000x3000")
    blue = pool.submit(colour_photo, folder, "blue", "blue", "4000x3000", progressive=True)
    big = pool.submit(colour_photo, folder, "big", "red", "8000x6000")
    big444 = pool.submit(colour_photo, folder, "big444", "blue", "8000x6000", "yuvj444p",
                         progressive=True)
    big = big.result()
    big420 = progressive_copy(os.path.join(folder, "big.jpg"))
    hidden, honest, red, blue, big444 = (f.result() for f in (hidden, honest, red, blue, big444))
    pool.shutdown()
    display = Display()
    env, _ = h.private_env({"DISPLAY": display.name})
    bd = h.Standalone(args.beamdock, env)
    alive = lambda: bd.proc.poll() is None  # noqa: E731
    print("photos made and the receiver up in %.1f s" % (time.time() - started), flush=True)

    # What it holds once it has drawn photos and played an AirTunes session with cover art.
    h.artwork_session([h.flat_jpeg(64, 64)])
    warm_up(bd, display, red, "budgets")
    samples, stop = [], threading.Event()

    def watch():
        while not stop.is_set() and alive():
            samples.append((time.time(), h.proc_rss_kb(bd.pid), tree_rss_kb(bd.pid),
                            tree_rss_kb(bd.pid, held_kb), len(children_of(bd.pid))))
            stop.wait(0.01)
    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    time.sleep(BASELINE_S)
    attacked = time.time()
    rss0 = max(x[1] for x in samples if x[0] < attacked)
    held0 = max(x[3] for x in samples if x[0] < attacked)

    # The hidden frame header three times as cover art, three times as a photo; six honest
    # 7678x4318 photos on one connection.
    phases = [("start", attacked)]
    replies = h.artwork_session([hidden] * 3)
    phases.append(("the hidden header as cover art", time.time()))
    h.check(all(r.startswith("RTSP/1.0 200") for r in replies),
            "budgets: the hidden header as cover art answered: %r" % [r[:20] for r in replies])
    s = PhotoSession("127.0.1.10", "5a5a5a5a-1111-2222-3333-444444444401")
    for i in range(3):
        s.photo(hidden, "hidden%d" % i)
        time.sleep(1)
    s.close()
    h.check(answered(s.lines), "budgets: the hidden header as a photo answered: %r" % s.lines)
    h.check(wait_hidden(display), "budgets: the window is hidden after the hidden headers")
    phases.append(("the hidden header as a photo", time.time()))
    s = PhotoSession("127.0.1.11", "5a5a5a5a-1111-2222-3333-444444444402")
    for i in range(6):
        s.photo(honest, "honest%d" % i)
    shown_by = time.time() + 30
    while time.time() < shown_by and window_share(
            display.name, window_id(display.name, "air render") or "0", 0x008000) < 0.5:
        time.sleep(0.2)
    s.close()
    h.check(answered(s.lines), "budgets: six honest photos answered: %r" % s.lines)
    ended = time.time()
    phases.append(("six honest photos", ended))
    print("budgets: the receiver's RSS at most, in kB: %s" % ", ".join(
        "%s %d" % (name, max([x[1] for x in samples if begin <= x[0] <= end] + [0]))
        for (_, begin), (name, end) in zip(phases, phases[1:])), flush=True)
    peak = max(x[1] for x in samples if attacked <= x[0] <= ended)
    tree_peak = max(x[2] for x in samples if attacked <= x[0] <= ended)
    returns = given_back(bd)
    h.check(wait_hidden(display), "budgets: the window is hidden after the honest photos")
    wait_given_back(bd, returns)
    held = h.settle(bd.pid, lambda pid: tree_rss_kb(pid, held_kb), held0, 16 * 1024,
                    seconds=20) if alive() else 0
    print("budgets: RSS %d kB at the start, %d at most (with the decoders %d); held %d at the "
          "start, %d after" % (rss0, peak, tree_peak, held0, held), flush=True)
    h.check(peak - rss0 <= 160 * 1024, "budgets: the receiver's RSS at most 160 MB above its "
            "start under the hidden headers and six honest 7678x4318 photos: %d -> %d kB"
            % (rss0, peak))
    h.check(held - held0 <= 16 * 1024, "budgets: what the receiver and its decoders hold back "
            "within 16 MB of its start: %d -> %d kB" % (held0, held))

    # 48-megapixel photos, progressive 4:2:0 and 4:4:4, are shown.
    for name, jpeg, rgb in (("a 48-megapixel progressive 4:2:0 photo", big420, 0xFF0000),
                            ("a 48-megapixel progressive 4:4:4 photo", big444, 0x0000FF)):
        h.check(wait_hidden(display), "budgets: the window is hidden before %s" % name)
        shows(display, name, jpeg, rgb)

    # Session after session, each with two 48-megapixel photos decoding when it ends: never more
    # than two children. (The end of a session starts the player anew.)
    switch_from = time.time()
    for n in range(6):
        s = PhotoSession("127.0.4.%d" % (10 + n % 2), "8d8d8d8d-1111-2222-3333-44444444440%d"
                         % n)
        s.photo(big, "switch%d-a" % n)
        s.photo(big, "switch%d-b" % n)
        s.close()
    time.sleep(3)
    most = max([x[4] for x in samples if x[0] >= switch_from] + [0])
    print("budgets: at most %d photo decoders at once through six session switches" % most,
          flush=True)
    h.check(most <= 2, "budgets: at most two photo decoders at once through session switches: %d"
            % most)

    # A decoder killed from outside is logged as killed, by its signal.
    h.check(wait_hidden(display), "budgets: the window is hidden before the kill")
    # The decoder of this photo, not one of a switched session's that may still be ending.
    earlier = set(children_of(bd.pid))
    said_before = len(log_lines(bd, "was killed by SIGKILL"))
    s = PhotoSession("127.0.3.3", "9e9e9e9e-1111-2222-3333-444444444444")
    s.photo(big444, "killed")
    end, killed = time.time() + 60, None
    while time.time() < end and killed is None:
        kids = [kid for kid in children_of(bd.pid) if kid not in earlier]
        if kids:
            killed = kids[0]
            os.kill(killed, signal.SIGKILL)
        time.sleep(0.005)
    s.close()
    said = wait_until(lambda: log_lines(bd, "was killed by SIGKILL")[said_before:], 60) \
        if killed else []
    h.check(killed is not None and said,
            "budgets: a decoder killed from outside is logged as killed by SIGKILL: %r"
            % (said or log_lines(bd, "photo")[-3:]))

    # Real photos on a busy core: the receiver (and its decoders) pinned to one core beside one
    # ordinary busy process on it; each photo shown, ten of ten.
    core, busy = busy_core()
    try:
        pin_threads(bd.pid, core)
        for name, jpeg, rgb in (("a 12-megapixel sequential photo", red, 0xFF0000),
                                ("a 12-megapixel progressive photo", blue, 0x0000FF)):
            shown = 0
            for i in range(10):
                h.check(wait_hidden(display), "budgets: the window is hidden before %s" % name)
                shown += bool(shows(display, "%s (%d, on a busy core)" % (name, i + 1), jpeg,
                                    rgb))
            print("budgets: %s shown %d of 10 on a busy core" % (name, shown), flush=True)
    finally:
        busy.kill()
        busy.wait()
    said = log_lines(bd, "photo")
    print("budgets: the receiver's log on photos (%d lines):\n  %s"
          % (len(said), "\n  ".join(said[:20] + ["..."] + said[-12:])), flush=True)
    stop.set()
    watcher.join()
    h.check(alive(), "budgets: beamdock lives")
    bd.stop()
    display.stop()
    subprocess.run(["rm", "-rf", folder])
    print("budgets: %.1f s in all" % (time.time() - started), flush=True)


CASES = {"picture_bombs": case_picture_bombs, "photo_budgets": case_photo_budgets}
