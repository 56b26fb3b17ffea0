"""A backup carried to a fresh data folder, between two real programs in two network
namespaces, driven over their loopback IPC WebSockets.

A and B exchange messages and A sends B a file. A exports a backup as base64 with a backup
password; its header names A without the password; a wrong backup password is refused and
changes nothing. A's program stops; a program on a fresh data folder imports the backup
(restore), and once started again on that folder it is A: the same peer id, B as a contact,
the history and the file's description (its bytes are not in a backup). It then sends B a
message, which B receives as from A.

Run by tests/netns/netns_bench.sh as its program 1 (namespace 1, where A runs), with `true` as
program 2: B is started in namespace 2 with `ip netns exec`.

    backup_e2e.py HALVO_BINARY
"""

import base64
import os
import sys
import tempfile
import shutil

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import halvo_ipc  # noqa: E402
from main_road_e2e import (check, connect_to, create_profile, expect_code, expect_ok,  # noqa: E402
                           wait_for, wait_for_listen_address, message_status, FAILURES)

PASSWORD = "correct horse battery"
BACKUP_PASSWORD = "a backup password"


def texts(client, chat_id):
    ok, messages = client.call("get_chat_messages", {"chatId": chat_id})
    return [m["text"] for m in messages] if ok else []


def main(binary):
    names = os.environ.get("NETNS_NAMES", "").split()
    if len(names) < 2:
        print("backup_e2e: run me under tests/netns/netns_bench.sh with two namespaces")
        return 2
    work = tempfile.mkdtemp(prefix="halvo-backup-")
    programs = []
    try:
        a = halvo_ipc.Program(binary, os.path.join(work, "a"))
        programs.append(a)
        b = halvo_ipc.Program(binary, os.path.join(work, "b"), netns=names[1])
        programs.append(b)
        a_client = a.connect()
        b_client = b.connect()
        a_view = create_profile(a_client, "Alice")
        b_view = create_profile(b_client, "Bob")
        if a_view is None or b_view is None:
            return 1
        wait_for_listen_address(a_client)
        invite = expect_ok(a_client, "generate_invite_string")
        contact = expect_ok(b_client, "add_contact", {"inviteString": invite, "displayName": ""})
        b_chat = expect_ok(b_client, "create_direct_chat", {"contactId": contact["local_id"]})
        sent = expect_ok(b_client, "send_message",
                         {"chatId": b_chat["id"], "text": "hello Alice", "quotedMessageId": None})
        connect_to(b_client, a, a_view)
        check(wait_for(lambda: message_status(b_client, b_chat["id"], sent["message_id"])
                       in ("delivered", "read"), 40), "B's message reaches A")
        a_contacts = expect_ok(a_client, "list_contacts") or []
        expect_ok(a_client, "accept_contact_request", {"contactId": a_contacts[0]["local_id"]})
        a_chat = (expect_ok(a_client, "list_chats") or [{}])[0]
        reply = expect_ok(a_client, "send_message",
                          {"chatId": a_chat["id"], "text": "hi Bob", "quotedMessageId": None})
        check(wait_for(lambda: "hi Bob" in texts(b_client, b_chat["id"]), 40),
              "A's reply reaches B")
        photo = expect_ok(a_client, "send_attachment_message", {
            "chatId": a_chat["id"], "fileName": "photo.png", "mimeType": "image/png",
            "bytesB64": base64.b64encode(b"\x89PNG\r\n\x1a\n" + bytes(4096)).decode(),
            "caption": None, "quotedMessageId": None})
        check(photo is not None, "A sends B a file")

        # The backup, its header, and a wrong password that changes nothing.
        archive = expect_ok(a_client, "serialize_backup",
                            {"backupPassword": BACKUP_PASSWORD, "backupKind": "full"})
        meta = expect_ok(a_client, "inspect_backup_bytes", {"b64": archive})
        check(meta is not None and meta["profile_public_id"] == a_view["public_id"]
              and meta["profile_display_name"] == "Alice" and meta["backup_kind"] == "full",
              "the backup's header names A (%r)" % (meta,))

        a.kill()
        fresh_dir = os.path.join(work, "fresh")
        fresh = halvo_ipc.Program(binary, fresh_dir)
        programs.append(fresh)
        fresh_client = fresh.connect()
        status = expect_ok(fresh_client, "get_app_status")
        check(status is not None and not status["initialized"], "the fresh folder has no profile")
        expect_code(fresh_client, "import_backup_bytes",
                    {"b64": archive, "backupPassword": "wrong", "confirmOverwrite": True,
                     "mode": "restore"}, "wrong_backup_password")
        status = expect_ok(fresh_client, "get_app_status")
        check(status is not None and not status["initialized"],
              "the refused import changed nothing")
        ok, value = fresh_client.call("import_backup_bytes", {
            "b64": archive, "backupPassword": BACKUP_PASSWORD, "confirmOverwrite": True,
            "mode": "restore"})
        check(ok, "the backup imports into the fresh folder (%r)" % (value,))

        # The node takes the restored identity when the program starts again.
        fresh.kill()
        restored = halvo_ipc.Program(binary, fresh_dir)
        programs.append(restored)
        client = restored.connect()
        expect_code(client, "unlock_profile", {"masterPassword": "not it"}, "wrong_password")
        view = expect_ok(client, "unlock_profile", {"masterPassword": PASSWORD})
        check(view is not None and view["public_id"] == a_view["public_id"]
              and view["peer_id"] == a_view["peer_id"],
              "the imported profile is A, with A's peer id (%r)" % ((view or {}).get("peer_id"),))
        contacts = expect_ok(client, "list_contacts") or []
        check([c["fingerprint"] for c in contacts] == [b_view["fingerprint"]],
              "B is A's contact after the import")
        chat = (expect_ok(client, "list_chats") or [{}])[0]
        history = texts(client, chat.get("id"))
        check(history[:2] == ["hello Alice", "hi Bob"], "the history came along (%r)" % (history,))
        ok, messages = client.call("get_chat_messages", {"chatId": chat.get("id")})
        files = [m.get("attachment") for m in (messages if ok else []) if m.get("attachment")]
        check(len(files) == 1 and files[0].get("status") == "unavailable",
              "the file's description came along, marked unavailable (%r)" % (files,))

        connect_to(b_client, restored, view)
        again = expect_ok(client, "send_message",
                          {"chatId": chat.get("id"), "text": "back from a backup",
                           "quotedMessageId": None})
        check(again is not None and wait_for(
            lambda: "back from a backup" in texts(b_client, b_chat["id"]), 40),
            "the imported profile sends to B, and B receives it from A")
    finally:
        for program in programs:
            program.kill()
        shutil.rmtree(work, ignore_errors=True)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
