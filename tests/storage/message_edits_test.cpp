// Edits inside the edit window, tombstones with their outbox rows and attachment files, and the
// delivery-status transitions of messages and their outbox rows.
#include "storage/message_edits.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "conversation_fixture.h"
#include "core/time.h"
#include "storage/delivery_status.h"
#include "storage/local_device.h"
#include "storage/messages.h"

namespace halvo::storage {
namespace {

using testing::envelope_json;
using testing::make_identity;
using testing::MessageRowSpec;

// Fixture with one chat to peer_. Its helpers read status columns with plain SQL, so assertions
// see the stored rows and not just the views that the storage calls return.
class MessageChangesTest : public testing::ConversationDb {
 protected:
  MessageChangesTest() { chat_ = add_contact_chat(peer_); }

  // An own message sent through the normal path; returns its message id.
  std::string send(const std::string& id, const std::string& text = "first") {
    // The call takes no message id: the id travels inside the envelope JSON, which is why later
    // queries can look the row up by the same id.
    auto view = insert_outbound_message(storage_, key(), chat_, own_.public_key, peer_.public_key,
                                        text, envelope_json(id), std::nullopt, clock_);
    // EXPECT and not ASSERT, because ASSERT macros return void and cannot be used in a function
    // that returns a string.
    EXPECT_TRUE(view.has_value()) << (view ? "" : view.error().debug());
    return id;
  }
  // The row starts with three retries and a retry time already set, and message_id need not name a
  // row in messages, which is how the tests model notices.
  void add_outbox(const std::string& id, const std::string& message_id, const std::string& status) {
    exec(
        "INSERT INTO outbox(id, message_id, chat_id, envelope_json, status, retry_count, "
        "next_retry_at, created_at, updated_at) VALUES ('" +
        id + "', '" + message_id + "', '" + chat_ + "', '{}', '" + status +
        "', 3, '2026-01-01T00:00:00+00:00', 'a', 'a')");
  }
  std::string message_status(const std::string& id) {
    return scalar("SELECT status FROM messages WHERE message_id = '" + id + "'");
  }
  // The inner query sorts by row id so that the joined text has a predictable order, e.g.
  // "sent,delivered" for rows d1-a and d1-b. With no rows group_concat yields NULL, which scalar
  // reports as "<null>".
  std::string outbox_statuses(const std::string& message_id) {
    return scalar(
        "SELECT group_concat(status, ',') FROM (SELECT status FROM outbox WHERE "
        "message_id = '" +
        message_id + "' ORDER BY id)");
  }
  // Comparable with stored times because the storage calls are handed the same clock_; tick()
  // between steps is what makes an old time differ from a new one.
  std::string now() const { return core::format_rfc3339(clock_.wall_now()); }

