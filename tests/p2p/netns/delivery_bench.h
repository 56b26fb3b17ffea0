// Measurements for the delivery benchmark of node_driver: spreads of samples, the arrival times
// of a profile's inbound messages, and the inbound apply of sealed messages on a scratch
// profile (the receiving primitive, without the network).
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/app_error.h"
#include "crypto/signature.h"

namespace halvo::test {

struct Spread {
  double p50_ms = 0;
  double p95_ms = 0;
};
[[nodiscard]] Spread spread(std::vector<double> samples_ms);

// Message id -> received_at of every inbound message of the profile.
[[nodiscard]] core::Result<std::map<std::string, std::chrono::system_clock::time_point>>
received_times(const std::filesystem::path& profile);

// Milliseconds of one open_db and apply_inbound_message each, for `count` text messages sealed
// by `sender` (account key `sender_key`) to a fresh profile that holds the sender as a verified
// contact. The scratch profile is removed afterwards.
[[nodiscard]] core::Result<std::vector<double>> inbound_apply_samples(
    const crypto::Ed25519KeyPair& sender, const std::string& sender_key, int count);

}  // namespace halvo::test
