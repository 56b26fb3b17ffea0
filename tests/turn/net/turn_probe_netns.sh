#!/bin/bash
# The TURN relay probe across network namespaces, run as program 1 of tests/netns/netns_bench.sh
# whose programs 2 and 3 are `true`: coturn with long-term credentials runs in namespace 1
# (192.0.2.11, relaying on that address), the prober in namespace 2 (192.0.2.12), and namespace 3
# (192.0.2.13) stands for a dead TURN node: nftables there drop every datagram to its TURN port,
# so nothing ever answers.
#
#   turn_probe_netns.sh TURN_PROBE_TOOL
#
# Checked: with the right password the probe reports Relayed with a relayed address on coturn's
# relay address and in its port range, coturn's log shows that very relay address allocated, and
# the peer socket's address as coturn saw it is the prober's own; with a wrong password the probe
# reports the authentication refusal and coturn allocated nothing more; against the dead node the
# probe ends Unconfirmed at its 8 s deadline and not much later.
set -u
tool="$1"
read -r -a names <<<"$NETNS_NAMES"
ns_probe="${names[1]}"
ns_dead="${names[2]}"
work=$(mktemp -d /tmp/halvo-turn-probe.XXXXXX)
turn_pid=""
cleanup() {
  [ -n "$turn_pid" ] && kill "$turn_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
pass() { echo "PASS: $1"; }
fail() {
  echo "FAIL: $1"
  failures=$((failures + 1))
}

turnserver -n -v --listening-ip=192.0.2.11 --relay-ip=192.0.2.11 --listening-port=3478 \
  --min-port=49160 --max-port=49199 --lt-cred-mech --user=halvo:right-password \
  --realm=probe.test --no-cli --no-tls --no-dtls --no-multicast-peers \
  --db="$work/turndb" --pidfile="$work/turnserver.pid" --log-file=stdout >"$work/turn.log" 2>&1 &
turn_pid=$!
for _ in $(seq 1 50); do
  ss -lun 2>/dev/null | grep -q '192.0.2.11:3478' && break
  sleep 0.1
done

ip netns exec "$ns_dead" nft -f - <<'NFT'
table inet dead_turn {
  chain input {
    type filter hook input priority 0; policy accept;
    udp dport 3478 drop
  }
}
NFT

probe() {  # probe SERVER USER CREDENTIAL: the tool's output in $work/probe.out
  ip netns exec "$ns_probe" "$tool" "$@" >"$work/probe.out" 2>&1
  sed 's/^/  /' "$work/probe.out"
}
field() {  # field NAME: the value after NAME on the probe line
  sed -n "s/^probe .* $1 \([^ ]*\).*/\1/p" "$work/probe.out"
}

probe 192.0.2.11:3478 halvo right-password
relayed=$(field relayed)
if grep -q '^probe Relayed ' "$work/probe.out"; then
  pass "the right password: Relayed"
else
  fail "the right password: not Relayed"
fi
relay_port=${relayed##*:}
if [ "${relayed%:*}" = 192.0.2.11 ] && [ "$relay_port" -ge 49160 ] 2>/dev/null &&
  [ "$relay_port" -le 49199 ]; then
  pass "the relayed address $relayed is on coturn's relay address and range"
else
  fail "the relayed address '$relayed' is not coturn's"
fi
if [ -n "$relayed" ] && grep -q ": IPv4. Local relay addr: $relayed\$" "$work/turn.log"; then
  pass "coturn's log shows $relayed allocated"
else
  fail "coturn's log does not show $relayed allocated"
fi
if [ "$(field peer-mapped | cut -d: -f1)" = 192.0.2.12 ]; then
  pass "coturn saw the peer socket at the prober's address"
else
  fail "the peer socket's mapped address is '$(field peer-mapped)', not 192.0.2.12"
fi
if [ "$(field released)" = 1 ]; then
  pass "coturn confirmed the allocation's release"
else
  fail "the allocation was not released"
fi

allocated_before=$(grep -c "Local relay addr" "$work/turn.log")
probe 192.0.2.11:3478 halvo wrong-password
if grep -q '^probe AuthRejected relayed - ' "$work/probe.out"; then
  pass "a wrong password: AuthRejected without a relayed address"
else
  fail "a wrong password: not AuthRejected"
fi
if grep -q "wrong-password" "$work/probe.out"; then
  fail "the probe's detail shows the password"
fi
if grep -q "user <halvo>: incoming packet message processed, error 401" "$work/turn.log" &&
  [ "$(grep -c "Local relay addr" "$work/turn.log")" = "$allocated_before" ]; then
  pass "coturn refused the signed Allocate and allocated nothing for the wrong password"
else
  fail "coturn allocated a relay for the wrong password"
fi

probe 192.0.2.13:3478 halvo right-password
elapsed=$(field ms)
if grep -q '^probe Unconfirmed relayed - ' "$work/probe.out"; then
  pass "a dead TURN node: Unconfirmed"
else
  fail "a dead TURN node: not Unconfirmed"
fi
# The deadline is 8 s; the bound only checks that the probe does not outlive it by far.
if [ -n "$elapsed" ] && [ "$elapsed" -ge 7500 ] && [ "$elapsed" -le 10000 ]; then
  pass "the dead node's probe ended at its 8 s deadline (${elapsed} ms)"
else
  fail "the dead node's probe took '${elapsed}' ms, not about 8000"
fi

if [ "$failures" != 0 ]; then
  echo "--- coturn's log"
  grep "session\|relay addr\|ERROR" "$work/turn.log" | tail -n 40
fi
echo "$failures check(s) failed"
[ "$failures" = 0 ]
