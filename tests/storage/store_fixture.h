// Shared helpers of the storage tests: a temporary folder per test and a raw SQLite connection
// for looking at a database from the side.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/app_error.h"

namespace halvo::storage::testing {

// A fresh, empty folder removed at the end of the test.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

// A second connection to a database file, opened without the store's opener.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& file);
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;
  ~RawDb();
  // Runs SQL and fails the test on error.
  void exec(const std::string& sql);
  // Runs SQL and returns SQLite's result code.
  int try_exec(const std::string& sql);
  // The first column of the first row as text ("<null>" for NULL, "<none>" when no row).
  std::string scalar(const std::string& sql);
  [[nodiscard]] sqlite3* get() const noexcept { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// A readable form of an optional-text result for comparisons: the text, "<absent>", or
// "<error: detail>".
std::string show(const core::Result<std::optional<std::string>>& result);

}  // namespace halvo::storage::testing
