/*
 * Checks which waiting outbox rows become due when a peer shows up or the own network changes. The
 * fixture provides two contacts with a chat each; the tests add rows with chosen gaps between
 * updated_at and next_retry_at, call the selection functions with the virtual clock and read the
 * result back. That gap, not the time left until the retry, decides whether a pending row counts
 * as parked: in these cases 1800 seconds or more. A row made due has NULL in next_retry_at. The
 * last test bounds the work done instead of the result, by reading SQLite's step counter.
 */
#include "storage/outbox_selection.h"

#include <sqlite3.h>

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "outbox_fixture.h"

namespace halvo::storage {
namespace {

using testing::DeliveryDb;
using testing::OutboxRowFields;
using testing::test_peer_id;
using testing::test_time_text;

// Contact c-a owns the peer that the tests wake, and c-b with its own chat is the control that
// shows whether a call reaches beyond that peer. The default initialiser of peer_a_ runs before
// the constructor body, so the body can already use it.
class ParkedWake : public DeliveryDb {
 protected:
  ParkedWake() {
    add_contact("c-a", peer_a_, "pk-a");
    add_contact("c-b", test_peer_id(2), "pk-b");
    add_chat("chat-a");
    add_chat("chat-b");
    add_member("chat-a", "c-a", "pk-a");
    add_member("chat-b", "c-b", "pk-b");
  }
  const std::string peer_a_ = test_peer_id(1);
};

// Each case differs from a parked row in one respect, such as the gap, the status, the chat or a
// time that cannot be parsed. The gaps of 1800 and 1799 seconds pin the limit and show that it is
// inclusive.
TEST_F(ParkedWake, OnlyParkedPendingRowsOfThePeersChatsBecomeDue) {
  struct Case {
    const char* id;
    const char* chat;
    const char* status;
    std::optional<std::string> next_retry_at;
    std::string updated_at;
    bool woken;
  };
  // The rows were last updated 4000 seconds before the clock's time, so a write of the current
  // time to updated_at shows up. The retry time of "parked-exactly" is -4000 + 1800 = -2200,
  // already past for the clock, and the row must still be woken.
  const std::string t0 = test_time_text(-4000);
  const std::vector<Case> cases = {
      {"parked-exactly", "chat-a", "pending", test_time_text(-4000 + 1800), t0, true},
      {"parked-long", "chat-a", "pending", test_time_text(-4000 + 86400), t0, true},
      {"short-retry", "chat-a", "pending", test_time_text(-4000 + 1799), t0, false},
      {"fresh", "chat-a", "pending", t0, t0, false},
      {"no-retry-time", "chat-a", "pending", std::nullopt, t0, false},
      {"retry-not-a-time", "chat-a", "pending", std::string("soon"), t0, false},
      {"update-not-a-time", "chat-a", "pending", test_time_text(90000), "then", false},
      {"sent", "chat-a", "sent", test_time_text(-4000 + 3600), t0, false},
      {"mailbox-wait", "chat-a", "mailbox_wait", test_time_text(-4000 + 3600), t0, false},
      {"delivered", "chat-a", "delivered", test_time_text(-4000 + 3600), t0, false},
      {"other-peer", "chat-b", "pending", test_time_text(-4000 + 3600), t0, false},
  };
  for (const auto& c : cases) {
    OutboxRowFields row;
    row.id = c.id;
    row.message_id = std::string("m-") + c.id;
    row.chat_id = c.chat;
    row.status = c.status;
    row.next_retry_at = c.next_retry_at;
    row.updated_at = c.updated_at;
    add_outbox(row);
  }
  auto woken = wake_parked_outbox_rows_of_peer(storage_, peer_a_, clock_);
  ASSERT_TRUE(woken.has_value()) << woken.error().debug();
  EXPECT_EQ(*woken, 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string where = std::string(" FROM outbox WHERE id = '") + c.id + "'";
    if (c.woken) {
      EXPECT_EQ(scalar("SELECT next_retry_at" + where), "<null>");
      EXPECT_EQ(scalar("SELECT updated_at" + where), test_time_text());
    } else {
      // Rows left alone must keep both texts exactly, including "soon" and "then", which are no
      // times. COALESCE gives a missing time the same text as value_or does on the expected side.
      EXPECT_EQ(scalar("SELECT COALESCE(next_retry_at, '<null>')" + where),
                c.next_retry_at.value_or("<null>"));
      EXPECT_EQ(scalar("SELECT updated_at" + where), c.updated_at);
    }
  }
  // A woken row left the parked set: a second wake finds nothing.
  auto again = wake_parked_outbox_rows_of_peer(storage_, peer_a_, clock_);
  // The count would be 2 again if the wake matched pending rows that have no retry time.
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 0);
}

// A change of the own network ends every park, of every peer, and every short back-off; rows
// on a longer back-off, waiting for a mailbox receipt, in flight or finished keep their times.
TEST_F(ParkedWake, ANetworkChangeMakesEveryParkedAndShortWaitingRowDue) {
  const std::string t0 = test_time_text(-4000);
  struct Case {
    const char* id;
    const char* chat;
    const char* status;
    std::optional<std::string> next_retry_at;
    bool due;
  };
  // The gaps of 300 and 900 seconds stand on either side of the short back-off limit, and 1800 is
  // where parking begins. The row at 900 lies between the two ranges and keeps its time.
  const std::vector<Case> cases = {
      {"parked-a", "chat-a", "pending", test_time_text(-4000 + 1800), true},
      {"parked-b", "chat-b", "pending", test_time_text(-4000 + 86400), true},
      {"short", "chat-b", "pending", test_time_text(-4000 + 300), true},
      {"ladder", "chat-a", "pending", test_time_text(-4000 + 900), false},
      {"mailbox-wait", "chat-a", "mailbox_wait", test_time_text(-4000 + 3600), false},
      {"sent", "chat-a", "sent", test_time_text(-4000 + 3600), false},
      {"delivered", "chat-b", "delivered", test_time_text(-4000 + 3600), false},
  };
  for (const auto& c : cases) {
    OutboxRowFields row;
    row.id = c.id;
    row.message_id = std::string("m-") + c.id;
    row.chat_id = c.chat;
    row.status = c.status;
    row.next_retry_at = c.next_retry_at;
    row.updated_at = t0;
    add_outbox(row);
  }
  // A route that cooled down after dials failed while the network was down.
  exec(
      "INSERT INTO contact_peer_routes (id, contact_id, peer_id, multiaddr, source, "
      "failure_count, blocked_until, created_at, updated_at) VALUES ('r1', 'c-a', '" +
      peer_a_ + "', '/ip4/192.0.2.1/tcp/1/p2p/" + peer_a_ + "', 'invite', 3, '" +
      test_time_text(600) + "', '" + t0 + "', '" + t0 + "')");
  // The route is blocked until 600 seconds after the clock's time, so its block can end only
  // through this call and not by running out.
  auto changed = end_outbox_waits_on_network_change(storage_, clock_);
  ASSERT_TRUE(changed.has_value()) << changed.error().debug();
  // The three are parked-a, parked-b and short; the route that is released as well is not part of
  // the count.
  EXPECT_EQ(*changed, 3);
  // COALESCE is needed because joining NULL with text by || gives NULL in SQL, which would hide
  // the failure count.
  EXPECT_EQ(scalar("SELECT COALESCE(blocked_until, '<null>') || ' ' || failure_count FROM "
                   "contact_peer_routes WHERE id = 'r1'"),
            "<null> 3")
      << "the cool-down ends, the failures stay";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(scalar(std::string("SELECT COALESCE(next_retry_at, '<null>') FROM outbox WHERE id "
                                 "= '") +
                     c.id + "'"),
              c.due ? std::string("<null>") : c.next_retry_at.value_or("<null>"));
  }
}

