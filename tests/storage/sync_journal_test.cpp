/*
 * Runs the sync journal against a real database, with the key, device and manual clock of
 * ProfileDb. Entries go in through sync_journal_append or record_read_state, and the tests then
 * look at the table with raw SQL or read it back through list_sync_journal, which opens the sealed
 * payloads. Much of it guards the numbering: a sequence comes from the rows and from a high-water
 * mark in app_meta, and both must change together or not at all. The trimming tests first write
 * rows and mark directly with fill, since they need whole conversations at the limit. The last
 * tests cover the JSON and text forms of events without a database.
 */
#include "storage/sync_journal.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "crypto/storage_crypto.h"
#include "records/sync_event.h"
#include "storage/sync_journal_fixture.h"

namespace halvo::storage {
namespace {

using testing::journal_time;
using testing::ProfileDb;

class SyncJournalTest : public ProfileDb {
 protected:
  // True means that a row was added and false that the journal already had the entry. An error
  // also gives false, but it marks the test as failed first.
  bool append(std::string_view conversation, SyncEventKind kind, std::string_view message_id,
              std::string_view payload = R"({"v":1})") {
    auto added =
        sync_journal_append(storage_, key(), conversation, kind, message_id, payload, clock_);
    EXPECT_TRUE(added.has_value()) << added.error().debug();
    return added.value_or(false);
  }
  // The condition is pasted into the SQL; the default "1" holds for all rows.
  std::int64_t rows(const std::string& where = "1") {
    return std::stoll(scalar("SELECT COUNT(*) FROM sync_journal WHERE " + where));
  }
  // count rows of one conversation written straight into the table, ids "<prefix><n>", n from 0,
  // sequences 1..count of the local device, with the high-water mark at count.
  void fill(const std::string& conversation, const std::string& prefix, int count) {
    // With count 3 and prefix "a" this writes a0, a1 and a2 with sequences 1, 2 and 3. The payload
    // isn't really sealed, so a listing that selects these rows would fail. The recorded size of 2
    // bytes keeps the size bound out of the row-count tests.
    exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " +
         std::to_string(count) +
         ") INSERT INTO sync_journal(origin_device_id, sequence, conversation_key, kind, "
         "message_id, payload_encrypted, payload_bytes, created_hlc, created_at) SELECT '" +
         device_.device_id + "', i + 1, '" + conversation + "', 'message_out', '" + prefix +
         "' || i, 'sealed', 2, 'h', 't' FROM n");
    // Direct inserts bypass the code that maintains the mark, so it is set here to match the last
    // sequence written.
    exec(
        "INSERT OR REPLACE INTO app_meta(key, value, updated_at) VALUES "
        "('sync_journal_sequence:" +
        device_.device_id + "', '" + std::to_string(count) + "', 't')");
  }
  std::string sequence_of(std::string_view message_id) {
    return scalar("SELECT sequence FROM sync_journal WHERE message_id = '" +
                  std::string(message_id) + "'");
  }
  // For listings expected to succeed: an error fails the test and yields an empty page. A test
  // that expects an error calls list_sync_journal itself.
  SyncJournalPage list(std::vector<SyncCursor> cursors, std::int64_t max_events,
                       std::int64_t max_bytes,
                       std::optional<std::string_view> conversation = std::nullopt,
                       std::optional<std::span<const SyncEventKind>> kinds = std::nullopt) {
    auto page =
        list_sync_journal(storage_, key(), cursors, max_events, max_bytes, conversation, kinds);
    EXPECT_TRUE(page.has_value()) << page.error().debug();
    return page.value_or(SyncJournalPage{});
  }
};

TEST(SyncJournalHlc, FixedWidthTextOrdersLikeThePair) {
  struct Row {
    std::chrono::system_clock::time_point at;
    std::int64_t sequence;
    std::string expected;
  };
  // The first part is milliseconds since the epoch in 16 hex digits and the second is the sequence
  // in at least 8, so 42 becomes 0000002a. A time before the epoch is written as zero. A sequence
  // above 32 bits grows to nine digits instead of being cut.
  const std::vector<Row> rows = {
      {std::chrono::system_clock::time_point(std::chrono::milliseconds(1766190000000)), 42,
       "0000019b3920a780:0000002a"},
      {std::chrono::system_clock::time_point(std::chrono::milliseconds(-5)), 1,
       "0000000000000000:00000001"},
      {std::chrono::system_clock::time_point(std::chrono::milliseconds(1)), 0x1'0000'0000LL,
       "0000000000000001:100000000"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(format_created_hlc(row.at, row.sequence), row.expected);
  }
}

TEST_F(SyncJournalTest, AppendWritesSealedRowOfTheLocalDevice) {
  const std::string payload = R"({"v":1,"kind":"message","text":"héllo"})";
  ASSERT_TRUE(append("conv-a", SyncEventKind::MessageOut, "m1", payload));
  EXPECT_EQ(scalar("SELECT origin_device_id FROM sync_journal"), device_.device_id);
  EXPECT_EQ(scalar("SELECT sequence FROM sync_journal"), "1");
  EXPECT_EQ(scalar("SELECT kind FROM sync_journal"), "message_out");
  // payload_bytes is the size of the plain payload in bytes, not characters: the é counts as two.
  // The sealed text has its own length, which isn't what is recorded.
  EXPECT_EQ(scalar("SELECT payload_bytes FROM sync_journal"), std::to_string(payload.size()));
  const std::string hlc = scalar("SELECT created_hlc FROM sync_journal");
  EXPECT_EQ(hlc, format_created_hlc(journal_time(), 1));
  // The last nine characters are the colon and the eight hex digits of the sequence.
  EXPECT_EQ(hlc.substr(hlc.size() - 9), ":00000001");
  EXPECT_EQ(scalar("SELECT created_at FROM sync_journal"), "2026-03-01T10:00:00+00:00");
  const std::string sealed = scalar("SELECT payload_encrypted FROM sync_journal");
  EXPECT_EQ(sealed.find("hello"), std::string::npos);
  auto opened = crypto::decrypt_field(key(), sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, payload);
}

// An entry is identified by kind and message id alone, so m1 is refused under conv-b too. The edit
// then gets number 2, which shows that the two refused appends used up none.
TEST_F(SyncJournalTest, DuplicateKindAndMessageIdAddsNothingAndUsesNoNumber) {
  ASSERT_TRUE(append("conv-a", SyncEventKind::MessageIn, "m1"));
  EXPECT_FALSE(append("conv-a", SyncEventKind::MessageIn, "m1"));
  EXPECT_FALSE(append("conv-b", SyncEventKind::MessageIn, "m1"));
  EXPECT_EQ(rows(), 1);
  // The same message may carry one entry of each other kind.
  ASSERT_TRUE(append("conv-a", SyncEventKind::EditIn, "m1"));
  EXPECT_EQ(scalar("SELECT sequence FROM sync_journal WHERE kind = 'edit_in'"), "2");
}

TEST_F(SyncJournalTest, SequenceNeverReusedAfterTheHighestRowIsDeleted) {
  ASSERT_TRUE(append("conv-a", SyncEventKind::MessageOut, "m1"));
  ASSERT_TRUE(append("conv-a", SyncEventKind::MessageOut, "m2"));
  ASSERT_TRUE(append("conv-a", SyncEventKind::MessageOut, "m3"));
  // Removes the rows holding 2 and 3. Numbering from the rows alone would hand out 2 again, and a
  // reader whose cursor already stands at 3 would miss the new entry.
  exec("DELETE FROM sync_journal WHERE message_id IN ('m2', 'm3')");
  ASSERT_TRUE(append("conv-a", SyncEventKind::MessageOut, "m4"));
  EXPECT_EQ(sequence_of("m4"), "4");
  // Even an emptied journal continues after the mark.
  exec("DELETE FROM sync_journal");
  ASSERT_TRUE(append("conv-b", SyncEventKind::MessageOut, "m5"));
  EXPECT_EQ(sequence_of("m5"), "5");
  // Rows present above a lagging mark (written by an older build) still bound the next number.
  exec("UPDATE app_meta SET value = '1' WHERE key = 'sync_journal_sequence:" + device_.device_id +
       "'");
  ASSERT_TRUE(append("conv-b", SyncEventKind::MessageOut, "m6"));
  // The mark says 1 but m5 still holds 5, so the next number follows the larger of the two.
  EXPECT_EQ(sequence_of("m6"), "6");
}

// A newer marker takes the place of the old row but gets number 3 instead of keeping 2. A listing
// excludes sequences up to the cursor, so a reader that has seen 2 would otherwise not be given
// the change.
TEST_F(SyncJournalTest, ReplacedReadMarkerGetsAFreshSequence) {
  ASSERT_TRUE(append("conv-a", SyncEventKind::MessageIn, "m1"));
  auto first = record_read_state(storage_, key(), "conv-a", "2026-03-01T09:00:00+00:00", clock_);
  ASSERT_TRUE(first.has_value() && *first);
  EXPECT_EQ(scalar("SELECT sequence FROM sync_journal WHERE kind = 'read_state'"), "2");
  auto second = record_read_state(storage_, key(), "conv-a", "2026-03-01T09:30:00+00:00", clock_);
  ASSERT_TRUE(second.has_value() && *second);
  EXPECT_EQ(rows("kind = 'read_state'"), 1);
  EXPECT_EQ(scalar("SELECT sequence FROM sync_journal WHERE kind = 'read_state'"), "3");
}

TEST(SyncJournalNoDevice, AppendWithoutLocalDeviceWritesNothing) {
  // The fixture's default constructor creates a device, so this test builds its own without one.
  // TestBody is pure virtual in the GoogleTest base and has to be defined before the struct can be
  // instantiated.
  struct NoDevice : ProfileDb {
    NoDevice() : ProfileDb(false) {}
    void TestBody() override {}
  } db;
  auto added = sync_journal_append(db.storage_, db.key(), "conv-a", SyncEventKind::MessageOut, "m1",
                                   "{}", db.clock_);
  // A missing device is not an error: the call succeeds and reports that nothing was added. The
  // mark must stay unwritten too.
  ASSERT_TRUE(added.has_value());
  EXPECT_FALSE(*added);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM sync_journal"), "0");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM app_meta WHERE key LIKE 'sync_journal_sequence:%'"),
            "0");
}

