// Data channels through a TURN relay (coturn on loopback) with the relay-only ICE policy.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "webrtc/net/turn_server_fixture.h"
#include "webrtc/peer_connection.h"
#include "webrtc/sdp.h"
#include "webrtc/sdp_turn_peers.h"
#include "webrtc/support/mailbox.h"

namespace halvo::webrtc {
namespace {

using testing::Mailbox;

// "udp" and "tcp" give turn: URLs with that transport; "tls" a turns: URL.
std::string turn_url(const testing::TurnServer& turn, const std::string& transport) {
  // The port comes from tls_port(), which stays 0 unless the TurnServer was constructed with tls
  // true, so the transport and the server's constructor argument must agree.
  if (transport == "tls") {
    return fmt::format("turns:127.0.0.1:{}", turn.tls_port());
  }
  return fmt::format("turn:127.0.0.1:{}?transport={}", turn.port(), transport);
}

// One end of a connection that may use relay candidates only. The callbacks copy the shared
// pointers, so a report that comes late still has a mailbox to land in. Nothing passes the
// mailbox's candidates to the other side: the tests exchange SDP text alone.
struct Side {
  std::shared_ptr<Mailbox<IceCandidateInfo>> candidates =
      std::make_shared<Mailbox<IceCandidateInfo>>();
  std::shared_ptr<Mailbox<std::string>> pairs = std::make_shared<Mailbox<std::string>>();
  std::shared_ptr<Mailbox<std::shared_ptr<DataChannel>>> channels =
      std::make_shared<Mailbox<std::shared_ptr<DataChannel>>>();
  std::unique_ptr<PeerConnection> pc;

  std::shared_ptr<Mailbox<IceState>> states = std::make_shared<Mailbox<IceState>>();

  // The default of 25 s is longer than the 20 s the tests allow for opening, so a slow start is
  // not cut short by an ICE failure.
  Side(const testing::TurnServer& turn, const std::string& transport,
       std::chrono::milliseconds failed_timeout = std::chrono::seconds(25)) {
    PeerConnectionConfig config;
    config.ice_failed_timeout = failed_timeout;
    config.local_addresses = {"127.0.0.1"};
    config.ice_transport_policy = IceTransportPolicy::Relay;
    config.ice_servers = {{{turn_url(turn, transport)}, turn.username(), turn.credential()}};
    PeerConnectionCallbacks callbacks;
    callbacks.local_candidate = [c = candidates](const IceCandidateInfo& i) { c->push(i); };
    callbacks.selected_pair = [p = pairs](const std::string& s) { p->push(s); };
    callbacks.data_channel = [c = channels](std::shared_ptr<DataChannel> d) { c->push(d); };
    callbacks.ice_state = [s = states](IceState state) { s->push(state); };
    // Both objects are moved from here, so every setting and callback has to be in place before
    // this line.
    pc = std::move(*PeerConnection::create(std::move(config), std::move(callbacks)));
  }
};

class TurnRelay : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!testing::TurnServer::available()) {
      GTEST_SKIP() << "coturn is not installed";
    }
  }
};

TEST_P(TurnRelay, ChannelOpensOverRelayCandidatesOnly) {
  testing::TurnServer turn(std::string(GetParam()) == "tls");
  ASSERT_TRUE(turn.ready());
  Side offerer(turn, GetParam());
  Side answerer(turn, GetParam());
  auto channel = *offerer.pc->create_data_channel("halvo-msg-v1");
  auto opened = std::make_shared<Mailbox<bool>>();
  // Set before any description is exchanged, so the channel cannot open ahead of its handler.
  channel->set_on_open([opened] { opened->push(true); });

  auto offer = offerer.pc->create_offer();
  ASSERT_TRUE(offer) << offer.error().detail();
  auto parsed = parse_sdp(*offer, SdpType::Offer);
  ASSERT_TRUE(parsed);
  // Without this check the loop below would pass on an offer that has no candidates at all. It
  // also shows that create_offer returns with the relay candidates already in the text.
  ASSERT_FALSE(parsed->candidates.empty());
  for (const auto& c : parsed->candidates) {
    EXPECT_NE(c.find(" typ relay"), std::string::npos) << c;
  }
  for (const auto& c : offerer.candidates->snapshot()) {
    EXPECT_EQ(c.type, "relay");
  }

  // The relay candidates name the TURN node behind them.
  const std::vector<TurnNodeUrls> nodes = {{"peerOther", {"turn:192.0.2.1:3478"}},
                                           {"peerTurn", {turn_url(turn, GetParam())}}};
  std::string annotated = annotate_sdp_turn_peers(*offer, nodes);
  // Only the node whose URL matches the server in use may be named, so peerOther must leave no
  // trace: the result is the offer plus exactly one line.
  EXPECT_EQ(annotated, *offer + "a=x-halvo-turn-peer:peerTurn\r\n");
  EXPECT_EQ(parse_sdp_turn_peers(annotated), std::vector<std::string>{"peerTurn"});

  // The annotated text is what travels; both stacks take it.
  ASSERT_TRUE(answerer.pc->set_remote_offer(annotated));
  auto answer = answerer.pc->create_answer();
  ASSERT_TRUE(answer) << answer.error().detail();
  ASSERT_TRUE(offerer.pc->set_remote_answer(annotate_sdp_turn_peers(*answer, nodes)));

  ASSERT_TRUE(opened->wait_size(1, std::chrono::seconds(20)));
  ASSERT_TRUE(answerer.channels->wait_size(1));
  auto remote = answerer.channels->snapshot()[0];
  auto received = std::make_shared<Mailbox<DataChannelMessage>>();
  remote->set_on_message([received](DataChannelMessage m) { received->push(std::move(m)); });
  // 60 KiB is far more than one network packet usually holds, so the message has to cross the
  // relay in pieces and be joined again.
  core::Bytes payload(61440, 0x5a);
  ASSERT_TRUE(channel->send(payload));
  ASSERT_TRUE(received->wait_size(1));
  EXPECT_TRUE(received->snapshot()[0].data == payload);
  // The newest report is the one checked, since the selected pair can change while ICE runs.
  ASSERT_TRUE(offerer.pairs->wait_size(1));
  EXPECT_TRUE(offerer.pairs->snapshot().back().starts_with("relay "))
      << offerer.pairs->snapshot().back();
}

