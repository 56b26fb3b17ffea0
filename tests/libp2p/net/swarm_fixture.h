// Swarms on one io_context over loopback TCP, with an event log per swarm and a pump that runs
// the io_context until a condition holds (no sleeps; a generous real-time cap against hangs).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libp2p/swarm.h"

namespace halvo::libp2p::test {

struct SwarmNode {
  std::shared_ptr<Swarm> swarm;
  std::vector<SwarmEvent> events;
  std::optional<Multiaddr> listen_addr;  // first listen address, with /p2p

  [[nodiscard]] const PeerId& id() const { return swarm->local_peer_id(); }

  template <class E>
  [[nodiscard]] std::vector<E> all() const {
    std::vector<E> out;
    for (const auto& e : events) {
      if (const auto* x = std::get_if<E>(&e))
        out.push_back(*x);
    }
    return out;
  }
  template <class E>
  [[nodiscard]] std::size_t count() const {
    return all<E>().size();
  }
  // Request-response events of one behaviour whose message is M.
  template <class M>
  [[nodiscard]] std::vector<M> request_events(std::size_t behaviour) const {
    std::vector<M> out;
    for (const auto& e : all<RequestResponseEvent>()) {
      if (e.behaviour != behaviour)
        continue;
      if (const auto* m = std::get_if<M>(&e.message))
        out.push_back(*m);
    }
    return out;
  }
};

// An interface-address source (SwarmConfig::interface_addresses) that names `ipv4` behind
// 0.0.0.0 listeners and no IPv6 address.
inline std::function<std::vector<asio::ip::address>(bool)> ipv4_interfaces(
    std::vector<std::string> ipv4) {
  return [ipv4 = std::move(ipv4)](bool ipv6) {
    std::vector<asio::ip::address> out;
    if (!ipv6) {
      for (const auto& text : ipv4)
        out.push_back(asio::ip::make_address(text));
    }
    return out;
  };
}

// Quiet defaults for tests: no ping unless asked.
inline SwarmConfig test_config() {
  SwarmConfig c;
  c.ping.enabled = false;
  return c;
}

class SwarmHarness {
 public:
  SwarmHarness() = default;
  ~SwarmHarness() { close_and_settle(); }

  // Closes every swarm and runs the loop a moment so their tasks end, as the destructor does. A
  // test whose own coroutines use its locals calls it (through SettleBefore) before they go.
  void close_and_settle() {
    for (auto& n : nodes_)
      n->swarm->close();
    io_.restart();
    io_.run_for(std::chrono::milliseconds(200));
  }

  asio::io_context& io() { return io_; }

  SwarmNode& add(SwarmConfig config = test_config(), bool listen = true) {
    auto node = std::make_unique<SwarmNode>();
    node->swarm = Swarm::create(io_, Keypair::generate(), std::move(config));
    if (listen) {
      auto id = node->swarm->listen_on(Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value());
      EXPECT_TRUE(id.has_value());
      node->listen_addr = node->swarm->listen_addresses().at(0).with_peer_id(node->id());
    }
    nodes_.push_back(std::move(node));
    drain();
    return *nodes_.back();
  }

  void drain() {
    for (auto& n : nodes_) {
      while (auto e = n->swarm->poll_event())
        n->events.push_back(std::move(*e));
    }
  }

  // Runs until `done` holds; false (and a test failure) after `limit` of real time.
  bool run_until(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    io_.restart();
    drain();
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) {
        ADD_FAILURE() << "condition not reached";
        return false;
      }
      io_.run_one_for(std::chrono::milliseconds(50));
      drain();
    }
    return true;
  }

  // Runs for a fixed span (to show that something does not happen within it).
  void run_for(std::chrono::milliseconds span) {
    io_.restart();
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
      io_.run_one_for(std::chrono::milliseconds(10));
      drain();
    }
  }

 private:
  asio::io_context io_;
  std::vector<std::unique_ptr<SwarmNode>> nodes_;
};

// Declared after a test's harness, and after the locals its coroutines use, this goes first: the
// swarms close and their tasks end while those locals still live (and while the io_context
// does, for objects such as streams that cancel timers when they go); `then` runs last.
class SettleBefore {
 public:
  explicit SettleBefore(SwarmHarness& h, std::function<void()> then = {})
      : h_(h), then_(std::move(then)) {}
  ~SettleBefore() {
    h_.close_and_settle();
    if (then_)
      then_();
  }
  SettleBefore(const SettleBefore&) = delete;
  SettleBefore& operator=(const SettleBefore&) = delete;

 private:
  SwarmHarness& h_;
  std::function<void()> then_;
};

// A CBOR byte string whose whole encoding is exactly `total` bytes (any size but 24, 256, 257
// and the like that no head length fits).
core::Bytes cbor_item_of_size(std::size_t total);

}  // namespace halvo::libp2p::test
