// The main road between two profiles in one process, through the command registry: an invite
// from A, B adding A and seeing A's fingerprint, B's message reaching A as a contact request,
// A accepting and opening the chat (with its read receipt), an edit and a deletion travelling as
// their own outbox rows; then each command's refusals with their exact answers.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "api/main_road_fixture.h"
#include "api/registry/answer.h"
#include "core/base64.h"
#include "records/read_receipt.h"

namespace halvo::api {
namespace {

namespace json = boost::json;
using test::body;
using test::error_json;
using test::Party;

// Throws when the member is missing or is not a text, so members that may be absent are checked
// with contains() instead.
std::string text_of(const json::value& value, std::string_view key) {
  return std::string(value.at(key).as_string());
}

// One conversation in which each step works on what the step before stored. The parties share no
// store: what one sends is visible to the other only after deliver(), so every send, edit or
// deletion is followed by a delivery before the other side is read. Steps inserted in the middle
// change the outbox counts and the wake list checked further down.
TEST(MainRoadTest, InviteContactMessageAcceptReadEditDelete) {
  Party alice("Alice", 1);
  Party bob("Bob", 2);
  alice.h.port.node_.listen_addresses = {"/ip4/127.0.0.1/tcp/4001", "/ip4/198.51.100.7/tcp/4001",
                                         "/ip4/192.168.1.5/tcp/4001"};

  std::string invite = alice.ok("generate_invite_string").as_string().c_str();
  json::value card = bob.ok("parse_invite_string", body({{"inviteString", invite}}));
  EXPECT_EQ(text_of(card, "fingerprint"), alice.fingerprint);
  EXPECT_EQ(text_of(card, "peer_id"), alice.peer_id);
  EXPECT_EQ(card.at("multiaddrs"), (json::array{"/ip4/192.168.1.5/tcp/4001"}));
  EXPECT_EQ(text_of(card, "suggested_display_name"), "Alice");

  // A display name of nothing but spaces counts as not given, so the contact takes the name
  // suggested by the invite, "Alice".
  json::value contact =
      bob.ok("add_contact", body({{"inviteString", invite}, {"displayName", "  "}}));
  EXPECT_EQ(text_of(contact, "fingerprint"), alice.fingerprint);
  EXPECT_EQ(text_of(contact, "display_name"), "Alice");
  EXPECT_EQ(text_of(contact, "trust_status"), "unverified");
  EXPECT_FALSE(contact.at("is_self").as_bool());
  json::value contacts = bob.ok("list_contacts");
  ASSERT_EQ(contacts.as_array().size(), 1u);
  EXPECT_EQ(text_of(contacts.at(0), "presence_label"), "Offline");

  std::string bob_chat = text_of(
      bob.ok("create_direct_chat", body({{"contactId", text_of(contact, "local_id")}})), "id");
  // Sending stores the message and queues it, and no more: the status is pending, one outbox row
  // waits and the port is woken once for this chat. Nothing has reached Alice yet.
  json::value sent = bob.ok("send_message", body({{"chatId", bob_chat}, {"text", "hello Alice"}}));
  EXPECT_EQ(text_of(sent, "status"), "pending");
  EXPECT_EQ(text_of(sent, "recipient_public_key"), alice.public_key);
  EXPECT_EQ(bob.h.port.chat_wakes(), (std::vector<std::string>{bob_chat}));
  EXPECT_EQ(test::outbox_rows(bob, "pending"), 1);

  // The sizes are asserted rather than expected, since the lines after them index into the lists.
  ASSERT_EQ(test::deliver(bob, alice), 1);
  json::value alice_contacts = alice.ok("list_contacts");
  ASSERT_EQ(alice_contacts.as_array().size(), 1u);
  EXPECT_EQ(text_of(alice_contacts.at(0), "trust_status"), "pending");
  EXPECT_EQ(text_of(alice_contacts.at(0), "public_key"), bob.public_key);
  // Compared through call() because ok() also gives a null value for a failed command; the exact
  // text "null" tells success from failure. Accepting moves the contact from pending to
  // unverified, not to verified.
  EXPECT_EQ(alice
                .call("accept_contact_request",
                      body({{"contactId", text_of(alice_contacts.at(0), "local_id")}}))
                .json,
            "null");
  EXPECT_EQ(text_of(alice.ok("list_contacts").at(0), "trust_status"), "unverified");

  json::value chats = alice.ok("list_chats");
  ASSERT_EQ(chats.as_array().size(), 1u);
  // Alice's store has a chat id of its own for this conversation, so it is looked up here and
  // bob_chat is not used for her commands. The message id, in contrast, is the same on both sides.
  std::string alice_chat = text_of(chats.at(0), "id");
  EXPECT_EQ(chats.at(0).at("unread_count").as_int64(), 1);
  // Written by hand because limit has to be a JSON number and body() writes texts only.
  json::value page =
      alice.ok("get_chat_messages_page", R"({"chatId":")" + alice_chat + R"(","limit":50})");
  ASSERT_EQ(page.as_array().size(), 1u);
  EXPECT_EQ(text_of(page.at(0), "text"), "hello Alice");
  EXPECT_EQ(text_of(page.at(0), "message_id"), text_of(sent, "message_id"));

  // Opening the chat marks it read and posts one receipt, signed over the message's id.
  EXPECT_EQ(alice.call("mark_chat_opened", body({{"chatId", alice_chat}})).json, "null");
  auto receipts = alice.h.port.receipts();
  ASSERT_EQ(receipts.size(), 1u);
  // The receipt is addressed to the sender's node, while the key inside it is the reader's: Bob's
  // peer id outside, Alice's public key within.
  EXPECT_EQ(receipts[0].peer.to_string(), bob.peer_id);
  EXPECT_EQ(receipts[0].receipt.message_ids,
            (std::vector<std::string>{text_of(sent, "message_id")}));
  EXPECT_EQ(receipts[0].receipt.reader_public_key, alice.public_key);
  EXPECT_EQ(receipts[0].receipt.protocol_version, "/halvo/read-receipt/1.0.0");
  EXPECT_EQ(alice.ok("list_chats").at(0).at("unread_count").as_int64(), 0);
  EXPECT_EQ(alice.call("mark_chat_opened", body({{"chatId", alice_chat}})).json, "null");
  // receipts() gives the whole list so far, so a size still at 1 shows that the second opening
  // posted none.
  EXPECT_EQ(alice.h.port.receipts().size(), 1u);  // nothing new was unread

  // Bob's view of his message after the delivery.
  json::value states = bob.ok("get_chat_message_states", body({{"chatId", bob_chat}}));
  // The status is delivered and not read: deliver() carries outbox rows only, and Alice's receipt
  // stays with her port.
  EXPECT_EQ(text_of(states.at(0), "status"), "delivered");
  EXPECT_FALSE(states.at(0).as_object().contains("delivery_diagnostic"));

  // An edit and a deletion each queue a notice of their own and keep the message's row.
  json::value edited =
      bob.ok("edit_message",
             body({{"messageId", text_of(sent, "message_id")}, {"newText", "  hello again  "}}));
  // The spaces around the new text are trimmed before it is stored.
  EXPECT_EQ(text_of(edited, "text"), "hello again");
  EXPECT_TRUE(edited.as_object().contains("edited_at"));
  // The count is 1 and not 2, because the row of the original send was marked delivered earlier;
  // the one pending row is the edit's notice.
  EXPECT_EQ(test::outbox_rows(bob, "pending"), 1);
  ASSERT_EQ(test::deliver(bob, alice), 1);
  json::value after_edit = alice.ok("get_chat_messages", body({{"chatId", alice_chat}}));
  EXPECT_EQ(text_of(after_edit.at(0), "text"), "hello again");

  json::value deleted =
      bob.ok("delete_message", body({{"messageId", text_of(sent, "message_id")}}));
  // A deletion empties the text and sets deleted_at but leaves the message in the chat, so it
  // still takes a place in later pages.
  EXPECT_EQ(text_of(deleted, "text"), "");
  EXPECT_TRUE(deleted.as_object().contains("deleted_at"));
  EXPECT_EQ(test::outbox_rows(bob, "pending"), 1);
  ASSERT_EQ(test::deliver(bob, alice), 1);
  json::value after_delete = alice.ok("get_chat_messages", body({{"chatId", alice_chat}}));
  EXPECT_TRUE(after_delete.at(0).as_object().contains("deleted_at"));
  // The wake list is never cleared here: one entry each for the send, the edit and the deletion.
  EXPECT_EQ(bob.h.port.chat_wakes(), (std::vector<std::string>{bob_chat, bob_chat, bob_chat}));

  // Alice replies; Bob's earlier message can no longer be edited, and her reply is not his.
  std::string older = text_of(
      bob.ok("send_message", body({{"chatId", bob_chat}, {"text", "second"}})), "message_id");
  // Bob's second message has to arrive before Alice answers, so that her reply comes after it and
  // closes it for editing.
  ASSERT_EQ(test::deliver(bob, alice), 1);
  json::value reply = alice.ok("send_message", body({{"chatId", alice_chat}, {"text", "hi Bob"}}));
  EXPECT_EQ(text_of(reply, "recipient_public_key"), bob.public_key);
  ASSERT_EQ(test::deliver(alice, bob), 1);
  json::value bob_page =
      bob.ok("get_chat_messages_page", R"({"chatId":")" + bob_chat + R"(","limit":10})");
  // The three are the deleted message, "second" and the reply, oldest first, which puts the reply
  // at index 2.
  ASSERT_EQ(bob_page.as_array().size(), 3u);
  EXPECT_EQ(text_of(bob_page.at(2), "text"), "hi Bob");
  EXPECT_EQ(text_of(bob_page.at(2), "direction"), "inbound");
  EXPECT_EQ(bob.call("edit_message", body({{"messageId", older}, {"newText", "changed"}})).json,
            error_json(core::AppErrorKind::MessageMutationLocked));
  // The reply is the newest message, so what refuses the change is its author being Alice, with a
  // different error from the one for a message of Bob's own that is locked.
  EXPECT_EQ(bob.call("edit_message",
                     body({{"messageId", text_of(reply, "message_id")}, {"newText", "mine"}}))
                .json,
            error_json(core::AppErrorKind::MessagePermissionDenied));
  EXPECT_EQ(bob.call("delete_message", body({{"messageId", text_of(reply, "message_id")}})).json,
            error_json(core::AppErrorKind::MessagePermissionDenied));
  EXPECT_EQ(bob.call("edit_message",
                     body({{"messageId", text_of(sent, "message_id")}, {"newText", "again"}}))
                .json,
            error_json(core::AppErrorKind::MessageMutationLocked));  // deleted
}

// Adding one's own invite is accepted and gives a contact marked as self, whose direct chat is
// marked as the self chat. A note there has no one to travel to: it is stored as read at once,
// with no outbox row and no wake, so the test needs no second party and no deliver().
TEST(MainRoadTest, OwnInviteGivesTheNoteToSelfChat) {
  Party alice("Alice", 3);
  std::string invite = alice.ok("generate_invite_string").as_string().c_str();
  json::value self = alice.ok("add_contact", body({{"inviteString", invite}, {"displayName", ""}}));
  EXPECT_TRUE(self.at("is_self").as_bool());
  json::value chat =
      alice.ok("create_direct_chat", body({{"contactId", text_of(self, "local_id")}}));
  EXPECT_TRUE(chat.at("is_self_chat").as_bool());
  json::value note =
      alice.ok("send_message", body({{"chatId", text_of(chat, "id")}, {"text", "x"}}));
  EXPECT_EQ(text_of(note, "status"), "read");
  EXPECT_EQ(test::outbox_rows(alice, "pending"), 0);
  EXPECT_TRUE(alice.h.port.chat_wakes().empty());
}

// One row of the refusal table: args is the raw JSON body and answer the complete error text,
// compared character for character.
struct Refusal {
  const char* command;
  std::string args;
  std::string answer;
};

// Bob first gets a real contact, chat and message, so that each row can be wrong in one respect
// while its other ids exist. The table runs against that state, the state is then checked to be
// unchanged, and the last part turns to Alice, who holds Bob's message as a pending request.
TEST(MainRoadTest, RefusalsAnswerTheirExactErrors) {
  Party alice("Alice", 4);
  Party bob("Bob", 5);
  std::string invite = alice.ok("generate_invite_string").as_string().c_str();
  json::value contact =
      bob.ok("add_contact", body({{"inviteString", invite}, {"displayName", "A"}}));
  std::string contact_id = text_of(contact, "local_id");
  std::string chat = text_of(bob.ok("create_direct_chat", body({{"contactId", contact_id}})), "id");
  std::string message =
      text_of(bob.ok("send_message", body({{"chatId", chat}, {"text", "first"}})), "message_id");
  // One id for all kinds of lookup: no contact, chat or message in the test has it.
  const std::string unknown = "00000000-0000-4000-8000-000000000000";
  // A text whose sealed envelope the peer could never take in one direct message.
  const std::string too_long(800 * 1024, 'x');
  // Alice's invite with one byte of its signature changed.
  std::string forged = invite;
  // An ending of 'A' becomes 'B' and any other ending becomes 'A', so the copy has the invite's
  // length but is certain to differ from it.
  forged.back() = forged.back() == 'A' ? 'B' : 'A';

  using K = core::AppErrorKind;
  // Some answers are less obvious than the rest. Accept and reject name a contact that exists, but
  // it is not a pending request, so they answer ContactNotFound. A quoted message that is unknown
  // gives ChatNotFound although the chat is real. A missing key is reported before the other
  // values are looked at: the invite "x" is not what that row fails on. Retrying an unknown
  // message gives an internal error with the query's text, unlike edit and delete, which answer
  // MessageNotFound.
  const std::vector<Refusal> rows = {
      {"add_contact", body({{"inviteString", "halvo:v3:e30=:AAAA"}, {"displayName", ""}}),
       error_json(K::InvalidInviteString)},
      {"add_contact", body({{"inviteString", ""}, {"displayName", ""}}),
       error_json(K::InvalidInviteString)},
      {"add_contact",
       body({{"inviteString", invite.substr(0, invite.size() / 2)}, {"displayName", "A"}}),
       error_json(K::InvalidInviteString)},
      {"add_contact", body({{"inviteString", forged}, {"displayName", "A"}}),
       error_json(K::InvalidInviteString)},
      {"add_contact", R"({"inviteString":"x"})",
       test::text_json("invalid args `displayName` for command `add_contact`: command add_contact "
                       "missing required key displayName")},
      {"parse_invite_string", body({{"inviteString", "halvo:v9:a:b"}}),
       error_json(K::InvalidInviteString)},
      {"rename_contact", body({{"contactId", contact_id}, {"displayName", " \t "}}),
       R"({"code":"internal","message":"contact name is empty"})"},
      {"rename_contact", body({{"contactId", unknown}, {"displayName", "Z"}}),
       error_json(K::ContactNotFound)},
      {"accept_contact_request", body({{"contactId", contact_id}}), error_json(K::ContactNotFound)},
      {"reject_contact_request", body({{"contactId", contact_id}}), error_json(K::ContactNotFound)},
      {"refresh_contact_presence", body({{"contactId", contact_id}}),
       error_json(K::ContactNotFound)},
      {"verify_contact", body({{"contactId", unknown}}), error_json(K::ContactNotFound)},
      {"delete_contact", body({{"contactId", unknown}}), error_json(K::ContactNotFound)},
      {"create_direct_chat", body({{"contactId", unknown}}), error_json(K::ContactNotFound)},
      {"send_message", body({{"chatId", unknown}, {"text", "hi"}}), error_json(K::ChatNotFound)},
      {"send_message", body({{"chatId", chat}, {"text", "hi"}, {"quotedMessageId", unknown}}),
       error_json(K::ChatNotFound)},
      {"send_message", body({{"chatId", chat}, {"text", too_long}}),
       error_json(K::MessageDeliveryFailed)},
      {"send_message", R"({"chatId":")" + chat + R"("})",
       test::text_json("invalid args `text` for command `send_message`: command send_message "
                       "missing required key text")},
      {"edit_message", body({{"messageId", message}, {"newText", "   "}}),
       error_answer(core::AppError::internal("message text cannot be empty"))},
      {"edit_message", body({{"messageId", unknown}, {"newText", "x"}}),
       error_json(K::MessageNotFound)},
      {"delete_message", body({{"messageId", unknown}}), error_json(K::MessageNotFound)},
      {"retry_message", body({{"messageId", unknown}}),
       error_answer(core::AppError::internal("Query returned no rows"))},
      {"mark_chat_opened", body({{"chatId", unknown}}), error_json(K::ChatNotFound)},
      {"set_chat_pinned", R"({"chatId":")" + unknown + R"(","pinned":true})",
       error_json(K::ChatNotFound)},
      {"delete_chat", body({{"chatId", unknown}}), error_json(K::ChatNotFound)},
      {"clear_chat_history", body({{"chatId", unknown}}), error_json(K::ChatNotFound)},
      {"connect_peer", body({{"multiaddr", "not an address"}}),
       error_json(K::InvalidBootstrapNodeAddress)},
  };
  for (const auto& row : rows) {
    test::Answer answer = bob.call(row.command, row.args);
    EXPECT_FALSE(answer.ok) << row.command;
    // The arguments are cut to 120 characters in the failure text, because one row carries a
    // message of 819200 bytes.
    EXPECT_EQ(answer.json, row.answer) << row.command << " " << row.args.substr(0, 120);
  }
  // Nothing a refusal touched was stored: the one message and its one row are all there is.
  EXPECT_EQ(bob.ok("get_chat_messages", body({{"chatId", chat}})).as_array().size(), 1u);
  // Covers the sends that failed, the oversized one and the one with the unknown quote: neither
  // left a queued row behind.
  EXPECT_EQ(test::outbox_rows(bob, "pending"), 1);
  // The rename to blanks did not touch the stored name.
  EXPECT_EQ(text_of(bob.ok("list_contacts").at(0), "display_name"), "A");

  // Alice's pending request of Bob is the one contact that accept can promote.
  ASSERT_EQ(test::deliver(bob, alice), 1);
  std::string request = text_of(alice.ok("list_contacts").at(0), "local_id");
  // The refused refresh leaves the request in place, which the rejection right after it relies on.
  EXPECT_EQ(alice.call("refresh_contact_presence", body({{"contactId", request}})).json,
            error_json(K::ContactNotFound));
  // Rejecting removes more than the contact: the chat that the incoming message had opened goes
  // with it, so both lists end up empty.
  EXPECT_EQ(alice.call("reject_contact_request", body({{"contactId", request}})).json, "null");
  EXPECT_TRUE(alice.ok("list_contacts").as_array().empty());
  EXPECT_TRUE(alice.ok("list_chats").as_array().empty());
}

// Locks a fresh profile and runs each guarded command against it, then the commands that have to
// work without a session. The profile stays locked to the end, so the second half also shows that
// those commands do not depend on an unlocked store.
TEST(MainRoadTest, SessionGuardedCommandsAnswerProfileLockedWhileLocked) {
  Party bob("Bob", 6);
  EXPECT_EQ(bob.call("lock_profile").json, "null");
  const std::string locked = error_json(core::AppErrorKind::ProfileLocked);
  // The quotation marks are part of the value, so it can be joined straight into the JSON bodies
  // below.
  const std::string id = R"("00000000-0000-4000-8000-000000000000")";
  // The bodies carry the keys their commands require, so a refusal comes from the lock and not
  // from the arguments. The lock is also answered ahead of checks on the values: the invite "x"
  // and ids that match nothing would otherwise give errors of their own.
  const std::vector<std::pair<const char*, std::string>> guarded = {
      {"add_contact", R"({"inviteString":"x","displayName":""})"},
      {"accept_contact_request", R"({"contactId":)" + id + "}"},
      {"verify_contact", R"({"contactId":)" + id + "}"},
      {"rename_contact", R"({"contactId":)" + id + R"(,"displayName":"n"})"},
      {"refresh_contact_presence", R"({"contactId":)" + id + "}"},
      {"create_direct_chat", R"({"contactId":)" + id + "}"},
      {"send_message", R"({"chatId":)" + id + R"(,"text":"t"})"},
      {"edit_message", R"({"messageId":)" + id + R"(,"newText":"t"})"},
      {"delete_message", R"({"messageId":)" + id + "}"},
      {"retry_message", R"({"messageId":)" + id + "}"},
      {"mark_chat_opened", R"({"chatId":)" + id + "}"},
      {"set_chat_pinned", R"({"chatId":)" + id + R"(,"pinned":false})"},
      {"clear_outbox", "{}"},
      {"list_pending_outbox_per_peer", "{}"},
      {"respond_chat_restore_consent", R"({"requestId":"r","allow":true})"},
      {"generate_invite_string", "{}"},
      {"generate_invite_with_routing", "{}"},
      {"get_network_routes_status", "{}"},
      {"list_chats", "{}"},
      {"list_contacts", "{}"},
      {"get_chat_messages", R"({"chatId":)" + id + "}"},
      {"get_chat_messages_page", R"({"chatId":)" + id + R"(,"limit":5})"},
      {"get_chat_messages_delta", R"({"chatId":)" + id + R"(,"afterCreatedAt":""})"},
      {"get_chat_message_states", R"({"chatId":)" + id + "}"},
      {"delete_chat", R"({"chatId":)" + id + "}"},
      {"clear_chat_history", R"({"chatId":)" + id + "}"},
  };
  for (const auto& [command, args] : guarded) {
    EXPECT_EQ(bob.call(command, args).json, locked) << command;
  }
  // The restore answer is the user's: nothing reached the node while locked.
  EXPECT_TRUE(bob.h.port.node_calls().empty());

  // Plain settings, the node alone and reading an invite need no session.
  EXPECT_EQ(bob.call("get_connect_policy").json, R"("standard")");
  EXPECT_EQ(bob.call("set_connect_policy", R"({"policy":"lan_only"})").json, "null");
  // Read back to show that the new policy was kept while locked, and not merely accepted.
  EXPECT_EQ(bob.call("get_connect_policy").json, R"("lan_only")");
  EXPECT_EQ(bob.call("get_offline_delivery_enabled").json, "true");
  EXPECT_EQ(bob.call("notify_app_resumed").json, "null");
  EXPECT_EQ(bob.call("notify_app_backgrounded").json, "null");
  EXPECT_EQ(bob.call("force_relay_refresh").json, "2");
  EXPECT_EQ(bob.call("connect_peer", R"({"multiaddr":"/ip4/192.0.2.1/tcp/4001"})").json, "null");
  // The full list is compared in order, so an extra, missing or moved node request fails the test.
  // The dial entry holds the address just as connect_peer received it.
  EXPECT_EQ(bob.h.port.node_calls(),
            (std::vector<std::string>{"reset_backoff", "wake_pending", "background 0", "reconnect",
                                      "reset_backoff", "wake_pending", "background 1",
                                      "relay_refresh", "dial /ip4/192.0.2.1/tcp/4001"}));
}

}  // namespace
}  // namespace halvo::api
