// Outbox rows: due tests and short back-off boundaries, per-peer readers, wake and expedite,
// and the by-row-id outcome writes.
#include "storage/outbox.h"

#include <thread>

#include <gtest/gtest.h>

#include "core/time.h"
#include "outbox_fixture.h"

namespace halvo::storage {
namespace {

using testing::OutboxRowFields;
using testing::test_peer_id;
using testing::test_time;
using testing::test_time_text;

// Shared seed for the tests: one contact on peer A who is a member of chat-1. Tests that add a row
// without naming a chat or message get it under chat-1 and m1, so the per-peer readers reach it
// through the chat's member and that member's contact. The two peer texts have default
// initialisers, which run before the constructor body, so peer_a_ is already set when the contact
// is added.
class OutboxTest : public testing::DeliveryDb {
 protected:
  OutboxTest() {
    add_contact("c1", peer_a_, "pk-a");
    add_chat("chat-1");
    add_member("chat-1", std::string("c1"), "pk-a");
  }
  std::string status_of(const std::string& id) {
    return scalar("SELECT status FROM outbox WHERE id = '" + id + "'");
  }
  // A NULL column reads back as the text "<null>", which is how the tests tell a cleared retry
  // time from a stored one.
  std::string next_of(const std::string& id) {
    return scalar("SELECT next_retry_at FROM outbox WHERE id = '" + id + "'");
  }
  const std::string peer_a_ = test_peer_id(1);
  const std::string peer_b_ = test_peer_id(2);
};

// An outbox without rows is a normal state, not a failure: lists come back empty, lookups give
// nullopt, wake and expedite report 0 rows, and the delete still succeeds.
TEST_F(OutboxTest, EmptyOutboxAnswersNothingEverywhere) {
  EXPECT_TRUE(peers_with_pending_outbox(storage_)->empty());
  EXPECT_FALSE(*outbox_has_due_work(storage_, 30, clock_));
  EXPECT_FALSE(*has_pending_outbox_for_peer(storage_, peer_a_));
  EXPECT_FALSE(*has_due_outbox_for_peer(storage_, peer_a_, clock_));
  EXPECT_TRUE(due_outbox_per_peer(storage_, clock_)->empty());
  EXPECT_TRUE(pending_outbox_per_peer(storage_)->empty());
  EXPECT_EQ(*undelivered_recipient(storage_, "m1"), std::nullopt);
  EXPECT_EQ(*count_active_outbox_for_chat(storage_, "chat-1"), 0);
  EXPECT_EQ(*active_delivery_path_for_chat(storage_, "chat-1"), std::nullopt);
  EXPECT_EQ(*wake_outbox_for_peer(storage_, peer_a_, clock_), 0);
  EXPECT_EQ(*expedite_short_outbox_retries(storage_, clock_), 0);
  EXPECT_TRUE(delete_outbox_rows_for_message(storage_, "m1").has_value());
}

// Rows updated at T and retried at T + delta; "now" is T, so only the short back-off can make a
// future row due.
TEST_F(OutboxTest, ShortBackOffBoundariesDecideDueAndExpedite) {
  // Due and expedited are separate answers. A retry text that is no time can still count as due by
  // the way it sorts against now, but expediting needs a real time within the short back-off, or
  // no retry time at all, so it leaves such a row alone.
  struct Case {
    const char* name;
    std::optional<std::string> next_retry_at;
    bool due;
    bool expedited;
  };
  const Case cases[] = {
      {"299 s ahead", test_time_text(299), true, true},
      {"exactly 300 s ahead", test_time_text(300), true, true},
      {"301 s ahead", test_time_text(301), false, false},
      {"no retry time", std::nullopt, true, true},
      {"in the past", test_time_text(-5), true, true},
      {"not a time, sorts before now", std::string(""), true, false},
      {"not a time, sorts after now", std::string("zzz"), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM outbox");
    add_outbox({.id = "r1", .next_retry_at = c.next_retry_at});
    EXPECT_EQ(*has_due_outbox_for_peer(storage_, peer_a_, clock_), c.due);
    EXPECT_EQ(due_outbox_per_peer(storage_, clock_)->size(), c.due ? 1U : 0U);
    EXPECT_EQ(due_outbox_rows(storage_, 10, clock_)->size(), c.due ? 1U : 0U);
    // Moving the clock shows that the back-off is measured from the row's updated_at and not from
    // now. One second later the 301 s row is 300 s ahead of now, which would be short enough, yet
    // it must still be left alone because its own back-off is 301 s.
    clock_.advance(std::chrono::seconds(1));
    EXPECT_EQ(*expedite_short_outbox_retries(storage_, clock_), c.expedited ? 1 : 0);
    // The next case expects now to be T again; without the reset its 301 s row would be judged
    // from T + 1 and the due boundary would shift by a second.
    clock_.set_wall(test_time());
    // The retry time is empty afterwards either because the expedite cleared it or because the
    // case began without one. A row that began without one still counts as expedited, so the count
    // above is of rows matched, not of retry times removed.
    EXPECT_EQ(next_of("r1") == "<null>", c.expedited || !c.next_retry_at);
    EXPECT_EQ(status_of("r1"), "pending");  // expediting never changes the status
  }
}

// With a horizon of 30 s, a pending row due in 20 s is work and one due in 40 s is not. A sent row
// is work however far off its retry time lies (9999 s here), while the waiting and final statuses
// are not, even with no retry time at all.
TEST_F(OutboxTest, DueWorkHorizonAndStatuses) {
  struct Case {
    const char* status;
    std::optional<std::string> next_retry_at;
    bool due_work;
  };
  const Case cases[] = {
      {"pending", test_time_text(20), true}, {"pending", test_time_text(40), false},
      {"pending", std::nullopt, true},       {"sent", test_time_text(9999), true},
      {"mailbox_wait", std::nullopt, false}, {"deferred", std::nullopt, false},
      {"delivered", std::nullopt, false},    {"failed", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " " + c.next_retry_at.value_or("null"));
    exec("DELETE FROM outbox");
    add_outbox({.id = "r1", .status = c.status, .next_retry_at = c.next_retry_at});
    EXPECT_EQ(*outbox_has_due_work(storage_, 30, clock_), c.due_work);
  }
}

// A wake turns pending and mailbox_wait rows into pending rows without a retry time. Sent,
// deferred, delivered and failed rows of the same peer keep both status and retry time, and so
// does the other peer's pending row.
TEST_F(OutboxTest, WakeTouchesOnlyPendingAndMailboxRowsOfThatPeer) {
  add_contact("c2", peer_b_, "pk-b");
  add_chat("chat-2");
  add_member("chat-2", std::string("c2"), "pk-b");
  const char* statuses[] = {"pending", "mailbox_wait", "sent", "deferred", "delivered", "failed"};
  for (const char* status : statuses) {
    // The retry time lies an hour ahead and the path is filled in, so a later check can tell a row
    // that was woken from one left alone, and can see that waking keeps the delivery path.
    add_outbox({.id = std::string("a-") + status,
                .status = status,
                .next_retry_at = test_time_text(3600),
                .path = std::string("relay")});
  }
  add_outbox({.id = "b-pending", .chat_id = "chat-2", .next_retry_at = test_time_text(3600)});

  // Without this step a wake would write the same updated_at the rows were inserted with, and the
  // check for T + 7 could not show that the wake stamps the row.
  clock_.advance(std::chrono::seconds(7));
  EXPECT_EQ(*wake_outbox_for_peer(storage_, peer_a_, clock_), 2);
  EXPECT_EQ(status_of("a-mailbox_wait"), "pending");
  EXPECT_EQ(next_of("a-mailbox_wait"), "<null>");
  EXPECT_EQ(scalar("SELECT active_delivery_path FROM outbox WHERE id = 'a-mailbox_wait'"), "relay");
  EXPECT_EQ(scalar("SELECT updated_at FROM outbox WHERE id = 'a-pending'"), test_time_text(7));
  for (const char* status : {"sent", "deferred", "delivered", "failed"}) {
    EXPECT_EQ(status_of(std::string("a-") + status), status);
    EXPECT_EQ(next_of(std::string("a-") + status), test_time_text(3600));
  }
  EXPECT_EQ(next_of("b-pending"), test_time_text(3600));
}

// Summaries count pairs of a row and a member contact of its chat, so the three rows below give
// four pairs: g1 counts once for c1 and once for c2, "later" for c1 and d3 for c3.
TEST_F(OutboxTest, PerPeerSummariesCountMembershipPairs) {
  // A group chat with two member contacts, one of which shares its peer id with a third.
  add_contact("c2", peer_b_, "pk-b");
  // Sharing a peer id keeps c2 and c3 apart in the summaries, which have an entry per contact, but
  // merges them in the peer list, which names each peer id once. Hence three summaries and two
  // peers.
  add_contact("c3", peer_b_, "pk-c");
  add_chat("group", "group");
  add_member("group", std::string("c1"), "pk-a");
  add_member("group", std::string("c2"), "pk-b");
  add_member("group", std::nullopt, "pk-x");  // a member without a contact never matches
  add_chat("chat-3");
  add_member("chat-3", std::string("c3"), "pk-c");
  add_outbox({.id = "g1", .chat_id = "group", .created_at = test_time_text(-100)});
  add_outbox(
      {.id = "d3", .chat_id = "chat-3", .status = "sent", .created_at = test_time_text(-50)});
  add_outbox({.id = "later",
              .chat_id = "chat-1",
              .next_retry_at = test_time_text(4000),
              .created_at = test_time_text(-200)});

  auto pending = pending_outbox_per_peer(storage_);
  ASSERT_TRUE(pending.has_value());
  // The size is asserted, not just expected, because the lines below index the list and must not
  // run on a shorter one.
  ASSERT_EQ(pending->size(), 3U);
  // peer A: rows g1 and "later" (not due but pending); oldest first.
  EXPECT_EQ((*pending)[0], (PendingOutboxSummary{peer_a_, "enc-c1", 2, test_time_text(-200)}));
  // The single row counted for c2 is g1, the same group row already counted for c1.
  EXPECT_EQ((*pending)[1], (PendingOutboxSummary{peer_b_, "enc-c2", 1, test_time_text(-100)}));
  EXPECT_EQ((*pending)[2], (PendingOutboxSummary{peer_b_, "enc-c3", 1, test_time_text(-50)}));

  auto due = due_outbox_per_peer(storage_, clock_);
  ASSERT_TRUE(due.has_value());
  ASSERT_EQ(due->size(), 3U);
  // The row "later" is 4000 s ahead, past the short back-off, so it drops out of peer A's due
  // summary: the count falls from 2 to 1 and the oldest time moves from T - 200 to T - 100, that
  // of g1. The sent row d3 still counts as due, which keeps the list at three entries.
  EXPECT_EQ((*due)[0], (PendingOutboxSummary{peer_a_, "enc-c1", 1, test_time_text(-100)}));

  auto peers = peers_with_pending_outbox(storage_);
  ASSERT_TRUE(peers.has_value());
  EXPECT_EQ(peers->size(), 2U);
  EXPECT_TRUE(*has_pending_outbox_for_peer(storage_, peer_b_));
}

// Both c1 and c9 are members of chat-1, so r1 leads to two peer texts. The one that does not parse
// is left out and the call still succeeds, so a single bad contact does not hide the others.
TEST_F(OutboxTest, PeerListSkipsTextsThatAreNotPeerIds) {
  add_contact("c9", "not-a-peer-id", "pk-9");
  add_member("chat-1", std::string("c9"), "pk-9");
  add_outbox({.id = "r1"});
  auto peers = peers_with_pending_outbox(storage_);
  ASSERT_TRUE(peers.has_value());
  ASSERT_EQ(peers->size(), 1U);
  EXPECT_EQ(peers->front().to_string(), peer_a_);
}

TEST_F(OutboxTest, ChatTransportSummaryReaders) {
  add_outbox({.id = "w1",
              .status = "mailbox_wait",
              .updated_at = test_time_text(10),
              .path = std::string("relay")});
  add_outbox({.id = "w2",
              .status = "mailbox_wait",
              .updated_at = test_time_text(20),
              .path = std::string("https")});
  add_outbox({.id = "w3", .status = "mailbox_wait", .updated_at = test_time_text(30)});
  add_outbox({.id = "s1", .status = "sent"});
  add_outbox({.id = "d1", .status = "deferred"});
  // The three mailbox_wait rows and the sent one make four; the deferred row is not active.
  EXPECT_EQ(*count_active_outbox_for_chat(storage_, "chat-1"), 4);
  // The path comes from the most recently updated row that has one. w3 is newer (T + 30) but
  // carries no path, so w2 (T + 20, https) is used ahead of w1 (T + 10, relay).
  EXPECT_EQ(*active_delivery_path_for_chat(storage_, "chat-1"), "https");
  EXPECT_EQ(parse_delivery_path("https"), DeliveryPath::Https);
  EXPECT_EQ(parse_delivery_path("HTTPS"), std::nullopt);
}

// Three outcomes are kept apart: nullopt when the message's rows are all delivered, the key when
// an undelivered row has one, and an Internal error when the undelivered row has no recipient key.
// A caller must not take the error for "nothing left to deliver".
TEST_F(OutboxTest, UndeliveredRecipientAndNullKey) {
  add_outbox({.id = "r1", .recipient = std::string("pk-z"), .status = "delivered"});
  EXPECT_EQ(*undelivered_recipient(storage_, "m1"), std::nullopt);
  add_outbox({.id = "r2", .recipient = std::string("pk-a")});
  EXPECT_EQ(*undelivered_recipient(storage_, "m1"), "pk-a");
  // r2 has to go first, since its valid key could otherwise be the answer and the row without a
  // key would not be reached.
  exec("DELETE FROM outbox WHERE id = 'r2'");
  add_outbox({.id = "r3", .recipient = std::nullopt});
  auto result = undelivered_recipient(storage_, "m1");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), core::AppErrorKind::Internal);
}

TEST_F(OutboxTest, ExpediteForContactsOnlyTheirChats) {
  add_contact("c2", peer_b_, "pk-b");
  add_chat("chat-2");
  add_member("chat-2", std::string("c2"), "pk-b");
  add_outbox({.id = "a", .next_retry_at = test_time_text(60)});
  add_outbox({.id = "a-long", .next_retry_at = test_time_text(3600)});
  add_outbox({.id = "b", .chat_id = "chat-2", .next_retry_at = test_time_text(60)});
  const std::vector<std::string> ids = {"c1"};
  // Of the three rows only "a" qualifies: "a-long" has a back-off of 3600 s, over the 300 s limit,
  // and "b" belongs to the chat of c2, who is not in the list.
  EXPECT_EQ(*expedite_short_outbox_retries_for_contacts(storage_, ids, test_time_text(1)), 1);
  EXPECT_EQ(next_of("a"), "<null>");
  EXPECT_EQ(next_of("a-long"), test_time_text(3600));
  EXPECT_EQ(next_of("b"), test_time_text(60));
  // A second run finds the row again through its empty retry time.
  const std::vector<std::string> both = {"c1", "c2"};
  // The two rows are "a", matched by its empty retry time, and "b", whose 60 s back-off now counts
  // because c2 is listed.
  EXPECT_EQ(*expedite_short_outbox_retries_for_contacts(storage_, both, test_time_text(2)), 2);
}

TEST_F(OutboxTest, DeleteRemovesEveryRowOfTheMessageOnly) {
  add_outbox({.id = "r1"});
  add_outbox({.id = "r2", .recipient = std::string("pk-b"), .status = "failed"});
  add_outbox({.id = "other", .message_id = "m2"});
  ASSERT_TRUE(delete_outbox_rows_for_message(storage_, "m1").has_value());
  // One text checks both sides: a surviving row of m1 would appear in the joined list, and losing
  // the row of m2 would give NULL.
  EXPECT_EQ(scalar("SELECT group_concat(id) FROM outbox"), "other");
}

// Each outcome write against each starting status: which transitions happen, and that the other
// recipient's row of the same message never moves.
TEST_F(OutboxTest, OutcomesByRowIdFollowTheTransitionTable) {
  // The operations are run against the six starting statuses, 36 combinations in all. A delivered
  // row accepts none of them, while a failed row can still become delivered when a receipt arrives
  // late.
  enum class Op { Delivered, MailboxWait, Reschedule, RetryAt, Defer, Fail };
  struct Case {
    Op op;
    const char* name;
    // The resulting status for each starting status, or nullptr when the row must not change.
    std::array<const char*, 6> result;  // pending, sent, mailbox_wait, deferred, delivered, failed
  };
  const Case cases[] = {
      {Op::Delivered,
       "delivered",
       {"delivered", "delivered", "delivered", "delivered", nullptr, "delivered"}},
      {Op::MailboxWait,
       "mailbox",
       {"mailbox_wait", "mailbox_wait", nullptr, nullptr, nullptr, nullptr}},
      {Op::Reschedule,
       "reschedule",
       {"pending", "pending", "pending", "pending", nullptr, nullptr}},
      {Op::RetryAt,
       "retry at, uncounted",
       {"pending", "pending", "pending", "pending", nullptr, nullptr}},
      {Op::Defer, "defer", {"deferred", "deferred", "deferred", nullptr, nullptr, nullptr}},
      {Op::Fail, "fail", {"failed", "failed", "failed", "failed", nullptr, nullptr}},
  };
  // The order must match the columns of Case::result, because both are read with the same index.
  const char* starts[] = {"pending", "sent", "mailbox_wait", "deferred", "delivered", "failed"};
  for (const auto& c : cases) {
    for (std::size_t s = 0; s < 6; ++s) {
      SCOPED_TRACE(std::string(c.name) + " from " + starts[s]);
      exec("DELETE FROM outbox");
      add_outbox({.id = "mine", .status = starts[s], .retry_count = 2});
      add_outbox({.id = "theirs",
                  .recipient = std::string("pk-b"),
                  .status = starts[s],
                  .retry_count = 2});
      // The clock runs on through all combinations, but the rows are inserted with updated_at T,
      // so a write that strayed onto "theirs" would show as a later time.
      clock_.advance(std::chrono::seconds(1));
      core::Result<bool> changed = false;
      switch (c.op) {
        case Op::Delivered:
          changed = mark_outbox_row_delivered(storage_, "mine", clock_);
          break;
        case Op::MailboxWait:
          changed = mark_outbox_row_mailbox_wait(storage_, "mine", DeliveryPath::Relay,
                                                 test_time(900), clock_);
          break;
        case Op::Reschedule:
          changed = reschedule_outbox_row(storage_, "mine", test_time(600), clock_);
          break;
        case Op::RetryAt:
          changed = retry_outbox_row_at(storage_, "mine", test_time(600), clock_);
          break;
        case Op::Defer:
          changed = defer_outbox_row(storage_, "mine", clock_);
          break;
        case Op::Fail:
          changed = fail_outbox_row(storage_, "mine", clock_);
          break;
      }
      ASSERT_TRUE(changed.has_value());
      const char* expected = c.result[s];
      // Changed means that the row was written, not that its status differs: rescheduling a
      // pending row reports true and leaves it pending. That is why the table uses nullptr for a
      // refused write instead of repeating the starting status.
      EXPECT_EQ(*changed, expected != nullptr);
      EXPECT_EQ(status_of("mine"), expected ? expected : starts[s]);
      // Only a reschedule that takes effect counts as an attempt, raising 2 to 3. A retry at a
      // given time leaves the count alone, as do the other outcomes.
      EXPECT_EQ(scalar("SELECT retry_count FROM outbox WHERE id = 'mine'"),
                (c.op == Op::Reschedule && expected) ? "3" : "2");
      EXPECT_EQ(status_of("theirs"), starts[s]);
      EXPECT_EQ(scalar("SELECT updated_at FROM outbox WHERE id = 'theirs'"), test_time_text());
    }
  }
}

// The waiting outcomes of an attempt carry the row's updated_at as the attempt read it: a wake
// of the row's peer between that read and the write (a route found while the attempt dialled)
// wins, and the row stays due now; an untouched row takes the outcome.
TEST_F(OutboxTest, WaitingOutcomesLeaveARowWokenSinceTheAttemptReadIt) {
  // These three are the outcomes that put a row back to wait, so they are the ones that could push
  // a freshly woken row into the future again.
  enum class Op { Reschedule, RetryAt, Defer };
  struct Case {
    Op op;
    const char* name;
    const char* written;  // the status after the write into an untouched row
  };
  const Case cases[] = {
      {Op::Reschedule, "reschedule", "pending"},
      {Op::RetryAt, "retry at (a park or a short retry)", "pending"},
      {Op::Defer, "defer", "deferred"},
  };
  for (const auto& c : cases) {
    for (const bool woken : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (woken ? ", woken meanwhile" : ", untouched"));
      exec("DELETE FROM outbox");
      add_outbox({.id = "mine", .retry_count = 2});
      auto read = get_outbox_row(storage_, "mine");
      ASSERT_TRUE(read && *read);
      // This value is what the write compares with the stored one. In the first woken run the
      // attempt read T and the wake stored T + 3, so they differ and the write is refused.
      const std::optional<std::string> seen = (*read)->updated_at;
      const auto read_at = clock_.wall_now();
      // The wake needs a later time than the one read, or updated_at would not change and the
      // write could not notice it.
      clock_.advance(std::chrono::seconds(3));
      if (woken) {
        ASSERT_EQ(*wake_outbox_for_peer(storage_, peer_a_, clock_), 1);
      }
      clock_.advance(std::chrono::seconds(2));
      core::Result<bool> changed = false;
      switch (c.op) {
        case Op::Reschedule:
          changed = reschedule_outbox_row(storage_, "mine", test_time(600), clock_, seen);
          break;
        case Op::RetryAt:
          changed = retry_outbox_row_at(storage_, "mine", test_time(1800), clock_, seen);
          break;
        case Op::Defer:
          changed = defer_outbox_row(storage_, "mine", clock_, seen);
          break;
      }
      ASSERT_TRUE(changed.has_value());
      EXPECT_EQ(*changed, !woken);
      EXPECT_EQ(status_of("mine"), woken ? "pending" : c.written);
      // The status cannot tell the cases apart for the two retries, since it is pending either
      // way. The time can: read_at + 3 is the wake's stamp, read_at + 5 that of the outcome.
      EXPECT_EQ(scalar("SELECT updated_at FROM outbox WHERE id = 'mine'"),
                core::format_rfc3339(read_at + std::chrono::seconds(woken ? 3 : 5)));
      if (woken) {
        EXPECT_EQ(next_of("mine"), "<null>") << "due now, as the wake left it";
        // The refused write is refused whole, so a reschedule does not raise the count either.
        EXPECT_EQ(scalar("SELECT retry_count FROM outbox WHERE id = 'mine'"), "2");
      }
    }
  }
}