  testing::TestIdentity peer_ = make_identity(1);
  std::string chat_;
};

// A send and a delivered mark are on disk once they return: a writer killed with SIGKILL at a
// random point (its log never checkpointed, or checkpointed in part past the log's bound) loses
// none of the messages, outbox rows, journal entries and delivered marks it had reported.
TEST_F(MessageChangesTest, AWriterKilledRightAfterASendOrADeliveredMarkLosesNeither) {
  ASSERT_TRUE(ensure_local_device(storage_, key()));  // so that every send is journalled too
  // The fixed seed gives the same report counts on every run; where in the writer's work the kill
  // lands still varies.
  std::mt19937 rng(11);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Rounds share one profile and the writer restarts at 0 each time, so the prefix keeps ids
    // from colliding and lets each round count its own rows.
    const std::string prefix = "round-" + std::to_string(round) + "-";
    // The child reports finished calls through this pipe. Each report is four bytes, small enough
    // for a pipe write to be atomic, so a read never sees half a number.
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(progress[0]);
      // A connection of its own: one opened before the fork is not carried across it.
      auto db = open_db(profile_);
      // _exit skips the destructors and exit handlers the child inherited, which belong to the
      // parent's test run. Codes 3, 4 and 5 tell a failed open, send and delivered mark apart.
      if (!db)
        ::_exit(3);
      // No end condition: the writer runs until it is killed or a call fails. It can get ahead of
      // the reader until the pipe is full, so the database may hold more than was read.
      for (std::uint32_t i = 0;; ++i) {
        const std::string id = prefix + std::to_string(i);
        // Even numbers report a send and odd ones a delivered mark: message 3 yields 6, then 7.
        const std::uint32_t sent = 2 * i;
        const std::uint32_t delivered = 2 * i + 1;
        // The || order matters: the report is written after the insert has returned success, so a
        // number read by the parent proves that the call had finished.
        if (!insert_outbound_message(*db, key(), chat_, own_.public_key, peer_.public_key,
                                     "sent " + id, envelope_json(id), std::nullopt, clock_) ||
            ::write(progress[1], &sent, sizeof sent) != sizeof sent)
          ::_exit(4);
        if (!update_delivery_status(*db, id, DeliveryStatus::Delivered, clock_) ||
            ::write(progress[1], &delivered, sizeof delivered) != sizeof delivered)
          ::_exit(5);
      }
    }
    ::close(progress[1]);
    // Between 20 and 1519 reports are read. They count up from 0, so last ends at reports - 1.
    const int reports = 20 + static_cast<int>(rng() % 1500);
    std::uint32_t last = 0;
    // The parent has closed its own write end, so if the child exits early the read returns 0 at
    // end of file and the assertion fails instead of blocking forever.
    for (int i = 0; i < reports; ++i)
      ASSERT_EQ(::read(progress[0], &last, sizeof last), static_cast<ssize_t>(sizeof last));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(progress[0]);
    // A normal exit means that the child hit one of its own error paths, in which case the counts
    // below would prove nothing about a kill.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own: " << status;

    auto reopened = open_db(profile_);
    ASSERT_TRUE(reopened) << reopened.error().debug();
    // Returns a value, so it cannot use ASSERT; -1 on a failed prepare makes the comparisons below
    // fail too.
    const auto count = [&](const std::string& sql) {
      auto q = reopened->prepare(sql);
      EXPECT_TRUE(q && q->step());
      return q ? *q->column_int(0) : -1;
    };
    // With last = 7, messages 0 to 3 were sent and marked: 7 / 2 + 1 = 4 and (7 + 1) / 2 = 4. With
    // last = 6 the fourth mark was not yet reported: 4 sent, 3 delivered.
    const std::int64_t sent = last / 2 + 1;  // messages 0 .. last / 2 were reported sent
    const std::int64_t delivered = (last + 1) / 2;
    const std::string like = " LIKE '" + prefix + "%'";
    // At least, not exactly: the writer may have committed further messages between the last
    // report read and the kill.
    EXPECT_GE(count("SELECT COUNT(*) FROM messages WHERE message_id" + like), sent);
    EXPECT_GE(count("SELECT COUNT(*) FROM outbox WHERE message_id" + like), sent);
    EXPECT_GE(count("SELECT COUNT(*) FROM sync_journal WHERE kind = 'message_out' AND "
                    "message_id" +
                    like),
              sent);
    EXPECT_GE(
        count("SELECT COUNT(*) FROM messages WHERE status = 'delivered' AND message_id" + like),
        delivered);
    // Unreported extra rows could make up the totals, so the message of the last report is also
    // looked up by its own id.
    const std::string newest = prefix + std::to_string(last / 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE message_id = '" + newest + "'"), 1)
        << "the last reported send is missing";
    // After an even report the mark on the newest message may or may not have been committed, so
    // nothing is expected of it.
    if (last % 2 == 1) {
      EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE status = 'delivered' AND "
                      "message_id = '" +
                      newest + "'"),
                1)
          << "the last reported delivered mark is missing";
    }
  }
}

