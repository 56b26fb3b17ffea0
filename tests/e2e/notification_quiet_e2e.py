"""Silent notifications between two real programs, each in its own network namespace on TEST-NET
and driven over its own loopback IPC WebSocket: A and B befriend each other; A restarts and
stays locked while B writes to it; A unlocks and B dials it, so that B's queued messages are
drained right after the unlock. The "app-notification" events A's page receives for them are
silent; a message B sends once the quiet after the unlock is over sounds again.

Every notification A's page has received before 12 seconds after the unlock was raised before
the quiet ends, so it must be silent. No assertion is timed: the waits only bound how long the
test looks.

Run by tests/netns/netns_bench.sh as its program 1 (namespace 1, where A runs), with `true` as
program 2: B is started in namespace 2 with `ip netns exec`.

    notification_quiet_e2e.py HALVO_BINARY
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_scaffold import (PASSWORD, Programs, befriend, check, connect_to,  # noqa: E402
                          expect_ok, quit_programs, record_events, second_namespace, start_pair,
                          wait_value)

WAIT = 60
QUIET_AFTER_UNLOCK = 12.0  # seconds the unlock keeps notifications silent
QUIET_SPREAD = 6.0  # seconds each silent notification keeps the quiet going


class Seen:
    """The message notifications A's page receives, with the time the test first saw each."""

    def __init__(self, client):
        self.client = client
        self.at = {}

    def poll(self):
        self.client.call("get_app_status")  # drains the events that came meanwhile
        now = time.monotonic()
        for event in self.client.events:
            payload = event["payload"]
            if event["event"] == "app-notification" and payload.get("kind") == "message":
                self.at.setdefault(payload.get("messageId"), (now, payload))

    def wait_for(self, message_id):
        def produce():
            self.poll()
            return self.at.get(message_id)
        return wait_value(produce, WAIT)


def main(binary):
    netns = second_namespace("notification_quiet_e2e")
    if netns is None:
        return 2
    with Programs(binary, "halvo-notification-quiet-") as programs:
        a, a_client, a_view, b, b_client, b_view = start_pair(programs, netns)
        if a_view is None or b_view is None:
            return 1
        a_chat = befriend(a_client, b_client, b_view)
        b_chat = befriend(b_client, a_client, a_view)
        check(a_chat is not None and b_chat is not None, "both open a direct chat")
        if a_chat is None or b_chat is None:
            return 1

        # A restarts locked; B writes to it meanwhile.
        ok, _ = a_client.call("quit_app")
        check(ok and a.wait() == 0, "A quits")
        a = programs.start("a")
        a_client = a.connect()
        record_events(a_client)
        queued = []
        for text in ("while locked 1", "while locked 2"):
            sent = expect_ok(b_client, "send_message", {"chatId": b_chat, "text": text})
            if sent is not None:
                queued.append(sent["message_id"])
        check(len(queued) == 2, "B queues two messages while A is locked")

        # A unlocks; B dials it and its queue drains.
        unlocked_at = time.monotonic()
        expect_ok(a_client, "unlock_profile", {"masterPassword": PASSWORD})
        unlock_answered_at = time.monotonic()
        connect_to(b_client, a, a_view)
        seen = Seen(a_client)
        drained = [seen.wait_for(message_id) for message_id in queued]
        check(all(d is not None for d in drained),
              "A's page is notified of both queued messages")
        early = [d for d in drained if d is not None and d[0] < unlocked_at + QUIET_AFTER_UNLOCK]
        check(early, "at least one queued message is drained within 12 s of the unlock")
        for at, payload in early:
            check(payload.get("silent") is True,
                  "a message drained %.1f s after the unlock is silent (%r)"
                  % (at - unlocked_at, payload))

        # Once the quiet is over (12 s after the unlock, 6 s after the last silent one), a
        # message sounds again.
        last = max([d[0] for d in drained if d is not None and d[1].get("silent")]
                   or [unlock_answered_at])
        quiet_over = max(unlock_answered_at + QUIET_AFTER_UNLOCK, last + QUIET_SPREAD) + 2.0
        time.sleep(max(0.0, quiet_over - time.monotonic()))
        later = expect_ok(b_client, "send_message", {"chatId": b_chat, "text": "after the quiet"})
        sounded = seen.wait_for(later["message_id"]) if later else None
        check(sounded is not None and sounded[1].get("silent") is False,
              "a message after the quiet sounds (%r)" % (sounded and sounded[1],))

        quit_programs((a, a_client), (b, b_client))
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
