// Backup export and import of a profile with 100 000 messages, each beside a plain copy of the
// same database file in the same run (MB/s of the database's size), with the process's peak
// resident size after each as a counter. The attachment files are not part of a backup, so they
// are left out here.
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "crypto/storage_crypto.h"
#include "storage/backup.h"
#include "storage/db.h"
#include "storage/identity.h"

namespace halvo::storage {
namespace {

namespace fs = std::filesystem;

// Measures copying, exporting and importing one generated profile. The three benchmarks share a
// singleton that builds the database on first use, outside the timed loops, and deletes the whole
// temporary tree when the process exits. The import reads the archive the export leaves under the
// same root, and writes one itself if none is there.
constexpr int kMessages = 100000;
constexpr std::string_view kPassword = "backup bench password";

// Takes the number after the label and divides kB by 1024: "VmHWM:  204800 kB" gives 200, as stod
// skips the leading blanks and stops at the unit. Returns 0 where the file or the line is absent.
// The kernel's mark covers the whole process and does not fall by itself, so a later benchmark's
// reading includes the peaks of those that ran before it.
double peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) {
      return std::stod(line.substr(6)) / 1024.0;
    }
  }
  return 0;
}

// Owns the temporary tree: the source profile in `source`, and beside it the copy, the archive and
// the import target, so that removing the root clears them all.
class BackupProfile {
 public:
  static BackupProfile& get() {
    static BackupProfile profile;
    return profile;
  }
  ~BackupProfile() {
    std::error_code ec;
    // The error_code overload reports a failed removal through `ec` instead of throwing a
    // filesystem_error out of the destructor.
    fs::remove_all(root_, ec);
  }

  Storage& storage() { return *storage_; }
  const fs::path& dir() const { return dir_; }
  const fs::path& root() const { return root_; }
  const BackupOwner& owner() const { return owner_; }
  // Counts the main file alone, not a write-ahead log beside it; the constructor's final
  // checkpoint makes that the full data.
  std::uint64_t database_bytes() const { return fs::file_size(dir_ / "halvo.sqlite3"); }

 private:
  // The identity comes before the rows because its session holds the storage key that encrypts the
  // bodies. One transaction spans all the inserts, so there is one commit instead of 100 000. The
  // truncating checkpoint has to follow that commit: it moves the logged pages into the main file,
  // which is what the plain copy reads and database_bytes() measures.
  BackupProfile() {
    std::random_device rd;
    root_ = fs::temp_directory_path() / fmt::format("halvo-backup-bench-{:08x}", rd());
    dir_ = root_ / "source";
    storage_ = std::make_unique<Storage>(std::move(*open_db(dir_)));
    auto session = create_identity(*storage_, "Bench", "master");
    owner_ = {session->public_id, session->display_name};
    auto& s = *storage_;
    auto tx = s.begin();
    (void)s.execute(
        "INSERT INTO chats(id, chat_type, created_at, updated_at) VALUES ('c', "
        "'direct', 't', 't')",
        {});
    auto insert = s.prepare(
        "INSERT INTO messages(id, message_id, chat_id, sender_public_key, direction, "
        "encrypted_body, status, protocol_version, envelope_version, crypto_suite_version, "
        "created_at) VALUES (?1, ?2, 'c', 'k', 'inbound', ?3, 'delivered', 'halvo-p2pmsg/1.3', 2, "
        "'s', '2026-01-01T00:00:00+00:00')");
    for (int m = 0; m < kMessages; ++m) {
      const auto body = *crypto::encrypt_field(
          session->storage_key.view(),
          fmt::format("message number {} with some ordinary text in it, as people write", m));
      (void)insert->bind_all({fmt::format("row-{}", m), fmt::format("msg-{}", m), body});
      (void)insert->run();
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      insert->reset();
    }
    (void)tx->commit();
    (void)s.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)");
  }

  fs::path root_;
  fs::path dir_;
  std::unique_ptr<Storage> storage_;
  BackupOwner owner_;
};

void BM_PlainCopyOfTheDatabase(benchmark::State& state) {
  auto& p = BackupProfile::get();
  const fs::path target = p.root() / "copy.sqlite3";
  for (auto _ : state) {
    // From the second iteration on the target already exists, and without this option the copy
    // would fail.
    fs::copy_file(p.dir() / "halvo.sqlite3", target, fs::copy_options::overwrite_existing);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.database_bytes()));
  state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_PlainCopyOfTheDatabase)->Unit(benchmark::kMillisecond);

void BM_BackupExport(benchmark::State& state) {
  auto& p = BackupProfile::get();
  const fs::path target = p.root() / "bench.hmb";
  for (auto _ : state) {
    auto done = export_backup_file(p.storage(), p.dir(), target, kPassword, p.owner(), "full", {});
    if (!done) {
      state.SkipWithError(done.error().debug().c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.database_bytes()));
  state.counters["peak_rss_mib"] = peak_rss_mib();
  // Size of the archive left by the last iteration.
  state.counters["archive_mib"] = static_cast<double>(fs::file_size(target)) / (1024.0 * 1024.0);
}
BENCHMARK(BM_BackupExport)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BackupImport(benchmark::State& state) {
  auto& p = BackupProfile::get();
  const fs::path file = p.root() / "bench.hmb";
  // Holds when a filter leaves out the export benchmark, which otherwise runs first. This export
  // is outside the timed loop.
  if (!fs::exists(file)) {
    (void)export_backup_file(p.storage(), p.dir(), file, kPassword, p.owner(), "full", {});
  }
  const fs::path target = p.root() / "target";
  // Opened once, untimed: every iteration imports into this same database, so the second and third
  // find what the one before left.
  auto db = open_db(target);
  for (auto _ : state) {
    auto done = import_backup_file(*db, target, file, kPassword, true, false);
    if (!done) {
      state.SkipWithError(done.error().debug().c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.database_bytes()));
  state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_BackupImport)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace halvo::storage
