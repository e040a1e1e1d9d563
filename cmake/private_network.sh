#!/bin/sh
# Runs a peer test where no other run can reach its ports: in a network namespace of its own with
# its loopback up (as root, where unshare works). Two runs of the tests on one machine, or a test
# beside a receiver someone started, then never meet on the receiver's fixed ports, on the ports
# their peers bind, or on a port one picked free and another took. Without a namespace the test
# runs in the machine's network, and with --ports it first makes sure that no other program holds
# one of them: a test that connected to someone else's receiver would fail for reasons that are
# not its own.
#
#   private_network.sh [--ports PORT,PORT...] [--] PROGRAM [ARG...]
#
# BD_PRIVATE_NETWORK=0 runs the program in the machine's network (with the port check).
set -eu
ports=""
while [ $# -gt 0 ]; do
  case "$1" in
    --ports) ports=$2; shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "usage: $0 [--ports PORT,...] [--] PROGRAM [ARG...]" >&2; exit 2; }

# Listing a program's cases binds nothing.
for arg in "$@"; do
  [ "$arg" = --gtest_list_tests ] && exec "$@"
done

# A program started again inside the namespace (a case that re-runs itself) needs no second one.
if [ -n "${BD_PRIVATE_NETWORK:-}" ] &&
   [ "$BD_PRIVATE_NETWORK" = "$(readlink /proc/self/ns/net 2>/dev/null)" ]; then
  exec "$@"
fi
# (Only root may make one.)
if [ "${BD_PRIVATE_NETWORK:-}" != 0 ] && unshare -n true 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up &&
    BD_PRIVATE_NETWORK=$(readlink /proc/self/ns/net) && export BD_PRIVATE_NETWORK && exec "$@"' \
    sh "$@"
fi

if [ -n "$ports" ] && command -v ss >/dev/null 2>&1; then
  held=0
  for port in $(echo "$ports" | tr ',' ' '); do
    holder=$(ss -Hltnp "sport = :$port" 2>/dev/null | head -n 1)
    if [ -n "$holder" ]; then
      owner=$(echo "$holder" | sed -n 's/.*users:((\(.*\)))$/\1/p')
      echo "private_network.sh: port $port is held on this machine${owner:+ by $owner}, and this" \
           "test needs it: without a network namespace of its own (root and unshare) its peers" \
           "would reach that program in place of the receiver under test" >&2
      held=1
    fi
  done
  [ "$held" = 0 ] || exit 1
fi
exec "$@"
