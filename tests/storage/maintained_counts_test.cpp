// The maintained counts of store_additions.h against the COUNT(*) they stand for, over random
// runs of every path that changes them: inserts (the store's own and raw ones, as sync and
// restore write them), opening and read marking, message deletion and tombstones, history
// clearing, chat deletion and re-creation, edits of the counted columns, journal appends with
// their compaction, read-state markers and raw journal writes.
#include <map>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "conversation_fixture.h"
#include "core/time.h"
#include "crypto/random.h"
#include "crypto/storage_crypto.h"
#include "storage/chat_read_marking.h"
#include "storage/chats.h"
#include "storage/detail/query.h"
#include "storage/local_device.h"
#include "storage/message_mutation.h"
#include "storage/store_additions.h"
#include "storage/sync_journal.h"

namespace halvo::storage {
namespace {

using testing::ConversationDb;
using testing::MessageRowSpec;

// The chat list's unread definition, counted.
constexpr std::string_view kCountedUnread =
    "SELECT COUNT(*) FROM messages WHERE messages.chat_id = ?1 AND messages.direction = "
    "'inbound' AND COALESCE(messages.received_at, messages.created_at) > "
    "COALESCE((SELECT last_opened_at FROM chats WHERE id = ?1), '')";

class MaintainedCounts : public ConversationDb {
 protected:
  std::int64_t counted(std::string_view chat_id) {
    auto n = detail::query_count(storage_, kCountedUnread, {chat_id});
    EXPECT_TRUE(n.has_value());
    return n.value_or(-1);
  }
  std::int64_t maintained(std::string_view chat_id) {
    auto n = detail::query_count(
        storage_, "SELECT unread_count FROM chat_unread_counts WHERE chat_id = ?1", {chat_id});
    EXPECT_TRUE(n.has_value());
    return n.value_or(-1);
  }

  // Every chat id that has a chat row, a message or a count row.
  std::vector<std::string> every_chat_id() {
    auto ids = detail::query_rows(storage_,
                                  "SELECT id FROM chats UNION SELECT chat_id FROM messages UNION "
                                  "SELECT chat_id FROM chat_unread_counts",
                                  {}, detail::text_at_0);
    EXPECT_TRUE(ids.has_value());
    return ids.value_or(std::vector<std::string>{});
  }

  void expect_unread_right(const std::string& after) {
    for (const auto& id : every_chat_id()) {
      const std::int64_t n = counted(id);
      ASSERT_EQ(maintained(id), n) << "chat " << id << " after " << after;
      highest_unread_ = std::max(highest_unread_, n);
    }
    auto list = list_chat_summaries(storage_, key());
    ASSERT_TRUE(list.has_value()) << list.error().debug();
    for (const auto& chat : *list) {
      ASSERT_EQ(chat.unread_count, counted(chat.id)) << "chat list, after " << after;
    }
    // A rebuild from the rows gives the same counts.
    const std::string before = dump("chat_unread_counts", "chat_id");
    ASSERT_TRUE(rebuild_maintained_counts(storage_));
    ASSERT_EQ(drop_zero_rows(before), drop_zero_rows(dump("chat_unread_counts", "chat_id")))
        << after;
  }

  void expect_journal_right(const std::string& after) {
    ASSERT_EQ(dump("sync_journal_totals", "conversation_key"),
              query_text("SELECT group_concat(line, ';') FROM (SELECT conversation_key || '=' || "
                         "COUNT(*) || '/' || COALESCE(SUM(MAX(payload_bytes, 0)), 0) AS line FROM "
                         "sync_journal GROUP BY conversation_key ORDER BY conversation_key)"))
        << after;
  }

  std::string dump(const std::string& table, const std::string& key_column) {
    const std::string value =
        table == "chat_unread_counts" ? "unread_count" : "row_count || '/' || payload_bytes";
    return query_text(
        fmt::format("SELECT group_concat(line, ';') FROM (SELECT {0} || '=' || {1} "
                    "AS line FROM {2} ORDER BY {0})",
                    key_column, value, table));
  }
  static std::string drop_zero_rows(const std::string& text) {
    std::string out;
    std::size_t start = 0;
    while (start <= text.size()) {
      const std::size_t end = std::min(text.find(';', start), text.size());
      const std::string item = text.substr(start, end - start);
      if (!item.empty() && !item.ends_with("=0")) {
        out += item + ";";
      }
      start = end + 1;
    }
    return out;
  }
  std::int64_t highest_unread_ = 0;  // the highest unread count a check saw

