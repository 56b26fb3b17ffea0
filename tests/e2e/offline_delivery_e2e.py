"""Offline delivery on a LAN between two real programs, each in its own network namespace with
a private LAN link (netns_bench.sh --lan), driven only over their loopback IPC WebSockets. A
and B become verified contacts over the LAN once; after that the test dials nobody: every
connection comes from the programs themselves (their kept listen ports, their dials after an
unlock, their outbox wakes and, where it is on, mDNS).

Three rounds, each with messages B writes while A is down:
- receiver back: A is killed, B writes, A is started again and unlocked: the messages arrive
  within 5 s of A's unlock.
- both back, receiver last: A is killed, B writes, B is killed and started again (A still
  down), then A is started again: the messages arrive within 5 s of A's unlock.
- both back, sender last: A is killed, B writes, B is killed, A is started again, then B:
  B's queued rows go out within 5 s of B's unlock.
Last, B quits while connected: A's contact list stops showing it online within 2 s.

    offline_delivery_e2e.py HALVO_BINARY mdns|no-mdns

With "no-mdns" both namespaces drop every mDNS packet (UDP port 5353) before the programs start.
Run by tests/netns/netns_bench.sh --lan as its program 1 (namespace 1, where A runs), with
`true` as program 2: B is started in namespace 2 with `ip netns exec`.
"""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from crash_recovery_e2e import texts  # noqa: E402
from e2e_scaffold import (PASSWORD, Programs, check, quic_address,  # noqa: E402
                          second_namespace, start_sides, wait_for, wait_value)
import e2e_scaffold  # noqa: E402

BOUND_S = 5  # from the unlock that makes delivery possible
AWAY_S = 15  # how long the sender's attempts fail before the receiver is back
PER_ROUND = 3

FIGURES = []


def drop_mdns(namespace):
    """Drops mDNS (UDP 5353, both directions) in `namespace` (None: this one)."""
    prefix = ["ip", "netns", "exec", namespace] if namespace else []
    rules = [
        ["nft", "add", "table", "inet", "halvo_test"],
        ["nft", "add", "chain", "inet", "halvo_test", "out",
         "{ type filter hook output priority 0 ; }"],
        ["nft", "add", "chain", "inet", "halvo_test", "in",
         "{ type filter hook input priority 0 ; }"],
        ["nft", "add", "rule", "inet", "halvo_test", "out", "udp", "dport", "5353", "drop"],
        ["nft", "add", "rule", "inet", "halvo_test", "in", "udp", "dport", "5353", "drop"],
    ]
    for rule in rules:
        done = subprocess.run(prefix + rule, capture_output=True, text=True)
        if done.returncode != 0:
            check(False, "mDNS is dropped in %s (%s)" % (namespace or "A's namespace",
                                                         done.stderr.strip()))
            return False
    return True


def become_contacts(a, a_view, b):
    """B adds A from A's invite and dials A once over the LAN; A accepts; both verify the other.
    Returns A's chat id and B's chat id."""
    address = wait_value(lambda: quic_address(a.client, os.environ["NETNS_LAN_ADDR"]), 10)
    check(address is not None, "A listens on its LAN address")

    def dial():
        ok, value = b.client.call("connect_peer",
                                  {"multiaddr": "%s/p2p/%s" % (address, a_view["peer_id"])})
        check(ok, "B dials A over the LAN (%r)" % (value,))

    _, a_chat, b_chat = e2e_scaffold.become_contacts(a.client, b.client, dial, 60, verify=True)
    # A learns B's routes from the connection (identify) before the rounds start.
    time.sleep(2)
    return a_chat, b_chat


def start_and_unlock(side, name):
    side.start()
    ok, value = side.client.call("unlock_profile", {"masterPassword": PASSWORD})
    unlocked = time.monotonic()
    check(ok, "%s unlocks after its restart" % name + ("" if ok else " (%r)" % (value,)))
    return unlocked


def write_while_away(b, b_chat, tag):
    sent = []
    for i in range(PER_ROUND):
        text = "%s-%d" % (tag, i)
        ok, value = b.client.call("send_message", {"chatId": b_chat, "text": text})
        check(ok, "B writes %s" % text + ("" if ok else " (%r)" % (value,)))
        if ok:
            sent.append(text)
    return sent


def measure(a, a_chat, sent, since, what):
    def arrived():
        got = [t for t in texts(a.client, a_chat) if t in sent]
        return len(set(got)) >= len(sent)

    wait_for(arrived, 60)
    took = time.monotonic() - since
    got = [t for t in texts(a.client, a_chat) if t in sent]
    FIGURES.append("%s: %d of %d after %.1f s" % (what, len(set(got)), len(sent), took))
    print("INFO: %s: A holds %d of %d messages %.1f s after the unlock"
          % (what, len(set(got)), len(sent), took))
    check(len(set(got)) == len(sent) and took <= BOUND_S,
          "%s: delivered within %d s of the unlock (%.1f s)" % (what, BOUND_S, took))
    check(len(got) == len(set(got)), "%s: each message once" % what)


def rounds(a, b, a_chat, b_chat):
    a.kill()
    sent = write_while_away(b, b_chat, "receiver-back")
    time.sleep(AWAY_S)
    measure(a, a_chat, sent, start_and_unlock(a, "A"), "receiver back")

    a.kill()
    sent = write_while_away(b, b_chat, "receiver-last")
    time.sleep(2)
    b.kill()
    start_and_unlock(b, "B")
    time.sleep(AWAY_S)
    measure(a, a_chat, sent, start_and_unlock(a, "A"), "both back, receiver last")

    a.kill()
    sent = write_while_away(b, b_chat, "sender-last")
    time.sleep(2)
    b.kill()
    start_and_unlock(a, "A")
    time.sleep(AWAY_S)
    measure(a, a_chat, sent, start_and_unlock(b, "B"), "both back, sender last")


def presence_after_quit(a, b):
    """B quits (SIGTERM, as the tray's quit item) while connected to A: A's contact list stops
    showing B "online" within 2 s."""
    def b_online():
        ok, contacts = a.client.call("list_contacts")
        return ok and any(c.get("presence_status") == "online" for c in contacts)

    check(wait_for(b_online, 10), "A shows B online before B quits")
    b.program.process.terminate()
    quit_at = time.monotonic()
    wait_for(lambda: not b_online(), 30)
    took = time.monotonic() - quit_at
    FIGURES.append("B leaves online %.1f s after it quit" % took)
    print("INFO: A shows B offline %.1f s after B quit" % took)
    check(not b_online() and took <= 2, "A's list leaves online within 2 s of B's quit (%.1f s)"
          % took)
    b.program.process.wait()


def main(binary, mode):
    netns = second_namespace("offline_delivery_e2e", lan=True)
    if netns is None:
        return 2
    if mode == "no-mdns" and not (drop_mdns(None) and drop_mdns(netns)):
        return 1
    with Programs(binary, "halvo-offline-") as programs:
        a, a_view, b, b_view = start_sides(programs, netns)
        if a_view is None or b_view is None:
            return 1
        a_chat, b_chat = become_contacts(a, a_view, b)
        rounds(a, b, a_chat, b_chat)
        presence_after_quit(a, b)
        print("INFO: %s figures: %s" % (mode, "; ".join(FIGURES)))
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else "mdns"))
