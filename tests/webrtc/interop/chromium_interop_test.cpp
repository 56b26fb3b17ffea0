// Our peer connection against headless Chromium's WebRTC on loopback, with Chromium as offerer
// and as answerer; the test carries the SDP texts between the two. (The relay cases run against
// aiortc: Chromium will not send to the loopback address that the loopback TURN server relays on.)
#include <gtest/gtest.h>

#include "webrtc/interop/chromium_peer_fixture.h"
#include "webrtc/interop/echo_exercise_fixture.h"
#include "webrtc/peer_connection.h"
#include "webrtc/sdp.h"

namespace halvo::webrtc {
namespace {

using testing::ChromiumPeer;
using testing::Mailbox;

class ChromiumInterop : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!ChromiumPeer::available()) {
      GTEST_SKIP() << "chromium is not installed";
    }
  }
};

TEST_P(ChromiumInterop, ChannelOpensCarriesMessagesAndCloses) {
  const bool chromium_offers = GetParam();
  auto channels = std::make_shared<Mailbox<std::shared_ptr<DataChannel>>>();
  PeerConnectionConfig config;
  config.local_addresses = {"127.0.0.1"};
  PeerConnectionCallbacks callbacks;
  callbacks.data_channel = [channels](std::shared_ptr<DataChannel> c) { channels->push(c); };
  auto pc = *PeerConnection::create(config, callbacks);
  ChromiumPeer chromium(chromium_offers ? "offer" : "answer");
  ASSERT_TRUE(chromium.started());

  std::shared_ptr<DataChannel> channel;
  testing::ChannelInbox inbox;
  if (chromium_offers) {
    auto offer = chromium.local_description();
    ASSERT_TRUE(offer.has_value());
    auto applied = pc->set_remote_offer(*offer);
    ASSERT_TRUE(applied) << applied.error().detail() << "\n" << *offer;
    auto answer = pc->create_answer();
    ASSERT_TRUE(answer) << answer.error().detail();
    chromium.give_remote_description(*answer);
    ASSERT_TRUE(channels->wait_size(1, std::chrono::seconds(20)));
    channel = channels->snapshot()[0];
    inbox.attach(*channel);
  } else {
    channel = *pc->create_data_channel("halvo-msg-v1");
    inbox.attach(*channel);
    auto offer = pc->create_offer();
    ASSERT_TRUE(offer) << offer.error().detail();
    chromium.give_remote_description(*offer);
    auto answer = chromium.local_description();
    ASSERT_TRUE(answer.has_value());
    auto applied = pc->set_remote_answer(*answer);
    ASSERT_TRUE(applied) << applied.error().detail() << "\n" << *answer;
    ASSERT_TRUE(inbox.opened->wait_size(1, std::chrono::seconds(20)));
  }
  ASSERT_TRUE(chromium.wait_event("open")) << ::testing::PrintToString(chromium.events());
  EXPECT_EQ(channel->label(), "halvo-msg-v1");

  // Chromium sends no message larger than its own limit (its RTCSctpTransport.maxMessageSize,
  // 256 KiB), whatever our a=max-message-size says; the largest one it sends must arrive.
  testing::exercise_echo(*channel, inbox, 262144);
  if (HasFatalFailure()) {
    return;
  }

  if (chromium_offers) {
    ASSERT_TRUE(channel->send_text("close"));
  } else {
    channel->close();
  }
  EXPECT_TRUE(inbox.closed->wait_size(1, std::chrono::seconds(20)));
  EXPECT_TRUE(chromium.wait_event("closed")) << ::testing::PrintToString(chromium.events());
  pc->close();
}

INSTANTIATE_TEST_SUITE_P(BothWays, ChromiumInterop, ::testing::Values(true, false),
                         [](const auto& param_info) {
                           return param_info.param ? std::string("ChromiumOffers")
                                                   : std::string("ChromiumAnswers");
                         });

}  // namespace
}  // namespace halvo::webrtc