  std::string query_text(const std::string& sql) {
    auto text = detail::query_first_text(storage_, sql, {});
    EXPECT_TRUE(text.has_value()) << sql;
    return text && *text ? **text : std::string();
  }
};

TEST_F(MaintainedCounts, UnreadCountFollowsEveryPathThatChangesIt) {
  std::mt19937 rng(20261227);
  std::vector<std::string> chats;
  std::vector<std::string> contacts;
  for (int c = 0; c < 4; ++c) {
    std::string contact;
    chats.push_back(add_contact_chat(testing::make_identity(c + 1), &contact));
    contacts.push_back(contact);
  }
  chats.push_back("chat-without-row");  // messages whose chat row comes later (sync, restore)
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  auto time_at = [&](int minute) {
    return core::format_rfc3339(*core::parse_rfc3339("2026-03-01T10:00:00+00:00") +
                                std::chrono::minutes(minute));
  };
  int next_message = 0;
  std::vector<std::string> messages;

  for (int step = 0; step < 600; ++step) {
    const std::string chat = chats[pick(chats.size())];
    const int op = static_cast<int>(pick(14));
    std::string what;
    if (op <= 4) {
      // An insert: inbound or outbound, with or without a receive time, before or after the
      // chat was opened.
      MessageRowSpec row;
      row.message_id = fmt::format("m-{}", next_message++);
      row.chat_id = chat;
      row.direction = pick(3) == 0 ? "outbound" : "inbound";
      row.created_at = time_at(static_cast<int>(pick(600)));
      if (pick(3) != 0) {
        row.received_at = time_at(static_cast<int>(pick(600)));
      }
      add_message(row);
      messages.push_back(row.message_id);
      what = "insert " + row.message_id;
    } else if (op == 5) {
      clock_.set_wall(*core::parse_rfc3339(time_at(static_cast<int>(pick(600)))));
      (void)update_chat_opened_at(storage_, chat, clock_);
      what = "open " + chat;
    } else if (op == 6) {
      auto marked = mark_chat_read(storage_, key(), chat, own_.public_key, clock_);
      ASSERT_TRUE(marked.has_value()) << marked.error().debug();
      what = "mark read " + chat;
    } else if (op == 7 && !messages.empty()) {
      const std::string id = messages[pick(messages.size())];
      exec(fmt::format("DELETE FROM messages WHERE message_id = '{}'", id));
      what = "delete " + id;
    } else if (op == 8 && !messages.empty()) {
      const std::string id = messages[pick(messages.size())];
      switch (pick(4)) {
        case 0:
          exec(fmt::format("UPDATE messages SET received_at = {} WHERE message_id = '{}'",
                           pick(2) ? "NULL" : "'" + time_at(static_cast<int>(pick(600))) + "'",
                           id));
          break;
        case 1:
          exec(fmt::format("UPDATE messages SET created_at = '{}' WHERE message_id = '{}'",
                           time_at(static_cast<int>(pick(600))), id));
          break;
        case 2:
          exec(
              fmt::format("UPDATE messages SET direction = CASE direction WHEN 'inbound' THEN "
                          "'outbound' ELSE 'inbound' END WHERE message_id = '{}'",
                          id));
          break;
        default:
          exec(fmt::format("UPDATE messages SET chat_id = '{}' WHERE message_id = '{}'",
                           chats[pick(chats.size())], id));
      }
      what = "update " + id;
    } else if (op == 9 && !messages.empty()) {
      // A tombstone through the store's own deletion (the row stays).
      const std::string id = messages[pick(messages.size())];
      (void)apply_message_mutation(storage_, key(), "peer-key", "inbound",
                                   MessageMutationRequest(MutationDelete{id}), clock_);
      what = "tombstone " + id;
    } else if (op == 10) {
      (void)delete_chat_history_rows(storage_, profile_, chat, clock_);
      what = "clear history " + chat;
    } else if (op == 11) {
      (void)delete_chat_rows(storage_, profile_, chat);
      what = "delete chat " + chat;
    } else if (op == 12) {
      // A chat row written after its messages, with or without an opening time.
      exec(fmt::format(
          "INSERT OR IGNORE INTO chats(id, chat_type, created_at, updated_at, last_opened_at) "
          "VALUES ('{}', 'direct', 't', 't', {})",
          chat, pick(2) ? "NULL" : "'" + time_at(static_cast<int>(pick(600))) + "'"));
      what = "chat row " + chat;
    } else if (op == 13 && !messages.empty()) {
      // A replacing write, as a restore might make one.
      const std::string id = messages[pick(messages.size())];
      exec(fmt::format(
          "INSERT OR REPLACE INTO messages(id, message_id, chat_id, sender_public_key, "
          "direction, encrypted_body, status, protocol_version, envelope_version, "
          "crypto_suite_version, created_at, received_at, display_at) SELECT id, message_id, "
          "'{}', sender_public_key, 'inbound', encrypted_body, status, protocol_version, "
          "envelope_version, crypto_suite_version, '{}', NULL, display_at FROM messages WHERE "
          "message_id = '{}'",
          chats[pick(chats.size())], time_at(static_cast<int>(pick(600))), id));
      what = "replace " + id;
    }
    if (!what.empty()) {
      ASSERT_NO_FATAL_FAILURE(expect_unread_right(what)) << "step " << step;
    }
  }
  // A chat id renamed keeps both ids right.
  exec(fmt::format("UPDATE chats SET id = 'renamed' WHERE id = '{}'", chats[0]));
  expect_unread_right("rename");
  EXPECT_GE(highest_unread_, 10);  // the run did build up counts
}

// The journal totals through appends with both bounds biting, read-state markers, the
// compaction, and raw writes; and the compaction leaves exactly the rows its two bounds keep.
TEST_F(MaintainedCounts, JournalTotalsFollowEveryWriteAndCompactionKeepsTheBoundedRows) {
  ASSERT_TRUE(ensure_local_device(storage_, key()));
  std::mt19937 rng(27122026);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const std::vector<std::string> keys = {"conv-a", "conv-b", "conv-c"};
  // The model: per conversation, its rows oldest first as (id, payload bytes).
  struct Row {
    std::int64_t id;
    std::int64_t bytes;
  };
  auto rows_of = [&](const std::string& conversation) {
    auto rows = detail::query_rows(
        storage_,
        "SELECT id, payload_bytes FROM sync_journal WHERE conversation_key = ?1 ORDER BY id",
        {conversation}, [](const Statement& row) -> core::Result<Row> {
          HALVO_TRY_ASSIGN(auto id, row.column_int(0));
          HALVO_TRY_ASSIGN(auto bytes, row.column_int(1));
          return Row{id, bytes};
        });
    EXPECT_TRUE(rows.has_value());
    return rows.value_or(std::vector<Row>{});
  };
  // The compaction's rules (past 2000 + the trim batch, the newest 2000 rows; then the byte
  // bound over the newest first) applied to the rows before the append plus the appended one.
  auto compacted = [](std::vector<Row> rows) {
    std::int64_t total = 0;
    for (const auto& r : rows) {
      total += std::max<std::int64_t>(r.bytes, 0);
    }
    if (std::ssize(rows) > kSyncJournalMaxRowsPerConversation + kSyncJournalTrimBatch) {
      rows.erase(rows.begin(), rows.end() - kSyncJournalMaxRowsPerConversation);
    }
    if (total > kSyncJournalMaxBytesPerConversation) {
      std::vector<Row> kept;
      std::int64_t running = 0;
      for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        running += std::max<std::int64_t>(it->bytes, 0);
        if (running <= kSyncJournalMaxBytesPerConversation || it == rows.rbegin()) {
          kept.insert(kept.begin(), *it);
        }
      }
      rows = kept;
    }
    return rows;
  };
  auto same = [](const std::vector<Row>& a, const std::vector<Row>& b) {
    if (a.size() != b.size()) {
      return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i].id != b[i].id || a[i].bytes != b[i].bytes) {
        return false;
      }
    }
    return true;
  };

  // conv-a starts just below the row bound, so that small appends soon hold it there.
  {
    auto tx = storage_.begin();
    ASSERT_TRUE(tx.has_value());
    for (int i = 0; i < kSyncJournalMaxRowsPerConversation - 20; ++i) {
      ASSERT_TRUE(storage_.execute(
          "INSERT INTO sync_journal(origin_device_id, sequence, conversation_key, kind, "
          "message_id, payload_encrypted, payload_bytes, created_hlc, created_at) VALUES "
          "('other', ?1, 'conv-a', 'message_in', ?2, 'p', ?3, 'h', 't')",
          {std::int64_t{i + 1}, fmt::format("pre-{}", i), std::int64_t{10 + i % 300}}));
    }
    ASSERT_TRUE(tx->commit());
  }
  int next = 0;
  bool row_bound_hit = false;
  bool byte_bound_hit = false;
  for (int step = 0; step < 1500; ++step) {
    // Mostly conv-a with small payloads (the row bound); conv-c now and then large ones (the
    // byte bound).
    const std::size_t which = pick(10);
    const std::string conversation = keys[which < 6 ? 0 : which < 8 ? 1 : 2];
    const int op = static_cast<int>(pick(20));
    std::string what;
    if (op <= 15) {
      const std::size_t size =
          conversation == "conv-c" && pick(4) == 0 ? 600000 + pick(900000) : 10 + pick(300);
      const std::string payload(size, 'x');
      auto before = rows_of(conversation);
      auto appended = sync_journal_append(storage_, key(), conversation, SyncEventKind::MessageIn,
                                          fmt::format("j-{}", next++), payload, clock_);
      ASSERT_TRUE(appended.has_value()) << appended.error().debug();
      ASSERT_TRUE(*appended);
      auto after = rows_of(conversation);
      ASSERT_FALSE(after.empty());
      before.push_back(after.back());
      std::int64_t total = 0;
      for (const auto& r : before) {
        total += std::max<std::int64_t>(r.bytes, 0);
      }
      row_bound_hit = row_bound_hit || std::ssize(before) > kSyncJournalMaxRowsPerConversation +
                                                                kSyncJournalTrimBatch;
      byte_bound_hit = byte_bound_hit || total > kSyncJournalMaxBytesPerConversation;
      ASSERT_TRUE(same(compacted(before), after))
          << "compaction of " << conversation << " at step " << step << ": " << after.size()
          << " rows kept, the rules keep " << compacted(before).size();
      what = "append";
    } else if (op == 16) {
      clock_.advance(std::chrono::seconds(1));
      auto recorded = record_read_state(storage_, key(), conversation,
                                        core::format_rfc3339(clock_.wall_now()), clock_);
      ASSERT_TRUE(recorded.has_value()) << recorded.error().debug();
      what = "read state";
    } else if (op == 17) {
      exec(
          fmt::format("DELETE FROM sync_journal WHERE id IN (SELECT id FROM sync_journal WHERE "
                      "conversation_key = '{}' ORDER BY (id * {}) % 997 LIMIT {})",
                      conversation, 1 + pick(996), pick(5)));
      what = "raw delete";
    } else if (op == 18) {
      exec(
          fmt::format("UPDATE sync_journal SET payload_bytes = {} WHERE id IN (SELECT id FROM "
                      "sync_journal WHERE conversation_key = '{}' ORDER BY (id * {}) % 997 "
                      "LIMIT 3)",
                      static_cast<int>(pick(1000)) - 100, conversation, 1 + pick(996)));
      what = "raw size change";
    } else {
      exec(
          fmt::format("UPDATE sync_journal SET conversation_key = '{}' WHERE id IN (SELECT id "
                      "FROM sync_journal WHERE conversation_key = '{}' ORDER BY (id * {}) % 997 "
                      "LIMIT 2)",
                      keys[pick(keys.size())], conversation, 1 + pick(996)));
      what = "raw move";
    }
    ASSERT_NO_FATAL_FAILURE(expect_journal_right(what)) << "step " << step;
  }
  // Both bounds bit on the way.
  EXPECT_TRUE(row_bound_hit);
  EXPECT_TRUE(byte_bound_hit);
}

