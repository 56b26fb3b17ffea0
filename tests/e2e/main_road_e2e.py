"""The main road between two real programs, each in its own network namespace on TEST-NET and
each driven only over its own loopback IPC WebSocket: both create a profile; A makes an invite;
B reads it and adds A (seeing A's fingerprint); B's message reaches A, who sees B as a pending
contact and accepts; A's chat page shows the text; B's message goes to delivered, then to read
once A opens the chat; A replies; an edit and a deletion reach A; A restarts with its history
and receives what B sent while it was away; B pages back through 504 messages, each once, and
finds its chat and history again after a restart. Refusals answer their exact errors.

A's node publishes its listen addresses: A's status lists its TEST-NET address and A's invite
carries it as its route. No helper node runs here, so neither node has a bootstrap uplink and
both dial under the no-uplink policy, which keeps only LAN routes: B's own attempt over A's
TEST-NET route finds no dialable route and parks the row. B therefore dials A by hand with
connect_peer, and again after A's restart, whose port is new.

Run by tests/netns/netns_bench.sh as its program 1 (namespace 1, where A runs), with `true` as
program 2: B is started in namespace 2 with `ip netns exec`.

    main_road_e2e.py HALVO_BINARY
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# The attachment bench (bench/p2p/attachment_netns) imports FAILURES and create_profile from here.
from e2e_scaffold import (FAILURES, PASSWORD, Programs, check, connect_to,  # noqa: E402,F401
                          create_profile, expect_code, expect_ok, quit_programs,
                          second_namespace, start_pair, wait_for, wait_for_listen_address)


def message_status(client, chat_id, message_id):
    ok, states = client.call("get_chat_message_states", {"chatId": chat_id})
    if not ok:
        return None
    for state in states:
        if state["message_id"] == message_id:
            return state["status"]
    return None


def all_messages(client, chat_id):
    ok, messages = client.call("get_chat_messages", {"chatId": chat_id})
    return messages if ok else []


def page_texts(client, chat_id):
    ok, messages = client.call("get_chat_messages_page", {"chatId": chat_id, "limit": 50})
    return [m["text"] for m in messages] if ok else []


def last_deleted(client, chat_id):
    messages = all_messages(client, chat_id)
    return bool(messages) and "deleted_at" in messages[-1]


def page_back(client, chat_id, limit):
    """Every message id, newest first, read page by page with the (display time, id) cursor;
    each page must come oldest first."""
    seen = []
    args = {"chatId": chat_id, "limit": limit}
    for _ in range(100):
        ok, messages = client.call("get_chat_messages_page", args)
        if not ok or not messages:
            break
        keys = [(m["display_at"], m["message_id"]) for m in messages]
        check(keys == sorted(keys), "a page comes oldest first") if keys != sorted(keys) else None
        seen.extend(reversed([m["message_id"] for m in messages]))
        args = {"chatId": chat_id, "limit": limit, "beforeCreatedAt": messages[0]["display_at"],
                "beforeMessageId": messages[0]["message_id"]}
    return seen


def main(binary):
    netns = second_namespace("main_road_e2e")
    if netns is None:
        return 2
    with Programs(binary, "halvo-main-road-") as programs:
        a, a_client, a_view, b, b_client, b_view = start_pair(programs, netns)
        check(a_view is not None and b_view is not None, "both programs create a profile")
        if a_view is None or b_view is None:
            return 1
        check(a_view["peer_id"] != b_view["peer_id"], "the two nodes have their own peer ids")

        a_listening = wait_for_listen_address(a_client)
        check(a_listening is not None, "A's status lists its TEST-NET listen address")
        invite = expect_ok(a_client, "generate_invite_string")
        check(isinstance(invite, str) and invite.startswith("halvo:v3:"),
              "A makes a version-3 invite")
        card = expect_ok(b_client, "parse_invite_string", {"inviteString": invite})
        check(card is not None and card["fingerprint"] == a_view["fingerprint"]
              and card["peer_id"] == a_view["peer_id"] and not card["legacy"],
              "B reads A's fingerprint and peer id from the invite")
        check(card is not None and a_listening is not None
              and any(r in card["multiaddrs"] for r in a_listening),
              "A's invite carries A's TEST-NET route (%r)" % ((card or {}).get("multiaddrs"),))
        expect_code(b_client, "add_contact",
                    {"inviteString": invite[:-4] + "AAA=", "displayName": ""},
                    "invalid_invite_string")
        contact = expect_ok(b_client, "add_contact", {"inviteString": invite, "displayName": ""})
        check(contact is not None and contact["fingerprint"] == a_view["fingerprint"]
              and contact["display_name"] == "Alice" and contact["trust_status"] == "unverified",
              "B adds A and sees A's fingerprint")
        contacts = expect_ok(b_client, "list_contacts") or []
        check([c["fingerprint"] for c in contacts] == [a_view["fingerprint"]],
              "B's contact list holds A")

        chat = expect_ok(b_client, "create_direct_chat", {"contactId": contact["local_id"]})
        check(chat is not None and chat["chat_type"] == "direct" and not chat["is_self_chat"],
              "B opens the direct chat with A")
        expect_code(b_client, "send_message",
                    {"chatId": "00000000-0000-4000-8000-000000000000", "text": "x"},
                    "chat_not_found")
        # A blank edit is refused as an empty text, whatever message it names.
        expect_code(b_client, "edit_message", {"messageId": "nope", "newText": "  "},
                    "internal")
        sent = expect_ok(b_client, "send_message",
                         {"chatId": chat["id"], "text": "hello Alice", "quotedMessageId": None})
        check(sent is not None and sent["status"] == "pending"
              and sent["recipient_public_key"] == a_view["public_key"],
              "B's message is stored for A and waits in the outbox")
        states = expect_ok(b_client, "get_chat_message_states", {"chatId": chat["id"]}) or []
        check(len(states) == 1 and "delivery_diagnostic" in states[0],
              "B's message shows its outbox state")
        page = expect_ok(b_client, "get_chat_messages_page", {"chatId": chat["id"], "limit": 50})
        check([m["text"] for m in (page or [])] == ["hello Alice"], "B's chat page shows it")
        transport = expect_ok(b_client, "get_chat_transport", {"chatId": chat["id"]})
        check(transport is not None and transport["pending_outbox_count"] == 1,
              "B's chat transport counts the queued row")
        status = expect_ok(b_client, "get_network_routes_status")
        check(status is not None and "connected_peer_ids" in status,
              "B answers its network routes status")

        connect_to(b_client, a, a_view)

        delivered = wait_for(lambda: message_status(b_client, chat["id"], sent["message_id"])
                             in ("delivered", "read"), 40)
        check(delivered, "B's message is delivered to A (status %r)"
              % message_status(b_client, chat["id"], sent["message_id"]))
        a_contacts = expect_ok(a_client, "list_contacts") or []
        check(len(a_contacts) == 1 and a_contacts[0]["trust_status"] == "pending"
              and a_contacts[0]["fingerprint"] == b_view["fingerprint"],
              "A sees B as a pending contact")

        # A accepts B, reads the chat and opens it; B's message goes to read.
        ok, value = a_client.call("accept_contact_request",
                                  {"contactId": a_contacts[0]["local_id"]} if a_contacts else {})
        check(ok and value is None, "A accepts B (%r)" % (value,))
        a_contacts = expect_ok(a_client, "list_contacts") or []
        check([c["trust_status"] for c in a_contacts] == ["unverified"], "B is A's contact now")
        a_chats = expect_ok(a_client, "list_chats") or []
        check(len(a_chats) == 1 and a_chats[0]["unread_count"] == 1, "A has one unread chat")
        a_chat = a_chats[0]["id"] if a_chats else ""
        check(page_texts(a_client, a_chat) == ["hello Alice"], "A's chat page shows B's text")
        expect_ok(a_client, "mark_chat_opened", {"chatId": a_chat})
        check(wait_for(lambda: message_status(b_client, chat["id"], sent["message_id"]) == "read",
                       30), "B's message goes to read after A opens the chat")

        # A replies; B edits and deletes his message; each change reaches the other side.
        reply = expect_ok(a_client, "send_message", {"chatId": a_chat, "text": "hi Bob"}) or {}
        check(wait_for(lambda: page_texts(b_client, chat["id"]) == ["hello Alice", "hi Bob"], 30),
              "A's reply reaches B")
        check(wait_for(lambda: message_status(a_client, a_chat, reply.get("message_id"))
                       in ("delivered", "read"), 30), "A's reply is delivered")
        # B answers and then changes his mind twice: an edit, then a deletion, each travelling
        # as its own notice. (His first message is locked against edits since A replied.)
        expect_code(b_client, "edit_message",
                    {"messageId": sent["message_id"], "newText": "too late"},
                    "message_mutation_locked")
        second = expect_ok(b_client, "send_message", {"chatId": chat["id"], "text": "so"}) or {}
        check(wait_for(lambda: page_texts(a_client, a_chat)[-1:] == ["so"], 30),
              "B's second message reaches A")
        edited = expect_ok(b_client, "edit_message",
                           {"messageId": second.get("message_id"), "newText": "so, hello again"})
        check(edited is not None and edited["text"] == "so, hello again", "B edits it")
        check(wait_for(lambda: page_texts(a_client, a_chat)[-1:] == ["so, hello again"], 30),
              "the edit reaches A")
        expect_ok(b_client, "delete_message", {"messageId": second.get("message_id")})
        check(wait_for(lambda: last_deleted(a_client, a_chat), 30), "the deletion reaches A")

        # A goes away; B writes meanwhile; A comes back with its history and gets it.
        ok, _ = a_client.call("quit_app")
        check(ok and a.wait() == 0, "A quits")
        away = expect_ok(b_client, "send_message", {"chatId": chat["id"], "text": "while away"})
        a = programs.start("a")
        a_client = a.connect()
        expect_ok(a_client, "unlock_profile", {"masterPassword": PASSWORD})
        check(page_texts(a_client, a_chat) == ["hello Alice", "hi Bob", ""],
              "A's history survives the restart")
        connect_to(b_client, a, a_view)
        check(wait_for(lambda: page_texts(a_client, a_chat)[-1:] == ["while away"], 40),
              "the message B sent while A was away arrives after A is back")
        check(away is not None and wait_for(
            lambda: message_status(b_client, chat["id"], away["message_id"])
            in ("delivered", "read"), 30), "B sees it delivered")

        # 500 more messages in B's chat, then B pages back through all of them: each once.
        for i in range(500):
            ok, _ = b_client.call("send_message", {"chatId": chat["id"], "text": "n%03d" % i})
            if not ok:
                check(False, "B sends message %d" % i)
                break
        total = len(all_messages(b_client, chat["id"]))
        seen = page_back(b_client, chat["id"], 50)
        check(total == 504 and len(seen) == total and len(set(seen)) == total,
              "paging back through %d messages returns each once (%d, %d distinct)"
              % (total, len(seen), len(set(seen))))

        # B restarts: the chat and its history are still there after unlocking.
        ok, _ = b_client.call("quit_app")
        check(ok and b.wait() == 0, "B quits")
        b = programs.start("b", netns)
        b_client = b.connect()
        expect_code(b_client, "list_chats", {}, "profile_locked")
        expect_code(b_client, "respond_chat_restore_consent", {"requestId": "r", "allow": True},
                    "profile_locked")
        expect_ok(b_client, "unlock_profile", {"masterPassword": PASSWORD})
        chats = expect_ok(b_client, "list_chats") or []
        check([c["id"] for c in chats] == [chat["id"]], "B's chat survives the restart")
        check(len(all_messages(b_client, chat["id"])) == 504, "B's history survives the restart")

        quit_programs((a, a_client), (b, b_client))
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
