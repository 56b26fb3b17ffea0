#include "webrtc/ice_transport.h"

#include <gtest/gtest.h>

#include "webrtc/support/mailbox.h"

namespace halvo::webrtc {
namespace {

using testing::Mailbox;

// The callbacks hold shared pointers to the mailboxes, not to the Agent, so a late callback still
// has a place to push to while the transport is being destroyed.
struct Agent {
  std::shared_ptr<Mailbox<IceState>> states = std::make_shared<Mailbox<IceState>>();
  std::shared_ptr<Mailbox<std::string>> pairs = std::make_shared<Mailbox<std::string>>();
  std::shared_ptr<Mailbox<core::Bytes>> received = std::make_shared<Mailbox<core::Bytes>>();
  std::unique_ptr<IceTransport> ice;

  Agent(IceRole role, std::chrono::milliseconds failed_timeout = std::chrono::seconds(25)) {
    IceConfig config;
    config.local_addresses = {"127.0.0.1"};
    config.failed_timeout = failed_timeout;
    IceTransport::Callbacks callbacks;
    callbacks.state = [s = states](IceState state) { s->push(state); };
    callbacks.selected_pair = [p = pairs](const std::string& pair) { p->push(pair); };
    ice = std::move(*IceTransport::create(config, role, callbacks));
    // The bytes are copied because the mailbox keeps them after the callback has returned.
    ice->set_receiver(
        [r = received](core::ByteView d) { r->push(core::Bytes(d.begin(), d.end())); });
  }

  // Looks through all recorded states, not just the latest, so an agent that has already moved
  // from Connected to Completed still counts.
  bool connected() {
    return states->wait([](const std::vector<IceState>& s) {
      return std::find(s.begin(), s.end(), IceState::Connected) != s.end() ||
             std::find(s.begin(), s.end(), IceState::Completed) != s.end();
    });
  }
};

std::vector<std::string> attributes(const IceTransport& ice) {
  std::vector<std::string> out;
  for (const auto& c : ice.local_candidates()) {
    out.push_back(c.attribute);
  }
  return out;
}

// Gathering must be over on both sides before attributes() is read: the lists are passed only
// once, and a candidate found later would not reach the other agent.
void connect(Agent& a, Agent& b) {
  ASSERT_TRUE(a.ice->gather());
  ASSERT_TRUE(b.ice->gather());
  a.ice->wait_gathering_done();
  b.ice->wait_gathering_done();
  ASSERT_TRUE(a.ice->set_remote(b.ice->local_ufrag(), b.ice->local_pwd(), attributes(*b.ice)));
  ASSERT_TRUE(b.ice->set_remote(a.ice->local_ufrag(), a.ice->local_pwd(), attributes(*a.ice)));
  ASSERT_TRUE(a.connected());
  ASSERT_TRUE(b.connected());
}

TEST(IceTransport, ConnectsTwoAgentsOnLoopbackAndCarriesDatagrams) {
  Agent a(IceRole::Controlling);
  Agent b(IceRole::Controlled);
  connect(a, b);
  auto candidates = a.ice->local_candidates();
  ASSERT_FALSE(candidates.empty());
  for (const auto& c : candidates) {
    EXPECT_EQ(c.type, "host");
    EXPECT_EQ(c.protocol, "udp");
    EXPECT_TRUE(c.attribute.starts_with("candidate:")) << c.attribute;
  }
  // front() is the first state ever reported, so this checks that nothing was announced before
  // Checking.
  EXPECT_TRUE(a.states->snapshot().front() == IceState::Checking);
  ASSERT_TRUE(a.pairs->wait_size(1));
  EXPECT_TRUE(a.pairs->snapshot()[0].starts_with("host udp 127.0.0.1:")) << a.pairs->snapshot()[0];

  ASSERT_TRUE(a.ice->send(core::to_bytes("ping")));
  ASSERT_TRUE(b.ice->send(core::to_bytes("pong")));
  ASSERT_TRUE(b.received->wait_size(1));
  ASSERT_TRUE(a.received->wait_size(1));
  EXPECT_EQ(b.received->snapshot()[0], core::to_bytes("ping"));
  EXPECT_EQ(a.received->snapshot()[0], core::to_bytes("pong"));
}

TEST(IceTransport, RefusesUnusableServersAndAddresses) {
  const std::pair<IceConfig, const char*> rows[] = {
      {{{{{"http://198.51.100.7"}, "", ""}}, {}, false, std::chrono::seconds(1)},
       "native WebRTC: unusable ICE server URL \"http://198.51.100.7\""},
      {{{}, {"not-an-address"}, false, std::chrono::seconds(1)},
       "native WebRTC: unusable local address \"not-an-address\""},
  };
  // The refusal comes from create() itself, before gather() is called. The message must quote the
  // offending value exactly.
  for (const auto& [config, detail] : rows) {
    auto ice = IceTransport::create(config, IceRole::Controlling, {});
    ASSERT_FALSE(ice.has_value());
    EXPECT_EQ(ice.error().detail(), detail);
  }
}

// A path that worked and then went dead reads "disconnected" first and "failed" only after the
// configured wait (the answering side of a session configures 205 s). This takes libnice's own
// consent check (about 10 s) plus the one-second wait configured here.
TEST(IceTransport, ReportsDisconnectedBeforeFailedWhenThePeerGoes) {
  // Only this agent needs the short wait; the other one is destroyed before its own timeout could
  // matter.
  Agent a(IceRole::Controlling, std::chrono::seconds(1));
  auto b = std::make_unique<Agent>(IceRole::Controlled);
  connect(a, *b);
  b.reset();
  ASSERT_TRUE(a.states->wait_for_value(IceState::Disconnected, std::chrono::seconds(60)));
  ASSERT_TRUE(a.states->wait_for_value(IceState::Failed, std::chrono::seconds(30)));
  auto states = a.states->snapshot();
  auto disconnected = std::find(states.begin(), states.end(), IceState::Disconnected);
  auto failed = std::find(states.begin(), states.end(), IceState::Failed);
  // Both iterators point into the same snapshot, so comparing them compares the order in which the
  // states were reported.
  EXPECT_LT(disconnected, failed);
  EXPECT_EQ(a.ice->state(), IceState::Failed);
}

}  // namespace
}  // namespace halvo::webrtc