// A database that lost its count rows and a trigger (an older copy, a hand edit) gets them back
// whole at the next open.
TEST(StoreAdditions, AMissingTriggerRefillsItsCount) {
  testing::TempDir tmp;
  {
    auto storage = open_db(tmp.path());
    ASSERT_TRUE(storage);
    ASSERT_TRUE(storage->execute_batch(
        "INSERT INTO chats(id, chat_type, created_at, updated_at) VALUES ('c', 'direct', 't', "
        "'t');"
        "INSERT INTO messages(id, message_id, chat_id, sender_public_key, direction, "
        "encrypted_body, status, protocol_version, envelope_version, crypto_suite_version, "
        "created_at) VALUES ('r1', 'm1', 'c', 'k', 'inbound', 'b', 's', 'p', 2, 'v', 't1'), "
        "('r2', 'm2', 'c', 'k', 'inbound', 'b', 's', 'p', 2, 'v', 't2');"
        "DROP TRIGGER trg_unread_message_insert; DELETE FROM chat_unread_counts;"));
  }
  auto storage = open_database_file(tmp.path() / "halvo.sqlite3");
  ASSERT_TRUE(storage);
  ASSERT_TRUE(apply_store_additions(*storage));
  EXPECT_EQ(detail::query_count(
                *storage, "SELECT unread_count FROM chat_unread_counts WHERE chat_id = 'c'", {})
                .value_or(-1),
            2);
  EXPECT_TRUE(detail::query_has_row(*storage,
                                    "SELECT 1 FROM sqlite_master WHERE type = 'trigger' AND "
                                    "name = 'trg_unread_message_insert'",
                                    {})
                  .value_or(false));
}

