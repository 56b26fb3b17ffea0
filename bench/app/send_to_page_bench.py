"""From `send_message` on one real program to the message in the peer's chat page.

Two `halvo --halvo-serve` programs, A in this network namespace and B in the second one, each
driven only over its own loopback IPC WebSocket. B sends N messages to A one at a time. Each is
timed from the moment B's `send_message` call is written until A's chat page holds it, read the
way the chat page reads it: A waits for the "inbox-changed" event of its chat, then asks for
the first page (`get_chat_messages_page`, 40 messages) and looks for the message id. Nothing
polls. The page's read receipt (`mark_chat_opened`) is left out, so that both sides do the work
of the node-only delivery benchmark and nothing more.

The contacts are set up over the commands: A's invite, B adds A and dials A by hand (neither
node has a bootstrap uplink, see tests/e2e/main_road_e2e.py), B's first message makes B A's
pending contact, A accepts and verifies B (a verified sender is never rate limited).

Run by tests/netns/netns_bench.sh as its program 1 with `true` as program 2; prints
"bench send_to_page n=N p50_ms=.. p95_ms=.. lost=..".

    send_to_page_bench.py HALVO_BINARY [N]
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "e2e"))
import halvo_ipc  # noqa: E402

PAGE_SIZE = 40
PASSWORD = "correct horse battery"


def listening_port(pid):
    out = subprocess.run(["ss", "-Hltnp"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 6 and "pid=%d," % pid in line and fields[3].startswith("0.0.0.0:"):
            return int(fields[3].rsplit(":", 1)[1])
    return None


def wait_value(produce, seconds):
    deadline = time.monotonic() + seconds
    while True:
        value = produce()
        if value is not None or time.monotonic() > deadline:
            return value
        time.sleep(0.1)


def next_event(client, name, deadline):
    """The payload of the next event `name` on the client's socket; answers that arrive
    meanwhile are kept for their callers. None past the deadline."""
    while time.monotonic() < deadline:
        client.sock.settimeout(max(0.001, deadline - time.monotonic()))
        try:
            message = json.loads(client.receive())
        except (TimeoutError, OSError):
            return None
        finally:
            client.sock.settimeout(60)
        if "id" in message:
            client.pending[message["id"]] = message
        elif message.get("event") == name:
            return message.get("payload") or {}
    return None


def on_page(client, chat_id, message_id, deadline):
    """Waits as the chat page does: each "inbox-changed" of the chat reloads the first page.
    The time of the event that led to the page holding the message, or None."""
    while True:
        payload = next_event(client, "inbox-changed", deadline)
        if payload is None:
            return None
        if payload.get("chatId") != chat_id:
            continue
        event_at = time.monotonic()
        page = client.must("get_chat_messages_page", {"chatId": chat_id, "limit": PAGE_SIZE})
        if any(m["message_id"] == message_id for m in page):
            return event_at


def spread(samples):
    if not samples:
        return 0.0, 0.0
    ordered = sorted(samples)
    at = lambda q: ordered[int(q * (len(ordered) - 1))]  # noqa: E731
    return at(0.5), at(0.95)


def main(binary, count):
    names = os.environ.get("NETNS_NAMES", "").split()
    if len(names) < 2:
        print("send_to_page_bench: run me under tests/netns/netns_bench.sh with two namespaces")
        return 2
    work = tempfile.mkdtemp(prefix="halvo-send-to-page-")
    programs = []
    try:
        a = halvo_ipc.Program(binary, os.path.join(work, "a"))
        programs.append(a)
        b = halvo_ipc.Program(binary, os.path.join(work, "b"), netns=names[1])
        programs.append(b)
        a_client = a.connect()
        b_client = b.connect()
        profile = {"masterPassword": PASSWORD, "uiLocale": "en"}
        a_view = a_client.must("create_local_profile", dict(profile, displayName="Alice"))
        b_client.must("create_local_profile", dict(profile, displayName="Bob"))

        invite = a_client.must("generate_invite_string")
        contact = b_client.must("add_contact", {"inviteString": invite, "displayName": ""})
        chat = b_client.must("create_direct_chat", {"contactId": contact["local_id"]})
        port = wait_value(lambda: listening_port(a.process.pid), 10)
        b_client.must("connect_peer", {
            "multiaddr": "/ip4/%s/tcp/%d/p2p/%s" % (os.environ["NETNS_ADDR"], port or 0,
                                                     a_view["peer_id"])})

        first = b_client.must("send_message", {"chatId": chat["id"], "text": "hello"})
        a_contacts = wait_value(
            lambda: a_client.must("list_contacts") or None, 40) or []
        if len(a_contacts) != 1:
            raise RuntimeError("A did not receive B's first message")
        a_client.must("accept_contact_request", {"contactId": a_contacts[0]["local_id"]})
        a_client.must("verify_contact", {"contactId": a_contacts[0]["local_id"]})
        a_chat = a_client.must("list_chats")[0]["id"]
        page = a_client.must("get_chat_messages_page", {"chatId": a_chat, "limit": PAGE_SIZE})
        if not any(m["message_id"] == first["message_id"] for m in page):
            raise RuntimeError("B's first message is not on A's page")
        # The events of the set-up are read now, so that none is taken for a timed message's.
        while next_event(a_client, "inbox-changed", time.monotonic() + 0.5) is not None:
            pass

        # Beside the whole span: B's answer to send_message, and the event at A, from the start.
        samples, answers, events, pages = [], [], [], []
        lost = 0
        for i in range(count):
            start = time.monotonic()
            sent = b_client.must("send_message", {"chatId": chat["id"], "text": "m%04d" % i})
            answered = time.monotonic()
            event_at = on_page(a_client, a_chat, sent["message_id"], start + 30)
            if event_at is None:
                lost += 1
                continue
            done = time.monotonic()
            samples.append((done - start) * 1000.0)
            answers.append((answered - start) * 1000.0)
            events.append((event_at - start) * 1000.0)
            pages.append((done - event_at) * 1000.0)
        p50, p95 = spread(samples)
        # page_p50_ms: from the event to the page holding the message, the page read alone.
        print("bench send_to_page n=%d p50_ms=%.3f p95_ms=%.3f lost=%d answer_p50_ms=%.3f "
              "event_p50_ms=%.3f page_p50_ms=%.3f" % (count, p50, p95, lost, spread(answers)[0],
                                                     spread(events)[0], spread(pages)[0]))

        for client in (a_client, b_client):
            client.call("quit_app")
        for program in programs:
            program.wait()
        return 0 if lost == 0 else 1
    finally:
        for program in programs:
            program.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 500))