// A connection from one of a contact's devices is a sign of the contact too: the contact's rows
// count as the device peer's, for the wake and for its drain; a disabled device's peer and a
// stranger's are no sign.
TEST_F(ParkedWake, AContactsActiveDeviceWakesAndDrainsTheContactsRows) {
  const std::string device = test_peer_id(5);
  const std::string disabled = test_peer_id(6);
  // The device belongs to contact c-a because its account is "pk-a", the contact's public key.
  add_device("pk-a", "dev-a", device);
  add_device("pk-a", "dev-off", disabled, "disabled_local");
  OutboxRowFields row;
  row.id = "parked";
  row.message_id = "m-parked";
  row.chat_id = "chat-a";
  row.next_retry_at = test_time_text(-4000 + 1800);
  row.updated_at = test_time_text(-4000);
  add_outbox(row);
  // The active device comes first and makes the row due. The zero for the other two peers still
  // means something, because wake_outbox_for_peer also counts pending rows that have no retry
  // time, unlike the wake of parked rows.
  for (const auto& [peer, sign] :
       {std::pair{device, true}, std::pair{disabled, false}, std::pair{test_peer_id(9), false}}) {
    SCOPED_TRACE(peer);
    EXPECT_EQ(*has_pending_outbox_for_peer(storage_, peer), sign);
    // An error becomes -1, which matches neither expected count.
    EXPECT_EQ(wake_outbox_for_peer(storage_, peer, clock_).value_or(-1), sign ? 1 : 0);
  }
  EXPECT_EQ(scalar("SELECT COALESCE(next_retry_at, '<null>') FROM outbox WHERE id = 'parked'"),
            "<null>");
  EXPECT_EQ(peer_wake_outbox_rows(storage_, device)->size(), 1U) << "the woken row drains";
  EXPECT_TRUE(peer_wake_outbox_rows(storage_, disabled)->empty());
}

