// Measurements for the delivery benchmark of node_driver: spreads of samples, the arrival times
// of a profile's inbound messages (all of them, or given ones), and the inbound apply of sealed
// messages on a scratch profile (the receiving primitive, without the network).
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/app_error.h"
#include "crypto/signature.h"

namespace halvo::storage {
class Storage;
}

namespace halvo::test {

struct Spread {
  double p50_ms = 0;
  double p95_ms = 0;
};
[[nodiscard]] Spread spread(std::vector<double> samples_ms);

// Message id -> received_at of every inbound message of the profile.
[[nodiscard]] core::Result<std::map<std::string, std::chrono::system_clock::time_point>>
received_times(const std::filesystem::path& profile);

// The receive times of given inbound messages of a profile another process writes, read on one
// connection kept for the reader's life.
class ArrivalReader {
 public:
  explicit ArrivalReader(std::filesystem::path profile) : profile_(std::move(profile)) {}
  ~ArrivalReader();
  ArrivalReader(const ArrivalReader&) = delete;
  ArrivalReader& operator=(const ArrivalReader&) = delete;

  // Adds to `found` the received_at of each message of `queued` (id, queue time) that is not in
  // it yet and has arrived.
  [[nodiscard]] core::Result<void> update(
      const std::vector<std::pair<std::string, std::chrono::system_clock::time_point>>& queued,
      std::map<std::string, std::chrono::system_clock::time_point>& found);

 private:
  std::filesystem::path profile_;
  std::unique_ptr<storage::Storage> db_;
};

// Milliseconds of one open_db and apply_inbound_message each, for `count` text messages sealed
// by `sender` (account key `sender_key`) to a fresh profile that holds the sender as a verified
// contact. The scratch profile is removed afterwards.
[[nodiscard]] core::Result<std::vector<double>> inbound_apply_samples(
    const crypto::Ed25519KeyPair& sender, const std::string& sender_key, int count);

}  // namespace halvo::test
