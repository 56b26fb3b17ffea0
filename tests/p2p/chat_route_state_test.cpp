// The route ladder's questions about a peer's chat transport, answered from the tables the node
// publishes: whether a LAN connection is open, and the peer's route state (an open presence
// lease is the transit window in which a mailbox item reaches the peer at once).

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/channel.h"
#include "core/clock.h"
#include "core/reply_slot.h"
#include "p2p/delivery/chat_route_state.h"
#include "p2p/delivery/ladder_links.h"
#include "p2p/dispatch/webrtc_commands.h"
#include "p2p/dispatch_fixture.h"
#include "p2p/node_fixture.h"

namespace halvo::p2p {
namespace {

using namespace std::chrono_literals;
using testing::ma;
using testing::test_peer;

// One peer with its own clock and published tables, plus helpers that put it into a given
// situation. The clock is declared before the tables because members are initialised in that order
// and the tables are constructed from it.
struct Tables {
  core::ManualClock clock{std::chrono::system_clock::time_point{} + 20000h};
  NodePublishedTables tables{clock};
  const PeerId peer = test_peer(3);

  // The helpers that change a table return void because ASSERT_TRUE leaves the function with a
  // plain return. A failure therefore ends the helper, not the test that called it. The lock
  // result goes out of scope here, before the state is read.
  void connect(ConnectionId id, const std::string& addr) {
    auto tracker = tables.peer_channels->lock();
    ASSERT_TRUE(tracker.has_value());
    (void)(*tracker)->connection_opened(id, peer, ma(addr));
  }
  // The caller states whether the peer has other connections left; nothing here works it out.
  // Closing connection 2 while 1 stays open needs true.
  void close(ConnectionId id, bool others) {
    auto tracker = tables.peer_channels->lock();
    ASSERT_TRUE(tracker.has_value());
    (void)(*tracker)->connection_closed(id, peer, others);
  }
  // A presence lease of the peer, from `from` to `to` relative to now.
  void lease(std::chrono::seconds from, std::chrono::seconds to) {
    // Negative offsets lie in the past: -10 s to 290 s is a lease still running, and -900 s to
    // -600 s is one that ended ten minutes ago.
    auto registry = tables.presence->lock();
    ASSERT_TRUE(registry.has_value());
    (void)(*registry)->record_lease(peer.to_string(), clock.wall_now() + from,
                                    clock.wall_now() + to);
  }
  void channel_opened() {
    auto registry = tables.presence->lock();
    ASSERT_TRUE(registry.has_value());
    (*registry)->note_webrtc_channel_open(peer.to_string(), "s-1", clock.wall_now());
  }
  void channel_closed() {
    auto registry = tables.presence->lock();
    ASSERT_TRUE(registry.has_value());
    (void)(*registry)->clear_route(peer.to_string(), kPresenceRouteWebRtc);
  }
  [[nodiscard]] std::uint8_t state() const {
    return chat_route_state(tables, peer, clock.wall_now());
  }
  // Takes no time, unlike state(): the answer depends on the connections and not on a lease's age.
  [[nodiscard]] bool lan() const { return has_live_lan_route(tables, peer); }
};

TEST(ChatRouteState, FromTheConnectionsAndThePresenceOfThePeer) {
  struct Row {
    const char* name;
    std::function<void(Tables&)> setup;
    std::uint8_t state;
    bool lan;
  };
  // The rows also fix the ranking. A LAN connection wins over a public one and over a running
  // lease, and an ended lease counts as recent up to and including 600 s.
  const std::vector<Row> rows = {
      {"unknown peer", [](Tables&) {}, kChatRouteUnknown, false},
      {"LAN TCP connection", [](Tables& t) { t.connect(1, "/ip4/192.168.1.5/tcp/4001"); },
       kChatRouteLan, true},
      {"LAN QUIC connection", [](Tables& t) { t.connect(1, "/ip4/10.0.0.5/udp/4001/quic-v1"); },
       kChatRouteLan, true},
      {"public connection", [](Tables& t) { t.connect(1, "/ip4/203.0.113.5/tcp/4001"); },
       kChatRouteLive, false},
      {"relayed only",
       [](Tables& t) {
         // The address begins with the relay's IP and ends in p2p-circuit. Such a connection makes
         // the peer live but never gives a LAN route.
         t.connect(1, "/ip4/203.0.113.9/tcp/4001/p2p/" + test_peer(8).to_string() + "/p2p-circuit");
       },
       kChatRouteLive, false},
      {"public and LAN",
       [](Tables& t) {
         t.connect(1, "/ip4/203.0.113.5/tcp/4001");
         t.connect(2, "/ip4/192.168.1.5/tcp/4001");
       },
       kChatRouteLan, true},
      {"LAN connection closed, public kept",
       [](Tables& t) {
         t.connect(1, "/ip4/203.0.113.5/tcp/4001");
         t.connect(2, "/ip4/192.168.1.5/tcp/4001");
         // Only the LAN connection goes, so the answer must drop from LAN to live and not to
         // unknown.
         t.close(2, true);
       },
       kChatRouteLive, false},
      {"open data channel", [](Tables& t) { t.channel_opened(); }, kChatRouteLive, false},
      {"presence lease running", [](Tables& t) { t.lease(-10s, 290s); }, kChatRouteTransit, false},
      {"lease and a LAN connection",
       [](Tables& t) {
         t.lease(-10s, 290s);
         t.connect(1, "/ip4/192.168.1.5/tcp/4001");
       },
       kChatRouteLan, true},
      {"lease ended 600 s ago", [](Tables& t) { t.lease(-900s, -600s); }, kChatRouteRecentlySeen,
       false},
      {"lease ended 601 s ago", [](Tables& t) { t.lease(-900s, -601s); }, kChatRouteSeen, false},
      {"channel closed 30 s ago",
       [](Tables& t) {
         t.channel_opened();
         // The opening is noted at the start, the clock moves 30 s and the channel is then closed,
         // so the state is read at the moment of closing, 30 s after the noted opening.
         t.clock.advance(30s);
         t.channel_closed();
       },
       kChatRouteRecentlySeen, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Fresh for each row, so neither connections and leases nor an advanced clock carry over to
    // the next.
    Tables t;
    row.setup(t);
    EXPECT_EQ(t.state(), row.state);
    EXPECT_EQ(t.lan(), row.lan);
  }
}

// The program's LAN link reads the published routes: yes beside an open LAN connection, no for
// a relayed one, and false (not posted) once the node has stopped.
TEST(ChatRouteState, TheLanLinkAnswersFromThePublishedRoutes) {
  auto [commands, receiver] = core::make_channel<NodeCommand>();
  // Kept in an optional so that the test can destroy the receiving end at a chosen moment, which
  // stands for the node stopping.
  std::optional<core::Receiver<NodeCommand>> node(std::move(receiver));
  auto t = std::make_shared<Tables>();
  // The second pointer refers to the inner tables but shares ownership of the whole struct, so the
  // clock they were built from stays alive with them.
  const LadderLinks links =
      node_ladder_links(commands, std::shared_ptr<const NodePublishedTables>(t, &t->tables));
  // Nothing reads the command channel in this test, and try_take does not wait, so the answer has
  // to be in the slot when the query returns. EXPECT is used because a lambda returning bool
  // cannot contain ASSERT.
  auto ask_lan = [&] {
    auto [sender, slot] = core::make_reply_slot<bool>();
    EXPECT_TRUE(links.query_live_lan_route(t->peer, std::move(sender)));
    auto answer = slot.try_take();
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(false);
  };
  EXPECT_FALSE(ask_lan());
  t->connect(1, "/ip4/198.51.100.4/tcp/4001/p2p/" + test_peer(8).to_string() + "/p2p-circuit");
  EXPECT_FALSE(ask_lan());
  t->connect(2, "/ip4/192.168.1.5/tcp/4001");
  EXPECT_TRUE(ask_lan());
  // The LAN connection is still in the tables, so the refusal that follows comes from the closed
  // channel and not from a lost route.
  node.reset();
  auto [sender, slot] = core::make_reply_slot<bool>();
  EXPECT_FALSE(links.query_live_lan_route(t->peer, std::move(sender)));
}

class WebRtcRouteQuery : public testing::DispatchHarness {};

// The node answers QueryWebRtcRoute with the peer's route state: a running presence lease is
// the transit window (state 3) that sends a routeless message on as "https_transit".
TEST_F(WebRtcRouteQuery, AnswersTheRouteStateOfThePeer) {
  const PeerId peer = test_peer(4);
  // Each call makes a new reply slot and sends the query through the dispatcher. A missing answer
  // reads as 255.
  auto query = [&] {
    auto asked = testing::ask<std::uint8_t>();
    dispatch(QueryWebRtcRoute{std::move(asked.sender), peer});
    return asked.answer().value_or(255);
  };
  EXPECT_EQ(query(), kChatRouteUnknown);
  {
    // The inner block ends the hold on the registry before the next query is dispatched, and the
    // tracker below is handled the same way.
    auto registry = state_->published->presence->lock();
    ASSERT_TRUE(registry.has_value());
    (void)(*registry)->record_lease(peer.to_string(), clock_.wall_now(), clock_.wall_now() + 300s);
  }
  EXPECT_EQ(query(), kWebRtcRouteStateHttpsTransit);
  // The lease ran for 300 s, so it ended one second ago, well inside the 600 s that count as
  // recently seen.
  clock_.advance(301s);
  EXPECT_EQ(query(), kChatRouteRecentlySeen);
  {
    auto tracker = state_->published->peer_channels->lock();
    ASSERT_TRUE(tracker.has_value());
    (void)(*tracker)->connection_opened(7, peer, ma("/ip4/192.168.4.2/tcp/4001"));
  }
  EXPECT_EQ(query(), kChatRouteLan);
}

}  // namespace
}  // namespace halvo::p2p
