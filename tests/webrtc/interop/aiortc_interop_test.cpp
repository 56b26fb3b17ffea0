// Our peer connection against aiortc (an independent WebRTC stack) on this machine, with aiortc
// as offerer and as answerer.
#include <gtest/gtest.h>

#include "webrtc/interop/python_peer_fixture.h"
#include "webrtc/peer_connection.h"
#include "webrtc/support/mailbox.h"

namespace halvo::webrtc {
namespace {

using testing::Mailbox;
using testing::PythonPeer;

struct Inbox {
  std::shared_ptr<Mailbox<DataChannelMessage>> messages =
      std::make_shared<Mailbox<DataChannelMessage>>();
  std::shared_ptr<Mailbox<bool>> opened = std::make_shared<Mailbox<bool>>();
  std::shared_ptr<Mailbox<bool>> closed = std::make_shared<Mailbox<bool>>();
  void attach(DataChannel& channel) {
    channel.set_on_message([m = messages](DataChannelMessage msg) { m->push(std::move(msg)); });
    channel.set_on_open([o = opened] { o->push(true); });
    channel.set_on_close([c = closed] { c->push(true); });
  }
};

core::Bytes pattern(std::size_t size, std::uint32_t seed) {
  core::Bytes b(size);
  std::uint32_t x = seed + 1;
  for (auto& byte : b) {
    x = x * 1103515245u + 12345u;
    byte = static_cast<std::uint8_t>(x >> 16);
  }
  return b;
}

// Waits for a line of the script that contains `needle`.
bool wait_event(PythonPeer& peer, const std::string& needle) {
  while (auto line = peer.read_line()) {
    if (line->find(needle) != std::string::npos) {
      return true;
    }
  }
  return false;
}

class AiortcInterop : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!PythonPeer::available()) {
      GTEST_SKIP() << "python3-aiortc is not installed";
    }
  }
};

TEST_P(AiortcInterop, ChannelOpensCarriesMessagesAndCloses) {
  const bool aiortc_offers = GetParam();
  auto channels = std::make_shared<Mailbox<std::shared_ptr<DataChannel>>>();
  PeerConnectionConfig config;
  config.local_addresses = {"127.0.0.1"};
  PeerConnectionCallbacks callbacks;
  callbacks.data_channel = [channels](std::shared_ptr<DataChannel> c) { channels->push(c); };
  auto pc = *PeerConnection::create(config, callbacks);
  PythonPeer peer(aiortc_offers ? "offer" : "answer");
  ASSERT_TRUE(peer.started());

  std::shared_ptr<DataChannel> channel;
  Inbox inbox;
  if (aiortc_offers) {
    auto line = peer.read_line();
    ASSERT_TRUE(line.has_value());
    auto offer = testing::json_string_member(*line, "sdp");
    ASSERT_TRUE(offer.has_value()) << *line;
    auto applied = pc->set_remote_offer(*offer);
    ASSERT_TRUE(applied) << applied.error().detail();
    auto answer = pc->create_answer();
    ASSERT_TRUE(answer) << answer.error().detail();
    peer.write_line("{\"type\": \"answer\", \"sdp\": " + testing::json_quote(*answer) + "}");
    ASSERT_TRUE(channels->wait_size(1, std::chrono::seconds(20)));
    channel = channels->snapshot()[0];
    inbox.attach(*channel);
  } else {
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
  ASSERT_TRUE(wait_event(peer, "\"open\""));
  EXPECT_EQ(channel->label(), "halvo-msg-v1");

  // A mebibyte of messages of sizes across 1..61440, echoed back intact and in order.
  std::vector<DataChannelMessage> sent;
  std::size_t total = 0;
  for (std::uint32_t i = 0; total < 1024 * 1024; ++i) {
    std::size_t size = i == 0 ? 1 : (i == 1 ? 61440 : (i * 7919u) % 61440 + 1);
    DataChannelMessage m{true, pattern(size, i)};
    if (i % 5 == 4) {
      m.binary = false;
      for (auto& b : m.data) {
        b = static_cast<std::uint8_t>('a' + b % 26);
      }
    }
    auto ok = m.binary ? channel->send(m.data) : channel->send_text(core::as_text(m.data));
    ASSERT_TRUE(ok) << ok.error().detail();
    total += size;
    sent.push_back(std::move(m));
  }
  ASSERT_TRUE(inbox.messages->wait_size(sent.size(), std::chrono::seconds(30)));
  auto echoed = inbox.messages->snapshot();
  for (std::size_t i = 0; i < sent.size(); ++i) {
    ASSERT_EQ(echoed[i].binary, sent[i].binary) << i;
    ASSERT_TRUE(echoed[i].data == sent[i].data) << "message " << i;
  }

  // One message of the largest size this side takes in.
  ASSERT_TRUE(channel->send_text("send-big:1053700"));
  ASSERT_TRUE(inbox.messages->wait_size(sent.size() + 1, std::chrono::seconds(30)));
  auto big = inbox.messages->snapshot().back();
  ASSERT_EQ(big.data.size(), 1053700u);
  for (std::size_t i = 0; i < big.data.size(); ++i) {
    ASSERT_EQ(big.data[i], i % 251) << i;
  }

  // Closing: aiortc closes when it offered; we close when we offered. Both sides see it.
  if (aiortc_offers) {
    ASSERT_TRUE(channel->send_text("close"));
  } else {
    channel->close();
  }
  EXPECT_TRUE(inbox.closed->wait_size(1, std::chrono::seconds(20)));
  EXPECT_TRUE(wait_event(peer, "\"closed\""));
  pc->close();
}

INSTANTIATE_TEST_SUITE_P(BothWays, AiortcInterop, ::testing::Values(true, false),
                         [](const auto& info) {
                           return info.param ? std::string("AiortcOffers")
                                             : std::string("AiortcAnswers");
                         });

}  // namespace
}  // namespace halvo::webrtc
