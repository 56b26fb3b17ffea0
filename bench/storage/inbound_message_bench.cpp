// Applying one received message (checks, verification, opening, contact and chat lookups, the
// message row and the journal entry in one transaction) against the primitives it contains:
// the envelope's verification and opening, and one bare INSERT of a message row. The applies
// and BM_BareOpenAndInsertSameRow run with the write-ahead log's checkpoints on a worker
// thread, as the program runs them; BM_BareOpenAndInsert's own connection checkpoints in its
// commits, as SQLite does by default.
#include <sqlite3.h>

#include <filesystem>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/base64.h"
#include "core/time.h"
#include "core/uuid.h"
#include "crypto/random.h"
#include "crypto/storage_crypto.h"
#include "records/envelope.h"
#include "records/envelope_json.h"
#include "records/message_body.h"
#include "storage/db.h"
#include "storage/inbound_message.h"
#include "storage/local_device.h"
#include "storage/sync_journal.h"

#include "checkpoint_worker.h"

namespace halvo::storage {
namespace {

namespace fs = std::filesystem;

struct InboundFixture {
  fs::path dir;
  core::Bytes key = crypto::random_bytes(32);
  crypto::Ed25519KeyPair own = crypto::Ed25519KeyPair::generate();
  crypto::Ed25519KeyPair peer = crypto::Ed25519KeyPair::generate();
  std::string own_key = core::base64_encode(own.public_key());
  std::string peer_key = core::base64_encode(peer.public_key());
  std::vector<records::MessageEnvelope> envelopes;

