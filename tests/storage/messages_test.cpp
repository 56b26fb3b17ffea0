// Message writes and reads: outbound messages with their outbox rows and journal entry, notes to
// self, display times, single reads, pages by cursor, deltas and states.
#include "storage/messages.h"

#include <gtest/gtest.h>

#include "conversation_fixture.h"
#include "core/time.h"
#include "crypto/random.h"
#include "crypto/storage_crypto.h"
#include "storage/local_device.h"
#include "storage/message_reads.h"

namespace halvo::storage {
namespace {

using testing::envelope_json;
using testing::make_identity;
using testing::MessageRowSpec;

// Adds a peer and a chat with that peer to the conversation database. The chat is created in the
// constructor body, after peer_ has been initialised, because add_contact_chat needs the finished
// identity.
class MessagesTest : public testing::ConversationDb {
 protected:
  MessagesTest() { chat_ = add_contact_chat(peer_); }

  // Reduces a page of views to its ids for comparison. A failed read is recorded as a test failure
  // here and then gives an empty list, so a test that expects no ids cannot pass on an error.
  std::vector<std::string> message_ids(const core::Result<std::vector<MessageView>>& views) {
    EXPECT_TRUE(views.has_value()) << (views ? "" : views.error().debug());
    std::vector<std::string> out;
    if (views) {
      for (const auto& v : *views) {
        out.push_back(v.message_id);
      }
    }
    return out;
  }
  // Formats the fixture clock, which stands still between ticks; a time stored by the call under
  // test can therefore be compared for equality.
  std::string now() const { return core::format_rfc3339(clock_.wall_now()); }

  testing::TestIdentity peer_ = make_identity(1);
  std::string chat_;
};

TEST_F(MessagesTest, OutboundMessageStoresRowOutboxAndJournalTogether) {
  // Registers the local device before a message that is expected to reach the sync journal. The
  // refusal test below skips this and names no recipient, and its one successful insert leaves the
  // journal empty.
  ASSERT_TRUE(ensure_local_device(storage_, key()).has_value());
  exec(
      "INSERT INTO outbox(id, message_id, chat_id, envelope_json, status, retry_count, "
      "next_retry_at, created_at, updated_at) VALUES ('parked', 'old', '" +
      chat_ + "', '{}', 'deferred', 2, '2030-01-01T00:00:00+00:00', 'a', 'a')");
  // Read before the tick. If the insert touched the chat, updated_at would take the later time and
  // the comparison further down would fail.
  const auto chat_updated = scalar("SELECT updated_at FROM chats");
  tick();
  const QuoteView quote{"q-id", "quoted words", "author-key"};
  auto view = insert_outbound_message(storage_, key(), chat_, own_.public_key, peer_.public_key,
                                      "hello", envelope_json("env-1"), quote, clock_);
  ASSERT_TRUE(view.has_value()) << view.error().debug();
  EXPECT_EQ(view->message_id, "env-1");
  EXPECT_EQ(view->status, "pending");
  EXPECT_EQ(view->created_at, now());
  EXPECT_EQ(view->display_at, view->created_at);
  // The values are the state, the retry count, the next retry time and the number of open outbox
  // rows. The parked row belongs to another message of the same chat, so the count stays at 1.
  EXPECT_EQ(view->delivery_diagnostic, (OutboxStateView{"queued", 0, std::nullopt, 1}));
  EXPECT_EQ(view->quote, quote);

  auto stored = get_message_view(storage_, key(), "env-1");
  ASSERT_TRUE(stored.has_value());
  auto expected = *view;
  expected.delivery_diagnostic.reset();  // the single read never has one
  EXPECT_EQ(*stored, expected);
  EXPECT_EQ(scalar("SELECT envelope_json FROM outbox WHERE message_id = 'env-1'"),
            envelope_json("env-1"));
  // Due at once with no retry time: the listed message reads "queued" as the returned view
  // does, until the first attempt.
  EXPECT_EQ(scalar("SELECT COALESCE(next_retry_at, 'none') FROM outbox WHERE message_id = "
                   "'env-1'"),
            "none");
  auto listed = list_chat_messages(storage_, key(), chat_);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1U);
  EXPECT_EQ(listed->front().delivery_diagnostic, (OutboxStateView{"queued", 0, std::nullopt, 1}));
  // Sending in a chat wakes its deferred rows: the parked row had a retry time in 2030 and is now
  // pending with none, so it is due at once.
  EXPECT_EQ(scalar("SELECT status || ',' || COALESCE(next_retry_at, 'null') FROM outbox WHERE "
                   "id = 'parked'"),
            "pending,null");
  // An outbound message leaves the chat's own time alone, unlike the note to self tested below,
  // which moves it.
  EXPECT_EQ(scalar("SELECT updated_at FROM chats"), chat_updated);
  EXPECT_EQ(scalar("SELECT kind || ',' || conversation_key FROM sync_journal"),
            "message_out," + peer_.public_key);
  const auto sealed = scalar("SELECT payload_encrypted FROM sync_journal");
  // The payload is compared as exact text, so the order of its members matters as well as their
  // values: they stand in byte order of their names, inside the quote too. A new member has to be
  // added here at its sorted place.
  EXPECT_EQ(
      *crypto::decrypt_field(key(), sealed),
      R"({"conversation_key":")" + peer_.public_key + R"(","created_at":")" + now() +
          R"(","kind":"message","message_id":"env-1","quote":{"author_public_key":)"
          R"("author-key","excerpt":"quoted words","message_id":"q-id"},"text":"hello","v":1})");
}

