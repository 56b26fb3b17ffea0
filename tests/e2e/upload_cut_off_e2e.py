"""An upload cut off by a closed page, through the real program over its loopback IPC WebSocket:
a page begins a 40 MB upload with a caption and sends three 4 MiB pieces of it, and its
connection then ends without a word (the tab closed). The partial file, the file's plain bytes
so far, is gone from the upload folder at once (long before any lock), and the message stays
in the chat as failed with its caption, its file name and size, ready to be sent again or
deleted. An upload that the same page finished and one that it aborted leave nothing of the
kind, and the file sent again from a new page is a message of its own.

    upload_cut_off_e2e.py HALVO_BINARY

Two programs run side by side here (no namespaces): B only gives A the invite that makes the
chat.
"""

import base64
import glob
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_scaffold import (Programs, check, create_profile, expect_ok, wait_for,  # noqa: E402
                          wait_value)

PIECE = 4 * 1024 * 1024
FILE_SIZE = 40 * 1000 * 1000
CAPTION = "the holiday film"


def upload_files(folder):
    pattern = os.path.join(folder, "**", "attachment-upload-temp", "*")
    return [path for path in glob.glob(pattern, recursive=True)
            if not os.path.basename(path).startswith("dl-")]


def begin(client, chat_id, name, size, caption):
    return expect_ok(client, "begin_attachment_upload", {
        "chatId": chat_id, "fileName": name, "mimeType": "video/mp4", "sizeBytes": size,
        "caption": caption, "quotedMessageId": None})


def append(client, upload_id, pieces):
    for n in range(pieces):
        expect_ok(client, "append_attachment_upload", {
            "uploadId": upload_id,
            "chunkB64": base64.b64encode(bytes([n % 251]) * PIECE).decode()})


def messages(client, chat_id):
    ok, page = client.call("get_chat_messages_page", {"chatId": chat_id, "limit": 200})
    return page if ok else []


def finalize(client, upload_id, chat_id, name, caption):
    return expect_ok(client, "finalize_attachment_upload", {
        "uploadId": upload_id, "chatId": chat_id, "fileName": name, "mimeType": "video/mp4",
        "caption": caption, "quotedMessageId": None})


def check_failed_message(client, chat_id, name, size, caption):
    """Checks that the upload of `name` cut off by its page is a failed message in the chat with
    its caption, the whole file's size and the reason; returns the message (None when absent)."""
    def failed_message():
        for message in messages(client, chat_id):
            if (message.get("attachment") or {}).get("file_name") == name:
                return message
        return None

    failed = wait_value(failed_message, 30)
    check(failed is not None, "the cut-off upload's message %s is in the chat" % name)
    if failed is None:
        return None
    attachment = failed["attachment"]
    check(failed["status"] == "failed" and failed["direction"] == "outbound",
          "it reads failed (%r)" % (failed["status"],))
    check(failed["text"] == caption, "it keeps its caption (%r)" % (failed["text"],))
    check(attachment["size_bytes"] == size and attachment["mime_type"] == "video/mp4",
          "it names the whole file (%r)" % (attachment,))
    check(attachment.get("terminal_reason") == "upload_interrupted"
          and attachment["status"] == "failed",
          "its attachment says the upload was cut off (%r)" % (attachment,))
    return failed


def check_chat_after_cut(client, chat_id, sent):
    """After the cut of holiday.mp4 by a page that had finished small.mp4 (`sent`) and aborted
    another upload: the cut one is failed with its caption, the finished one untouched, the
    aborted one absent. Returns the failed message (None when absent)."""
    failed = check_failed_message(client, chat_id, "holiday.mp4", FILE_SIZE, CAPTION)
    if failed is None:
        return None
    all_messages = messages(client, chat_id)
    names = sorted((m.get("attachment") or {}).get("file_name", "") for m in all_messages)
    check(names == ["holiday.mp4", "small.mp4"],
          "the finished upload is a message and the aborted one is not (%r)" % (names,))
    check(any(m["message_id"] == sent["message_id"] and m["status"] != "failed"
              for m in all_messages), "the finished upload's message is untouched")
    return failed


def main(binary):
    with Programs(binary, "halvo-upload-cut-") as programs:
        a = programs.start("a")
        b = programs.start("b")
        page = a.connect()
        b_client = b.connect()
        if create_profile(page, "Alice") is None or create_profile(b_client, "Bob") is None:
            return 1
        invite = expect_ok(b_client, "generate_invite_string")
        contact = expect_ok(page, "add_contact", {"inviteString": invite, "displayName": ""})
        chat = expect_ok(page, "create_direct_chat", {"contactId": contact["local_id"]})["id"]
        folder = programs.folder("a")

        # The same page finishes one small upload and aborts another before it goes.
        finished = begin(page, chat, "small.mp4", PIECE, "kept")
        append(page, finished, 1)
        sent = finalize(page, finished, chat, "small.mp4", "kept")
        aborted = begin(page, chat, "dropped.mp4", PIECE, "dropped")
        append(page, aborted, 1)
        expect_ok(page, "abort_attachment_upload", {"uploadId": aborted})

        # The 40 MB upload, cut off after 12 MiB.
        cut = begin(page, chat, "holiday.mp4", FILE_SIZE, CAPTION)
        append(page, cut, 3)
        partial = [p for p in upload_files(folder) if os.path.basename(p) == cut]
        check(len(partial) == 1 and os.path.getsize(partial[0]) == 3 * PIECE,
              "12 MiB of the file wait in the upload folder (%r)" % (partial,))
        page.sock.close()  # the tab closes: no close frame, no abort

        check(wait_for(lambda: upload_files(folder) == [], 30),
              "the partial file is removed once the page is gone (%r)" % upload_files(folder))
        page = a.connect()
        failed = check_chat_after_cut(page, chat, sent)
        if failed is None:
            return check.exit_code()

        # Sent again from the new page: a message of its own; the failed one can be deleted.
        again = begin(page, chat, "holiday.mp4", PIECE, CAPTION)
        append(page, again, 1)
        resent = finalize(page, again, chat, "holiday.mp4", CAPTION)
        check(resent is not None and resent["message_id"] != failed["message_id"]
              and resent["status"] != "failed", "the file sent again is a new message")
        deleted = expect_ok(page, "delete_message", {"messageId": failed["message_id"]})
        check(deleted is not None, "the failed message can be deleted")
        check(upload_files(folder) == [], "no upload file is left (%r)" % upload_files(folder))
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
