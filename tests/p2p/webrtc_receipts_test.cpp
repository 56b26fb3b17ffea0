// "received" answers on a data channel that no requester takes: the channel handler hands them
// to the node as receipts, and the node marks the message delivered only when the answering peer
// is the node of the message's recipient. Real profile database in a temporary folder.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/channel.h"
#include "p2p/base/session_events.h"
#include "p2p/node_fixture.h"
#include "p2p/webrtc/data_channel_handlers.h"
#include "p2p/webrtc/delivery_receipts.h"
#include "storage/db.h"
#include "storage/statement.h"

namespace halvo::p2p::testing {
namespace {

using namespace std::chrono_literals;

core::Bytes response_frame(const core::Uuid& session, const std::string& message_id,
                           const std::string& status) {
  records::DirectResponse response = records::DirectResponse::received(message_id);
  response.status = status;
  records::WebRtcDataEnvelope envelope{1, session, core::Uuid::random_v4(),
                                       records::WebRtcDirectResponseFrame{response}};
  return *records::encode_webrtc_data_envelope(envelope);
}

// Which answers become receipts for the node: only "received" ones whose requester is not there
// to take them (no waiter, or a waiter whose requester dropped its slot).
TEST(WebRtcReceipts, UnclaimedReceivedAnswersGoToTheNode) {
  enum class Waiter { None, Waiting, Gone };
  struct Row {
    const char* name;
    const char* status;
    Waiter waiter;
    bool posted;
  };
  const std::vector<Row> rows = {
      {"received, nobody waits", "received", Waiter::None, true},
      {"received, the requester gave up", "received", Waiter::Gone, true},
      {"received, the requester takes it", "received", Waiter::Waiting, false},
      {"rejected, nobody waits", "rejected", Waiter::None, false},
      {"rejected, the requester gave up", "rejected", Waiter::Gone, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto [commands, receiver] = core::make_channel<NodeCommand>();
    auto poster = std::make_shared<EventPoster>(commands);
    WebRtcWaiters waiters;
    const core::Uuid id = core::Uuid::random_v4();
    DataSessionShared session(id, test_peer(1));
    const auto now = std::chrono::steady_clock::time_point{} + 1h;
    std::optional<core::ReplySlot<WebRtcDirectOutcome>> slot;
    if (row.waiter != Waiter::None) {
      auto [reply, waiting] = core::make_reply_slot<WebRtcDirectOutcome>();
      ASSERT_TRUE(waiters.add_direct(id, "m1", reply, now));
      if (row.waiter == Waiter::Waiting) {
        slot.emplace(std::move(waiting));
      }
    }
    handle_data_channel_message(session, *poster, waiters, response_frame(id, "m1", row.status),
                                now);
    auto posted = receiver.try_recv();
    EXPECT_EQ(posted.has_value(), row.posted);
    if (posted) {
      auto* box = std::get_if<WebRtcSessionEventBox>(&*posted);
      ASSERT_NE(box, nullptr);
      EXPECT_EQ(box->event->peer, test_peer(1));
      auto* receipt = std::get_if<WebRtcSessionEvent::UnclaimedReceipt>(&box->event->what);
      ASSERT_NE(receipt, nullptr);
      EXPECT_EQ(receipt->message_id, "m1");
    }
    if (slot) {
      EXPECT_TRUE(slot->try_take().has_value());
    }
  }
}

class WebRtcReceiptStore : public ProfileStore {
 protected:
  void add_outbox(const std::string& message_id, const std::string& recipient,
                  const std::string& status) {
    exec(
        "INSERT INTO outbox (id, message_id, chat_id, recipient_public_key, envelope_json, "
        "status, retry_count, next_retry_at, created_at, updated_at) VALUES ('" +
        core::new_uuid_v4() + "', '" + message_id + "', 'chat-1', '" + recipient + "', '{}', '" +
        status + "', 0, NULL, '2026-03-01T10:00:00+00:00', '2026-03-01T10:00:00+00:00')");
  }
  std::string outbox_status(const std::string& message_id) {
    auto db = storage::open_db(dir_);
    auto st = db->prepare("SELECT status FROM outbox WHERE message_id = ?1");
    EXPECT_TRUE(st.has_value());
    EXPECT_TRUE(st->bind(1, message_id).has_value());
    auto row = st->step();
    if (!row || !*row) {
      return "";
    }
    return st->column_text(0).value_or("");
  }
};

// The answer counts only from the recipient's own node and only while the row is open.
TEST_F(WebRtcReceiptStore, OnlyTheRecipientsNodeConfirmsAnOpenRow) {
  add_contact("bob", test_peer(2));
  add_contact("carol", test_peer(3));
  add_outbox("to-bob", "pk-bob", "sent");
  add_outbox("done", "pk-bob", "delivered");
  add_outbox("unknown-recipient", "pk-nobody", "pending");
  struct Row {
    const char* name;
    int peer;
    const char* message_id;
    std::optional<std::string> recipient;
  };
  const std::vector<Row> rows = {
      {"the recipient's node", 2, "to-bob", "pk-bob"},
      {"another contact's node", 3, "to-bob", std::nullopt},
      {"a stranger's node", 9, "to-bob", std::nullopt},
      {"an already delivered row", 2, "done", std::nullopt},
      {"a recipient that is no contact", 2, "unknown-recipient", std::nullopt},
      {"an unknown message", 2, "nothing", std::nullopt},
  };
  auto db = storage::open_db(dir_);
  ASSERT_TRUE(db.has_value());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(undelivered_message_for_peer(*db, test_peer(row.peer), row.message_id),
              row.recipient);
  }
}

TEST_F(WebRtcReceiptStore, AReceiptMarksTheRowDeliveredAndTellsTheUi) {
  add_contact("bob", test_peer(2));
  add_outbox("to-bob", "pk-bob", "sent");
  std::vector<std::pair<std::string, std::string>> events;
  UiEventSink sink = [&](std::string_view name, std::string payload) {
    events.emplace_back(std::string(name), std::move(payload));
  };
  auto db = storage::open_db(dir_);
  ASSERT_TRUE(db.has_value());
  apply_async_delivery_receipt(sink, *db, "to-bob", "pk-bob", clock_);
  EXPECT_EQ(outbox_status("to-bob"), "delivered");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "outbox-changed");
  EXPECT_EQ(events[0].second, R"({"chatId":"chat-1","messageId":"to-bob","status":"delivered",)"
                              R"("deliveryDiagnostic":null})");
  // Once delivered, the same answer again finds no open row.
  EXPECT_FALSE(undelivered_message_for_peer(*db, test_peer(2), "to-bob").has_value());
}

// An accepted attachment still to be streamed keeps its row open and raises no event: the
// stream reports when it ends.
TEST_F(WebRtcReceiptStore, AnAttachmentStillToStreamKeepsItsRowOpen) {
  add_contact("bob", test_peer(2));
  add_outbox("with-file", "pk-bob", "sent");
  exec(
      "INSERT INTO message_attachments (id, message_id, transfer_id, direction, "
      "file_name_encrypted, mime_type, media_kind, size_bytes, sha256_b64, "
      "file_key_b64_encrypted, chunk_size, chunk_count, status, bytes_transferred, total_bytes, "
      "created_at, updated_at, receiver_decision, chunks_acked) VALUES ('a1', 'with-file', 't1', "
      "'outbound', 'enc', 'application/octet-stream', 'file', 10, 'h', 'k', 262144, 2, "
      "'available', 0, 10, '2026-03-01T10:00:00+00:00', '2026-03-01T10:00:00+00:00', "
      "'accepted', 0)");
  std::vector<std::string> events;
  UiEventSink sink = [&](std::string_view name, std::string) { events.emplace_back(name); };
  auto db = storage::open_db(dir_);
  ASSERT_TRUE(db.has_value());
  apply_async_delivery_receipt(sink, *db, "with-file", "pk-bob", clock_);
  EXPECT_EQ(outbox_status("with-file"), "pending");
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace halvo::p2p::testing