TEST_F(MessagesTest, OutboundMessageRefusalsLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::string envelope;
  };
  // Each envelope is refused for its text alone: the first lacks what an envelope needs, the
  // second is a whole envelope followed by more characters, the third is empty. The counts at the
  // end show that none of them left a row.
  const Case cases[] = {
      {"not an envelope", R"({"message_id":"x"})"},
      {"trailing characters", envelope_json("t1") + " x"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    auto view = insert_outbound_message(storage_, key(), chat_, own_.public_key, std::nullopt, "t",
                                        c.envelope, std::nullopt, clock_);
    ASSERT_FALSE(view) << c.name;
    EXPECT_EQ(view.error().kind(), core::AppErrorKind::Internal) << c.name;
  }
  ASSERT_TRUE(insert_outbound_message(storage_, key(), chat_, own_.public_key, std::nullopt, "t",
                                      envelope_json("dup"), std::nullopt, clock_));
  // The same message id a second time. The counts of 1 below belong to the first insert, so the
  // refused one added neither a message nor an outbox row.
  auto dup = insert_outbound_message(storage_, key(), chat_, own_.public_key, std::nullopt, "t",
                                     envelope_json("dup"), std::nullopt, clock_);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind(), core::AppErrorKind::Internal);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), "1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM outbox"), "1");
  EXPECT_EQ(scalar("SELECT recipient_public_key IS NULL FROM outbox"), "1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_journal"), "0");
}

