// The presence publish a new connection makes, over a real loopback connection to a second
// node: the node's own swarm-event handler takes the established events, and the remote's
// inbound presence requests show what was sent.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>

#include "core/base64.h"
#include "crypto/random.h"
#include "p2p/dispatch_fixture.h"
#include "p2p/node/swarm_events.h"
#include "p2p/presence/inbound_announcement.h"

namespace halvo::p2p::testing {
namespace {

class UnlockedProfile : public ProfileRuntimeView {
 public:
  core::Result<bool> unlocked() const override { return !locked; }
  core::Result<bool> in_call() const override { return false; }
  core::Result<std::optional<storage::UnlockedSession>> session() const override {
    if (locked)
      return std::optional<storage::UnlockedSession>{};
    return std::optional<storage::UnlockedSession>(
        storage::UnlockedSession{"Me", "pid", core::base64_encode(own_.public_key()), "fp",
                                 own_.clone(), crypto::SecretBytes(crypto::random_bytes(32))});
  }
  bool locked = false;

 private:
  crypto::Ed25519KeyPair own_ = crypto::Ed25519KeyPair::generate();
};

class PresenceOnConnection : public DispatchHarness {
 protected:
  PresenceOnConnection() {
    ctx_->profile = profile_;
    add_remote();
    established_.emplace(connect_remote());
  }

  // Hands the established event to the node's handler `times` times, one after the other.
  void handle_established(int times) {
    for (int i = 0; i < times; ++i) {
      bool done = false;
      boost::asio::co_spawn(swarm_->executor(), handle_swarm_event(*ctx_, *established_),
                            [&done](std::exception_ptr error) {
                              EXPECT_FALSE(error) << "handler threw";
                              done = true;
                            });
      ASSERT_TRUE(run_until([&] { return done; }));
    }
  }

  // The presence requests the remote has received so far.
  std::size_t take_remote_presence_requests() {
    for (auto& event : take_remote_events()) {
      const auto* rr = std::get_if<libp2p::RequestResponseEvent>(&event);
      if (rr && rr->member == kPresenceMember &&
          std::holds_alternative<libp2p::RequestResponseEvent::Request>(rr->message))
        ++presence_requests_;
    }
    return presence_requests_;
  }

  // Waits until the remote has received `n` presence requests in all.
  bool remote_receives(std::size_t n) {
    return run_until([&] { return take_remote_presence_requests() >= n; });
  }

  std::shared_ptr<UnlockedProfile> profile_ = std::make_shared<UnlockedProfile>();
  std::optional<libp2p::ConnectionEstablished> established_;
  std::size_t presence_requests_ = 0;
};

// A stranger can open as many connections as the node takes; none of them makes the node sign
// or send anything. The control at the end shows that announcements do get through on this
// connection: the remote's requests arrive in order, so the one it counts is the first.
TEST_F(PresenceOnConnection, AStrangersConnectionsPublishNothing) {
  handle_established(50);
  EXPECT_FALSE(state_->presence.published_at.has_value());

  add_contact("remote", remote_->local_peer_id());
  handle_established(1);
  EXPECT_TRUE(state_->presence.published_at.has_value());
  ASSERT_TRUE(remote_receives(1));
  EXPECT_EQ(take_remote_presence_requests(), 1u);
}

TEST_F(PresenceOnConnection, HelpersAndVerifiedContactsAreAnnouncedToUnlessLocked) {
  const PeerId remote = remote_->local_peer_id();
  struct Case {
    const char* name;
    bool helper;
    bool contact;
    bool locked;
    bool publishes;
  } cases[] = {
      {"a helper node", true, false, false, true},
      {"a verified contact", false, true, false, true},
      {"a verified contact while the profile is locked", false, true, true, false},
      {"an unverified contact", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM contacts");
    if (c.contact)
      add_contact("remote", remote);
    else
      exec(
          "INSERT INTO contacts (id, display_name_encrypted, peer_id, public_key, fingerprint, "
          "known_multiaddrs, trust_status, created_at, updated_at) VALUES ('remote', 'enc', '" +
          remote.to_string() +
          "', 'pk', 'fp', '[]', 'unverified', '2026-03-01T10:00:00+00:00', "
          "'2026-03-01T10:00:00+00:00')");
    if (c.helper)
      state_->helpers.add_bootstrap_peer(remote);
    else
      state_->helpers.remove_bootstrap_peer(remote);
    profile_->locked = c.locked;
    state_->presence.published_at.reset();
    state_->presence.requests_in_flight.clear();
    state_->presence.tables.presence_publish_cooldowns.clear();
    const std::size_t before = take_remote_presence_requests();

    handle_established(1);
    EXPECT_EQ(state_->presence.published_at.has_value(), c.publishes);
    if (c.publishes) {
      EXPECT_TRUE(remote_receives(before + 1));
    }
  }
}

}  // namespace
}  // namespace halvo::p2p::testing
