// Which open data channel reaches a peer: the sessions' channel states decide, in session-id
// order, and a session still connecting does not hide an open one.
#include "p2p/webrtc/open_data_channel.h"

#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "p2p/node_fixture.h"
#include "p2p/webrtc/data_route.h"

namespace halvo::p2p::testing {
namespace {

using webrtc::DataChannelState;

// The id with `n` in its last byte, so that ids sort by `n`.
core::Uuid id_of(std::uint8_t n) {
  core::Uuid id;
  id.bytes[15] = n;
  return id;
}

TEST(OpenDataChannelTo, TheFirstOpenChannelOfThePeersSessions) {
  struct Session {
    std::uint8_t id;
    int peer;
    std::optional<DataChannelState> channel;  // none: no channel yet
  };
  struct Row {
    const char* name;
    std::vector<Session> sessions;
    std::optional<std::uint8_t> expected;
  };
  const Row rows[] = {
      {"no session", {}, std::nullopt},
      {"a session without a channel", {{1, 1, std::nullopt}}, std::nullopt},
      {"a channel still connecting", {{1, 1, DataChannelState::Connecting}}, std::nullopt},
      {"a closing channel", {{1, 1, DataChannelState::Closing}}, std::nullopt},
      {"an open channel", {{1, 1, DataChannelState::Open}}, 1},
      {"another peer's open channel", {{1, 2, DataChannelState::Open}}, std::nullopt},
      {"a connecting session before an open one",
       {{1, 1, DataChannelState::Connecting}, {2, 1, DataChannelState::Open}},
       2},
      {"two open ones", {{3, 1, DataChannelState::Open}, {2, 1, DataChannelState::Open}}, 2},
  };
  core::ManualClock clock(test_time());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    NodeState state(clock, std::vector<PeerId>{}, [] { return std::chrono::seconds(0); });
    auto [sender, receiver] = core::make_channel<NodeCommand>();
    state.webrtc.route = std::make_shared<WebRtcRoute>(sender);
    for (const auto& s : row.sessions) {
      DataSession session;
      session.shared = std::make_shared<DataSessionShared>(id_of(s.id), test_peer(s.peer));
      if (s.channel)
        session.shared->channel = std::make_shared<webrtc::DataChannel>(
            std::weak_ptr<webrtc::DataChannelTransport>{}, 0, "halvo", "", *s.channel);
      state.webrtc.route->sessions[id_of(s.id)] = std::move(session);
    }
    const auto found = open_data_channel_to(state, test_peer(1));
    ASSERT_EQ(found.has_value(), row.expected.has_value());
    if (found) {
      EXPECT_EQ(found->session_id, id_of(*row.expected));
      EXPECT_EQ(found->channel->state(), DataChannelState::Open);
    }
  }
}

}  // namespace
}  // namespace halvo::p2p::testing
