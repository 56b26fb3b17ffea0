"""A contact's return ends the wait of the messages written to it while it was away: two real
programs on a LAN (netns_bench.sh --lan: private addresses, a multicast route, mDNS), each in
its own network namespace, driven only over their loopback IPC WebSockets. They meet as a new
user's first chat does: B adds A from A's invite, A accepts, and neither marks the other
verified. After that first dial the test dials nobody: every later connection comes from the
programs themselves.

Each round writes messages while the other program is away, brings it back, unlocks it and
waits for every message to be held by the receiver once, in order, within 5 s of the answered
unlock:
- A writes while B was quit (quit_app), B starts again after a while;
- A writes while B was killed (SIGKILL), B starts again at once;
- the same two with the roles swapped (B writes, A away);
- both restarted: B writes while A was killed, then B is killed and both start again, the
  receiver last and then the sender last.

    contact_return_e2e.py HALVO_BINARY [LOG_FOLDER]

Run by tests/netns/netns_bench.sh --lan as its program 1 (namespace 1, where A runs), with
`true` as program 2: B is started in namespace 2 with `ip netns exec`. With LOG_FOLDER, each
program's log (info level) is kept there.
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_scaffold import (PASSWORD, Programs, check, create_profile,  # noqa: E402
                          expect_ok, second_namespace, wait_for)
import e2e_scaffold  # noqa: E402

BOUND_S = 5  # from the answered unlock that makes delivery possible
AWAY_S = 15  # long enough for the sender's attempts to fail and its rows to wait
PER_ROUND = 3
FIGURES = []


class Side:
    """One program on its data folder, started again there with the same log."""

    def __init__(self, programs, name, netns, logs):
        self.programs, self.name, self.netns = programs, name, netns
        self.log = os.path.join(logs, name + ".log") if logs else None
        self.start()

    def start(self):
        env = {"HALVO_LOG": "info"} if self.log else None
        self.program = self.programs.start(self.name, self.netns, env=env, log=self.log)
        self.client = self.program.connect()

    def kill(self):
        self.program.process.kill()
        self.program.process.wait()

    def quit(self):
        ok, _ = self.client.call("quit_app")
        check(ok, "%s's quit_app answers" % self.name)
        self.program.wait()

    def start_and_unlock(self):
        """Starts the program and unlocks its profile; the monotonic time the unlock answered."""
        self.start()
        ok, value = self.client.call("unlock_profile", {"masterPassword": PASSWORD})
        unlocked = time.monotonic()
        check(ok, "%s unlocks after its restart" % self.name + ("" if ok else " (%r)" % (value,)))
        return unlocked


def texts(client, chat_id):
    ok, messages = client.call("get_chat_messages_page", {"chatId": chat_id, "limit": 200})
    return [m.get("text") for m in messages] if ok else []


def become_contacts(a, a_view, b):
    """B adds A from A's invite and dials A once over the LAN; A accepts; neither verifies.
    Returns A's chat id and B's chat id."""
    dial = e2e_scaffold.lan_dialer(a.client, a_view["peer_id"], b.client)
    _, a_chat, b_chat = e2e_scaffold.become_contacts(a.client, b.client, dial, 60)
    for side in (a, b):
        contacts = expect_ok(side.client, "list_contacts") or [{}]
        status = contacts[0].get("trust_status")
        print("INFO: %s's contact is %r" % (side.name, status))
        check(status != "verified", "%s has not verified the other (%r)" % (side.name, status))
    # A's acceptance reaches B and each learns the other's routes before the rounds start.
    time.sleep(3)
    return a_chat, b_chat


def write(sender, chat, tag):
    sent = []
    for i in range(PER_ROUND):
        text = "%s-%d" % (tag, i)
        ok, value = sender.client.call("send_message", {"chatId": chat, "text": text})
        check(ok, "%s writes %s" % (sender.name, text) + ("" if ok else " (%r)" % (value,)))
        if ok:
            sent.append(text)
    return sent


def measure(receiver, chat, sent, since, what):
    """Waits (up to a minute) until `receiver` holds every message of `sent`; checks that it
    did so within BOUND_S of `since`, each once and in the order written."""
    def arrived():
        return set(sent) <= set(texts(receiver.client, chat))

    wait_for(arrived, 60)
    took = time.monotonic() - since
    got = [t for t in texts(receiver.client, chat) if t in sent]
    FIGURES.append("%s: %d of %d after %.1f s" % (what, len(set(got)), len(sent), took))
    print("INFO: %s: %s holds %d of %d messages %.1f s after the unlock"
          % (what, receiver.name, len(set(got)), len(sent), took))
    check(set(got) == set(sent) and took <= BOUND_S,
          "%s: delivered within %d s of the unlock (%.1f s)" % (what, BOUND_S, took))
    check(got == sent, "%s: each message once, in order (%r)" % (what, got))


def away_rounds(sender, s_chat, receiver, r_chat, label):
    """The receiver quits and comes back after a while; then it is killed and comes back at
    once."""
    receiver.quit()
    sent = write(sender, s_chat, label + "-quit")
    time.sleep(AWAY_S)
    measure(receiver, r_chat, sent, receiver.start_and_unlock(),
            "%s quit, back after %d s" % (receiver.name, AWAY_S))

    receiver.kill()
    sent = write(sender, s_chat, label + "-kill")
    time.sleep(1)
    measure(receiver, r_chat, sent, receiver.start_and_unlock(),
            "%s killed, back at once" % receiver.name)


def both_restarted(a, a_chat, b, b_chat):
    """B writes while A was killed; B is killed too and both come back, first the receiver
    last, then the sender last."""
    a.kill()
    sent = write(b, b_chat, "both-receiver-last")
    time.sleep(2)
    b.kill()
    b.start_and_unlock()
    time.sleep(AWAY_S)
    measure(a, a_chat, sent, a.start_and_unlock(), "both restarted, receiver last")

    a.kill()
    sent = write(b, b_chat, "both-sender-last")
    time.sleep(2)
    b.kill()
    a.start_and_unlock()
    time.sleep(AWAY_S)
    measure(a, a_chat, sent, b.start_and_unlock(), "both restarted, sender last")


def main(binary, logs):
    netns = second_namespace("contact_return_e2e", lan=True)
    if netns is None:
        return 2
    if logs:
        os.makedirs(logs, exist_ok=True)
    with Programs(binary, "halvo-return-") as programs:
        a = Side(programs, "a", None, logs)
        b = Side(programs, "b", netns, logs)
        a_view = create_profile(a.client, "Alice")
        b_view = create_profile(b.client, "Bob")
        if a_view is None or b_view is None:
            return 1
        a_chat, b_chat = become_contacts(a, a_view, b)
        away_rounds(a, a_chat, b, b_chat, "a-writes")
        away_rounds(b, b_chat, a, a_chat, "b-writes")
        both_restarted(a, a_chat, b, b_chat)
        print("INFO: figures: %s" % "; ".join(FIGURES))
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else None))