TEST_F(SyncJournalTest, CountBoundTrimsBackToNewest2000InBatchesOfTheConversationOnly) {
  // Rows may pile up to the maximum plus one batch before a trim, so that not every append past
  // the maximum has to delete.
  constexpr std::int64_t kCeiling = kSyncJournalMaxRowsPerConversation + kSyncJournalTrimBatch;
  // One row short of the ceiling, which leaves room for exactly one more append without a trim.
  fill("conv-a", "a", static_cast<int>(kCeiling) - 1);
  ASSERT_TRUE(append("conv-b", SyncEventKind::MessageOut, "b1"));
  // Up to the ceiling nothing is deleted; the oldest row is still there.
  ASSERT_TRUE(append("conv-a", SyncEventKind::MessageOut, "at-ceiling"));
  EXPECT_EQ(rows("conversation_key = 'conv-a'"), kCeiling);
  EXPECT_EQ(rows("message_id = 'a0'"), 1);
  // One more passes it: the conversation goes back to its newest 2000 in one trim.
  ASSERT_TRUE(append("conv-a", SyncEventKind::MessageOut, "past-ceiling"));
  EXPECT_EQ(rows("conversation_key = 'conv-a'"), kSyncJournalMaxRowsPerConversation);
  // After "past-ceiling" the conversation holds the maximum plus the batch plus one, so batch + 1
  // rows must go. Ids start at a0, hence a0 to a{batch} are deleted and a{batch + 1} is the oldest
  // one kept.
  const std::string oldest_kept = fmt::format("a{}", kSyncJournalTrimBatch + 1);
  const std::string newest_gone = fmt::format("a{}", kSyncJournalTrimBatch);
  EXPECT_EQ(rows("message_id = '" + oldest_kept + "'"), 1);
  EXPECT_EQ(rows("message_id = '" + newest_gone + "'"), 0);
  EXPECT_EQ(rows("message_id = 'past-ceiling'"), 1);
  EXPECT_EQ(rows("conversation_key = 'conv-b'"), 1);
  // The maintained row count followed the trim, so the next trim comes a whole batch later.
  EXPECT_EQ(scalar("SELECT row_count FROM sync_journal_totals WHERE conversation_key = 'conv-a'"),
            std::to_string(kSyncJournalMaxRowsPerConversation));
  // A full batch of appends takes the conversation from the maximum back up to the ceiling. If the
  // stored count had not been lowered by the trim, rows would be deleted during this loop and the
  // final count would fall short.
  for (std::int64_t i = 0; i < kSyncJournalTrimBatch; ++i) {
    ASSERT_TRUE(append("conv-a", SyncEventKind::MessageOut, fmt::format("later-{}", i)));
  }
  EXPECT_EQ(rows("conversation_key = 'conv-a'"), kCeiling);
}

