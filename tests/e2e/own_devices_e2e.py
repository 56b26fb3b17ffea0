"""One account on two devices and a contact, three real programs in three network namespaces
(netns_bench.sh --lan), driven over their loopback IPC WebSockets.

A1 makes the account and B, a contact, writes to it. A2 starts on a fresh data folder and takes
A1's backup in link mode. A1 shows a pairing code: a copy with another key is refused, the code
itself links A2, both list each other, and the code used again is refused. B writes to A1 again,
and the message is on A2 after A2 syncs with A1. A2 writes to B, B receives it from A2's node,
and A1, whose sync mode is then "nearby", takes it from A2 by itself when A2 connects to it
afresh on the LAN. Last, A2 clears the chat and `restore_chat_history` brings it back from A1.

Run by tests/netns/netns_bench.sh --lan as its program 1 (namespace 1, where A1 runs), with
`true` as programs 2 and 3: A2 is started in namespace 2 and B in namespace 3 with
`ip netns exec`.

    own_devices_e2e.py HALVO_BINARY
"""

import base64
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_scaffold import (PASSWORD, Programs, check, connect_to, create_profile,  # noqa: E402
                          expect_ok, find_message, listening_port, quic_address, quit_programs,
                          wait_for, wait_for_listen_address, wait_value)

BACKUP_PASSWORD = "a backup password"
PREFIX = "halvo-pair:1:"


def namespaces():
    """The second and third namespaces of the bench (A2's and B's), with the LAN link; None
    after a line that tells how to run the test outside the bench."""
    names = os.environ.get("NETNS_NAMES", "").split()
    if len(names) >= 3 and os.environ.get("NETNS_LAN_ADDR"):
        return names[1], names[2]
    print("own_devices_e2e: run me under tests/netns/netns_bench.sh --lan with three namespaces")
    return None


def with_other_key(code, n):
    """The code with its key replaced by another of the same form."""
    record = json.loads(base64.b64decode(code[len(PREFIX):]))
    record["psk_b64"] = base64.b64encode(bytes([n]) * 32).decode()
    text = json.dumps(record, separators=(",", ":")).encode()
    return PREFIX + base64.b64encode(text).decode()


def rejected(client, code, reason, what):
    ok, value = client.call("complete_device_pairing", {"code": code})
    check(not ok and isinstance(value, dict) and value.get("code") == "pairing_rejected"
          and value.get("message") == reason, "%s is refused with %s (got %r)" % (what, reason, value))


def other_devices(client):
    devices = expect_ok(client, "list_own_devices") or []
    return [d for d in devices if not d.get("is_current")]


def texts(client, chat_id):
    ok, messages = client.call("get_chat_messages", {"chatId": chat_id})
    return sorted(m["text"] for m in messages) if ok else []


def has_text(client, chat_id, text):
    return text in texts(client, chat_id)


def delivered(client, chat_id, message_id):
    message = find_message(client, chat_id, message_id)
    return message is not None and message["status"] in ("delivered", "read")