// The two-step store of a message sealed while its rows are written: another connection sees
// nothing of it until the finish commits, and a message dropped unfinished, or whose finish fails,
// leaves nothing behind.
TEST_F(MessagesTest, TwoStepOutboundMessageIsStoredOnlyByItsFinish) {
  ASSERT_TRUE(ensure_local_device(storage_, key()).has_value());
  // A second connection to the same profile. It sees committed data only, which makes it the
  // witness for what the open transaction on storage_ has not yet published.
  auto other = open_db(profile_);
  ASSERT_TRUE(other.has_value()) << other.error().debug();
  // Returns -1 when the query cannot be prepared or read. No check expects that number, so a
  // broken query cannot pass for "no rows".
  auto count_on = [](Storage& db, const std::string& table, const std::string& id) {
    auto statement =
        db.prepare("SELECT COUNT(*) FROM " + table + " WHERE message_id = '" + id + "'");
    EXPECT_TRUE(statement && statement->step().value_or(false));
    return statement ? statement->column_int(0).value_or(-1) : -1;
  };
  auto count_elsewhere = [&](const std::string& table, const std::string& id) {
    return count_on(*other, table, id);
  };
  // The outbox insert of this message id fails, as a full disk or a broken row would.
  exec(
      "CREATE TEMP TRIGGER refuse_outbox BEFORE INSERT ON outbox WHEN NEW.message_id = "
      "'refused' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // Finished commits, Dropped never calls the finish, and FinishFails uses the id that the trigger
  // refuses, so its finish gets as far as the outbox insert and aborts there.
  enum class End { Finished, Dropped, FinishFails };
  struct Case {
    const char* id;
    End end;
  };
  const Case cases[] = {
      {"finished", End::Finished},
      {"dropped", End::Dropped},
      {"refused", End::FinishFails},
  };
  for (const auto& c : cases) {
    {
      // The inner block bounds the life of the begun message. In the dropped case its destruction
      // is what ends the transaction, so the checks for leftovers have to stand after the block.
      auto begun = begin_outbound_message(storage_, key(), chat_, own_.public_key, peer_.public_key,
                                          "words", c.id, std::nullopt, clock_);
      ASSERT_TRUE(begun.has_value()) << c.id << ": " << begun.error().debug();
      EXPECT_EQ(begun->view.message_id, c.id);
      // The writing connection sees its own uncommitted row, while the loop below finds nothing
      // through the other connection. Together they show that the row exists but is not published.
      EXPECT_EQ(count_on(storage_, "messages", c.id), 1) << c.id << ": written in the transaction";
      for (const char* table : {"messages", "sync_journal", "outbox"}) {
        EXPECT_EQ(count_elsewhere(table, c.id), 0) << c.id << " " << table << " before the finish";
      }
      if (c.end != End::Dropped) {
        // The finish takes the begun message by move, and the envelope carries the id given at the
        // beginning.
        auto finished = finish_outbound_message(storage_, std::move(*begun), envelope_json(c.id));
        EXPECT_EQ(finished.has_value(), c.end == End::Finished) << c.id;
      }
    }
    // All three endings must close the transaction, the failed finish included. Then the other
    // connection finds one row in each table for "finished" and none for the other two ids.
    EXPECT_FALSE(storage_.in_transaction()) << c.id;
    const std::int64_t kept = c.end == End::Finished ? 1 : 0;
    for (const char* table : {"messages", "sync_journal", "outbox"}) {
      EXPECT_EQ(count_elsewhere(table, c.id), kept) << c.id << " " << table;
    }
  }
  EXPECT_EQ(scalar("SELECT envelope_json FROM outbox WHERE message_id = 'finished'"),
            envelope_json("finished"));
  // A message id is required: the envelope, its acknowledgement and its edits name it.
  auto unnamed = begin_outbound_message(storage_, key(), chat_, own_.public_key, peer_.public_key,
                                        "words", "", std::nullopt, clock_);
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().kind(), core::AppErrorKind::Internal);
}

TEST_F(MessagesTest, NoteToSelfIsReadAtOnceAndMovesTheChat) {
  ASSERT_TRUE(ensure_local_device(storage_, key()).has_value());
  // A note to self lives in a chat whose contact is the own identity. The tick that follows moves
  // the clock five seconds past the creation of that chat, so the later check of updated_at proves
  // a real change.
  const auto self_chat = add_contact_chat(own_);
  tick(5);
  auto note = insert_self_note(storage_, key(), self_chat, own_.public_key, "remember",
                               std::nullopt, clock_);
  ASSERT_TRUE(note.has_value()) << note.error().debug();
  EXPECT_EQ(note->status, "read");
  EXPECT_EQ(note->recipient_public_key, own_.public_key);
  // Nothing has to travel, so sending, delivery and receipt share one moment; for the same reason
  // there is no outbox row and no delivery diagnostic.
  for (const auto& t : {note->sent_at, note->delivered_at, note->received_at}) {
    EXPECT_EQ(t, now());
  }
  EXPECT_FALSE(note->delivery_diagnostic.has_value());
  auto stored = get_message_view(storage_, key(), note->message_id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, *note);
  EXPECT_EQ(scalar("SELECT updated_at FROM chats WHERE id = '" + self_chat + "'"), now());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM outbox"), "0");
  EXPECT_EQ(scalar("SELECT conversation_key FROM sync_journal"), own_.public_key);
}

