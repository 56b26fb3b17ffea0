// Conversation reads on a profile with 100 000 messages in 1 000 chats, each against a bare
// SQLite query of the same rows plus the decryption of their encrypted fields, in the same run:
// the newest 50-message page of the largest chat, and the chat list.
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <random>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/time.h"
#include "core/uuid.h"
#include "crypto/random.h"
#include "crypto/secret.h"
#include "crypto/storage_crypto.h"
#include "storage/chats.h"
#include "storage/db.h"
#include "storage/message_reads.h"

namespace halvo::storage {
namespace {

namespace fs = std::filesystem;

// Times the library's conversation reads next to hand-written SQL over the same data. A singleton
// profile fills an encrypted database once; the library benchmarks read it through its Storage,
// the bare ones through a second, read-only connection to the same file. The profile must
// therefore be fetched before a bare query is opened. Each benchmark reports items per second, so
// a read and its baseline compare directly.
constexpr int kChats = 1000;
constexpr int kMessages = 100000;
constexpr int kLargestChatMessages = 20000;  // chat 0; the rest share the others evenly
// The bare page query repeats this number as a literal LIMIT 50; change both together, or the two
// benchmarks read different amounts.
constexpr int kPage = 50;

// One profile for every benchmark of this file, built on first use and removed at exit.
class ConversationProfile {
 public:
  // The first caller pays for the fill, before its timed loop starts; later callers get the same
  // object.
  static ConversationProfile& get() {
    static ConversationProfile profile;
    return profile;
  }
  ~ConversationProfile() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  Storage& storage() { return *storage_; }
  // A view into key_, valid as long as the profile lives.
  core::ByteView key() const { return key_.view(); }
  const fs::path& file() const { return file_; }
  // Four digits cover 0 to 999, so ids have equal length and sort as text in numeric order: 7
  // gives "chat-0007".
  static std::string chat_id(int n) { return fmt::format("chat-{:04}", n); }

 private:
  // The key is set in the initializer list because fill() encrypts with it, and the database must
  // be open before fill() runs. The random suffix keeps concurrent runs in separate directories.
  ConversationProfile() : key_(crypto::random_bytes(32)) {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / fmt::format("halvo-conversation-bench-{:08x}", rd());
    file_ = dir_ / "halvo.sqlite3";
    storage_ = std::make_unique<Storage>(std::move(*open_db(dir_)));
    fill();
  }

  // Writes the chats with their members and contacts first, then the messages, all in one
  // transaction to avoid a commit per row. ANALYZE runs after the commit, so the planner's
  // statistics describe the filled tables. Each chat ends up with one member and at least 80
  // messages, which the bare list queries rely on: their subqueries always find a row to decrypt.
  void fill() {
    auto& s = *storage_;
    auto tx = s.begin();
    const auto base = *core::parse_rfc3339("2026-01-01T00:00:00+00:00");
    for (int c = 0; c < kChats; ++c) {
      (void)s.execute(
          "INSERT INTO chats(id, chat_type, created_at, updated_at) VALUES (?1, 'direct', ?2, ?2)",
          {chat_id(c), core::format_rfc3339(base + std::chrono::seconds(c))});
      (void)s.execute(
          "INSERT INTO chat_members(id, chat_id, contact_id, public_key, role, created_at) "
          "VALUES (?1, ?2, ?3, ?4, 'member', 'x')",
          {core::new_uuid_v4(), chat_id(c), fmt::format("contact-{}", c),
           fmt::format("key-{}", c)});
      // Each chat's member is a contact, as on a real profile: the list reads its name.
      (void)s.execute(
          "INSERT INTO contacts(id, display_name_encrypted, peer_id, public_key, fingerprint, "
          "known_multiaddrs, trust_status, created_at, updated_at) "
          "VALUES (?1, ?2, ?3, ?4, ?3, '[]', 'unverified', 'x', 'x')",
          {fmt::format("contact-{}", c),
           *crypto::encrypt_field(key(), fmt::format("Contact {}", c)), fmt::format("peer-{}", c),
           fmt::format("key-{}", c)});
    }
    auto insert = s.prepare(
        "INSERT INTO messages(id, message_id, chat_id, sender_public_key, direction, "
        "encrypted_body, status, protocol_version, envelope_version, crypto_suite_version, "
        "created_at, received_at, display_at) VALUES (?1, ?2, ?3, 'k', ?4, ?5, 'delivered', "
        "'halvo-p2pmsg/1.3', 2, 's', ?6, ?6, ?6)");
    for (int m = 0; m < kMessages; ++m) {
      // Messages 0 to 19999 go to chat 0. The rest go round chats 1 to 999: 20000 goes to chat 1,
      // 20998 to chat 999, 20999 to chat 1 again. The 80 000 left over give chats 1 to 80 81
      // messages each and the others 80.
      const int chat = m < kLargestChatMessages ? 0 : 1 + (m - kLargestChatMessages) % (kChats - 1);
      // Messages are 1.5 seconds apart in insertion order, about 41.7 hours in all. The same time
      // goes into created_at, received_at and display_at, so sorting by either created_at or
      // display_at picks the same newest rows. The six-digit message ids keep that order where a
      // query breaks ties by message_id.
      const auto at = core::format_rfc3339(base + std::chrono::milliseconds(m * 1500LL));
      const auto body = *crypto::encrypt_field(
          key(), fmt::format("message number {} with a sentence of ordinary length", m));
      (void)insert->execute({fmt::format("row-{}", m), fmt::format("msg-{:06}", m), chat_id(chat),
                             m % 2 ? "inbound" : "outbound", body, at});
    }
    (void)tx->commit();
    (void)s.execute_batch("ANALYZE");
  }

