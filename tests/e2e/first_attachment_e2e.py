"""An attachment starts as soon as it may when the two programs are connected: two real programs,
each in its own network namespace on TEST-NET, driven over their loopback IPC WebSockets, become
contacts as on the README's road (accepted, never verified). While both are connected, A sends
5 MiB files in one call each, as the page sends a file of that size. The first, an image, is
taken without asking (media are by default) and has to show received bytes on B within a few
seconds of its send. Three more are documents, which B accepts by hand: each has to show
received bytes within a few seconds of B's accept. Such a file once stayed at "Waiting for
connection" for 9.5 s: A's first chunk, refused while B had not accepted, parked the stream,
and B's accept made the row due without waking A's outbox, so the stream waited for the next
timed drain (every 10 s). Three files make it unlikely that a stream waiting on that timer
passes by chance. Every file completes with its SHA-256.

Run by tests/netns/netns_bench.sh as its program 1 (namespace 1, where A runs), with `true` as
program 2: B is started in namespace 2 with `ip netns exec`.

    first_attachment_e2e.py HALVO_BINARY
"""

import base64
import hashlib
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_scaffold import (Programs, check, connect_to, expect_ok, find_message,  # noqa: E402
                          second_namespace, start_pair, wait_for, wait_for_listen_address,
                          wait_value)
import e2e_scaffold  # noqa: E402

SIZE = 5 * 1024 * 1024
# How soon B must see the first bytes of a file once it may come: generous for a loaded machine
# (it takes a few hundredths of a second), and short against the timed drain's 10 s.
FIRST_BYTES_WITHIN = 3.0
ACCEPTED_BY_HAND = ("first.pdf", "second.pdf", "third.pdf")


def image_bytes(seed):
    block = hashlib.sha256(seed).digest() * 2048
    data = (block * (SIZE // len(block) + 1))[:SIZE]
    return data, base64.b64encode(hashlib.sha256(data).digest()).decode()


def attachment(client, chat_id, message_id):
    message = find_message(client, chat_id, message_id)
    return message.get("attachment") if message else None


def time_to_first_bytes(client, chat_id, message_id, since, seconds):
    """Seconds from `since` until B's copy of the message shows received bytes (or completes);
    None when it did not within `seconds`."""
    deadline = since + seconds
    while time.monotonic() < deadline:
        current = attachment(client, chat_id, message_id)
        if current and (current.get("bytes_transferred", 0) > 0
                        or current.get("status") == "available"):
            return time.monotonic() - since
        time.sleep(0.02)
    return None


def send_file(a_client, a_chat, name, mime):
    data, sha = image_bytes(name.encode())
    sent = expect_ok(a_client, "send_attachment_message", {
        "chatId": a_chat, "fileName": name, "mimeType": mime,
        "bytesB64": base64.b64encode(data).decode(), "caption": None, "quotedMessageId": None})
    return sent, sha


def starts_promptly(b_client, b_chat, sent, since, what):
    took = time_to_first_bytes(b_client, b_chat, sent["message_id"], since, FIRST_BYTES_WITHIN)
    print("INFO: %s: first bytes on B after %s s" % (
        what, "%.2f" % took if took is not None else "more than %.0f" % FIRST_BYTES_WITHIN))
    check(took is not None, "%s shows received bytes on B within %.0f s"
          % (what, FIRST_BYTES_WITHIN))


def completes(b_client, b_chat, sent, sha, name):
    check(wait_for(lambda: (attachment(b_client, b_chat, sent["message_id"]) or {})
                   .get("status") == "available", 60), "%s completes on B" % name)
    check((attachment(b_client, b_chat, sent["message_id"]) or {}).get("sha256_b64") == sha,
          "B's copy of %s names the file's SHA-256" % name)


def main(binary):
    netns = second_namespace("first_attachment_e2e")
    if netns is None:
        return 2
    with Programs(binary, "halvo-first-attach-") as programs:
        a, a_client, a_view, b, b_client, b_view = start_pair(programs, netns)
        if a_view is None or b_view is None:
            return 1
        wait_for_listen_address(a_client)
        _, a_chat, b_chat = e2e_scaffold.become_contacts(
            a_client, b_client, lambda: connect_to(b_client, a, a_view), 90)

        # The chat's first attachment, taken by B without asking.
        started = time.monotonic()
        sent, sha = send_file(a_client, a_chat, "first.jpg", "image/jpeg")
        if sent is None:
            return 1
        starts_promptly(b_client, b_chat, sent, started, "the chat's first attachment")
        completes(b_client, b_chat, sent, sha, "first.jpg")

        # Documents wait for B's accept, and then go at once.
        for name in ACCEPTED_BY_HAND:
            sent, sha = send_file(a_client, a_chat, name, "application/pdf")
            if sent is None:
                return 1
            offer = wait_value(lambda: attachment(b_client, b_chat, sent["message_id"]), 40)
            check(offer is not None and offer.get("receiver_decision") == "awaiting",
                  "B is asked for %s (%r)" % (name, offer))
            if offer is None:
                return 1
            # A's first chunk, sent before the accept, is refused and parks the stream.
            time.sleep(0.5)
            expect_ok(b_client, "accept_attachment",
                      {"messageId": sent["message_id"], "transferId": offer["transfer_id"]})
            starts_promptly(b_client, b_chat, sent, time.monotonic(), name + " after the accept")
            completes(b_client, b_chat, sent, sha, name)
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