// A "sent" row left behind without an acknowledgement goes back to "pending" after the cutoff
// with the stale-row delay of its retry count; its message shows "pending" again unless it was
// delivered, and rows of the same message that are not "sent" stay as they are.
TEST_F(OutboxTest, StaleSentRowsReturnWithTheirRetryDelay) {
  // The delay grows with the retry count, from 5 s at 0 to 300 s at 5, and stays at 300 s for any
  // larger count tried here, such as 40.
  struct Case {
    std::int64_t retry_count;
    std::int64_t delay;
  };
  const Case cases[] = {{0, 5}, {1, 15}, {2, 60}, {3, 120}, {4, 240}, {5, 300}, {40, 300}};
  for (const auto& c : cases) {
    EXPECT_EQ(stale_sent_retry_delay_seconds(c.retry_count), c.delay) << c.retry_count;
  }
  clock_.advance(std::chrono::seconds(200));
  // Both messages show "sent", but only m2 has a delivered_at. That column, not the status,
  // decides below whether a recovered row sets its message back to pending.
  exec(
      "INSERT INTO messages (id, message_id, chat_id, sender_public_key, direction, "
      "encrypted_body, status, protocol_version, envelope_version, crypto_suite_version, "
      "created_at, delivered_at) VALUES ('i1', 'm1', 'chat-1', 'pk', 'outgoing', 'b', 'sent', "
      "'p', 2, 'c', '" +
      test_time_text() +
      "', NULL), ('i2', 'm2', 'chat-1', 'pk', 'outgoing', "
      "'b', 'sent', 'p', 2, 'c', '" +
      test_time_text() + "', '" + test_time_text(10) + "')");
  add_outbox(
      {.id = "stale", .status = "sent", .retry_count = 4, .updated_at = test_time_text(200 - 71)});
  add_outbox({.id = "other-recipient", .recipient = std::string("pk-b"), .status = "delivered"});
  add_outbox({.id = "fresh",
              .message_id = "m2",
              .status = "sent",
              .updated_at = test_time_text(200 - 60)});
  add_outbox({.id = "acked",
              .message_id = "m2",
              .recipient = std::string("pk-b"),
              .status = "sent",
              .retry_count = 1,
              .updated_at = test_time_text(0)});
  // The cutoff is T + 130. "stale" (T + 129) and "acked" (T) lie before it and return; "fresh" (T
  // + 140) was sent after it and stays.
  EXPECT_EQ(*return_stale_sent_outbox_rows(storage_, test_time(200 - 70), clock_), 2);
  EXPECT_EQ(status_of("stale"), "pending");
  // The delay is taken from the count before it is raised: "stale" had 4, so it waits 240 s from
  // now (T + 200) and is due at T + 440 with a count of 5. Using the raised count would give 300
  // s.
  EXPECT_EQ(scalar("SELECT retry_count || ' ' || next_retry_at || ' ' || updated_at FROM outbox "
                   "WHERE id = 'stale'"),
            "5 " + test_time_text(200 + 240) + " " + test_time_text(200));
  EXPECT_EQ(status_of("other-recipient"), "delivered");
  EXPECT_EQ(status_of("fresh"), "sent");
  // The same rule with a count of 1 gives 15 s, so the row is due at T + 215 with a count of 2.
  EXPECT_EQ(scalar("SELECT retry_count || ' ' || next_retry_at FROM outbox WHERE id = 'acked'"),
            "2 " + test_time_text(200 + 15));
  EXPECT_EQ(scalar("SELECT status FROM messages WHERE message_id = 'm1'"), "pending");
  // Delivered already: the late recovery leaves the message's status alone.
  EXPECT_EQ(scalar("SELECT status FROM messages WHERE message_id = 'm2'"), "sent");
}