def main(binary):
    spaces = namespaces()
    if spaces is None:
        return 2
    a2_netns, b_netns = spaces
    with Programs(binary, "halvo-own-devices-") as programs:
        a1 = programs.start("a1")
        b = programs.start("b", b_netns)
        a1_client = a1.connect()
        b_client = b.connect()
        a1_view = create_profile(a1_client, "Alice")
        b_view = create_profile(b_client, "Bob")
        if a1_view is None or b_view is None:
            return 1
        wait_for_listen_address(a1_client)

        # B adds A from A1's invite and writes first; A1 accepts.
        invite = expect_ok(a1_client, "generate_invite_string")
        contact = expect_ok(b_client, "add_contact", {"inviteString": invite, "displayName": ""})
        b_chat = expect_ok(b_client, "create_direct_chat", {"contactId": contact["local_id"]})["id"]
        hello = expect_ok(b_client, "send_message", {"chatId": b_chat, "text": "hello Alice"})
        connect_to(b_client, a1, a1_view)
        check(wait_for(lambda: delivered(b_client, b_chat, hello["message_id"]), 20),
              "B's first message reaches A1")
        a1_contact = (expect_ok(a1_client, "list_contacts") or [{}])[0]
        expect_ok(a1_client, "accept_contact_request", {"contactId": a1_contact.get("local_id")})
        a1_chat = expect_ok(a1_client, "list_chats")[0]["id"]

        # A2 takes A1's backup in link mode and is the same account on a node of its own.
        archive = expect_ok(a1_client, "serialize_backup",
                            {"backupPassword": BACKUP_PASSWORD, "backupKind": "full"})
        joining = programs.start("a2", a2_netns)
        ok, value = joining.connect().call("import_backup_bytes", {
            "b64": archive, "backupPassword": BACKUP_PASSWORD, "confirmOverwrite": True,
            "mode": "link"})
        check(ok, "A2 takes A1's backup in link mode (%r)" % (value,))
        joining.kill()
        a2 = programs.start("a2", a2_netns)
        a2_client = a2.connect()
        a2_view = expect_ok(a2_client, "unlock_profile", {"masterPassword": PASSWORD})
        if a2_view is None:
            return 1
        check(a2_view["public_id"] == a1_view["public_id"] and a2_view["peer_id"] != a1_view["peer_id"],
              "A2 is the same account on a node of its own")
        a2_chat = (expect_ok(a2_client, "list_chats") or [{}])[0].get("id")
        check(a2_chat is not None and has_text(a2_client, a2_chat, "hello Alice"),
              "A2 holds the chat with B from the backup")

        # Pairing: A1 shows a code; a wrong key is refused, the code links A2, a reuse is refused.
        pairing = expect_ok(a1_client, "begin_device_pairing")
        if pairing is None:
            return 1
        connect_to(a2_client, a1, a1_view)
        rejected(a2_client, with_other_key(pairing["code"], 7), "pairing_mismatch",
                 "the code with another key")
        ok, value = a2_client.call("complete_device_pairing", {"code": pairing["code"]})
        check(ok and value is None, "A2 links with A1's code (%r)" % (value,))
        a1_sees = other_devices(a1_client)
        a2_sees = other_devices(a2_client)
        check([d["device_peer_id"] for d in a1_sees] == [a2_view["peer_id"]]
              and a1_sees[0]["status"] == "active", "A1 lists A2 as active (%r)" % (a1_sees,))
        check([d["device_peer_id"] for d in a2_sees] == [a1_view["peer_id"]]
              and a2_sees[0]["status"] == "active", "A2 lists A1 as active (%r)" % (a2_sees,))
        rejected(a2_client, pairing["code"], "no_active_pairing", "the code used again")
        if not (a1_sees and a2_sees):
            return 1
        a1_device = a2_sees[0]["device_id"]

        # A message B sends reaches A1, and is on A2 after A2 syncs with A1 over the LAN.
        lan_address = wait_value(lambda: quic_address(a1_client, os.environ["NETNS_LAN_ADDR"]), 10)
        check(lan_address is not None, "A1 listens on its LAN address")

        def dial_a1_on_the_lan():
            ok, value = a2_client.call("connect_peer", {
                "multiaddr": "%s/p2p/%s" % (lan_address, a1_view["peer_id"])})
            check(ok, "A2 dials A1 on the LAN (%r)" % (value,))

        from_b = expect_ok(b_client, "send_message", {"chatId": b_chat, "text": "from B, later"})
        check(wait_for(lambda: delivered(b_client, b_chat, from_b["message_id"]), 20)
              and has_text(a1_client, a1_chat, "from B, later"), "B's message reaches A1")
        check(not has_text(a2_client, a2_chat, "from B, later"), "A2 has not got it before a sync")
        dial_a1_on_the_lan()
        counters = expect_ok(a2_client, "sync_own_device", {"deviceId": a1_device})
        check(counters is not None and counters["pulled_applied"] >= 1,
              "A2's sync with A1 applies what A1 has (%r)" % (counters,))
        check(has_text(a2_client, a2_chat, "from B, later"), "B's message is on A2 after the sync")

        # A message sent from A2 reaches B; A1 (now "nearby") takes it from A2 by itself.
        b_port = wait_value(lambda: listening_port(b.process.pid, b_netns), 10)
        b_address = "/ip4/%s/tcp/%d/p2p/%s" % (os.environ["NETNS_ADDRS"].split()[2], b_port or 0,
                                               b_view["peer_id"])
        ok, value = a2_client.call("connect_peer", {"multiaddr": b_address})
        check(ok, "A2 connects to B (%r)" % (value,))
        from_a2 = expect_ok(a2_client, "send_message", {"chatId": a2_chat, "text": "from A2"})
        check(from_a2 is not None and wait_for(
            lambda: delivered(a2_client, a2_chat, from_a2["message_id"]), 20),
              "A2's message is delivered")
        got = from_a2 and find_message(b_client, b_chat, from_a2["message_id"])
        check(got is not None and got.get("text") == "from A2", "B holds A2's message (%r)" % (got,))
        check(not has_text(a1_client, a1_chat, "from A2"), "A1 has not got it before a sync")

        expect_ok(a1_client, "set_device_sync_mode", {"mode": "nearby"})
        check(expect_ok(a1_client, "get_device_sync_mode") == "nearby", "A1 syncs nearby devices")
        a2.kill()
        a2 = programs.start("a2", a2_netns)
        a2_client = a2.connect()
        expect_ok(a2_client, "unlock_profile", {"masterPassword": PASSWORD})
        dial_a1_on_the_lan()
        check(wait_for(lambda: has_text(a1_client, a1_chat, "from A2"), 20),
              "A1's nearby sync brings A2's message over without a command")

        # A2 clears the chat; restoring it from own devices brings it back from A1.
        before = texts(a2_client, a2_chat)
        expect_ok(a2_client, "clear_chat_history", {"chatId": a2_chat})
        check(texts(a2_client, a2_chat) == [], "the chat is empty on A2 once cleared")
        restored = expect_ok(a2_client, "restore_chat_history", {"chatId": a2_chat})
        check(restored is not None and restored["devices_tried"] == 1
              and restored["devices_reached"] == 1 and restored["applied"] >= len(before),
              "the restore reaches A1 and applies the chat (%r)" % (restored,))
        after = texts(a2_client, a2_chat)
        check(after == before, "the chat on A2 is as before it was cleared (%r, %r)"
              % (after, before))
        summary = [c for c in (expect_ok(a2_client, "list_chats") or []) if c["id"] == a2_chat]
        check(summary and summary[0].get("last_message_text") == "from A2",
              "A2's chat list shows the newest restored message (%r)" % (summary,))

        quit_programs((a1, a1_client), (a2, a2_client), (b, b_client))
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
