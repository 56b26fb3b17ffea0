/*
 * Creates and removes the temporary folders of the storage tests, and runs plain SQL on a
 * connection of its own through the SQLite C API, turning results into strings that a test can
 * compare.
 */
#include "storage/store_fixture.h"

#include <random>

#include <fmt/format.h>

namespace halvo::storage::testing {

TempDir::TempDir() {
  std::random_device rd;
  const auto base = std::filesystem::temp_directory_path();
  for (;;) {
    // Two 32-bit draws make a 64-bit name. create_directory returns false when the folder already
    // exists, and the loop then draws again, so two tests don't share a folder.
    path_ = base / fmt::format("halvo-store-{:016x}", (std::uint64_t{rd()} << 32) | rd());
    if (std::filesystem::create_directory(path_)) {
      break;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // Gives the owner access to the folder again in case a test took it away, which could block the
  // removal. Errors go to ec because a destructor must not throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

RawDb::RawDb(const std::filesystem::path& file) {
  const int rc =
      sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  EXPECT_EQ(rc, SQLITE_OK) << sqlite3_errmsg(db_);
}

RawDb::~RawDb() {
  sqlite3_close_v2(db_);
}

void RawDb::exec(const std::string& sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "") << "\n" << sql;
  sqlite3_free(message);
}

int RawDb::try_exec(const std::string& sql) {
  return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
}

std::string RawDb::scalar(const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db_) << "\n" << sql;
    return "<error>";
  }
  std::string out = "<none>";
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* text = sqlite3_column_text(stmt, 0);
    // The text belongs to the statement, so it is copied before sqlite3_finalize.
    out = text ? reinterpret_cast<const char*>(text) : "<null>";
  }
  sqlite3_finalize(stmt);
  return out;
}

std::string show(const core::Result<std::optional<std::string>>& result) {
  if (!result) {
    return "<error: " + result.error().debug() + ">";
  }
  return *result ? **result : "<absent>";
}

}  // namespace halvo::storage::testing