// The details column of the statement's query plan, one step after another.
std::string plan_details(Storage& storage, const std::string& sql) {
  auto plan = storage.prepare("EXPLAIN QUERY PLAN " + sql);
  EXPECT_TRUE(plan);
  std::string details;
  while (plan) {
    auto has_row = plan->step();
    EXPECT_TRUE(has_row);
    if (!has_row || !*has_row) {
      break;
    }
    details += plan->column_text(3).value_or("") + ";";
  }
  return details;
}

// A database holding the earlier full outbound display-time index (an older build's) gets the
// partial one in its place, and the newest-outbound lookup of an inbound message reads it: an
// index step, not a walk of the chat's rows.
TEST(StoreAdditions, OutboundDisplayIndexIsPartialAndReadByTheNewestOutboundLookup) {
  testing::TempDir tmp;
  {
    auto storage = open_db(tmp.path());
    ASSERT_TRUE(storage);
    ASSERT_TRUE(storage->execute_batch(
        "DROP INDEX idx_messages_chat_outbound_display;"
        "CREATE INDEX idx_messages_chat_direction_display ON messages(chat_id, direction, "
        "display_at);"));
  }
  auto storage = open_database_file(tmp.path() / "halvo.sqlite3");
  ASSERT_TRUE(storage);
  ASSERT_TRUE(apply_store_additions(*storage));
  const auto index_exists = [&](std::string_view name) {
    return detail::query_has_row(
               *storage, "SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?1", {name})
        .value_or(false);
  };
  EXPECT_FALSE(index_exists("idx_messages_chat_direction_display"));
  EXPECT_TRUE(index_exists("idx_messages_chat_outbound_display"));
  EXPECT_TRUE(detail::query_has_row(*storage,
                                    "SELECT 1 FROM sqlite_master WHERE name = "
                                    "'idx_messages_chat_outbound_display' AND sql LIKE "
                                    "'%WHERE direction = ''outbound''%'",
                                    {})
                  .value_or(false));

  std::string details = plan_details(
      *storage,
      "SELECT MAX(display_at) FROM messages WHERE chat_id = ?1 AND direction = 'outbound'");
  EXPECT_NE(details.find("idx_messages_chat_outbound_display"), std::string::npos) << details;
}

