/*
 * Builds the profile database that the journal tests start from: a folder, an open Storage, a
 * random 32-byte key and, unless declined, a local device. The raw SQL helpers run on the same
 * connection as the code under test, so they also see its uncommitted writes.
 */
#include "storage/sync_journal_fixture.h"

#include <sqlite3.h>

#include "crypto/random.h"

namespace halvo::storage::testing {

std::chrono::system_clock::time_point journal_time(std::int64_t seconds) {
  // 2026-03-01T10:00:00Z
  return std::chrono::system_clock::time_point(std::chrono::seconds(1772359200 + seconds));
}

namespace {
// Aborts on failure because storage_ is initialised from the return value and there is no Storage
// to give it.
Storage open_or_die(const std::filesystem::path& dir) {
  auto storage = open_db(dir);
  if (!storage) {
    ADD_FAILURE() << storage.error().debug();
    std::abort();
  }
  return std::move(*storage);
}
}  // namespace

// dir_ is declared before storage_, so the folder exists when the database is opened in it.
ProfileDb::ProfileDb(bool with_device)
    : storage_(open_or_die(dir_.path())), key_(crypto::random_bytes(32)) {
  if (with_device) {
    auto device = ensure_local_device(storage_, key());
    if (!device) {
      ADD_FAILURE() << device.error().debug();
      return;
    }
    device_ = *device;
  }
}

std::string ProfileDb::scalar(const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(storage_.raw(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(storage_.raw()) << "\n" << sql;
    return "<error>";
  }
  std::string out = "<none>";
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* text = sqlite3_column_text(stmt, 0);
    out = text == nullptr ? "<null>" : reinterpret_cast<const char*>(text);
  }
  sqlite3_finalize(stmt);
  return out;
}

void ProfileDb::exec(const std::string& sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(storage_.raw(), sql.c_str(), nullptr, nullptr, &message);
  EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "") << "\n" << sql;
  sqlite3_free(message);
}

}  // namespace halvo::storage::testing
