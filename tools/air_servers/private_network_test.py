#!/usr/bin/env python3
"""The receiver's ports held on the machine, as another run's receiver holds them: the servers
started as a peer test starts them (through cmake/private_network.sh) still listen on every one of
their ports, in a network of their own; where the launcher may make none, it stops before the
servers start and names the program that holds each port.

  private_network_test.py LAUNCHER SERVERS_PROGRAM

The machine here is a network namespace of this test's own, so that nothing of the real machine's
is held or touched. Exit 0 passed, 1 failed, 77 skipped (needs root and unshare).
"""
import os
import socket
import subprocess
import sys

PORTS = (7000, 7100, 50000, 8888, 8889)
FAILURES = []


def check(cond, what):
    if not cond:
        FAILURES.append(what)
        print("FAILED:", what, flush=True)


def hold(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("0.0.0.0", port))
    s.listen(8)
    return s


def main():
    launcher, servers = sys.argv[1:3]
    if os.environ.get("BD_PRIVATE_NETWORK_TEST") != "1":
        if os.geteuid() != 0 or subprocess.run(["unshare", "-n", "true"]).returncode != 0:
            print("skipped: needs root and unshare for a network namespace")
            return 77
        env = dict(os.environ, BD_PRIVATE_NETWORK_TEST="1")
        env.pop("BD_PRIVATE_NETWORK", None)
        return subprocess.run(["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
                               sys.executable, os.path.abspath(__file__)] + sys.argv[1:],
                              env=env).returncode

    held = [hold(p) for p in (7000, 50000)]
    command = [launcher, "--ports", ",".join(map(str, PORTS)), "--", servers, "--no-publish",
               "--recording-player", "--seconds", "1"]

    run = subprocess.run(command, capture_output=True, text=True, timeout=60)
    for name, port in (("airtunes", 50000), ("airplay", 7000), ("mirroring", 7100)):
        check("%s server on port %d: listening" % (name, port) in run.stdout,
              "in a private network the %s server listens on %d: %s%s" %
              (name, port, run.stdout, run.stderr))
    check(run.returncode == 0, "the servers end with 0: %d" % run.returncode)

    env = dict(os.environ, BD_PRIVATE_NETWORK="0")
    run = subprocess.run(command, capture_output=True, text=True, timeout=60, env=env)
    check(run.returncode == 1, "without a private network the launcher fails: %d" % run.returncode)
    check(run.stdout == "", "the servers did not start: %s" % run.stdout)
    with open("/proc/self/comm") as f:
        me = '"%s",pid=%d' % (f.read().strip(), os.getpid())
    for port in PORTS:
        said = "port %d is held on this machine by " % port
        check((said + me in run.stderr) == (port in (7000, 50000)),
              "port %d held: %s" % (port, run.stderr))
    for s in held:
        s.close()
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
