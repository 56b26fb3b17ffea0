"""Crash recovery between two real programs, each in its own network namespace on TEST-NET and
driven only over its own loopback IPC WebSocket, their only link a QUIC connection that B dials
to A (so A's side of it shares A's listening socket, where no refusal from a dead B arrives).

- storm: a message storm with a SIGKILL of one side in every round (B and A in turn, ROUNDS
  rounds): both sides send messages, one of them is killed before they are through and started
  again, and B dials A again (after a kill of A, until A holds the new connection: B's dial is
  answered by its connection to the killed A until B finds that dead). Within 30 s of the last
  restart every message has arrived exactly once.
- attachment: an attachment whose receiver is killed (SIGKILL) mid-transfer: B is started
  again, dials A over QUIC, and the transfer resumes within 30 s of the restart and completes
  with the right hash.

Run by tests/netns/netns_bench.sh as its program 1 (namespace 1, where A runs), with `true` as
program 2: B is started in namespace 2 with `ip netns exec`.

    crash_recovery_e2e.py HALVO_BINARY storm|attachment
"""

import os
import random
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from attachment_e2e import attachment, exported_sha, make_file, upload  # noqa: E402
from e2e_scaffold import (Programs, check, expect_ok, quic_address,  # noqa: E402
                          second_namespace, start_sides, wait_for, wait_for_listen_address,
                          wait_value)
import e2e_scaffold  # noqa: E402

ROUNDS = int(os.environ.get("HALVO_CRASH_ROUNDS", "40"))
PER_ROUND = 8  # messages each side sends in a round
ATTACH_MIB = int(os.environ.get("HALVO_CRASH_ATTACH_MIB", "96"))
RECOVERY_S = 30  # the bound after the last restart


DEAD_DETECTION_S = []  # per restart of A: how long B's dial was answered by its dead connection
# B finds its connection to the killed A dead by QUIC's idle time-out, about 15 s after the last
# packet the old A sent, and its next dial reaches the new A. Each try takes over a second (the
# dial, then a second's wait for A to hold the connection), so the time seen is up to a try
# later than the detection: a bound of 15 s failed whenever the first try past 15 s came before
# the redial (15.3 s seen on average, 15.5 s at most).
DETECTION_BOUND_S = 20


def connected_to(client, peer_id):
    ok, status = client.call("get_network_routes_status")
    return ok and isinstance(status, dict) and peer_id in (status.get("connected_peer_ids") or [])


def dial_a(b, a, a_peer_id, b_peer_id=None):
    """B dials A over QUIC at A's TEST-NET address and A's current port. With b_peer_id (after a
    restart of A), B's dial counts only once A holds a connection from B: until B finds its
    connection to the killed A dead, a dial answers at once over that connection, so B dials
    again until then (bounded by DETECTION_BOUND_S)."""
    address = wait_value(lambda: quic_address(a.client, os.environ["NETNS_ADDR"]), 10)
    started = time.monotonic()
    while True:
        ok, value = b.client.call("connect_peer",
                                  {"multiaddr": "%s/p2p/%s" % (address, a_peer_id)})
        if not ok:
            check(False, "B dials A over QUIC (%s: %r)" % (address, value))
            return ok
        if b_peer_id is None or wait_for(lambda: connected_to(a.client, b_peer_id), 1):
            break
        if time.monotonic() - started > DETECTION_BOUND_S:
            check(False, "B finds its connection to the killed A dead within %d s"
                  % DETECTION_BOUND_S)
            return False
        time.sleep(0.25)
    if b_peer_id is not None:
        DEAD_DETECTION_S.append(time.monotonic() - started)
    return ok


def texts(client, chat_id):
    ok, messages = client.call("get_chat_messages", {"chatId": chat_id})
    return [m.get("text") for m in messages] if ok else []


def become_contacts(a, a_view, b):
    """B adds A from A's invite and writes first over its QUIC connection to A, A accepts;
    returns A's chat id and B's chat id."""
    wait_for_listen_address(a.client)
    # Both mark the other verified (as after comparing fingerprints): a storm of 8 messages a
    # round is far beyond what a node takes from a sender it has not verified (60 a minute), and
    # the storm is about crashes, not about that limit.
    _, a_chat, b_chat = e2e_scaffold.become_contacts(
        a.client, b.client, lambda: dial_a(b, a, a_view["peer_id"]), 60,
        "B's first message reaches A over QUIC", verify=True)
    return a_chat, b_chat