  fs::path dir_;
  fs::path file_;
  crypto::SecretBytes key_;
  std::unique_ptr<Storage> storage_;
};

// A bare connection with one prepared statement.
class BareQuery {
 public:
  BareQuery(const fs::path& file, const char* sql) {
    // Read-only mode does not create a missing file, so the profile has to exist by now.
    sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_prepare_v2(db_, sql, -1, &stmt_, nullptr);
  }
  ~BareQuery() {
    // The statement goes first: sqlite3_close refuses to close a connection that still has
    // unfinalized statements.
    sqlite3_finalize(stmt_);
    sqlite3_close(db_);
  }
  sqlite3_stmt* stmt() { return stmt_; }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// Returns a view of SQLite's own buffer, valid only until the next step, reset or finalize of the
// statement, so use or copy it before then. Braced initializers are evaluated left to right, so
// the text conversion happens before its bytes are counted. A NULL column gives an empty view.
std::string_view text_at(sqlite3_stmt* stmt, int col) {
  return {reinterpret_cast<const char*>(sqlite3_column_text(stmt, col)),
          static_cast<std::size_t>(sqlite3_column_bytes(stmt, col))};
}

void BM_PageLatest50(benchmark::State& state) {
  auto& profile = ConversationProfile::get();
  const auto chat = ConversationProfile::chat_id(0);
  for (auto _ : state) {
    auto page = chat_messages_page_latest(profile.storage(), profile.key(), chat, kPage);
    // Chat 0 holds 20 000 messages, so a shorter page means a wrong read, not a short chat.
    if (!page || page->size() != kPage) {
      state.SkipWithError("page read failed");
      return;
    }
    benchmark::DoNotOptimize(page);
  }
  state.SetItemsProcessed(state.iterations() * kPage);
}
BENCHMARK(BM_PageLatest50)->Unit(benchmark::kMicrosecond);

// The same 50 rows and columns by a bare indexed query, each body decrypted.
void BM_PageLatest50_BareSql(benchmark::State& state) {
  auto& profile = ConversationProfile::get();
  BareQuery q(profile.file(),
              "SELECT id, message_id, chat_id, sender_public_key, recipient_public_key, "
              "direction, encrypted_body, status, protocol_version, envelope_version, "
              "crypto_suite_version, created_at, sent_at, delivered_at, received_at, "
              "display_at FROM messages WHERE chat_id = ?1 ORDER BY display_at DESC, "
              "message_id DESC LIMIT 50");
  const auto chat = ConversationProfile::chat_id(0);
  for (auto _ : state) {
    // SQLITE_STATIC makes SQLite keep the pointer without copying; `chat` lives outside the loop
    // and is not changed, so it stays valid for each step.
    sqlite3_bind_text(q.stmt(), 1, chat.data(), static_cast<int>(chat.size()), SQLITE_STATIC);
    std::vector<std::string> texts;
    while (sqlite3_step(q.stmt()) == SQLITE_ROW) {
      for (int col = 0; col < 16; ++col) {
        // Fetching all 16 columns charges the baseline for reading whole rows, and DoNotOptimize
        // keeps the unused results from being dropped.
        benchmark::DoNotOptimize(sqlite3_column_text(q.stmt(), col));
      }
      // Column 6 is encrypted_body, counting from 0 in the SELECT; a change to the column list
      // must move this index too.
      texts.push_back(*crypto::decrypt_field(profile.key(), text_at(q.stmt(), 6)));
    }
    // Needed before the next iteration binds the chat id again.
    sqlite3_reset(q.stmt());
    benchmark::DoNotOptimize(texts);
  }
  state.SetItemsProcessed(state.iterations() * kPage);
}
BENCHMARK(BM_PageLatest50_BareSql)->Unit(benchmark::kMicrosecond);

void BM_ChatList(benchmark::State& state) {
  auto& profile = ConversationProfile::get();
  for (auto _ : state) {
    auto chats = list_chat_summaries(profile.storage(), profile.key());
    // The list has to return all 1 000 chats at once for the item count below to be true.
    if (!chats || chats->size() != kChats) {
      state.SkipWithError("chat list failed");
      return;
    }
    benchmark::DoNotOptimize(chats);
  }
  state.SetItemsProcessed(state.iterations() * kChats);
}
BENCHMARK(BM_ChatList)->Unit(benchmark::kMillisecond);

// Every chat with its newest message by one bare query, each newest body decrypted.
void BM_ChatList_BareSql(benchmark::State& state) {
  auto& profile = ConversationProfile::get();
  // The subquery runs once per chat and takes that chat's newest body, which lands in column 4
  // after the four plain chat columns.
  BareQuery q(profile.file(),
              "SELECT chats.id, chats.chat_type, chats.created_at, chats.updated_at, "
              "(SELECT encrypted_body FROM messages WHERE messages.chat_id = chats.id "
              "ORDER BY created_at DESC, message_id DESC LIMIT 1) FROM chats "
              "ORDER BY chats.updated_at DESC");
  for (auto _ : state) {
    std::vector<std::string> previews;
    while (sqlite3_step(q.stmt()) == SQLITE_ROW) {
      for (int col = 0; col < 4; ++col) {
        benchmark::DoNotOptimize(sqlite3_column_text(q.stmt(), col));
      }
      previews.push_back(*crypto::decrypt_field(profile.key(), text_at(q.stmt(), 4)));
    }
    // Rewinds the statement so that the next iteration runs the query again from its first row.
    sqlite3_reset(q.stmt());
    benchmark::DoNotOptimize(previews);
  }
  state.SetItemsProcessed(state.iterations() * kChats);
}
BENCHMARK(BM_ChatList_BareSql)->Unit(benchmark::kMillisecond);

// The same, with each chat's member contact's name decrypted: what the list reads for its rows.
void BM_ChatList_BareSqlWithPeers(benchmark::State& state) {
  auto& profile = ConversationProfile::get();
  // A second subquery per chat goes through the member row to the contact and puts the encrypted
  // name in column 5. Set against the query without it, this shows what the name lookup and the
  // second decryption cost.
  BareQuery q(profile.file(),
              "SELECT chats.id, chats.chat_type, chats.created_at, chats.updated_at, "
              "(SELECT encrypted_body FROM messages WHERE messages.chat_id = chats.id "
              "ORDER BY created_at DESC, message_id DESC LIMIT 1), "
              "(SELECT contacts.display_name_encrypted FROM chat_members JOIN contacts ON "
              "contacts.id = chat_members.contact_id WHERE chat_members.chat_id = chats.id "
              "LIMIT 1) FROM chats ORDER BY chats.updated_at DESC");
  for (auto _ : state) {
    std::vector<std::string> previews;
    std::vector<std::string> names;
    while (sqlite3_step(q.stmt()) == SQLITE_ROW) {
      for (int col = 0; col < 4; ++col) {
        benchmark::DoNotOptimize(sqlite3_column_text(q.stmt(), col));
      }
      previews.push_back(*crypto::decrypt_field(profile.key(), text_at(q.stmt(), 4)));
      // Both views are decrypted into owned strings before the next step invalidates them.
      names.push_back(*crypto::decrypt_field(profile.key(), text_at(q.stmt(), 5)));
    }
    sqlite3_reset(q.stmt());
    benchmark::DoNotOptimize(previews);
    benchmark::DoNotOptimize(names);
  }
  state.SetItemsProcessed(state.iterations() * kChats);
}
BENCHMARK(BM_ChatList_BareSqlWithPeers)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace halvo::storage