// In conv-a, 3 MiB and 2 MiB together exceed the bound, so the older row goes. In conv-b a single
// 5 MiB row is over it alone but stays, because the newest row is exempt. As soon as "small"
// follows, "huge" is no longer the newest and is dropped.
TEST_F(SyncJournalTest, SizeBoundDropsOlderRowsButKeepsTheNewest) {
  const std::string three(3 * 1024 * 1024, 'x');
  const std::string two(2 * 1024 * 1024, 'y');
  const std::string five(5 * 1024 * 1024, 'z');
  ASSERT_TRUE(append("conv-a", SyncEventKind::MessageOut, "big3", three));
  ASSERT_TRUE(append("conv-a", SyncEventKind::MessageOut, "big2", two));
  EXPECT_EQ(rows("message_id = 'big3'"), 0);
  EXPECT_EQ(rows("message_id = 'big2'"), 1);
  ASSERT_TRUE(append("conv-b", SyncEventKind::MessageOut, "huge", five));
  EXPECT_EQ(rows("message_id = 'huge'"), 1);
  ASSERT_TRUE(append("conv-b", SyncEventKind::MessageOut, "small", "{}"));
  EXPECT_EQ(rows("message_id = 'huge'"), 0);
  EXPECT_EQ(rows("message_id = 'small'"), 1);
  EXPECT_EQ(rows("message_id = 'big2'"), 1);  // conv-a untouched
}

