"""Pipelined requests against the real beamdock (a case that beamdock_hostile.py runs in its
namespaces):

  pipelined_options
            300 sockets on 50000, 7000 and 7100, 100 a port from addresses of their own, each
            writing OPTIONS requests back to back without reading an answer (half with a CSeq of
            15,000 digits, half with one of 3,000); meanwhile probes on 7000 and 50000 are
            answered within 2 s each (of the time the receiver could run), and the receiver's
            RSS stays within 48 MB of its start and comes back within 24 MB
"""
import selectors
import socket
import threading
import time

import hostile_common as bh

SOCKETS_PER_PORT = 100
PROBE_BOUND_S = 2.0


def pipelined(cseq_digits):
    """64 KB of OPTIONS requests back to back."""
    one = b"OPTIONS * RTSP/1.0\r\nCSeq: " + b"7" * cseq_digits + b"\r\n\r\n"
    return one * max(1, 65536 // len(one))


def pipeliner(stop, counts, port, hosts):
    """One socket per host on port, each writing pipelined requests as fast as the kernel takes
    them and never reading, until the receiver closes it."""
    sel = selectors.DefaultSelector()
    payloads = [pipelined(15000), pipelined(3000)]
    for i, host in enumerate(hosts):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.bind((host, 0))
        s.connect_ex(("127.0.0.1", port))
        sel.register(s, selectors.EVENT_WRITE, payloads[i % 2])
        counts["connections"] += 1
    while not stop.is_set() and sel.get_map():
        for key, _ in sel.select(0.02):
            try:
                counts["bytes"] += key.fileobj.send(key.data)
            except OSError:
                sel.unregister(key.fileobj)
                key.fileobj.close()
    for key in list(sel.get_map().values()):
        key.fileobj.close()


def probe_once(pid, port, request):
    """Seconds until the first line of the answer, less the time the receiver's threads and this
    script waited for a CPU meanwhile (a loaded machine is no fault of the receiver's); None when
    none came within 10 s."""
    start, waited = time.monotonic(), bh.cpu_waits(pid)
    try:
        s = bh.connect(port, "127.0.0.200", timeout=10)
        s.sendall(request)
        line = bh.first_line(s, timeout=10)
        s.close()
    except OSError:
        return None
    waited = bh.cpu_waits(pid) - waited
    return max(0.0, time.monotonic() - start - waited) if line else None


def case_pipelined_options(args):
    env, _ = bh.private_env()
    bd = bh.Standalone(args.beamdock, env)
    rss0 = bh.steady(bd.pid, bh.proc_rss_kb)
    stop, counts = threading.Event(), {"connections": 0, "bytes": 0}
    threads = [threading.Thread(target=pipeliner, daemon=True,
                                args=(stop, counts, port,
                                      ["127.0.%d.%d" % (30 + n, h)
                                       for h in range(1, SOCKETS_PER_PORT + 1)]))
               for n, port in enumerate((bh.RAOP, bh.AIRPLAY, bh.MIRROR))]
    for t in threads:
        t.start()
    time.sleep(2)
    probes = {bh.AIRPLAY: [], bh.RAOP: []}
    peak = bh.proc_rss_kb(bd.pid)
    end = time.monotonic() + 10
    while time.monotonic() < end:
        probes[bh.AIRPLAY].append(probe_once(
            bd.pid, bh.AIRPLAY, b"GET /server-info HTTP/1.1\r\nContent-Length: 0\r\n\r\n"))
        probes[bh.RAOP].append(
            probe_once(bd.pid, bh.RAOP, b"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n"))
        peak = max(peak, bh.proc_rss_kb(bd.pid))
        time.sleep(0.3)
    stop.set()
    for t in threads:
        t.join()
    rss = bh.settle(bd.pid, bh.proc_rss_kb, rss0, 24 * 1024, seconds=15)

    def slowest(times):
        return max((t if t is not None else float("inf")) for t in times)

    print("pipelined options: %d connections wrote %d MB; probes on 7000 %d, slowest %.2f s; on "
          "50000 %d, slowest %.2f s; RSS %d kB, up to %d, then %d" %
          (counts["connections"], counts["bytes"] >> 20, len(probes[bh.AIRPLAY]),
           slowest(probes[bh.AIRPLAY]), len(probes[bh.RAOP]), slowest(probes[bh.RAOP]), rss0, peak,
           rss), flush=True)
    for port, times in probes.items():
        bh.check(slowest(times) < PROBE_BOUND_S,
                 "pipelined options: a probe on %d took %.2f s" % (port, slowest(times)))
    bh.check(bd.proc.poll() is None, "pipelined options: beamdock lives")
    bh.check(peak - rss0 <= 48 * 1024, "pipelined options: RSS rose by %d kB" % (peak - rss0))
    bh.check(rss - rss0 <= 24 * 1024, "pipelined options: RSS came back to %d kB from %d kB"
             % (rss, rss0))
    bd.stop()


CASES = {"pipelined_options": case_pipelined_options}