TEST_F(MessagesTest, DisplayTimeOfArrivingMessages) {
  struct Case {
    const char* sent;
    const char* received;
    std::optional<std::string> newest_outbound;
    std::string expected;
  };
  // The sent time is the starting point. If the newest outbound message is shown later than that,
  // the result moves to 1 ms after it, and the received time caps it. With sent 10:00:00 and
  // received 10:00:05, an outbound time of 10:00:03 gives 10:00:03.001, 09:59:00 leaves 10:00:00,
  // and 10:00:07 is capped to 10:00:05. Output is in UTC, so 12:00:00+02:00 becomes 10:00:00. An
  // unreadable sent time falls back to the received one, an unreadable received time is returned
  // as it stands, and an unreadable outbound time is ignored.
  const Case cases[] = {
      {"2026-03-01T10:00:00Z", "2026-03-01T10:00:05Z", "2026-03-01T10:00:03+00:00",
       "2026-03-01T10:00:03.001+00:00"},
      {"2026-03-01T10:00:00Z", "2026-03-01T10:00:05Z", "2026-03-01T09:59:00+00:00",
       "2026-03-01T10:00:00+00:00"},
      {"2026-03-01T10:00:00Z", "2026-03-01T10:00:05Z", "2026-03-01T10:00:07+00:00",
       "2026-03-01T10:00:05+00:00"},
      // Waited longer than 300 s: its own time, as its sender shows it.
      {"2026-03-01T10:00:00Z", "2026-03-01T10:05:01Z", "2026-03-01T10:00:03+00:00",
       "2026-03-01T10:00:00+00:00"},
      {"2026-03-01T10:00:00Z", "2026-03-01T10:05:00Z", std::nullopt, "2026-03-01T10:00:00+00:00"},
      {"2026-03-01T10:00:09Z", "2026-03-01T10:00:05Z", std::nullopt, "2026-03-01T10:00:05+00:00"},
      {"2026-03-01T12:00:00+02:00", "2026-03-01T10:00:01Z", std::nullopt,
       "2026-03-01T10:00:00+00:00"},
      {"garbage", "2026-03-01T10:00:05Z", std::nullopt, "2026-03-01T10:00:05+00:00"},
      {"2026-03-01T10:00:00Z", "not a time", std::nullopt, "not a time"},
      {"2026-03-01T10:00:00Z", "2026-03-01T10:00:05Z", "unreadable", "2026-03-01T10:00:00+00:00"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case has a chat of its own, so the outbound message of one case cannot shift the result
    // of the next.
    const auto chat = "chat-" + std::to_string(++n);
    if (c.newest_outbound) {
      MessageRowSpec out{"out-" + chat, chat};
      out.direction = "outbound";
      out.display_at = c.newest_outbound;
      add_message(out);
      // If this inbound row counted, its time of 11:00:00 would push the first case from
      // 10:00:03.001 to the cap of 10:00:05.
      MessageRowSpec later_inbound{"in-" + chat, chat};
      later_inbound.display_at = "2026-03-01T11:00:00+00:00";  // inbound never counts
      add_message(later_inbound);
    }
    EXPECT_EQ(next_outbound_display_at(storage_, chat, c.sent, c.received), c.expected)
        << c.sent << " " << c.received;
  }
}

TEST_F(MessagesTest, LookupsOfStoredMessages) {
  add_message(MessageRowSpec{"m1", chat_});
  EXPECT_EQ(message_exists(storage_, "m1"), true);
  EXPECT_EQ(message_exists(storage_, "m2"), false);
  EXPECT_EQ(message_created_at(storage_, "m1"), "2026-03-01T10:00:00+00:00");
  // Asking for the time of an unknown message is an error, not an empty string; message_exists is
  // the lookup that answers absence with a plain false.
  auto missing = message_created_at(storage_, "m2");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), core::AppErrorKind::Internal);
  auto view = get_message_view(storage_, key(), "m2");
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().detail(), kNoRowsText);
}

// Ten messages, two pairs sharing a display time, one without a display time.
class MessagePagesTest : public MessagesTest {
 protected:
  // The pairs c, d at 10:00:03 and f, g at 10:00:05 are inserted in reverse, d before c and g
  // before f. A list that broke ties by insertion order would therefore fail the tests.
  MessagePagesTest() {
    const char* times[] = {"10:00:01", "10:00:02", "10:00:03", "10:00:03", "10:00:04",
                           "10:00:05", "10:00:05", "10:00:06", "10:00:07"};
    const char* idents[] = {"a", "b", "d", "c", "e", "g", "f", "h", "i"};
    // The bound is the length of both arrays, which are read in step; a message added to one needs
    // an entry in the other and a higher bound.
    for (int i = 0; i < 9; ++i) {
      MessageRowSpec row{idents[i], chat_};
      row.display_at = std::string("2026-03-01T") + times[i] + "+00:00";
      row.created_at = *row.display_at;
      add_message(row);
    }
    MessageRowSpec undated{"z", chat_};
    // Without a display time, the creation time of 09:00:00 decides the place in a list, which
    // puts "z" before all the others.
    undated.display_at = std::nullopt;
    undated.created_at = "2026-03-01T09:00:00+00:00";
    add_message(undated);
  }
  static std::string at(const char* time) { return std::string("2026-03-01T") + time + "+00:00"; }
};