TEST_F(SyncJournalTest, AppendIsUndoneWithTheCallersTransaction) {
  {
    // tx leaves the block without a commit, which rolls back. The appends inside must therefore
    // join the caller's transaction and not commit on their own.
    auto tx = storage_.begin(TransactionKind::Immediate);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(append("conv-a", SyncEventKind::MessageOut, "m1"));
    ASSERT_TRUE(append("conv-a", SyncEventKind::MessageOut, "m2"));
  }  // rolled back
  EXPECT_EQ(rows(), 0);
  ASSERT_TRUE(append("conv-a", SyncEventKind::MessageOut, "m3"));
  // The mark was undone with the rows, so numbering starts at 1 again. This differs from deleting
  // committed rows, after which the mark stays and numbers aren't reused.
  EXPECT_EQ(sequence_of("m3"), "1");
}

TEST_F(SyncJournalTest, FailureAtEachWriteLeavesNothingBehind) {
  struct Fault {
    const char* name;
    const char* trigger;
  };
  // One trigger for each write of an append: the new row, the mark, and the deletes of the trim.
  // Whichever of them aborts, the other writes must be undone with it.
  const std::vector<Fault> faults = {
      {"row insert",
       "CREATE TRIGGER fault BEFORE INSERT ON sync_journal BEGIN SELECT RAISE(ABORT, 'x'); END"},
      {"mark write",
       "CREATE TRIGGER fault BEFORE INSERT ON app_meta WHEN NEW.key LIKE 'sync_journal%' "
       "BEGIN SELECT RAISE(ABORT, 'x'); END"},
      {"compaction",
       "CREATE TRIGGER fault BEFORE DELETE ON sync_journal BEGIN SELECT RAISE(ABORT, 'x'); END"},
  };
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.name);
    // Clears rows and mark left by the previous fault, since fill writes the same sequences again.
    exec("DELETE FROM sync_journal; DELETE FROM app_meta WHERE key LIKE 'sync_journal%'");
    // A conversation at its trim ceiling, so that the append must compact.
    const int full = static_cast<int>(kSyncJournalMaxRowsPerConversation + kSyncJournalTrimBatch);
    fill("conv-a", "a", full);
    // Installed after fill, whose own inserts would otherwise trip the first two triggers.
    exec(fault.trigger);
    // First the append runs without an outer transaction, then inside one opened by the caller.
    // The second run starts from the same state because the first must have left nothing behind.
    for (bool nested : {false, true}) {
      std::optional<Transaction> tx;
      if (nested) {
        tx.emplace(*storage_.begin());
      }
      auto added = sync_journal_append(storage_, key(), "conv-a", SyncEventKind::MessageOut, "new",
                                       "{}", clock_);
      EXPECT_FALSE(added.has_value());
      if (tx) {
        // The caller's transaction survives the failed unit and can still commit its own work.
        EXPECT_TRUE(storage_.in_transaction());
        ASSERT_TRUE(tx->commit().has_value());
      }
      EXPECT_EQ(rows("message_id = 'new'"), 0);
      // The exact count also catches trim deletes that were kept although the append failed, which
      // a search for the new row alone would miss.
      EXPECT_EQ(rows(), full);
      EXPECT_EQ(scalar("SELECT value FROM app_meta WHERE key = 'sync_journal_sequence:" +
                       device_.device_id + "'"),
                std::to_string(full));
    }
    // The next round creates a trigger of the same name, and its clean-up and fill must run
    // undisturbed.
    exec("DROP TRIGGER fault");
  }
}