// An inbound message created strictly later than the own message locks it. The successful edits
// have to run before "reply" is stored, since that row closes the window.
TEST_F(MessageChangesTest, EditWindowClosesWithTheFirstLaterInboundMessage) {
  const auto id = send("mine");
  const auto created = scalar("SELECT created_at FROM messages WHERE message_id = 'mine'");
  tick();
  auto edited = edit_message_body(storage_, key(), id, own_.public_key, "second", clock_);
  ASSERT_TRUE(edited.has_value()) << edited.error().debug();
  EXPECT_EQ(edited->text, "second");
  EXPECT_EQ(edited->edited_at, now());

  MessageRowSpec same_time{"reply-same", chat_};
  same_time.created_at = created;  // not later: the window stays open
  add_message(same_time);
  EXPECT_TRUE(edit_message_body(storage_, key(), id, own_.public_key, "third", clock_));
  // Same created_at as "reply" below, so direction alone decides: a later message of one's own
  // leaves the window open.
  MessageRowSpec later_outbound{"own-later", chat_};
  later_outbound.direction = "outbound";
  later_outbound.created_at = "2030-01-01T00:00:00+00:00";
  add_message(later_outbound);
  EXPECT_TRUE(edit_message_body(storage_, key(), id, own_.public_key, "fourth", clock_));
  MessageRowSpec reply{"reply", chat_};
  reply.created_at = "2030-01-01T00:00:00+00:00";
  add_message(reply);

  struct Case {
    const char* name;
    std::string message_id;
    std::string own_key;
    core::AppErrorKind expected;
  };
  // By the time these run, the message is locked as well, yet "another key" expects a permission
  // error: ownership is judged before the window.
  const Case cases[] = {
      {"after a reply", id, own_.public_key, core::AppErrorKind::MessageMutationLocked},
      {"peer's message", "reply", own_.public_key, core::AppErrorKind::MessagePermissionDenied},
      {"another key", id, peer_.public_key, core::AppErrorKind::MessagePermissionDenied},
      {"unknown", "nope", own_.public_key, core::AppErrorKind::MessageNotFound},
  };
  for (const auto& c : cases) {
    auto result = edit_message_body(storage_, key(), c.message_id, c.own_key, "x", clock_);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind(), c.expected) << c.name;
  }
  // None of the refused edits may have changed the body, so the last accepted text remains.
  EXPECT_EQ(get_message_view(storage_, key(), id)->text, "fourth");
}

TEST_F(MessageChangesTest, TombstoneDropsBodyQuoteOutboxAndAttachment) {
  const auto id = send("gone", "secret words");
  // send() passes no quote, so the quote columns are filled by hand to give the tombstone
  // something to clear.
  exec(
      "UPDATE messages SET quoted_message_id = 'q', quoted_excerpt_encrypted = 'x', "
      "quoted_author_public_key = 'a' WHERE message_id = 'gone'");
  // Belongs to a different message id; it must survive, showing that the tombstone removes the
  // outbox rows of its own message and not the whole queue.
  add_outbox("notice", "edit-notice-id", "pending");
  add_attachment("att", "gone", "attachments/att/blob.enc", "f.png");
  // add_attachment gets just a path here, so the file is made by hand. The directory has to exist
  // first because ofstream does not create it.
  std::filesystem::create_directories(profile_ / "attachments/att");
  std::ofstream(profile_ / "attachments/att/blob.enc") << "x";
  tick();
  auto view = tombstone_message(storage_, key(), profile_, id, own_.public_key, clock_);
  ASSERT_TRUE(view.has_value()) << view.error().debug();
  EXPECT_EQ(view->text, "");
  EXPECT_EQ(view->deleted_at, now());
  EXPECT_EQ(view->quote, std::nullopt);
  EXPECT_EQ(view->attachment, std::nullopt);
  // The delivery status stays as it was, even though the outbox row that would have delivered the
  // message is gone.
  EXPECT_EQ(view->status, "pending");
  EXPECT_EQ(outbox_statuses("gone"), "<null>");
  EXPECT_EQ(outbox_statuses("edit-notice-id"), "pending");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM message_attachments"), "0");
  EXPECT_FALSE(std::filesystem::exists(profile_ / "attachments/att"));

  // The clock moves so that a second tombstone writing a new time would show; repeating the call
  // must succeed and keep the first deleted_at.
  tick();
  auto again = tombstone_message(storage_, key(), profile_, id, own_.public_key, clock_);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->deleted_at, view->deleted_at);
  // No inbound message has been stored yet, so this lock comes from the deletion itself and not
  // from a closed edit window.
  EXPECT_EQ(edit_message_body(storage_, key(), id, own_.public_key, "x", clock_).error().kind(),
            core::AppErrorKind::MessageMutationLocked);
  add_message(MessageRowSpec{"theirs", chat_});
  EXPECT_EQ(tombstone_message(storage_, key(), profile_, "theirs", own_.public_key, clock_)
                .error()
                .kind(),
            core::AppErrorKind::MessagePermissionDenied);
  EXPECT_EQ(message_status("theirs"), "delivered");
}