// The wake runs after every delivered message. It reads the parked rows by their partial index:
// the virtual machine's steps stay far below one per pending row of a burst.
TEST_F(ParkedWake, StepsDoNotGrowWithTheFreshPendingRows) {
  constexpr int kFresh = 1000;
  // One transaction around the inserts avoids a commit for each of the 1000 rows.
  exec("BEGIN");
  for (int i = 0; i < kFresh; ++i) {
    OutboxRowFields row;
    row.id = "fresh-" + std::to_string(i);
    row.message_id = row.id;
    row.chat_id = "chat-a";
    // The retry time equals the default updated_at, a gap of 0, so these rows are pending but not
    // parked.
    row.next_retry_at = test_time_text();
    add_outbox(row);
  }
  exec("COMMIT");
  // Each wake clears the row's retry time, so it has to be parked again before the next call. OR
  // REPLACE allows this under the same id, and the gap of 7200 seconds is well above the limit.
  const auto park = [&] {
    exec(
        "INSERT OR REPLACE INTO outbox (id, message_id, chat_id, recipient_public_key, "
        "envelope_json, status, retry_count, next_retry_at, created_at, updated_at) VALUES "
        "('parked', 'm-parked', 'chat-a', 'pk-a', '{}', 'pending', 3, '" +
        test_time_text(7200) + "', '" + test_time_text() + "', '" + test_time_text() + "')");
  };
  park();
  ASSERT_EQ(wake_parked_outbox_rows_of_peer(storage_, peer_a_, clock_).value_or(-1), 1);
  park();
  // The wake's statement is now in the connection's cache; count its steps for one more call.
  for (sqlite3_stmt* s = sqlite3_next_stmt(storage_.raw(), nullptr); s != nullptr;
       s = sqlite3_next_stmt(storage_.raw(), s)) {
    (void)sqlite3_stmt_status(s, SQLITE_STMTSTATUS_VM_STEP, 1);
  }
  // The counters were just reset by the last argument 1, so the number read below covers this call
  // alone. The row was parked again beforehand, so the measured call has one row to wake.
  ASSERT_EQ(wake_parked_outbox_rows_of_peer(storage_, peer_a_, clock_).value_or(-1), 1);
  // The value -1 remains if no statement matches, which separates a missing statement from a cheap
  // one.
  int steps = -1;
  for (sqlite3_stmt* s = sqlite3_next_stmt(storage_.raw(), nullptr); s != nullptr;
       s = sqlite3_next_stmt(storage_.raw(), s)) {
    // The statement is found by the beginning of its SQL text, so a change to how the wake's
    // UPDATE starts has to be repeated here.
    if (std::string_view(sqlite3_sql(s)).starts_with("UPDATE outbox SET next_retry_at = NULL")) {
      steps = sqlite3_stmt_status(s, SQLITE_STMTSTATUS_VM_STEP, 0);
    }
  }
  ASSERT_GE(steps, 0) << "the wake's statement is not in the cache";
  // A walk over the pending rows takes at least one step for each, so it could not stay below
  // 1000.
  EXPECT_LT(steps, kFresh) << "the wake walked the pending rows";
}

}  // namespace
}  // namespace halvo::storage