TEST_F(SyncJournalTest, ReadStateMovesOnlyForward) {
  const std::string nine = "2026-03-01T09:00:00+00:00";
  // Returns whether the marker moved. Reporting the same or an earlier time is a success with
  // false, not an error.
  auto record = [&](const std::string& up_to) {
    auto result = record_read_state(storage_, key(), "conv-a", up_to, clock_);
    EXPECT_TRUE(result.has_value()) << result.error().debug();
    return result.value_or(false);
  };
  ASSERT_TRUE(record(nine));
  const std::string id = scalar("SELECT id FROM sync_journal WHERE kind = 'read_state'");
  const std::string message = scalar("SELECT message_id FROM sync_journal");
  EXPECT_FALSE(record(nine));
  EXPECT_FALSE(record("2026-03-01T08:00:00+00:00"));
  // An unchanged id shows that a refused marker leaves the row alone instead of rewriting it with
  // the same content.
  EXPECT_EQ(scalar("SELECT id FROM sync_journal WHERE kind = 'read_state'"), id);
  ASSERT_TRUE(record("2026-03-01T09:00:01+00:00"));
  EXPECT_EQ(rows("kind = 'read_state'"), 1);
  // Moving forward replaces the row, so both its id and its message id are new. An update in place
  // would keep them.
  EXPECT_NE(scalar("SELECT id FROM sync_journal WHERE kind = 'read_state'"), id);
  EXPECT_NE(scalar("SELECT message_id FROM sync_journal"), message);

  auto page = list({}, 10, 1 << 20);
  ASSERT_EQ(page.events.size(), 1u);
  auto event = records::ReadStateEvent::deserialize(page.events[0].payload_json);
  ASSERT_TRUE(event.has_value());
  // up_to_created_at is the time passed by the caller, while read_at comes from the clock, which
  // stands at 10:00:00 throughout the test.
  EXPECT_EQ(event->conversation_key, "conv-a");
  EXPECT_EQ(event->up_to_created_at, "2026-03-01T09:00:01+00:00");
  EXPECT_EQ(event->read_at, "2026-03-01T10:00:00+00:00");
  // Markers of other conversations are separate.
  auto other = record_read_state(storage_, key(), "conv-b", nine, clock_);
  ASSERT_TRUE(other.has_value() && *other);
  EXPECT_EQ(rows("kind = 'read_state'"), 2);
}