// Each case stores one message with an open and a delivered outbox row, applies a status and
// checks both tables. The message and its rows follow separate rules: a "failed" message stays
// failed on Sent while its open row still becomes "sent".
TEST_F(MessageChangesTest, DeliveryStatusNeverOverwritesAFinalState) {
  struct Case {
    const char* stored;
    DeliveryStatus status;
    const char* message_after;
    bool sets_sent;
  };
  // Going straight from pending to Delivered also fills sent_at. Failed is accepted from "sent"
  // but not from "delivered".
  const Case cases[] = {
      {"pending", DeliveryStatus::Sent, "sent", true},
      {"pending", DeliveryStatus::Delivered, "delivered", true},
      {"sent", DeliveryStatus::Failed, "failed", false},
      {"read", DeliveryStatus::Delivered, "read", false},
      {"delivered", DeliveryStatus::Failed, "delivered", false},
      {"failed", DeliveryStatus::Sent, "failed", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto id = "d" + std::to_string(++n);
    MessageRowSpec row{id, chat_};
    row.direction = "outbound";
    row.sender = own_.public_key;
    row.status = c.stored;
    add_message(row);
    add_outbox(id + "-a", id, "pending");
    add_outbox(id + "-b", id, "delivered");
    ASSERT_TRUE(update_delivery_status(storage_, id, c.status, clock_).has_value());
    EXPECT_EQ(message_status(id), c.message_after) << c.stored;
    EXPECT_EQ(scalar("SELECT sent_at IS NOT NULL FROM messages WHERE message_id = '" + id + "'"),
              c.sets_sent ? "1" : "0")
        << c.stored;
    // Open rows always move; a delivered row never does.
    EXPECT_EQ(outbox_statuses(id), std::string(delivery_status_text(c.status)) + ",delivered");
  }

  // One commit per call on the send and status paths: each commit is a write-ahead log append.
  const auto before_send = storage_.commit_count();
  const auto id = send("twice");
  EXPECT_EQ(storage_.commit_count() - before_send, 1u) << "the send committed more than once";
  // The status change touches the message and its outbox row, and both must land in the same
  // commit.
  const auto before_status = storage_.commit_count();
  ASSERT_TRUE(update_delivery_status(storage_, id, DeliveryStatus::Sent, clock_));
  EXPECT_EQ(storage_.commit_count() - before_status, 1u) << "the status change committed twice";
  const auto first_sent = scalar("SELECT sent_at FROM messages WHERE message_id = 'twice'");
  tick();
  // A repeated Sent succeeds but keeps the first sent_at, and so does the later Delivered, which
  // sets its own delivered_at.
  ASSERT_TRUE(update_delivery_status(storage_, id, DeliveryStatus::Sent, clock_));
  EXPECT_EQ(scalar("SELECT sent_at FROM messages WHERE message_id = 'twice'"), first_sent);
  ASSERT_TRUE(update_delivery_status(storage_, id, DeliveryStatus::Delivered, clock_));
  EXPECT_EQ(scalar("SELECT delivered_at FROM messages WHERE message_id = 'twice'"), now());
  EXPECT_EQ(scalar("SELECT sent_at FROM messages WHERE message_id = 'twice'"), first_sent);

  for (const char* text : {"pending", "sent", "delivered", "read", "failed"}) {
    ASSERT_TRUE(parse_delivery_status(text).has_value());
    EXPECT_EQ(delivery_status_text(*parse_delivery_status(text)), text);
  }
  // "mailbox_wait" occurs as an outbox status but is no message status, and parsing is
  // case-sensitive.
  for (const char* text : {"mailbox_wait", "Delivered", ""}) {
    EXPECT_FALSE(parse_delivery_status(text).has_value()) << text;
  }
}

TEST_F(MessageChangesTest, RetryFailAllAndCounters) {
  const auto id = send("m1");
  ASSERT_TRUE(update_delivery_status(storage_, id, DeliveryStatus::Failed, clock_));
  // Moves the clock so that updated_at equal to now() below proves that the retry wrote the row.
  tick();
  ASSERT_TRUE(retry_failed_message(storage_, id, clock_).has_value());
  EXPECT_EQ(message_status(id), "pending");
  // Due at once, and "queued" until that attempt: no retry time without a failed attempt.
  EXPECT_EQ(scalar("SELECT status || ',' || COALESCE(next_retry_at, 'none') || ',' || updated_at "
                   "FROM outbox WHERE message_id = 'm1'"),
            "pending,none," + now());
  // A failed message without an outbox row has nothing to send again, so the retry is refused and
  // the status stays.
  MessageRowSpec lonely{"lonely", chat_};
  lonely.status = "failed";
  add_message(lonely);
  EXPECT_EQ(retry_failed_message(storage_, "lonely", clock_).error().kind(),
            core::AppErrorKind::MessageDeliveryFailed);
  EXPECT_EQ(message_status("lonely"), "failed");

  auto empty = fail_all_pending_outbox(storage_, clock_);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->size(), 1U);  // m1 was open again

  // The call above failed m1 again, so it is reopened to give the next pass a pending row.
  ASSERT_TRUE(retry_failed_message(storage_, id, clock_));
  add_outbox("notice", "notice-id", "mailbox_wait");
  add_outbox("parked", "m1", "deferred");
  add_outbox("sent", "m1", "sent");
  EXPECT_EQ(count_pending_outbox(storage_), 2);  // the pending row and the mailbox_wait notice
  auto failed = fail_all_pending_outbox(storage_, clock_);
  ASSERT_TRUE(failed.has_value());
  // Sorted because the order of the returned pairs is not part of what is tested.
  std::sort(failed->begin(), failed->end());
  // One pair per outbox row, not per message: m1 appears for its original row and for the "sent"
  // one, though count_pending_outbox left the latter out. The deferred row is skipped.
  EXPECT_EQ(*failed, (std::vector<std::pair<std::string, std::string>>{
                         {"m1", chat_}, {"m1", chat_}, {"notice-id", chat_}}));
  EXPECT_EQ(message_status(id), "failed");
  EXPECT_EQ(outbox_statuses("notice-id"), "<null>");  // a failed notice is dropped
  EXPECT_EQ(scalar("SELECT status FROM outbox WHERE id = 'parked'"), "deferred");
  // The two rows of m1; the notice row was deleted and so is not counted.
  EXPECT_EQ(count_failed_outbox(storage_), 2);
  EXPECT_EQ(count_pending_outbox(storage_), 0);

  // Queuing a new row also sets the parked row of the same chat back to pending.
  ASSERT_TRUE(enqueue_outbox_row(storage_, chat_, peer_.public_key, "edit-1", "{\"e\":1}", clock_));
  EXPECT_EQ(scalar("SELECT status FROM outbox WHERE id = 'parked'"), "pending");
  EXPECT_EQ(scalar("SELECT retry_count || ',' || COALESCE(next_retry_at, 'none') || ',' || "
                   "created_at FROM outbox WHERE message_id = 'edit-1'"),
            "0,none," + now());
}

}  // namespace
}  // namespace halvo::storage
