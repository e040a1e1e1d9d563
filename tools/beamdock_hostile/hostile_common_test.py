#!/usr/bin/env python3
"""What a probe's answer time leaves out (hostile_common.answer_lag), against a stand-in receiver
whose other threads wait for a processor they share with a busy loop:

  ended     a thread that waited ends while the probe waits for its answer: the answer time is
            no more than the time the probe took
  held      the serving thread holds the answer back 0.6 s while three other threads wait for
            the processor the whole time: the answer time keeps the 0.6 s

  hostile_common_test.py
Exit 0 passed, 1 failed. Takes a few seconds on any processor this process may use.
"""
import hashlib
import os
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostile_common as h  # noqa: E402

HELD_S = 0.6


def burn(cpu, seconds):
    """Hashes on cpu for seconds (the hashing lets go of the interpreter lock)."""
    os.sched_setaffinity(threading.get_native_id(), {cpu})
    block = bytes(1 << 20)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        hashlib.sha256(block).digest()


def stand_in(cpu, listener):
    """The stand-in receiver, in a process of its own: answers "PING" at once, "BURN" once it has
    started a thread that burns on cpu for a second, "ENDED" once that thread has ended, and
    "HELD" after HELD_S while three parked threads burn on cpu meanwhile."""
    go = threading.Event()

    def parked():
        while True:
            go.wait()
            burn(cpu, HELD_S)
    for _ in range(3):
        threading.Thread(target=parked, daemon=True).start()
    ending = None
    while True:
        s, _ = listener.accept()
        request = s.recv(64)
        if request.startswith(b"BURN"):
            ending = threading.Thread(target=burn, args=(cpu, 1.0))
            ending.start()
        elif request.startswith(b"ENDED"):
            ending.join()
        elif request.startswith(b"HELD"):
            go.set()
            time.sleep(HELD_S)
            go.clear()
        s.sendall(b"HTTP/1.1 200 OK\r\n\r\n")
        s.close()


def others_waited(pid):
    """Seconds the threads of pid other than its first have waited for a processor so far."""
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                total += int(f.read().split()[1]) if int(tid) != pid else 0
        except OSError:
            pass
    return total / 1e9


def main():
    cpu = max(os.sched_getaffinity(0))
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    port = listener.getsockname()[1]
    busy = subprocess.Popen([sys.executable, "-c", "import os; os.sched_setaffinity(0, {%d})\n"
                             "while True: pass" % cpu])
    pid = os.fork()
    if pid == 0:
        try:
            stand_in(cpu, listener)
        finally:
            os._exit(0)
    listener.close()
    try:
        s = h.connect(port, "127.0.0.70", 5)
        s.sendall(b"BURN")
        h.first_line(s, 5)
        s.close()
        time.sleep(0.4)  # the burning thread waits meanwhile
        waited = others_waited(pid)
        start = time.time()
        lag = h.answer_lag(port, b"ENDED", pid)
        took = time.time() - start
        print("ended: the other threads had waited %.3f s; answered in %.3f s, counted %s"
              % (waited, took, lag), flush=True)
        h.check(waited > 0.05, "ended: the ending thread waited for the processor")
        h.check(lag is not None and 0 <= lag <= took,
                "ended: counted %s of the %.3f s the probe took" % (lag, took))

        serving = h.serving_threads(pid, [(port, b"PING")])
        h.check(serving == [(pid, pid)], "held: the serving thread alone found: %r" % serving)
        waited = others_waited(pid)
        lag = h.answer_lag(port, b"HELD", *serving)
        waited = others_waited(pid) - waited
        print("held: the other threads waited %.3f s; counted %s" % (waited, lag), flush=True)
        h.check(waited > HELD_S, "held: the other threads waited longer than the answer was held")
        h.check(lag is not None and lag >= HELD_S - 0.15,
                "held: counted %s of the %.1f s the answer was held" % (lag, HELD_S))
    finally:
        for p in (pid, busy.pid):
            os.kill(p, 9)
        os.waitpid(pid, 0)
        busy.wait()
    print("passed" if not h.FAILURES else "%d failed" % len(h.FAILURES))
    return 1 if h.FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
