// Shared helpers of the node tests: peer ids from a seed, address parsing that fails the test,
// and a profile database in a temporary folder with writers for the rows the node reads.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "address/multiaddr.h"
#include "address/peer_id.h"
#include "core/clock.h"

namespace halvo::p2p::testing {

// A valid Ed25519 peer id for seed `n`; different seeds give different ids.
address::PeerId test_peer(int n);
// The address of a text, failing the test when it does not parse.
address::Multiaddr ma(const std::string& text);
std::vector<address::Multiaddr> mas(const std::vector<std::string>& texts);
std::vector<std::string> texts(const std::vector<address::Multiaddr>& addrs);

// 2026-03-01T10:00:00Z plus `seconds`.
std::chrono::system_clock::time_point test_time(std::int64_t seconds = 0);

// A fresh profile folder with a migrated database and no helper nodes, removed at the end of
// the test.
class ProfileStore : public ::testing::Test {
 protected:
  ProfileStore();
  ~ProfileStore() override;

  void exec(const std::string& sql);
  void add_contact(const std::string& id, const address::PeerId& peer);
  // A stored route of the peer with the given source; `blocked_until` as RFC 3339 or empty.
  void add_route(const address::PeerId& peer, const std::string& multiaddr,
                 const std::string& source = "identify", const std::string& blocked_until = "");
  void add_bootstrap(const std::string& id, const address::PeerId& peer,
                     const std::vector<std::string>& addrs, const std::string& extra_json = "");
  void set_policy(const std::string& text);

  std::filesystem::path dir_;
  core::ManualClock clock_{test_time()};
};

}  // namespace halvo::p2p::testing