// Opening a chat looks its unread inbound rows up and marks them: both steps read the partial
// index of those rows, never the chat's whole inbound history, with and without the planner's
// statistics.
TEST(StoreAdditions, UnreadInboundLookupAndMarkingReadThePartialIndex) {
  testing::TempDir tmp;
  auto storage = open_db(tmp.path());
  ASSERT_TRUE(storage);
  const char* const statements[] = {
      "SELECT message_id FROM messages WHERE chat_id = ?1 AND direction = 'inbound' AND "
      "read_at IS NULL",
      "UPDATE messages SET read_at = ?1 WHERE chat_id = ?2 AND direction = 'inbound' AND "
      "read_at IS NULL",
  };
  // A read history for the statistics to see: many read inbound rows, two unread.
  ASSERT_TRUE(storage->execute(
      "INSERT INTO chats(id, chat_type, created_at, updated_at) VALUES ('c', 'direct', 't', 't')",
      {}));
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(storage->execute(
        "INSERT INTO messages(id, message_id, chat_id, sender_public_key, direction, "
        "encrypted_body, status, protocol_version, envelope_version, crypto_suite_version, "
        "created_at, read_at) VALUES (?1, ?1, 'c', 'k', 'inbound', 'x', 'delivered', 'p', 2, 's', "
        "?2, CASE WHEN ?3 THEN NULL ELSE 'r' END)",
        {fmt::format("m{}", i), fmt::format("t{:04}", i), i >= 298}));
  }
  for (const bool analyzed : {false, true}) {
    if (analyzed) {
      ASSERT_TRUE(storage->execute_batch("ANALYZE"));
    }
    for (const char* sql : statements) {
      std::string details = plan_details(*storage, sql);
      EXPECT_NE(details.find("idx_messages_chat_unread_inbound"), std::string::npos)
          << sql << (analyzed ? " (analyzed): " : ": ") << details;
    }
  }
}

}  // namespace
}  // namespace halvo::storage
