// A TURN helper node on a loopback swarm of its own thread, for the tests of the credentials
// requests: it speaks "/halvo/turn-credentials/1.0.0" as a real helper does.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core/base64.h"
#include "crypto/signature.h"
#include "libp2p/request_response.h"
#include "libp2p/swarm.h"
#include "p2p/node/swarm_assembly.h"
#include "p2p/node_fixture.h"
#include "records/turn_credentials.h"

namespace halvo::p2p::testing {

// A helper on a loopback swarm of its own thread: it answers each credentials request as `mode`
// says, checking the request's signature first.
class LoopbackTurnHelper {
 public:
  // Refuse gives a reason and RefuseBare sends the response as default-constructed. Silent sends
  // nothing, which leaves the requester to its own time limit.
  enum class Mode { Grant, Refuse, RefuseBare, Silent };

  // `url`: the one TURN URL a grant carries.
  explicit LoopbackTurnHelper(Mode mode, std::string url = "turn:192.0.2.40:3478")
      : mode_(mode), url_(std::move(url)) {
    swarm_ = libp2p::Swarm::create(io_, libp2p::Keypair::generate(), config());
    install_node_behaviours(*swarm_);
    (void)swarm_->listen_on(ma("/ip4/127.0.0.1/tcp/0"));
    // Spawned before the thread exists, so serve() first runs once io_.run() starts there, and the
    // setup above shares the swarm with no other thread.
    boost::asio::co_spawn(swarm_->executor(), serve(), [](std::exception_ptr) {});
    thread_ = std::thread([this] {
      // Keeps run() from returning while the swarm has nothing to do; only io_.stop() ends it.
      auto guard = boost::asio::make_work_guard(io_);
      io_.run();
    });
    // Waits up to 5 s (500 times 10 ms) for serve() to see the listen address. If none comes,
    // construction still finishes and address() is empty, so callers check it.
    for (int i = 0; i < 500 && !address_; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~LoopbackTurnHelper() {
    // The close runs on the swarm's executor, not on the test's thread. The pause gives it time to
    // happen before stop(), and the join comes last so that serve() no longer runs when the
    // members go.
    boost::asio::post(swarm_->executor(), [swarm = swarm_] { swarm->close(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    io_.stop();
    thread_.join();
  }

  [[nodiscard]] std::optional<address::Multiaddr> address() const {
    // The flag is read before addr_, which serve() writes on the other thread.
    return address_.load() ? *addr_ : std::optional<address::Multiaddr>{};
  }
  [[nodiscard]] address::PeerId peer() const { return swarm_->local_peer_id(); }
  [[nodiscard]] int signed_requests() const { return signed_.load(); }

 private:
  static libp2p::SwarmConfig config() {
    libp2p::SwarmConfig c;
    c.watch_interface_addresses = false;
    c.ping.enabled = false;
    return c;
  }
  libp2p::Task<void> serve() {
    using E = libp2p::RequestResponseEvent;
    for (;;) {
      libp2p::SwarmEvent event = co_await swarm_->next_event();
      // Takes the first address only. addr_ is written before the flag is set and not again after,
      // so a reader that sees the flag can copy addr_ without a lock.
      if (std::holds_alternative<libp2p::NewListenAddr>(event) && !address_) {
        addr_ = std::get<libp2p::NewListenAddr>(event).address;
        address_ = true;
      }
      auto* rr = std::get_if<E>(&event);
      auto* request = rr ? std::get_if<E::Request>(&rr->message) : nullptr;
      // The swarm carries the other node behaviours too; their events are taken off the queue here
      // and dropped.
      if (request == nullptr || rr->member != "turn_credentials") {
        continue;
      }
      auto decoded = records::TurnCredentialsRequest::from_cbor(request->request);
      if (decoded) {
        auto key = core::base64_decode(decoded->public_key);
        auto sig = core::base64_decode(decoded->signature);
        // The digest is made over the key's base64 text as it came in the request, while the
        // verification takes the decoded bytes.
        const auto digest =
            records::turn_credentials_digest(decoded->public_key, decoded->timestamp_unix_seconds);
        if (key && sig && crypto::verify_ed25519_signature(*key, digest, *sig)) {
          // Raised before the answer is sent, so a test that holds the answer already sees its
          // request counted. A request that does not decode or verify is not counted, but is still
          // answered as the mode says.
          ++signed_;
        }
      }
      records::TurnCredentialsResponse answer;
      switch (mode_) {
        case Mode::Grant:
          answer = {true, std::nullopt, "u", "c", {url_}, 300};
          break;
        case Mode::Refuse:
          answer.reason = "quota";
          break;
        case Mode::RefuseBare:
          break;
        case Mode::Silent:
          held_.push_back(request->channel);  // held unanswered
          // Continues the outer loop, past the send below.
          continue;
      }
      (void)swarm_->request_response().send_response(request->channel, answer.to_cbor());
    }
  }

  Mode mode_;
  std::string url_;
  boost::asio::io_context io_;
  std::shared_ptr<libp2p::Swarm> swarm_;
  std::thread thread_;
  std::optional<address::Multiaddr> addr_;
  // Tells the test's thread that addr_ is ready, and serve() that later addresses are to be
  // ignored.
  std::atomic<bool> address_{false};
  std::atomic<int> signed_{0};
  std::vector<libp2p::ResponseChannel> held_;
};

}  // namespace halvo::p2p::testing
