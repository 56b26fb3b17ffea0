// Store operations against the bare primitive in the same run: an unlock against one bare
// Argon2id derivation with the same parameters, and open_db plus a one-row read against a bare
// sqlite3_open_v2 plus the same read.
#include <sodium.h>
#include <sqlite3.h>

#include <filesystem>
#include <random>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "storage/db.h"
#include "storage/identity.h"

namespace halvo::storage {
namespace {

namespace fs = std::filesystem;

// Used for the bare derivation as well as for creating and unlocking the profile, so password
// length does not differ between the two timings.
constexpr std::string_view kPassword = "benchmark password";

// A profile folder removed when the benchmark ends.
class BenchDir {
 public:
  BenchDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / fmt::format("halvo-store-bench-{:08x}", rd());
    fs::create_directories(path_);
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void BM_BareArgon2id(benchmark::State& state) {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  if (sodium_init() < 0) {
    state.SkipWithError("sodium_init failed");
    return;
  }
  // A constant salt is enough here: the cost of Argon2id depends on its passes and memory, not on
  // the salt's value.
  unsigned char salt[crypto_pwhash_SALTBYTES] = {1};
  unsigned char key[32];
  for (auto _ : state) {
    // Two passes over 19456 KiB. crypto_pwhash takes the memory in bytes, hence the factor 1024,
    // giving 19 922 944. These figures must follow the profile's own parameters, or the comparison
    // loses its meaning.
    if (crypto_pwhash(key, sizeof key, kPassword.data(), kPassword.size(), salt, 2, 19456 * 1024,
                      crypto_pwhash_ALG_ARGON2ID13) != 0) {
      state.SkipWithError("crypto_pwhash failed");
      return;
    }
    benchmark::DoNotOptimize(key);
  }
  sodium_memzero(key, sizeof key);
}
BENCHMARK(BM_BareArgon2id)->Unit(benchmark::kMillisecond);

void BM_UnlockProfile(benchmark::State& state) {
  // Declared before storage so that it is destroyed after it: the database closes first, then the
  // folder goes.
  BenchDir dir;
  auto storage = open_db(dir.path());
  if (!storage || !create_identity(*storage, "Bench", kPassword)) {
    state.SkipWithError("profile creation failed");
    return;
  }
  for (auto _ : state) {
    // The session lives for one iteration, so destroying it is part of the measured time.
    auto session = unlock_profile_storage(*storage, kPassword);
    if (!session) {
      state.SkipWithError("unlock failed");
      return;
    }
    benchmark::DoNotOptimize(session->storage_key.data());
  }
}
BENCHMARK(BM_UnlockProfile)->Unit(benchmark::kMillisecond);

void BM_BareOpenAndReadOneRow(benchmark::State& state) {
  BenchDir dir;
  if (!open_db(dir.path())) {  // create and migrate once, outside the timing
    state.SkipWithError("open_db failed");
    return;
  }
  // Must name the file open_db creates. With SQLITE_OPEN_CREATE a wrong name would open a new
  // empty database, and the read would end in "no row".
  const std::string file = (dir.path() / "halvo.sqlite3").string();
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT value FROM app_meta WHERE key = ?1", -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, "database_schema_version", -1, SQLITE_STATIC);
    if (sqlite3_step(stmt) != SQLITE_ROW) {
      // No return here, so the statement and the connection are still released below.
      state.SkipWithError("no row");
    }
    // The text pointer is valid only until the statement is finalized, so it is used first.
    benchmark::DoNotOptimize(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    // sqlite3_close refuses with SQLITE_BUSY while a statement is open, so the finalize has to
    // come before it.
    sqlite3_close(db);
  }
}
BENCHMARK(BM_BareOpenAndReadOneRow)->Unit(benchmark::kMicrosecond);

void BM_OpenDbAndReadOneRow(benchmark::State& state) {
  BenchDir dir;
  if (!open_db(dir.path())) {  // the migration runs once per folder, outside the timing
    state.SkipWithError("open_db failed");
    return;
  }
  for (auto _ : state) {
    // Storage goes out of scope at the end of each pass, so closing is timed here as it is in the
    // bare version.
    auto storage = open_db(dir.path());
    if (!storage) {
      state.SkipWithError("open_db failed");
      return;
    }
    auto value = storage->get_app_meta("database_schema_version");
    // Two checks: the outer one catches a failed read, the inner one a missing row.
    if (!value || !*value) {
      state.SkipWithError("no row");
      return;
    }
    benchmark::DoNotOptimize(value->value());
  }
}
BENCHMARK(BM_OpenDbAndReadOneRow)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace halvo::storage
