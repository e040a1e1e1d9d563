#!/bin/bash
# Echo through a pkg server in a private network namespace that loses 2 % of the packets
# (netem, with reordering, where the kernel has it; else an iptables-legacy random drop).
# Usage: [PYTHON=interpreter] lossy_echo.sh CLIENT_BINARY PYTHON_CLIENT COUNT
# Exit: 0 all cases passed, 1 a case failed, 77 the namespace cannot be made here.
set -u
bin=$1 py=$2 count=$3
ns=bdpkg$$
port=47400
ip netns add "$ns" 2>/dev/null || exit 77
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  ip netns del "$ns" 2>/dev/null
}
trap cleanup EXIT
ip -n "$ns" link set lo up
if ip netns exec "$ns" tc qdisc add dev lo root netem delay 1ms loss 2% reorder 10% 2>/dev/null; then
  echo "loss: netem 2% with 10% reordering"
elif ip netns exec "$ns" iptables-legacy -A INPUT -m statistic --mode random \
    --probability 0.02 -j DROP 2>/dev/null; then
  echo "loss: iptables-legacy random drop 2%"
else
  exit 77
fi
ip netns exec "$ns" "$bin" --serve $port --seconds 600 &
pids+=($!)
sleep 0.5
fail=0
run() {
  echo "== $*"
  if ! timeout 120 ip netns exec "$ns" "$@"; then
    echo "FAILED: $*"
    fail=1
  fi
}
run "$bin" "TCP|PKG://127.0.0.1:$port" --count "$count" --size 1200 --timeout 100
run "$bin" "TCP|PKG|RLB://127.0.0.1:$port" --count "$count" --size 1200 --timeout 100
run "$bin" "PKG|RLB://127.0.0.1:$port" --count "$count" --size 1200 --window 512 --timeout 100
# The TCP connection is cut (reset) under a reliable session: the client resumes on a new
# connection, both sides send again what was not acknowledged, oldest first, and the count
# still comes back once each, in order.
echo "== cut TCP|PKG|RLB"
log=$(mktemp)
timeout 120 ip netns exec "$ns" "$bin" "TCP|PKG|RLB://127.0.0.1:$port" --count $((count * 5)) \
  --size 1200 --timeout 100 >"$log" 2>&1 &
client=$!
# Cut as soon as the session carries data: a fast run may otherwise end before the cut.
for _ in $(seq 100); do
  ip netns exec "$ns" ss -Htn state established "( dport = :$port )" | grep -q . && break
  sleep 0.02
done
sleep 0.05
reset=(INPUT -p tcp --dport $port -j REJECT --reject-with tcp-reset)
ip netns exec "$ns" iptables-legacy -I "${reset[@]}" 2>/dev/null ||
  ip netns exec "$ns" iptables -I "${reset[@]}"
sleep 1
ip netns exec "$ns" iptables-legacy -D "${reset[@]}" 2>/dev/null ||
  ip netns exec "$ns" iptables -D "${reset[@]}"
wait $client
rc=$?
cat "$log"
if [ $rc -ne 0 ] || ! grep -q "resumed on a new connection" "$log"; then
  echo "FAILED: cut TCP|PKG|RLB"
  fail=1
fi
rm -f "$log"
# Plain datagrams lose what the link loses: only the session itself is checked.
printf 'one\n' | run "$bin" "PKG://127.0.0.1:$port" --timeout 20
if [ -n "$py" ]; then
  run "${PYTHON:-python3}" "$py" 127.0.0.1 $port --count "$count" --size 1200
  run "${PYTHON:-python3}" "$py" 127.0.0.1 $port --reliable --count "$count" --size 1200
  run "${PYTHON:-python3}" "$py" 127.0.0.1 $port --udp --reliable --window 512 --count "$count" --size 1200
fi
exit $fail
