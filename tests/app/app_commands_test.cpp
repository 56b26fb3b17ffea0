/*
 * Checks the layer that joins the app's state to the command interface. Sessions are converted
 * from the storage form to the app form and back, and the port is exercised with no state behind
 * it. One command is sent through the dispatcher onto a blocked pool, so that it runs after the
 * dispatcher is gone. The last test publishes node tables by hand, builds the commands' view from
 * them and passes that view on to the choice of invite routes.
 */
#include "app/app_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>

#include "api/commands/invites.h"
#include "app/command_dispatch.h"
#include "crypto/random.h"
#include "libp2p/identity.h"
#include "p2p/node/runtime.h"

namespace halvo::app {
namespace {

TEST(SessionConversionTest, KeysAndTextsSurviveTheRoundTrip) {
  storage::UnlockedSession session{"Alice",
                                   "pid",
                                   "pk",
                                   "fp",
                                   crypto::Ed25519KeyPair::generate(),
                                   crypto::SecretBytes(std::size_t{32})};
  session.storage_key.data()[0] = 7;
  // A clone is handed over, so the original session stays here to compare the converted keys
  // against.
  UnlockedSession app = to_app_session(session.clone(), "profile-id");
  EXPECT_EQ(app.profile_id, "profile-id");
  EXPECT_EQ(app.display_name, "Alice");
  storage::UnlockedSession back = to_storage_session(app);
  EXPECT_EQ(back.public_id, "pid");
  EXPECT_TRUE(back.storage_key.equals(session.storage_key.view()));
  EXPECT_EQ(back.signing_key.public_key(), session.signing_key.public_key());
  EXPECT_EQ(to_storage_session(app.clone()).signing_key.public_key(),
            session.signing_key.public_key());
  // The pair kept from the unlock stands only for its own seed: another seed in the session
  // gets that seed's pair, never the kept one.
  const auto other = crypto::Ed25519KeyPair::generate();
  // Just the seed is replaced; the rest of the app session, with any pair it carries from the
  // unlock, stays as it was. The conversion has to notice the mismatch and derive the pair from
  // the new seed.
  app.signing_key = other.seed().clone();
  storage::UnlockedSession changed = to_storage_session(app);
  EXPECT_EQ(changed.signing_key.public_key(), other.public_key());
  EXPECT_TRUE(changed.signing_key.seed().equals(other.seed().view()));
}

TEST(AppPortTest, WithoutStateTheProfileIsLockedAndShellActionsStillWork) {
  int quits = 0;
  AppCommandContext context;
  context.quit = [&quits] { ++quits; };
  context.read_close_to_tray = [] { return core::Result<std::optional<std::string>>("1"); };
  auto port = app_commands(std::move(context));
  EXPECT_FALSE(port->session().has_value());
  EXPECT_FALSE(port->switch_active_profile("/tmp").has_value());
  // The answer has two layers: the outer result tells whether the read worked, the inner optional
  // whether a value is stored. Both are tested before the double dereference.
  auto stored = port->close_to_tray_setting();
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, "1");
  port->quit();
  EXPECT_EQ(quits, 1);
}

// An asynchronous call still queued when the dispatcher goes (the shell is torn down before the
// blocking pool is joined) runs on what it keeps alive and answers.
TEST(CommandDispatcherTest, AQueuedCallOutlivesTheDispatcher) {
  // With a single thread, the waiting task posted next holds up the whole pool, so the command
  // invoked below stays queued until release is set.
  boost::asio::thread_pool pool(1);
  std::promise<void> release;
  boost::asio::post(pool, [gate = release.get_future().share()] { gate.wait(); });
  auto answered = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  {
    // The port is passed as a temporary and the test keeps no reference to it, so after this block
    // the queued call has to hold by itself what it needs.
    CommandDispatcher dispatcher(app_commands(AppCommandContext{}), pool);
    shell::InvokeRequest request;
    request.command = "unlock_profile";
    shell::Responder responder(request.command, [answered](bool ok, std::string json) {
      answered->set_value({ok, std::move(json)});
    });
    ASSERT_TRUE(dispatcher.invoke_dispatch(request, responder));
  }
  // Releasing inside the block would let the call run while the dispatcher still exists, and the
  // test would prove nothing.
  release.set_value();
  auto [ok, json] = answered->get_future().get();
  // The request carries no arguments, so this particular error shows that the command really ran
  // up to reading them, rather than being dropped with the dispatcher.
  EXPECT_FALSE(ok);
  EXPECT_NE(json.find("missing required key masterPassword"), std::string::npos) << json;
  pool.join();
}

// The commands' view of a node is a copy of what the node published, and the invite routes are
// chosen from its listen addresses and reservations.
TEST(NodeViewTest, TheViewCopiesThePublishedTablesAndFeedsTheInviteRoutes) {
  core::ManualClock clock;
  auto tables = std::make_shared<p2p::NodePublishedTables>(clock);
  const auto local = libp2p::Keypair::generate().peer_id();
  const auto peer = libp2p::Keypair::generate().peer_id();
  const auto relay = libp2p::Keypair::generate().peer_id();
  const std::string circuit =
      "/ip4/203.0.113.9/tcp/443/p2p/" + relay.to_string() + "/p2p-circuit/p2p/" + local.to_string();
  for (const std::string& text : {std::string("/ip4/127.0.0.1/tcp/4001"),
                                  std::string("/ip4/198.51.100.7/tcp/4001"), circuit}) {
    p2p::publish_listen_addr_added(*tables, *address::Multiaddr::parse(text));
  }
  p2p::publish_peer_connected(*tables, peer);
  {
    // The block drops the tracker's lock before the view is built from the same tables.
    auto tracker = tables->peer_channels->lock();
    ASSERT_TRUE(tracker);
    (void)(*tracker)->connection_opened(1, peer,
                                        *address::Multiaddr::parse("/ip4/192.168.1.9/tcp/4001"));
  }
  {
    p2p::PeerMap<p2p::RelayReservationRecord> records(4);
    records.get_or_insert(relay).mark_active(clock.wall_now(), clock.wall_now());
    p2p::publish_relay_reservations(*tables, records);
  }
  auto [commands, command_receiver] = core::make_channel<p2p::NodeCommand>();
  auto [wakes, wake_receiver] = core::make_channel<p2p::OutboxPeerWake>();
  // The runtime gets the tables filled above, so no node thread has to run for the view to have
  // content.
  p2p::P2pRuntime runtime(std::filesystem::temp_directory_path(), local, commands, wakes,
                          std::make_shared<p2p::StoppedFlag>(), {}, clock, tables);

  const api::NodeView view = node_view_of(runtime);
  EXPECT_EQ(view.peer_id, local.to_string());
  std::vector<std::string> listening{"/ip4/127.0.0.1/tcp/4001", "/ip4/198.51.100.7/tcp/4001",
                                     circuit};
  // The view is expected to list addresses in sorted order, whatever the order of publishing.
  std::sort(listening.begin(), listening.end());
  EXPECT_EQ(view.listen_addresses, listening);
  EXPECT_EQ(view.connected_peers, 1u);
  EXPECT_EQ(view.connected_peer_ids, (std::vector<std::string>{peer.to_string()}));
  ASSERT_EQ(view.routes.size(), 1u);
  EXPECT_EQ(view.routes[0].peer_id, peer.to_string());
  EXPECT_EQ(view.routes[0].kind, "direct_lan_tcp");
  EXPECT_EQ(view.routes[0].scope, "lan");
  ASSERT_EQ(view.relay_reservations.size(), 1u);
  EXPECT_EQ(view.relay_reservations[0].relay_peer_id, relay.to_string());
  EXPECT_EQ(view.relay_reservations[0].state, "active");
  EXPECT_EQ(view.active_relay_reservations, 1u);
  EXPECT_EQ(view.reachability, "unknown");
  EXPECT_TRUE(view.running);

  // The loopback address is never offered; the public one and the circuit through the relay
  // are.
  EXPECT_EQ(api::choose_invite_routes(view.listen_addresses, {},
                                      api::reservation_rank_table(view.relay_reservations)),
            (std::vector<std::string>{"/ip4/198.51.100.7/tcp/4001", circuit}));
}

}  // namespace
}  // namespace halvo::app
