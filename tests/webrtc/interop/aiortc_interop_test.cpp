// Our peer connection against aiortc (an independent WebRTC stack) on this machine, with aiortc
// as offerer and as answerer.
#include <gtest/gtest.h>

#include <optional>

#include "webrtc/interop/echo_exercise_fixture.h"
#include "webrtc/interop/python_peer_fixture.h"
#include "webrtc/net/turn_server_fixture.h"
#include "webrtc/peer_connection.h"
#include "webrtc/support/mailbox.h"

namespace halvo::webrtc {
namespace {

using testing::Mailbox;
using testing::PythonPeer;

// Waits for a line of the script that contains `needle`.
bool wait_event(PythonPeer& peer, const std::string& needle) {
  // Lines that do not match are consumed and lost, so events must be awaited in the order the
  // script prints them. The wait ends with false once read_line has no more lines to give.
  while (auto line = peer.read_line()) {
    if (line->find(needle) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// One combination of roles and path; each of the four becomes a test of its own.
struct Case {
  bool aiortc_offers;
  bool relay_only;  // our side uses relay candidates only, through coturn on loopback
};

class AiortcInterop : public ::testing::TestWithParam<Case> {
 protected:
  // A skip in SetUp also keeps the test body from running, so the body can rely on the programs
  // being there.
  void SetUp() override {
    if (!PythonPeer::available()) {
      GTEST_SKIP() << "python3-aiortc is not installed";
    }
    // Only the relay cases need the TURN server, so the direct ones still run without it.
    if (GetParam().relay_only && !testing::TurnServer::available()) {
      GTEST_SKIP() << "coturn is not installed";
    }
  }
};

TEST_P(AiortcInterop, ChannelOpensCarriesMessagesAndCloses) {
  const bool aiortc_offers = GetParam().aiortc_offers;
  // The callbacks hold their own reference to the mailbox, so a late event never pushes into one
  // that is gone.
  auto channels = std::make_shared<Mailbox<std::shared_ptr<DataChannel>>>();
  PeerConnectionConfig config;
  config.local_addresses = {"127.0.0.1"};
  // Stays empty in the direct cases, so no server is started. Being declared before the peer
  // connection, it is destroyed after it, and the relay outlives its user.
  std::optional<testing::TurnServer> turn;
  if (GetParam().relay_only) {
    turn.emplace();
    ASSERT_TRUE(turn->ready());
    // Without this policy the direct loopback path could win and the relay would go untested.
    config.ice_transport_policy = IceTransportPolicy::Relay;
    config.ice_servers = {{{"turn:127.0.0.1:" + std::to_string(turn->port()) + "?transport=udp"},
                           turn->username(),
                           turn->credential()}};
  }
  auto pair_box = std::make_shared<Mailbox<std::string>>();
  PeerConnectionCallbacks callbacks;
  callbacks.data_channel = [channels](std::shared_ptr<DataChannel> c) { channels->push(c); };
  callbacks.selected_pair = [pair_box](const std::string& p) { pair_box->push(p); };
  auto pc = *PeerConnection::create(config, callbacks);
  PythonPeer peer(aiortc_offers ? "offer" : "answer");
  ASSERT_TRUE(peer.started());

  std::shared_ptr<DataChannel> channel;
  testing::ChannelInbox inbox;
  if (aiortc_offers) {
    auto line = peer.read_line();
    ASSERT_TRUE(line.has_value());
    auto offer = testing::json_string_member(*line, "sdp");
    ASSERT_TRUE(offer.has_value()) << *line;
    auto applied = pc->set_remote_offer(*offer);
    ASSERT_TRUE(applied) << applied.error().detail();
    auto answer = pc->create_answer();
    ASSERT_TRUE(answer) << answer.error().detail();
    // SDP contains line breaks, while the script is addressed one line at a time, so the text has
    // to be quoted as JSON.
    peer.write_line("{\"type\": \"answer\", \"sdp\": " + testing::json_quote(*answer) + "}");
    // The offerer creates the channel here, so ours arrives through the callback after the
    // connection is up.
    ASSERT_TRUE(channels->wait_size(1, std::chrono::seconds(20)));
    channel = channels->snapshot()[0];
    inbox.attach(*channel);
  } else {
    // The channel must exist before the offer is made, otherwise the offer would have no data
    // section to negotiate. The inbox is attached before any signalling, so the open event cannot
    // be missed.
    channel = *pc->create_data_channel("halvo-msg-v1");
    inbox.attach(*channel);
    auto offer = pc->create_offer();
    ASSERT_TRUE(offer) << offer.error().detail();
    peer.write_line("{\"type\": \"offer\", \"sdp\": " + testing::json_quote(*offer) + "}");
    auto line = peer.read_line();
    ASSERT_TRUE(line.has_value());
    auto answer = testing::json_string_member(*line, "sdp");
    ASSERT_TRUE(answer.has_value()) << *line;
    auto applied = pc->set_remote_answer(*answer);
    ASSERT_TRUE(applied) << applied.error().detail();
    ASSERT_TRUE(inbox.opened->wait_size(1, std::chrono::seconds(20)));
  }
  // Our side having the channel does not mean the script has seen it open, so this waits for its
  // report too.
  ASSERT_TRUE(wait_event(peer, "\"open\""));
  EXPECT_EQ(channel->label(), "halvo-msg-v1");
  if (GetParam().relay_only) {
    ASSERT_TRUE(pair_box->wait_size(1));
    // Takes the latest pair, because more than one may have been reported.
    EXPECT_TRUE(pair_box->snapshot().back().starts_with("relay ")) << pair_box->snapshot().back();
  }

  testing::exercise_echo(*channel, inbox, 1053700);
  // A fatal assertion inside exercise_echo returns only from that function, so the test has to
  // stop itself here.
  if (HasFatalFailure()) {
    return;
  }

  // Closing: aiortc closes when it offered; we close when we offered. Both sides see it.
  if (aiortc_offers) {
    // The script takes this text as the order to close its end.
    ASSERT_TRUE(channel->send_text("close"));
  } else {
    channel->close();
  }
  EXPECT_TRUE(inbox.closed->wait_size(1, std::chrono::seconds(20)));
  EXPECT_TRUE(wait_event(peer, "\"closed\""));
  pc->close();
}

INSTANTIATE_TEST_SUITE_P(BothWays, AiortcInterop,
                         ::testing::Values(Case{true, false}, Case{false, false}, Case{true, true},
                                           Case{false, true}),
                         [](const auto& param_info) {
                           // The names must be unique and free of spaces: Case{true, true} becomes
                           // "AiortcOffersThroughTurn".
                           return std::string(param_info.param.aiortc_offers ? "AiortcOffers"
                                                                             : "AiortcAnswers") +
                                  (param_info.param.relay_only ? "ThroughTurn" : "");
                         });

}  // namespace
}  // namespace halvo::webrtc
