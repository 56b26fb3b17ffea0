// Ranking a contact's 50 stored routes and building its dial list, against one bare indexed
// SQLite read of the same 50 rows (same columns, prepared once) in the same run.
#include <sqlite3.h>

#include <filesystem>
#include <random>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "address/keys.h"
#include "address/peer_id.h"
#include "core/time.h"
#include "storage/contact_routes.h"
#include "storage/db.h"
#include "storage/route_ranking.h"

namespace halvo::storage {
namespace {

namespace fs = std::filesystem;

// Both benchmarks scale their items rate by this. The seeding loop also turns its index into the
// last octet of an address, so a value above 255 would produce invalid IPv4 text.
constexpr int kRoutes = 50;

// A constructor cannot return an error, so a failed open shows only through ready(). Callers test
// it before storage(), which dereferences the optional unchecked.
class RouteBenchProfile {
 public:
  RouteBenchProfile() {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / fmt::format("halvo-route-bench-{:08x}", rd());
    auto opened = open_db(dir_);
    if (!opened) {
      // The object still counts as constructed here, so the destructor runs and removes whatever
      // open_db left in the folder.
      return;
    }
    storage_.emplace(std::move(*opened));
    // A fixed key gives the same peer id in each run, and deriving the id from a key keeps it well
    // formed.
    address::PublicKey::Ed25519Bytes key{};
    key[0] = 7;
    peer_ = address::PeerId::from_public_key(address::PublicKey::from_ed25519(key)).to_string();
    const std::string now = core::format_rfc3339(std::chrono::system_clock::now());
    (void)storage_->execute(
        "INSERT INTO contacts (id, display_name_encrypted, peer_id, public_key, fingerprint, "
        "known_multiaddrs, trust_status, created_at, updated_at) VALUES ('c', 'n', ?1, 'k', 'f', "
        "'[]', 'verified', ?2, ?2)",
        {peer_, now});
    // No "mdns" or "identify" here: their LAN pruning would keep only 8 LAN routes.
    const char* sources[] = {"dial_success", "sender_hint", "kad", "relay_circuit", "invite"};
    for (int i = 0; i < kRoutes; ++i) {
      // The address shape follows i % 3 and the source i % 5. As 3 and 5 share no factor, all 15
      // pairings occur within 50 routes. For example, i = 4 gives a QUIC route with last octet 5,
      // port 4004 and source "invite".
      const std::string addr =
          i % 3 == 0   ? fmt::format("/ip4/192.168.1.{}/tcp/{}", i + 1, 4000 + i)
          : i % 3 == 1 ? fmt::format("/ip4/203.0.113.{}/udp/{}/quic-v1", i + 1, 4000 + i)
                       : fmt::format("/ip4/198.51.100.{}/tcp/{}", i + 1, 4000 + i);
      // The source applies to a whole call, so each address goes in alone to get its own.
      const std::vector<std::string> one = {addr};
      (void)upsert_contact_route(*storage_, peer_, one, sources[i % 5]);
    }
    // Some history: successes and failures at various ages.
    (void)storage_->execute_batch(
        "UPDATE contact_peer_routes SET success_count = rowid % 4, failure_count = rowid % 7, "
        "last_success_at = CASE WHEN rowid % 4 = 0 THEN NULL ELSE "
        "strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '-' || (rowid * 400) || ' seconds') END, "
        "last_failure_at = CASE WHEN rowid % 7 = 0 THEN NULL ELSE "
        "strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '-' || (rowid * 90) || ' seconds') END");
    for (int i = 0; i < 5; ++i) {
      // Last octets 200 to 204 over TCP: the stored routes in this block are QUIC with octets up
      // to 50, so no extra repeats a stored route.
      extras_.push_back(fmt::format("/ip4/203.0.113.{}/tcp/9{}", 200 + i, i));
    }
  }
  ~RouteBenchProfile() {
    // The database is closed before its folder is deleted, since some platforms refuse to remove
    // open files. The error_code overload keeps a failed removal from throwing out of the
    // destructor.
    storage_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  [[nodiscard]] bool ready() const { return storage_.has_value(); }
  Storage& storage() { return *storage_; }
  const std::string& peer() const { return peer_; }
  const std::vector<std::string>& extras() const { return extras_; }

 private:
  fs::path dir_;
  std::optional<Storage> storage_;
  std::string peer_;
  std::vector<std::string> extras_;
};

void BM_BareIndexedRouteRead(benchmark::State& state) {
  RouteBenchProfile profile;
  if (!profile.ready()) {
    state.SkipWithError("open_db failed");
    return;
  }
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(profile.storage().raw(),
                     "SELECT multiaddr, source, success_count, failure_count, last_success_at, "
                     "last_failure_at, blocked_until, expires_at FROM contact_peer_routes WHERE "
                     "peer_id = ?1",
                     -1, &stmt, nullptr);
  std::size_t bytes = 0;
  for (auto _ : state) {
    // SQLITE_STATIC means SQLite keeps the pointer without copying. The text belongs to profile,
    // which outlives the statement.
    sqlite3_bind_text(stmt, 1, profile.peer().data(), static_cast<int>(profile.peer().size()),
                      SQLITE_STATIC);
    int rows = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      // The bound must match the eight columns selected. Asking for the byte length makes SQLite
      // render integers as text, so each value is really fetched; a NULL adds 0.
      for (int c = 0; c < 8; ++c) {
        bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, c));
      }
      ++rows;
    }
    // A statement that has been stepped must be reset before the next pass can bind to it again.
    sqlite3_reset(stmt);
    benchmark::DoNotOptimize(rows);
  }
  // Finalized while profile still holds the connection, because SQLite cannot fully close one that
  // has live statements.
  sqlite3_finalize(stmt);
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * kRoutes);
}
BENCHMARK(BM_BareIndexedRouteRead)->Unit(benchmark::kMicrosecond);

void BM_RankRoutesAndBuildDialList(benchmark::State& state) {
  RouteBenchProfile profile;
  if (!profile.ready()) {
    state.SkipWithError("open_db failed");
    return;
  }
  std::size_t total = 0;
  for (auto _ : state) {
    auto addrs = dial_addrs_for_peer(profile.storage(), profile.peer(), profile.extras(), false);
    if (!addrs) {
      state.SkipWithError("dial_addrs_for_peer failed");
      return;
    }
    total += addrs->size();
  }
  benchmark::DoNotOptimize(total);
  // Counts the stored routes, not the addresses returned, so the rate compares directly with the
  // bare read even though extras also enter the dial list.
  state.SetItemsProcessed(state.iterations() * kRoutes);
  // The mean length of the dial list per iteration. A change here means that the amount of work
  // changed, not just its speed.
  state.counters["addresses"] =
      static_cast<double>(total) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RankRoutesAndBuildDialList)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace halvo::storage
