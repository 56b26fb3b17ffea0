// The outbox lookups each receipt makes (undelivered_recipient: the rows of one message id) and
// each peer wake makes (peer_wake_outbox_rows: the open rows of the peer's chats) on outboxes
// of 1 000, 10 000 and 100 000 rows of one chat, most of them delivered and kept, against a
// bare read of one outbox row by its primary key in the same run. Flat as the outbox grows is
// the goal: the time at 100 000 rows against the time at 1 000.
#include <sqlite3.h>

#include <filesystem>
#include <random>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "storage/db.h"
#include "storage/outbox.h"
#include "storage/outbox_selection.h"

namespace halvo::storage {
namespace {

namespace fs = std::filesystem;

class OutboxProfile {
 public:
  explicit OutboxProfile(std::int64_t rows) {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / fmt::format("halvo-outbox-bench-{:08x}", rd());
    auto opened = open_db(dir_);
    if (!opened) {
      return;
    }
    storage_.emplace(std::move(*opened));
    auto tx = storage_->begin();
    auto insert = storage_->prepare(
        "INSERT INTO outbox(id, message_id, chat_id, recipient_public_key, envelope_json, "
        "status, retry_count, next_retry_at, created_at, updated_at) VALUES (?1, ?2, 'chat', "
        "'key', '{}', ?3, 0, NULL, '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
    for (std::int64_t i = 0; i < rows; ++i) {
      // One row in a hundred still waits for its receipt.
      (void)insert->execute({fmt::format("row-{:06}", i), fmt::format("msg-{:06}", i),
                             i % 100 == 0 ? "sent" : "delivered"});
    }
    // The chat's one member is the contact of peer "peer".
    (void)storage_->execute_batch(
        "INSERT INTO chats(id, chat_type, created_at, updated_at) VALUES ('chat', 'direct', "
        "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00');"
        "INSERT INTO contacts(id, display_name_encrypted, peer_id, public_key, fingerprint, "
        "known_multiaddrs, trust_status, created_at, updated_at) VALUES ('contact', '', 'peer', "
        "'key', 'fp', '[]', 'verified', '2026-01-01T00:00:00+00:00', "
        "'2026-01-01T00:00:00+00:00');"
        "INSERT INTO chat_members(id, chat_id, contact_id, public_key, role, created_at) VALUES "
        "('member', 'chat', 'contact', 'key', 'member', '2026-01-01T00:00:00+00:00');");
    (void)tx->commit();
    (void)storage_->execute_batch("ANALYZE");
    target_ = fmt::format("msg-{:06}", (rows / 2 / 100) * 100);  // a sent row mid-table
    target_row_ = fmt::format("row-{:06}", (rows / 2 / 100) * 100);
  }
  ~OutboxProfile() {
    storage_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  [[nodiscard]] bool ready() const { return storage_.has_value(); }
  Storage& storage() { return *storage_; }
  const std::string& target() const { return target_; }
  const std::string& target_row() const { return target_row_; }

 private:
  fs::path dir_;
  std::optional<Storage> storage_;
  std::string target_;
  std::string target_row_;
};

void BM_UndeliveredRecipientByMessageId(benchmark::State& state) {
  OutboxProfile profile(state.range(0));
  if (!profile.ready()) {
    state.SkipWithError("open_db failed");
    return;
  }
  for (auto _ : state) {
    auto recipient = undelivered_recipient(profile.storage(), profile.target());
    if (!recipient || !*recipient) {
      state.SkipWithError("lookup failed");
      return;
    }
    benchmark::DoNotOptimize(recipient);
  }
}
BENCHMARK(BM_UndeliveredRecipientByMessageId)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);

void BM_PeerWakeOutboxRows(benchmark::State& state) {
  OutboxProfile profile(state.range(0));
  if (!profile.ready()) {
    state.SkipWithError("open_db failed");
    return;
  }
  for (auto _ : state) {
    auto rows = peer_wake_outbox_rows(profile.storage(), "peer");
    if (!rows || rows->empty()) {
      state.SkipWithError("lookup failed");
      return;
    }
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_PeerWakeOutboxRows)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// Baseline: one outbox row's recipient by its primary key, prepared once.
void BM_BareOutboxRowByPrimaryKey(benchmark::State& state) {
  OutboxProfile profile(state.range(0));
  if (!profile.ready()) {
    state.SkipWithError("open_db failed");
    return;
  }
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(profile.storage().raw(),
                     "SELECT recipient_public_key FROM outbox WHERE id = ?1", -1, &stmt, nullptr);
  const std::string& id = profile.target_row();
  for (auto _ : state) {
    sqlite3_bind_text(stmt, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    if (sqlite3_step(stmt) != SQLITE_ROW) {
      state.SkipWithError("bare read failed");
      break;
    }
    benchmark::DoNotOptimize(sqlite3_column_bytes(stmt, 0));
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
}
BENCHMARK(BM_BareOutboxRowByPrimaryKey)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace halvo::storage
