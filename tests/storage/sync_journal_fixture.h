// A profile database in a temporary folder with a storage key, a local device and a virtual
// clock: the base of the journal, message and attachment tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/bytes.h"
#include "core/clock.h"
#include "storage/db.h"
#include "storage/local_device.h"
#include "storage/store_fixture.h"

namespace halvo::storage::testing {

// 2026-03-01T10:00:00Z plus `seconds`.
std::chrono::system_clock::time_point journal_time(std::int64_t seconds = 0);

class ProfileDb : public ::testing::Test {
 public:
  // with_device false leaves the profile without a local device.
  explicit ProfileDb(bool with_device = true);

  [[nodiscard]] core::ByteView key() const { return core::ByteView(key_); }
  [[nodiscard]] const std::filesystem::path& profile() const { return dir_.path(); }
  // Column 0 of the first row as text, "<null>" or "<none>".
  std::string scalar(const std::string& sql);
  void exec(const std::string& sql);

  TempDir dir_;
  Storage storage_;
  core::Bytes key_;
  LocalDevice device_;
  core::ManualClock clock_{journal_time()};
};

}  // namespace halvo::storage::testing