def attachment_kill(work, a, a_view, b, a_chat, b_chat):
    """A sends a file; B is killed while it arrives, started again, and the transfer resumes."""
    path = os.path.join(work, "big.bin")
    size = ATTACH_MIB * 1024 * 1024
    sha = make_file(path, size)
    sent = upload(a.client, path, a_chat, "big.bin", "application/octet-stream")
    if sent is None:
        return
    offer = wait_value(lambda: attachment(b.client, b_chat, sent["message_id"]), 40)
    if offer is None:
        check(False, "B sees the file")
        return
    if offer["receiver_decision"] == "awaiting":
        expect_ok(b.client, "accept_attachment",
                  {"messageId": sent["message_id"], "transferId": offer["transfer_id"]})

    def received():
        current = attachment(b.client, b_chat, sent["message_id"])
        return current["bytes_transferred"] if current else 0

    deadline = time.monotonic() + 120
    while received() < size // 4 and time.monotonic() < deadline:
        time.sleep(0.05)
    before = received()
    check(size // 4 <= before < size, "B is killed mid-transfer (%d of %d)" % (before, size))
    b.restart()
    restarted = time.monotonic()
    dial_a(b, a, a_view["peer_id"])
    held = received()
    wait_for(lambda: received() > held, 180)
    resumed = time.monotonic() - restarted
    print("INFO: after B's restart chunks flow again at %.1f s (%d bytes held)" % (resumed, held))
    check(resumed <= RECOVERY_S, "the transfer resumes within %d s of B's restart (%.1f s)"
          % (RECOVERY_S, resumed))
    done = wait_for(lambda: attachment(b.client, b_chat, sent["message_id"])["status"]
                    == "available", 180)
    print("INFO: %d MiB complete %.1f s after B's restart" % (ATTACH_MIB,
                                                            time.monotonic() - restarted))
    check(done and exported_sha(b.client, offer["id"]) == sha,
          "the transfer completes with the manifest's SHA-256")


def storm(a, a_view, b, a_chat, b_chat, b_peer_id):
    rng = random.Random(64)
    sent = {"a": [], "b": []}
    for round_no in range(ROUNDS):
        for i in range(PER_ROUND):
            for name, side, chat in (("a", a, a_chat), ("b", b, b_chat)):
                text = "%s-%02d-%d" % (name, round_no, i)
                ok, _ = side.client.call("send_message", {"chatId": chat, "text": text})
                if ok:
                    sent[name].append(text)
                else:
                    check(False, "%s sends %s" % (name, text))
        # The kill comes while the round's messages are still on their way.
        time.sleep(rng.uniform(0.0, 0.3))
        victim = b if round_no % 2 == 0 else a
        if not victim.restart():
            return
        last_restart = time.monotonic()
        dial_a(b, a, a_view["peer_id"], b_peer_id if victim is a else None)

    def arrived(client, chat, prefix, want):
        got = [t for t in texts(client, chat) if t and t.startswith(prefix)]
        return got if len(set(got)) >= len(want) else None

    a_got = b_got = None
    while time.monotonic() - last_restart < RECOVERY_S + 30:
        b_got = b_got or arrived(b.client, b_chat, "a-", sent["a"])
        a_got = a_got or arrived(a.client, a_chat, "b-", sent["b"])
        if a_got and b_got:
            break
        time.sleep(0.25)
    took = time.monotonic() - last_restart
    if DEAD_DETECTION_S:
        print("INFO: after a restart of A, B's dial reaches the new A after %.1f s at most "
              "(%.1f s on average over %d restarts)"
              % (max(DEAD_DETECTION_S), sum(DEAD_DETECTION_S) / len(DEAD_DETECTION_S),
                 len(DEAD_DETECTION_S)))
    b_has = [t for t in texts(b.client, b_chat) if t and t.startswith("a-")]
    a_has = [t for t in texts(a.client, a_chat) if t and t.startswith("b-")]
    print("INFO: %d rounds; B holds %d of A's %d messages, A holds %d of B's %d, %.1f s after "
          "the last restart" % (ROUNDS, len(set(b_has)), len(sent["a"]), len(set(a_has)),
                                len(sent["b"]), took))
    check(a_got is not None and b_got is not None and took <= RECOVERY_S,
          "every message arrives within %d s of the last restart (%.1f s)" % (RECOVERY_S, took))
    for name, side, chat, has in (("a", a, a_chat, b_has), ("b", b, b_chat, a_has)):
        missing = sorted(set(sent[name]) - set(has))
        if missing:
            print("INFO: %s's messages missing on the other side: %s" % (name, " ".join(missing)))
            ok, states = side.client.call("get_chat_message_states", {"chatId": chat})
            ok_m, messages = side.client.call("get_chat_messages", {"chatId": chat})
            ids = {m.get("message_id"): m.get("text") for m in (messages if ok_m else [])}
            for state in (states if ok else []):
                if ids.get(state.get("message_id")) in missing:
                    print("INFO:   %s %s %r" % (ids[state["message_id"]], state.get("status"),
                                              state.get("delivery_diagnostic")))
    check(sorted(b_has) == sorted(sent["a"]) and sorted(a_has) == sorted(sent["b"]),
          "each message arrives exactly once (%d and %d duplicates)"
          % (len(b_has) - len(set(b_has)), len(a_has) - len(set(a_has))))


def main(binary, part):
    netns = second_namespace("crash_recovery_e2e")
    if netns is None:
        return 2
    with Programs(binary, "halvo-crash-") as programs:
        work = programs.work
        a, a_view, b, b_view = start_sides(programs, netns)
        if a_view is None or b_view is None:
            return 1
        a_chat, b_chat = become_contacts(a, a_view, b)
        started = time.monotonic()
        if part == "attachment":
            attachment_kill(work, a, a_view, b, a_chat, b_chat)
        else:
            storm(a, a_view, b, a_chat, b_chat, b_view["peer_id"])
        print("INFO: the %s part took %.1f s" % (part, time.monotonic() - started))
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else "storm"))
