"""Attachments between two real programs, each in its own network namespace on TEST-NET and
driven only over its own loopback IPC WebSocket.

A uploads a 20 MiB video in pieces and sends it; B (automatic acceptance off) sees the offer,
accepts, and B's copy has the manifest's SHA-256; an audio file from A, a kind B denies for A,
is declined without B being asked. Then a large file (HALVO_ATTACH_BIG_MIB, 1024 by default):
B pauses it at about a quarter and no chunk arrives until B resumes; a text A sends during the
stream arrives within the normal delivery time; B is killed (SIGKILL) at about half and
started again, and the transfer resumes from the chunks B already holds and completes with the
right hash, with no chunk file left on either side.

Run by tests/netns/netns_bench.sh as its program 1 (namespace 1, where A runs), with `true` as
program 2: B is started in namespace 2 with `ip netns exec`.

    attachment_e2e.py HALVO_BINARY
"""

import base64
import glob
import hashlib
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_scaffold import (PASSWORD, Programs, check, connect_to, expect_ok,  # noqa: E402
                          find_message, quit_programs, second_namespace, start_pair, wait_for,
                          wait_for_listen_address, wait_value)
import e2e_scaffold  # noqa: E402

PIECE = 4 * 1024 * 1024  # raw bytes per upload call


def make_file(path, size):
    """A file of `size` pseudo-random bytes; returns its SHA-256 in standard base64."""
    digest = hashlib.sha256()
    seed = hashlib.sha256(path.encode()).digest()
    block = b"".join(hashlib.sha256(seed + bytes([i])).digest() for i in range(256)) * 128
    with open(path, "wb") as out:
        left = size
        n = 0
        while left > 0:
            piece = hashlib.sha256(seed + n.to_bytes(8, "big")).digest() + block
            piece = piece[:min(left, len(piece))]
            out.write(piece)
            digest.update(piece)
            left -= len(piece)
            n += 1
    return base64.b64encode(digest.digest()).decode()


def upload(client, path, chat_id, name, mime, before_finalize=None):
    """Uploads the file in pieces and finalises it into a message of the chat; `before_finalize`,
    when given, is called between the last piece and the finalisation (which starts the send)."""
    upload_id = expect_ok(client, "begin_attachment_upload")
    with open(path, "rb") as source:
        while True:
            piece = source.read(PIECE)
            if not piece:
                break
            ok, value = client.call("append_attachment_upload", {
                "uploadId": upload_id, "chunkB64": base64.b64encode(piece).decode()})
            if not ok:
                check(False, "append_attachment_upload (%r)" % (value,))
                return None
    if before_finalize is not None:
        before_finalize()
    return expect_ok(client, "finalize_attachment_upload", {
        "uploadId": upload_id, "chatId": chat_id, "fileName": name, "mimeType": mime,
        "caption": None, "quotedMessageId": None})


def attachment(client, chat_id, message_id):
    message = find_message(client, chat_id, message_id)
    return message.get("attachment") if message else None


def exported_sha(client, attachment_id):
    path = expect_ok(client, "export_attachment_to_temp", {"attachmentId": attachment_id})
    if not path:
        return None
    digest = hashlib.sha256()
    with open(path, "rb") as source:
        for piece in iter(lambda: source.read(1 << 20), b""):
            digest.update(piece)
    expect_ok(client, "delete_attachment_temp_file", {"path": path})
    return base64.b64encode(digest.digest()).decode()


def become_contacts(a, a_client, a_view, b_client):
    """B adds A from A's invite and writes first over its connection to A, A accepts; returns
    B's contact record of A, A's chat id and B's chat id."""
    wait_for_listen_address(a_client)
    return e2e_scaffold.become_contacts(a_client, b_client,
                                        lambda: connect_to(b_client, a, a_view), 90)


def chunk_files(folder):
    return glob.glob(os.path.join(folder, "**", "*.chunk"), recursive=True)