TEST_F(SyncJournalTest, UnreadableStoredMarkerIsReplaced) {
  // Three ways for a stored marker to be unreadable: it doesn't decrypt, it decrypts to something
  // that isn't JSON, or it is JSON without the read position.
  const std::vector<std::string> payloads = {
      "not-a-field", *crypto::encrypt_field(key(), "not json"),
      *crypto::encrypt_field(key(), R"({"v":1,"kind":"read","conversation_key":"conv-a"})")};
  int n = 0;
  for (const auto& sealed : payloads) {
    SCOPED_TRACE(n);
    exec("DELETE FROM sync_journal");
    exec(
        "INSERT INTO sync_journal(origin_device_id, sequence, conversation_key, kind, message_id,"
        " payload_encrypted, payload_bytes, created_hlc, created_at) VALUES ('d', " +
        std::to_string(++n) + ", 'conv-a', 'read_state', 'old', '" + sealed + "', 1, 'h', 't')");
    // The year 2000 would lose against an ordinary stored marker. It is accepted here because an
    // unreadable one offers no position to compare with, and keeping it would block the
    // conversation's marker for good.
    auto result = record_read_state(storage_, key(), "conv-a", "2000-01-01T00:00:00+00:00", clock_);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(*result);
    EXPECT_EQ(rows("message_id = 'old'"), 0);
    EXPECT_EQ(rows("kind = 'read_state'"), 1);
  }
}

// The newer time would normally replace the stored marker, but without a device no new row can be
// written. The old row must then survive, so it may not be deleted before the replacement is
// certain.
TEST_F(SyncJournalTest, ReadStateWithoutDeviceKeepsTheStoredMarker) {
  ASSERT_TRUE(*record_read_state(storage_, key(), "conv-a", "2026-03-01T09:00:00+00:00", clock_));
  exec("DELETE FROM local_device");
  auto result = record_read_state(storage_, key(), "conv-a", "2026-03-01T09:30:00+00:00", clock_);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(*result);
  EXPECT_EQ(rows("kind = 'read_state'"), 1);
}