// The relay goes away without a word (the TURN server dies): ICE reads "disconnected", then
// "failed" after the configured wait, and the channel is closed then, not when SCTP gives up.
// The owner hears of the failure before the channel closes, so that it can tell the two apart.
TEST(TurnRelayLoss, FailedIceClosesTheChannels) {
  // This suite does not use the TurnRelay fixture, so its SetUp does not run here and the check is
  // repeated.
  if (!testing::TurnServer::available()) {
    GTEST_SKIP() << "coturn is not installed";
  }
  auto turn = std::make_unique<testing::TurnServer>();
  ASSERT_TRUE(turn->ready());
  // Only the offerer gets the short wait; the answerer keeps 25 s, so the failure under test is
  // the offerer's own.
  Side offerer(*turn, "udp", std::chrono::milliseconds(500));
  Side answerer(*turn, "udp");
  auto channel = *offerer.pc->create_data_channel("halvo-msg-v1");
  auto opened = std::make_shared<Mailbox<bool>>();
  auto closed = std::make_shared<Mailbox<bool>>();
  channel->set_on_open([opened] { opened->push(true); });
  // Records true if Failed was already in the list when the close handler ran. Looking at both
  // lists after the event could not show which came first.
  channel->set_on_close([closed, states = offerer.states] {
    const auto seen = states->snapshot();
    closed->push(std::find(seen.begin(), seen.end(), IceState::Failed) != seen.end());
  });
  ASSERT_TRUE(answerer.pc->set_remote_offer(*offerer.pc->create_offer()));
  ASSERT_TRUE(offerer.pc->set_remote_answer(*answerer.pc->create_answer()));
  ASSERT_TRUE(opened->wait_size(1, std::chrono::seconds(20)));

  // The destructor sends SIGTERM and waits for the process to end, so the relay is gone once this
  // line returns.
  turn.reset();
  ASSERT_TRUE(offerer.states->wait_for_value(IceState::Failed, std::chrono::seconds(60)));
  ASSERT_TRUE(closed->wait_size(1));
  EXPECT_TRUE(closed->snapshot()[0]) << "the channel closed before the ICE failure was reported";
  auto states = offerer.states->snapshot();
  auto disconnected = std::find(states.begin(), states.end(), IceState::Disconnected);
  // A missing Disconnected also fails: find then returns the end, which is not before Failed. With
  // five states and Failed at index 4, Disconnected at 3 passes, while its absence compares 5 with
  // 4.
  EXPECT_LT(disconnected, std::find(states.begin(), states.end(), IceState::Failed));
  EXPECT_EQ(channel->state(), DataChannelState::Closed);
  EXPECT_FALSE(channel->send(core::Bytes(10, 1)));
}

// The generator puts the transport into the test name, as in
// Transports/TurnRelay.ChannelOpensOverRelayCandidatesOnly/tls.
INSTANTIATE_TEST_SUITE_P(Transports, TurnRelay, ::testing::Values("udp", "tcp", "tls"),
                         [](const auto& param_info) { return std::string(param_info.param); });

}  // namespace
}  // namespace halvo::webrtc
