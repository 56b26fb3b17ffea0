// The payloads of the UI events the node raises: exact member names, order and absent values.
#include <gtest/gtest.h>

#include "p2p/link/ui_events.h"
#include "p2p/node_fixture.h"

namespace halvo::p2p::testing {
namespace {

// Whole strings are compared here, so a reordered member or an extra space fails the test just as
// a wrong value does.
TEST(UiEventPayloads, InboxChanged) {
  // The raw literal keeps its backslashes: an id holding plain quotes has to come out with each
  // one escaped for JSON.
  EXPECT_EQ(inbox_changed_payload("chat-1", "msg-\"2\""),
            R"({"chatId":"chat-1","messageId":"msg-\"2\""})");
}

TEST(UiEventPayloads, AppNotificationOmitsAbsentMembers) {
  // silent is not set here yet is expected as false, so it is written even at its default, unlike
  // the ids and texts left unset.
  AppNotification n;
  n.kind = "call";
  n.created_at = "2026-03-01T10:00:00+00:00";
  EXPECT_EQ(app_notification_payload(n),
            R"({"kind":"call","createdAt":"2026-03-01T10:00:00+00:00","silent":false})");
  // The same object is filled further, so created_at carries over from the first half. The output
  // order is the payload's own: createdAt comes after callId although it was assigned first.
  n.kind = "message";
  n.chat_id = "c";
  n.message_id = "m";
  n.contact_id = "k";
  n.contact_name = "Ann";
  n.preview = "hi";
  n.call_id = "x";
  n.silent = true;
  EXPECT_EQ(
      app_notification_payload(n),
      R"({"kind":"message","chatId":"c","messageId":"m","contactId":"k","contactName":"Ann",)"
      R"("preview":"hi","callId":"x","createdAt":"2026-03-01T10:00:00+00:00","silent":true})");
}

TEST(UiEventPayloads, CallIceCandidateWritesNullsInSnakeCase) {
  EXPECT_EQ(call_ice_candidate_payload({"call", "cand", std::nullopt, std::nullopt}),
            R"({"call_id":"call","candidate":"cand","sdp_mid":null,"sdp_m_line_index":null})");
  // 65535 is the largest 16-bit value and must come out as a bare number, while the mid "0" stays
  // a quoted string.
  EXPECT_EQ(call_ice_candidate_payload({"call", "cand", "0", 65535}),
            R"({"call_id":"call","candidate":"cand","sdp_mid":"0","sdp_m_line_index":65535})");
}

TEST(UiEventPayloads, CallStateChanged) {
  // The call arguments are already JSON text and go in as they are, giving a nested object rather
  // than an escaped string.
  EXPECT_EQ(call_state_changed_payload(std::nullopt, R"({"id":"e"})"),
            R"({"current":null,"ended":{"id":"e"}})");
  EXPECT_EQ(call_state_changed_payload(R"({"id":"c"})", std::nullopt),
            R"({"current":{"id":"c"},"ended":null})");
}

TEST(UiEventPayloads, ChatTransportChangedIsAnObject) {
  const auto peer = test_peer(1);
  EXPECT_EQ(chat_transport_changed_payload(peer), "{\"peerId\":\"" + peer.to_string() + "\"}");
}

TEST(UiEventPayloads, AttachmentTransferChangedBothForms) {
  EXPECT_EQ(attachment_transfer_changed_payload({"c", "m", "a", "receiving", 262144, 1000000}),
            R"({"chatId":"c","messageId":"m","attachmentId":"a","status":"receiving",)"
            R"("bytesTransferred":262144,"totalBytes":1000000})");
  EXPECT_EQ(attachment_transfer_changed_short_payload("c", "m"),
            R"({"chatId":"c","messageId":"m"})");
}

}  // namespace
}  // namespace halvo::p2p::testing