using Ids = std::vector<std::string>;

TEST_F(MessagePagesTest, ListsAreOldestFirstWithTiesByMessageId) {
  EXPECT_EQ(message_ids(list_chat_messages(storage_, key(), chat_)),
            (Ids{"z", "a", "b", "c", "d", "e", "f", "g", "h", "i"}));
  auto all = list_chat_messages(storage_, key(), chat_);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->front().display_at, all->front().created_at);  // no stored display time
  // A chat without messages, known or not, gives an empty list and no error.
  EXPECT_EQ(message_ids(list_chat_messages(storage_, key(), "other")), Ids{});
}

TEST_F(MessagePagesTest, LatestAndBeforePagesByLimit) {
  struct Case {
    std::int64_t limit;
    Ids latest;
    Ids before_5;  // before the display time 10:00:05 alone
  };
  // A limit keeps the newest messages, yet the page is still returned oldest first: limit 3 gives
  // g, h, i. Zero gives nothing, -1 sets no limit, and 250 is simply more than there is. The bound
  // is strict, so f and g at exactly 10:00:05 are left out, and "z" is missing because it has no
  // display time to compare.
  const Case cases[] = {
      {0, {}, {}},
      {1, {"i"}, {"e"}},
      {3, {"g", "h", "i"}, {"c", "d", "e"}},
      {-1, {"z", "a", "b", "c", "d", "e", "f", "g", "h", "i"}, {"a", "b", "c", "d", "e"}},
      {250, {"z", "a", "b", "c", "d", "e", "f", "g", "h", "i"}, {"a", "b", "c", "d", "e"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_ids(chat_messages_page_latest(storage_, key(), chat_, c.limit)), c.latest)
        << c.limit;
    EXPECT_EQ(
        message_ids(chat_messages_page_before(storage_, key(), chat_, at("10:00:05"), c.limit)),
        c.before_5)
        << c.limit;
  }
}

TEST_F(MessagePagesTest, CursorWithIdWalksBackWithoutSkippingTies) {
  // Pages of two, each next page asked for before the oldest message of the previous one.
  Ids walked;
  auto page = chat_messages_page_latest(storage_, key(), chat_, 2);
  // The pages are h i, f g, d e, b c and a, then an empty one ends the walk. The cursor at d
  // splits the tie at 10:00:03, and c must still appear on the next page. The guard stops a cursor
  // that makes no progress from looping for ever.
  for (int guard = 0; page && !page->empty() && guard < 10; ++guard) {
    // Pages run oldest first but are walked from newest to oldest, so reading each one backwards
    // and inserting at the front keeps the collected ids in ascending order.
    for (auto it = page->rbegin(); it != page->rend(); ++it) {
      walked.insert(walked.begin(), it->message_id);
    }
    // Refers into the current page, so it is valid only until the assignment below replaces that
    // page; the cursor is built before then.
    const auto& oldest = page->front();
    page = chat_messages_page_before(storage_, key(), chat_,
                                     MessagePageCursor{oldest.display_at, oldest.message_id}, 2);
  }
  // The loop also ends on a failed read; this tells that apart from reaching the empty page.
  ASSERT_TRUE(page.has_value());
  // Every dated message once, in order; "z" has no display time and no cursor reaches it.
  EXPECT_EQ(walked, (Ids{"a", "b", "c", "d", "e", "f", "g", "h", "i"}));

  // Between two messages that share a display time, the cursor keeps the earlier one.
  EXPECT_EQ(message_ids(chat_messages_page_before(
                storage_, key(), chat_, MessagePageCursor{at("10:00:05"), std::string("g")}, 5)),
            (Ids{"b", "c", "d", "e", "f"}));
}

TEST_F(MessagePagesTest, DeltaIsStrictlyAfterTheArrivalTime) {
  // Message a is displayed at 10:00:01 but now arrives at 10:00:30. The delta selects it by
  // arrival and still lists it first, by display time. The messages f and g, dated exactly at the
  // bound, are left out.
  exec("UPDATE messages SET received_at = '2026-03-01T10:00:30+00:00' WHERE message_id = 'a'");
  EXPECT_EQ(message_ids(chat_messages_delta(storage_, key(), chat_, at("10:00:05"))),
            (Ids{"a", "h", "i"}));
  EXPECT_EQ(message_ids(chat_messages_delta(storage_, key(), chat_, at("10:00:30"))), Ids{});
  EXPECT_EQ(message_ids(chat_messages_delta(storage_, key(), chat_, "")).size(), 10U);
}

TEST_F(MessagesTest, RowContentsQuotesDeletionAndDiagnostics) {
  const auto excerpt = *crypto::encrypt_field(key(), "the excerpt");
  // Three messages with different gaps: "full" has a complete quote and outbox rows, "partial"
  // lacks the quoted author, and "deleted" has a body that cannot be decrypted.
  add_message(MessageRowSpec{"full", chat_});
  exec("UPDATE messages SET quoted_message_id = 'q', quoted_excerpt_encrypted = '" + excerpt +
       "', quoted_author_public_key = 'qa' WHERE message_id = 'full'");
  MessageRowSpec partial{"partial", chat_};
  partial.display_at = "2026-03-01T10:00:01+00:00";
  add_message(partial);
  exec("UPDATE messages SET quoted_message_id = 'q', quoted_excerpt_encrypted = '" + excerpt +
       "' WHERE message_id = 'partial'");
  MessageRowSpec deleted{"deleted", chat_};
  deleted.display_at = "2026-03-01T10:00:02+00:00";
  deleted.deleted_at = "2026-03-01T10:01:00+00:00";
  add_message(deleted);
  // The list below still succeeds, which shows that the body of a deleted message is not opened;
  // its text is reported as empty.
  exec("UPDATE messages SET encrypted_body = 'not-even-a-field' WHERE message_id = 'deleted'");
  add_attachment("att", "deleted", "attachments/att/blob.enc", "file.png");
  exec(
      "INSERT INTO outbox(id, message_id, chat_id, envelope_json, status, retry_count, "
      "next_retry_at, created_at, updated_at) VALUES "
      "('o1', 'full', 'c', '{}', 'pending', 2, '2026-03-01T10:05:00+00:00', 'a', 'a'),"
      "('o2', 'full', 'c', '{}', 'deferred', 1, NULL, 'a', 'a'),"
      "('o3', 'full', 'c', '{}', 'delivered', 9, NULL, 'a', 'a')");

  auto list = list_chat_messages(storage_, key(), chat_);
  ASSERT_TRUE(list.has_value()) << list.error().debug();
  ASSERT_EQ(list->size(), 3U);
  const auto& full = (*list)[0];
  EXPECT_EQ(full.quote, (QuoteView{"q", "the excerpt", "qa"}));
  // Two rows are open, o1 and o2, hence the final 2; the delivered row o3 is not counted and its 9
  // retries do not show. The retry count and the retry time are those of the pending row o1.
  EXPECT_EQ(full.delivery_diagnostic,
            (OutboxStateView{"retrying", 2, std::string("2026-03-01T10:05:00+00:00"), 2}));
  // A quote needs all of its columns. This row has an id and an excerpt but no author, so the view
  // has no quote at all and the read does not fail.
  EXPECT_EQ((*list)[1].quote, std::nullopt);
  EXPECT_EQ((*list)[1].delivery_diagnostic, std::nullopt);
  const auto& gone = (*list)[2];
  EXPECT_EQ(gone.text, "");
  EXPECT_EQ(gone.deleted_at, "2026-03-01T10:01:00+00:00");
  // Deletion blanks the text in the view but leaves a stored attachment visible.
  ASSERT_TRUE(gone.attachment.has_value());
  EXPECT_EQ(gone.attachment->file_name, "file.png");
  EXPECT_FALSE(get_message_view(storage_, key(), "full")->delivery_diagnostic.has_value());

  auto states = chat_message_states(storage_, chat_);
  ASSERT_TRUE(states.has_value());
  ASSERT_EQ(states->size(), 3U);
  // The states come in the same order as the list and carry the same diagnostics, so a caller can
  // refresh one from the other.
  EXPECT_EQ((*states)[0].delivery_diagnostic, full.delivery_diagnostic);
  EXPECT_EQ((*states)[2].message_id, "deleted");

  // One body that does not open under the key fails the whole list.
  const auto foreign = *crypto::encrypt_field(crypto::random_bytes(32), "x");
  exec("UPDATE messages SET encrypted_body = '" + foreign + "' WHERE message_id = 'partial'");
  auto failed = list_chat_messages(storage_, key(), chat_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), core::AppErrorKind::MessageDecryptionFailed);
  EXPECT_TRUE(chat_message_states(storage_, chat_).has_value());  // decrypts nothing
}

}  // namespace
}  // namespace halvo::storage