TEST_F(SyncJournalTest, ListingLimitsFiltersAndCursors) {
  // Journal: a1(a, out) a2(a, in) b1(b, out) with sequences 1..3, payload sizes 10, 20, 30.
  ASSERT_TRUE(append("conv-a", SyncEventKind::MessageOut, "a1", std::string(10, ' ')));
  ASSERT_TRUE(append("conv-a", SyncEventKind::MessageIn, "a2", std::string(20, ' ')));
  ASSERT_TRUE(append("conv-b", SyncEventKind::MessageOut, "b1", std::string(30, ' ')));
  const std::string d = device_.device_id;
  // The table below holds spans into these two vectors, so they have to outlive it.
  const std::vector<SyncEventKind> out_only = {SyncEventKind::MessageOut};
  const std::vector<SyncEventKind> none = {};
  struct Row {
    const char* name;
    std::vector<SyncCursor> cursors;
    std::int64_t max_events;
    std::int64_t max_bytes;
    std::optional<std::string_view> conversation;
    std::optional<std::span<const SyncEventKind>> kinds;
    std::vector<std::string> expected_ids;
    bool has_more;
  };
  // The byte limit is inclusive (10 + 20 fits 30) and doesn't hold back the first event: a limit
  // of 5 still returns a1, so a reader can't get stuck on a large entry. An event limit of 0 has
  // no such exception. When an origin has two cursors, the last in the list counts, even if it is
  // lower: 3 then 0 lists everything. A missing kinds filter lets all kinds through, while an
  // empty one matches nothing.
  const std::vector<Row> rows = {
      {"everything", {}, 10, 1000, {}, {}, {"a1", "a2", "b1"}, false},
      {"max events 0", {}, 0, 1000, {}, {}, {}, true},
      {"max events 2", {}, 2, 1000, {}, {}, {"a1", "a2"}, true},
      {"bytes below the first", {}, 10, 5, {}, {}, {"a1"}, true},
      {"bytes fit exactly two", {}, 10, 30, {}, {}, {"a1", "a2"}, true},
      {"cursor equal excludes", {{d, 2}}, 10, 1000, {}, {}, {"b1"}, false},
      {"cursor one lower includes", {{d, 1}}, 10, 1000, {}, {}, {"a2", "b1"}, false},
      {"later cursor of an origin wins",
       {{d, 3}, {d, 0}},
       10,
       1000,
       {},
       {},
       {"a1", "a2", "b1"},
       false},
      {"other origin's cursor ignored",
       {{"other", 99}},
       10,
       1000,
       {},
       {},
       {"a1", "a2", "b1"},
       false},
      {"conversation", {}, 10, 1000, "conv-a", {}, {"a1", "a2"}, false},
      {"kinds", {}, 10, 1000, {}, std::span<const SyncEventKind>(out_only), {"a1", "b1"}, false},
      {"empty kinds", {}, 0, 1000, {}, std::span<const SyncEventKind>(none), {}, false},
      {"skipped rows do not count", {}, 1, 1000, "conv-b", {}, {"b1"}, false},
      {"filters then events limit", {{d, 1}}, 1, 1000, "conv-a", {}, {"a2"}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto page = list(row.cursors, row.max_events, row.max_bytes, row.conversation, row.kinds);
    std::vector<std::string> ids;
    for (const auto& event : page.events) {
      ids.push_back(event.message_id);
      EXPECT_EQ(event.origin_device_id, d);
    }
    EXPECT_EQ(ids, row.expected_ids);
    // has_more speaks of rows that pass the filters. In the last case b1 still lies beyond a2, but
    // it belongs to another conversation, so the answer is false.
    EXPECT_EQ(page.has_more, row.has_more);
  }
  auto page = list({}, 10, 1000);
  ASSERT_EQ(page.events.size(), 3u);
  EXPECT_EQ(page.events[2].sequence, 3);
  EXPECT_EQ(page.events[2].kind, "message_out");
  EXPECT_EQ(page.events[2].conversation_key, "conv-b");
  EXPECT_EQ(page.events[2].payload_json, std::string(30, ' '));
}

TEST_F(SyncJournalTest, ListingOfAnEmptyJournalHasNoMore) {
  // The limit of 0 gives has_more true on a filled journal, but here nothing is left to fetch.
  auto page = list({}, 0, 0);
  EXPECT_TRUE(page.events.empty());
  EXPECT_FALSE(page.has_more);
}

TEST_F(SyncJournalTest, ListingFailsOnASelectedPayloadThatDoesNotOpen) {
  ASSERT_TRUE(append("conv-a", SyncEventKind::MessageOut, "a1"));
  ASSERT_TRUE(append("conv-b", SyncEventKind::MessageOut, "b1"));
  // Damages the second row, so the listing meets a good row first. It must fail as a whole and not
  // return a1 with b1 silently left out.
  exec("UPDATE sync_journal SET payload_encrypted = 'broken' WHERE message_id = 'b1'");
  auto all = list_sync_journal(storage_, key(), {}, 10, 1000);
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().kind(), core::AppErrorKind::MessageDecryptionFailed);
  // A row the filters skip is never opened.
  auto only_a = list({}, 10, 1000, "conv-a");
  EXPECT_EQ(only_a.events.size(), 1u);
}