  explicit InboundFixture(std::size_t count) {
    std::random_device rd;
    dir = fs::temp_directory_path() / fmt::format("halvo-inbound-bench-{:08x}", rd());
    const core::Bytes peer_storage = crypto::random_bytes(32);
    for (std::size_t i = 0; i < count; ++i) {
      envelopes.push_back(*records::seal_text_message(
          peer_storage, peer, "chat", peer_key, own_key, "a short message of some words",
          "direct_message_envelope", std::nullopt, std::nullopt));
    }
  }
  ~InboundFixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

constexpr std::size_t kEnvelopes = 4000;

void apply_each(benchmark::State& state, InboundFixture& f, Storage& storage, std::size_t first) {
  const InboundSender sender{"Peer", "12D3KooWPeer", "fp", {}};
  std::size_t i = first;
  for (auto _ : state) {
    const auto& envelope = f.envelopes[i++ % f.envelopes.size()];
    state.PauseTiming();
    const std::string json = records::message_envelope_to_json(envelope);
    state.ResumeTiming();
    auto outcome = apply_inbound_message(storage, f.dir, f.key, f.own, sender, f.own_key, envelope,
                                         json, std::nullopt);
    if (!outcome) {
      state.SkipWithError(outcome.error().debug().c_str());
      return;
    }
    benchmark::DoNotOptimize(outcome->stored);
  }
}

void BM_ApplyInboundMessage(benchmark::State& state) {
  const bench::CheckpointsOnAWorker checkpoints;
  InboundFixture f(kEnvelopes);
  auto storage = open_db(f.dir);
  (void)ensure_local_device(*storage, f.key);
  apply_each(state, f, *storage, 0);
}

// The same with a long history: the sender's chat already holds `range(0)` messages, half of
// them outbound, and the sender's journal conversation is at its 2000-row bound, so that every
// append compacts. Flat as history grows is the goal: this against the fresh profile above.
void BM_ApplyInboundMessageWithHistory(benchmark::State& state) {
  const bench::CheckpointsOnAWorker checkpoints;
  InboundFixture f(kEnvelopes + 1);
  auto storage = open_db(f.dir);
  (void)ensure_local_device(*storage, f.key);
  const InboundSender sender{"Peer", "12D3KooWPeer", "fp", {}};
  const auto& first = f.envelopes.back();
  if (!apply_inbound_message(*storage, f.dir, f.key, f.own, sender, f.own_key, first,
                             records::message_envelope_to_json(first), std::nullopt)) {
    state.SkipWithError("first apply failed");
    return;
  }
  auto chat = storage->prepare("SELECT chat_id FROM messages LIMIT 1");
  (void)chat->step();
  const std::string chat_id = *chat->column_text(0);
  chat = Statement();
  {
    auto tx = storage->begin();
    auto message = storage->prepare(
        "INSERT INTO messages(id, message_id, chat_id, sender_public_key, direction, "
        "encrypted_body, status, protocol_version, envelope_version, crypto_suite_version, "
        "created_at, received_at, display_at) VALUES (?1, ?1, ?2, 'k', ?3, 'b', 'delivered', "
        "'halvo-p2pmsg/1.3', 2, 's', ?4, ?4, ?4)");
    const auto base = std::chrono::system_clock::now() - std::chrono::hours(24 * 30);
    for (std::int64_t m = 0; m < state.range(0); ++m) {
      const auto at = core::format_rfc3339(base + std::chrono::seconds(m));
      (void)message->execute(
          {fmt::format("history-{:06}", m), chat_id, m % 2 ? "inbound" : "outbound", at});
    }
    auto journal = storage->prepare(
        "INSERT INTO sync_journal(origin_device_id, sequence, conversation_key, kind, message_id, "
        "payload_encrypted, payload_bytes, created_hlc, created_at) VALUES ('other-device', ?1, "
        "?2, 'message_in', ?3, 'p', 1000, '0', '2026-01-01T00:00:00+00:00')");
    for (std::int64_t j = 0; j < kSyncJournalMaxRowsPerConversation; ++j) {
      (void)journal->execute({j + 1, f.peer_key, fmt::format("history-journal-{:06}", j)});
    }
    (void)tx->commit();
  }
  (void)storage->execute_batch("ANALYZE");
  apply_each(state, f, *storage, 0);
}

// Baseline: verify and open the same envelope, then one INSERT of a message row.
void BM_BareOpenAndInsert(benchmark::State& state) {
  InboundFixture f(kEnvelopes);
  fs::create_directories(f.dir);
  sqlite3* db = nullptr;
  sqlite3_open((f.dir / "bare.sqlite3").c_str(), &db);
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; CREATE TABLE m(id TEXT "
               "PRIMARY KEY, message_id TEXT UNIQUE, body TEXT, created_at TEXT)",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO m VALUES (?1, ?2, ?3, ?4)", -1, &insert, nullptr);
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& envelope = f.envelopes[i++ % f.envelopes.size()];
    auto plain = records::open_message_envelope(f.key, f.own, envelope);
    const std::string id = core::new_uuid_v4();
    sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, envelope.message_id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, plain->c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 4, envelope.created_at.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
}

// Baseline: verify and open the same envelope, seal its text for the store, then one INSERT,
// committed, of the same row the apply writes (every column of it) into the profile's own
// messages table, with its indexes and triggers, on a connection opened as the apply's is.
void BM_BareOpenAndInsertSameRow(benchmark::State& state) {
  const bench::CheckpointsOnAWorker checkpoints;
  InboundFixture f(kEnvelopes);
  auto storage = open_db(f.dir);
  if (!storage || !storage->execute("INSERT INTO chats(id, chat_type, created_at, updated_at) "
                                    "VALUES ('chat', 'direct', '2026-01-01T00:00:00Z', "
                                    "'2026-01-01T00:00:00Z')")) {
    state.SkipWithError("setup failed");
    return;
  }
  auto insert = storage->prepare(
      "INSERT INTO messages(id, message_id, chat_id, sender_public_key, recipient_public_key, "
      "direction, encrypted_body, status, protocol_version, envelope_version, "
      "crypto_suite_version, created_at, received_at, display_at, quoted_message_id, "
      "quoted_excerpt_encrypted, quoted_author_public_key) VALUES (?1, ?2, ?3, ?4, ?5, "
      "'inbound', ?6, 'delivered', ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)");
  if (!insert) {
    state.SkipWithError(insert.error().debug().c_str());
    return;
  }
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& envelope = f.envelopes[i++ % f.envelopes.size()];
    auto plain = records::open_message_envelope(f.key, f.own, envelope);
    if (!plain) {
      state.SkipWithError("open failed");
      return;
    }
    const auto body = records::parse_message_plaintext(*plain);
    auto sealed = crypto::encrypt_field(f.key, body.text);
    const std::string received_at = core::format_rfc3339(std::chrono::system_clock::now());
    auto done = insert->execute({core::new_uuid_v4(), envelope.message_id, "chat",
                                 envelope.sender_public_key, f.own_key, *sealed,
                                 envelope.protocol_version, envelope.message_envelope_version,
                                 envelope.crypto_suite_version, envelope.created_at, received_at,
                                 received_at, std::nullopt, std::nullopt, std::nullopt});
    if (!done) {
      state.SkipWithError(done.error().debug().c_str());
      return;
    }
  }
}

// The middle repetition, reported beside the mean.
double median_of(const std::vector<double>& values) {
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  return sorted[sorted.size() / 2];
}

BENCHMARK(BM_ApplyInboundMessage)
    ->Iterations(2000)
    ->Repetitions(3)
    ->ComputeStatistics("p50", median_of)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ApplyInboundMessageWithHistory)
    ->Arg(20000)
    ->Iterations(2000)
    ->Repetitions(3)
    ->ComputeStatistics("p50", median_of)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareOpenAndInsertSameRow)
    ->Iterations(2000)
    ->Repetitions(3)
    ->ComputeStatistics("p50", median_of)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareOpenAndInsert)
    ->Iterations(2000)
    ->Repetitions(3)
    ->ComputeStatistics("p50", median_of)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace halvo::storage
