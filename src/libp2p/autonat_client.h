// The AutoNAT v2 client: every probe interval it asks connected AutoNAT servers (peers whose
// identify record lists "/libp2p/autonat/2/dial-request") to dial up to max_candidates of the
// addresses peers saw this node at, one address per request with a fresh random nonce, pays a
// server's request for dial data within kMaxDialDataBytes, and takes a server's word that an
// address is reachable only when the nonce came back on a dial-back stream. Each finished test
// is one AutonatEvent. This node never serves dial requests; it answers only dial-backs.
//
// Addresses under test rotate over the servers, so that one server's view does not decide
// every address. A test is bounded by test_timeout; an address has at most one test running.
//
// Threading: every member runs on the swarm's strand.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "libp2p/autonat_message.h"
#include "libp2p/clock_timer.h"
#include "libp2p/swarm_behaviour.h"

namespace halvo::libp2p {

struct AutonatConfig {
  bool enabled = true;
  std::size_t max_candidates = 3;
  std::chrono::milliseconds probe_interval{120000};
  // One whole test: the request, dial data, the server's dial back and its answer.
  std::chrono::milliseconds test_timeout{30000};
};

struct AutonatEvent {
  Multiaddr tested_address;
  std::uint64_t bytes_sent = 0;  // dial data paid for the test
  PeerId server;
  // Success: the address is reachable from outside. Otherwise why the test did not show it.
  Expected<void> result;
};

class AutonatClient final : public SwarmBehaviour {
 public:
  AutonatClient(Swarm& swarm, AutonatConfig config);

  // Starts the probe timer (the first round one interval from now).
  void start();
  // Runs a probe round now.
  void probe_now();
  // The identify record of a peer: whether it is an AutoNAT server.
  void on_identified(const PeerId& peer, const std::vector<std::string>& protocols);

  void add_protocols(std::vector<std::string>& out) const override;
  [[nodiscard]] bool serves(std::string_view protocol) const override;
  Task<void> serve(std::shared_ptr<SwarmConnection> connection, NegotiatedStream stream) override;
  void on_close() override;

 private:
  Task<void> probe_loop();
  Task<void> run_test(PeerId server, Multiaddr address);
  Task<Expected<DialResponse>> exchange(PeerId server, Multiaddr address, std::uint64_t nonce,
                                        std::shared_ptr<std::uint64_t> bytes_sent);

  AutonatConfig config_;
  std::unique_ptr<ClockTimer> timer_;
  std::unordered_set<PeerId> servers_;
  std::size_t round_ = 0;
  std::unordered_set<Multiaddr> testing_;
  // Nonces of running tests: whether a dial back returned each.
  std::unordered_map<std::uint64_t, bool> nonces_;
};

}  // namespace halvo::libp2p