// Writers on two connections race one outcome against another for the same rows: a row that
// one of them marked delivered is never put back to work by the other's late retry.
TEST_F(OutboxTest, ConcurrentLateRetriesNeverReviveDeliveredRows) {
  constexpr int kRows = 40;
  for (int i = 0; i < kRows; ++i) {
    add_outbox({.id = "r" + std::to_string(i), .recipient = "pk-" + std::to_string(i)});
  }
  std::thread workers[2];
  for (int w = 0; w < 2; ++w) {
    // The index is captured by value because the loop changes it while the thread runs; the rest
    // is captured by reference, which holds because both threads are joined before the test
    // returns.
    workers[w] = std::thread([&, w] {
      auto storage = open_db(dir_.path() / "profile");
      ASSERT_TRUE(storage.has_value());
      for (int i = 0; i < kRows; ++i) {
        // The workers walk the rows from opposite ends, r0 upwards and r39 downwards. At an even
        // pace they meet near the middle, so some rows are delivered before the reschedule reaches
        // them and others after, and both orders must end as delivered.
        const std::string id = "r" + std::to_string(w == 0 ? i : kRows - 1 - i);
        if (w == 0) {
          ASSERT_TRUE(mark_outbox_row_delivered(*storage, id, clock_).has_value());
        } else {
          // Only success of the call is checked, not whether it changed the row: a reschedule that
          // comes after the delivery rightly changes nothing.
          ASSERT_TRUE(reschedule_outbox_row(*storage, id, test_time(60), clock_).has_value());
        }
      }
    });
  }
  for (auto& worker : workers) {
    // Joining must come before the count, which would otherwise read unfinished work, and before
    // the array is destroyed, since destroying a joinable std::thread ends the program.
    worker.join();
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM outbox WHERE status = 'delivered'"),
            std::to_string(kRows));
}

}  // namespace
}  // namespace halvo::storage