TEST_F(SyncJournalTest, ConversationUsageCountsListedKinds) {
  ASSERT_TRUE(append("conv-a", SyncEventKind::MessageOut, "a1", std::string(10, ' ')));
  ASSERT_TRUE(append("conv-a", SyncEventKind::EditIn, "a2", std::string(20, ' ')));
  ASSERT_TRUE(append("conv-b", SyncEventKind::MessageOut, "b1", std::string(30, ' ')));
  ASSERT_TRUE(*record_read_state(storage_, key(), "conv-a", "2026-01-01T00:00:00+00:00", clock_));
  // A row from another device with a negative size, which append wouldn't produce from a real
  // payload.
  exec(
      "INSERT INTO sync_journal(origin_device_id, sequence, conversation_key, kind, message_id,"
      " payload_encrypted, payload_bytes, created_hlc, created_at) VALUES "
      "('other', 1, 'conv-a', 'delete_in', 'x', 'p', -7, 'h', 't')");
  auto usage = sync_journal_conversation_usage(storage_, "conv-a", kSyncMessageKinds);
  ASSERT_TRUE(usage.has_value());
  // Counted are a1, a2 and the other device's deletion, as the origin doesn't matter. The read
  // marker isn't one of the message kinds, and b1 is in another conversation.
  EXPECT_EQ(usage->count, 3);
  // 10 + 20 from the two appended rows; the size of -7 adds zero instead of lowering the sum to
  // 23.
  EXPECT_EQ(usage->bytes, 30);
  const std::vector<SyncEventKind> none;
  // As in listings, an empty list of kinds selects nothing and isn't taken to mean all of them.
  auto empty = sync_journal_conversation_usage(storage_, "conv-a", none);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->count, 0);
}

TEST(CanonicalMutationEventTest, CompactJsonInFixedOrder) {
  // Aggregate initialisation follows the order of the fields, so reordering them would change what
  // these values mean. The mutation's own id is mut-1, and m-1 is the message it changes.
  CanonicalMutationEvent edit{
      1, "edit", "mut-1", "pk==", "m-1", "new \"text\"", "2026-03-01T10:00:00+00:00"};
  EXPECT_EQ(edit.serialize(),
            R"({"v":1,"kind":"edit","message_id":"mut-1","conversation_key":"pk==",)"
            R"("target_message_id":"m-1","new_text":"new \"text\"",)"
            R"("created_at":"2026-03-01T10:00:00+00:00"})");
  CanonicalMutationEvent deletion{1, "delete", "mut-2", "pk==", "m-1", std::nullopt, "t"};
  // Without a new text the key is left out altogether, not written as null.
  EXPECT_EQ(deletion.serialize(),
            R"({"v":1,"kind":"delete","message_id":"mut-2","conversation_key":"pk==",)"
            R"("target_message_id":"m-1","created_at":"t"})");
  // Reading back must restore the missing new_text as an empty optional, not as an empty string,
  // or the deletion would compare unequal.
  for (const auto& event : {edit, deletion}) {
    auto back = CanonicalMutationEvent::deserialize(event.serialize());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, event);
  }
}

TEST(SyncEventKindText, RoundTrip) {
  // Relies on the enumerators running from 0 without gaps and on ReadState being the last. A kind
  // added after it wouldn't be covered until the bound is moved.
  for (int i = 0; i <= static_cast<int>(SyncEventKind::ReadState); ++i) {
    const auto kind = static_cast<SyncEventKind>(i);
    EXPECT_EQ(parse_sync_event_kind(sync_event_kind_text(kind)), kind);
  }
  // Parsing is case-sensitive, and unknown text gives no kind instead of a default one.
  EXPECT_FALSE(parse_sync_event_kind("Message_out").has_value());
}

}  // namespace
}  // namespace halvo::storage