def describe_files(paths):
    """Each path with its size and modification time (UTC, to the millisecond), so that a file
    left behind tells when it was written against the times the test prints."""
    out = []
    for path in sorted(paths):
        try:
            info = os.stat(path)
        except OSError:
            out.append("%s (gone)" % path)
            continue
        out.append("%s %d bytes %s" % (path, info.st_size, utc_text(info.st_mtime)))
    return out


def look_until(produce, done, seconds):
    """Looks at produce() until done(value) holds, with only a few milliseconds between looks,
    and returns that value (None when the time ran out first). The large file streams at the
    link's pace once accepted or resumed, several hundred MB/s on a fast machine: a look every
    quarter second, as wait_for does, lets it run past the point a step must come at."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = produce()
        if done(value):
            return value
        time.sleep(0.005)
    return None


def utc_text(seconds):
    return time.strftime("%H:%M:%S", time.gmtime(seconds)) + ".%03d" % (seconds % 1 * 1000)


def main(binary):
    netns = second_namespace("attachment_e2e")
    if netns is None:
        return 2
    big_mib = int(os.environ.get("HALVO_ATTACH_BIG_MIB", "1024"))
    with Programs(binary, "halvo-attach-") as programs:
        work = programs.work
        a, a_client, a_view, b, b_client, b_view = start_pair(programs, netns)
        if a_view is None or b_view is None:
            return 1

        # The two become contacts over B's connection to A, as on the main road.
        contact, a_chat, b_chat = become_contacts(a, a_client, a_view, b_client)

        # B asks before taking anything and refuses audio from A outright.
        expect_ok(b_client, "set_attachment_receive_settings", {"media": False, "other": False})
        expect_ok(b_client, "set_contact_attachment_denied_kinds",
                  {"contactId": contact["local_id"], "denied": ["audio"]})

        # A 20 MiB video: offered, accepted, complete with the manifest's hash.
        video_path = os.path.join(work, "clip.mp4")
        video_sha = make_file(video_path, 20 * 1024 * 1024)
        sent = upload(a_client, video_path, a_chat, "clip.mp4", "video/mp4")
        check(sent is not None and sent["attachment"]["sha256_b64"] == video_sha,
              "A's upload becomes a message whose manifest has the file's SHA-256")
        if sent is None:
            return 1
        video_id = sent["message_id"]
        offer = wait_value(lambda: attachment(b_client, b_chat, video_id), 40)
        check(offer is not None and offer["receiver_decision"] == "awaiting"
              and offer["status"] == "pending", "B's message offers the video (%r)" % (offer,))
        if offer is None:
            return 1
        expect_ok(b_client, "accept_attachment",
                  {"messageId": video_id, "transferId": offer["transfer_id"]})
        started = time.monotonic()
        check(wait_for(lambda: attachment(b_client, b_chat, video_id)["status"] == "available",
                       120), "the video transfer completes on B")
        print("INFO: 20 MiB video took %.1f s after the accept" % (time.monotonic() - started))
        check(exported_sha(b_client, offer["id"]) == video_sha,
              "B's copy has the manifest's SHA-256")
        check(wait_for(lambda: find_message(a_client, a_chat, video_id)["status"]
                       in ("delivered", "read"), 40), "A's video message reads delivered")

        # A denied kind is declined without asking.
        song = expect_ok(a_client, "send_attachment_message", {
            "chatId": a_chat, "fileName": "song.ogg", "mimeType": "audio/ogg",
            "bytesB64": base64.b64encode(b"ogg bytes").decode(), "caption": None,
            "quotedMessageId": None})
        declined = wait_value(lambda: attachment(b_client, b_chat, song["message_id"]), 40)
        check(declined is not None and declined["receiver_decision"] == "declined",
              "B declines the audio file from A without asking (%r)" % (declined,))

        # The large file: pause, a text during the stream, a kill at half, a restart.
        big_path = os.path.join(work, "big.bin")
        big_size = big_mib * 1024 * 1024
        big_sha = make_file(big_path, big_size)
        big = upload(a_client, big_path, a_chat, "big.bin", "application/octet-stream")
        check(big is not None, "A uploads the %d MiB file" % big_mib)
        if big is None:
            return 1
        big_id = big["message_id"]
        offer = wait_value(lambda: attachment(b_client, b_chat, big_id), 40)
        if offer is None:
            check(False, "B sees the large file")
            return 1
        ids = {"messageId": big_id, "transferId": offer["transfer_id"]}
        expect_ok(b_client, "accept_attachment", ids)
        started = time.monotonic()
        # The text goes out as the stream starts, and B is looked at for it while the stream
        # runs up to the pause (and after, if it is not in by then).
        text = expect_ok(a_client, "send_message", {"chatId": a_chat, "text": "during"})
        sent_at = time.monotonic()
        text_in_after = None

        def received():
            current = attachment(b_client, b_chat, big_id)
            return current["bytes_transferred"] if current else 0

        def received_and_text():
            nonlocal text_in_after
            if text_in_after is None and find_message(b_client, b_chat,
                                                      text["message_id"]) is not None:
                text_in_after = time.monotonic() - sent_at
            return received()

        quarter = look_until(received_and_text, lambda n: n >= big_size // 4, 300)
        expect_ok(b_client, "pause_attachment_transfer", ids)
        check(quarter is not None and quarter < big_size,
              "a quarter arrives, and B pauses before the end (%s of %d)" % (quarter, big_size))
        # B checks the pause once more in the transaction that records a chunk (or a run of
        # them), so once the pause has answered no chunk lands, however long a store step takes.
        held = received()
        time.sleep(4)
        check(received() == held, "no chunk arrives while B has paused (%d then %d)"
              % (held, received()))
        if text_in_after is None and wait_for(
                lambda: find_message(b_client, b_chat, text["message_id"]) is not None,
                max(0.0, 15 - (time.monotonic() - sent_at))):
            text_in_after = time.monotonic() - sent_at
        check(text_in_after is not None and text_in_after <= 15,
              "a text sent during the stream arrives within 15 s (%s s)" % (
                  "%.1f" % text_in_after if text_in_after is not None else "never"))

        held = received()
        expect_ok(b_client, "resume_attachment_transfer", ids)
        # Killed at the first look that finds half of the file in, while the rest streams.
        before_kill = look_until(received, lambda n: n >= big_size // 2, 300)
        b.kill()
        check(before_kill is not None and before_kill > held, "chunks flow again after the resume")
        check(before_kill is not None, "half arrives")
        check(before_kill is not None and before_kill < big_size,
              "B is killed before the file is complete (%s of %d)" % (before_kill, big_size))
        before_kill = before_kill or 0
        b = programs.start("b", netns)
        b_client = b.connect()
        expect_ok(b_client, "unlock_profile", {"masterPassword": PASSWORD})
        after_restart = received()
        # A chunk in flight when B was read may still have landed before the kill.
        check(before_kill <= after_restart < big_size,
              "B keeps the chunks it stored before the kill (%d, %d read before)"
              % (after_restart, before_kill))
        connect_to(b_client, a, a_view)
        check(wait_for(lambda: attachment(b_client, b_chat, big_id)["status"] == "available",
                       900), "the large transfer resumes and completes on B")
        print("INFO: B's large copy reads available at %s" % utc_text(time.time()))
        print("INFO: %d MiB took %.1f s from the accept, pause and restart included"
              % (big_mib, time.monotonic() - started))
        check(exported_sha(b_client, offer["id"]) == big_sha,
              "B's large copy has the manifest's SHA-256")
        left = chunk_files(os.path.join(work, "b")) + chunk_files(os.path.join(work, "a"))
        check(left == [], "no chunk file is left behind (%d at %s)" % (len(left),
                                                                     utc_text(time.time())))
        for line in describe_files(left):
            print("LEFT:", line)

        quit_programs((a, a_client), (b, b_client))
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
