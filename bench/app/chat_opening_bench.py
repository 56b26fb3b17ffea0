"""A page command sent right behind a chat opening's follow-ups, beside the same command alone.

One real program (`halvo --halvo-serve`) on a large profile written by ui_profile_seed (by
default 1000 chats, one of 100 000 messages), driven over its loopback IPC WebSocket as the page
drives it. Each round times, from its send to its answer:
- alone: the newest page of the long chat (`get_chat_messages_page`), nothing else in flight;
- behind: the same call written right after `mark_chat_opened` and `get_chat_transport` of that
  chat, as the page sends them when a chat opens and the user scrolls or opens the next one.
Prints the medians and their ratio; the socket sends without Nagle's delay, as browsers do.

    chat_opening_bench.py HALVO_BINARY UI_PROFILE_SEED [CHATS] [MESSAGES] [ROUNDS]
"""

import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "e2e"))
import halvo_ipc  # noqa: E402


def timed_together(client, calls, timed_index):
    """Writes every call at once; the milliseconds from the timed call's send to its answer."""
    ids = []
    sent = 0.0
    for i, (cmd, args) in enumerate(calls):
        call_id = client.next_id
        client.next_id += 1
        if i == timed_index:
            sent = time.perf_counter()
        client.send_text(json.dumps({"id": call_id, "cmd": cmd, "args": args}))
        ids.append(call_id)
    answered = {}
    while len(answered) < len(ids):
        message = json.loads(client.receive())
        if message.get("id") in ids:
            if not message.get("ok"):
                raise RuntimeError("a call failed: %r" % message)
            answered[message["id"]] = time.perf_counter()
    return (answered[ids[timed_index]] - sent) * 1000.0


def main(binary, seeder, chats, messages, rounds):
    work = tempfile.mkdtemp(prefix="halvo-chat-opening-")
    program = None
    try:
        data = os.path.join(work, "data")
        password = "bench " + os.urandom(6).hex()
        seeded = subprocess.run([seeder, data, str(chats), str(messages)], input=password + "\n",
                                capture_output=True, text=True, check=True)
        chat_id = json.loads(seeded.stdout.strip().splitlines()[-1])["chatId"]
        program = halvo_ipc.Program(binary, data)
        client = program.connect()
        client.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        client.must("unlock_profile", {"masterPassword": password})
        chat = {"chatId": chat_id}
        page = ("get_chat_messages_page", {"chatId": chat_id, "limit": 50})
        # The first opening marks what the seed left unread; the rounds measure the openings after.
        client.must("mark_chat_opened", chat)
        for _ in range(3):
            timed_together(client, [page], 0)
        alone, behind = [], []
        for _ in range(rounds):
            alone.append(timed_together(client, [page], 0))
            behind.append(timed_together(
                client, [("mark_chat_opened", chat), ("get_chat_transport", chat), page], 2))
        a, b = statistics.median(alone), statistics.median(behind)
        print("bench chat_opening rounds=%d alone_p50_ms=%.2f behind_p50_ms=%.2f "
              "behind_max_ms=%.2f ratio=%.2f" % (rounds, a, b, max(behind), b / a))
        return 0
    finally:
        if program:
            program.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    args = sys.argv[1:]
    if len(args) < 2:
        print(__doc__)
        sys.exit(2)
    sys.exit(main(args[0], args[1], int(args[2]) if len(args) > 2 else 1000,
                  int(args[3]) if len(args) > 3 else 100000,
                  int(args[4]) if len(args) > 4 else 30))
