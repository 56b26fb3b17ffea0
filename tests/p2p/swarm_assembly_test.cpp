#include "p2p/node/swarm_assembly.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "core/version.h"
#include "p2p/base/own_protocols.h"

namespace halvo::p2p {
namespace {

TEST(SwarmAssembly, DirectStackSettingsIdentifyAndOwnProtocols) {
  boost::asio::io_context io;
  core::ManualClock clock;
  const libp2p::Keypair identity = libp2p::Keypair::generate();
  auto built = build_direct_swarm(io, identity, clock, nullptr);
  ASSERT_TRUE(built) << built.error().message();
  install_node_behaviours(**built);
  const libp2p::Swarm& swarm = **built;

  EXPECT_EQ(swarm.local_peer_id(), identity.peer_id());
  const libp2p::SwarmConfig& config = swarm.config();
  EXPECT_EQ(config.idle_connection_timeout, std::chrono::seconds(2100));
  EXPECT_EQ(config.upgrade.upgrade_timeout, std::chrono::seconds(10));
  EXPECT_EQ(config.dial_concurrency, 8u);
  EXPECT_EQ(config.identify.protocol_version, "/halvo/client/1.1");
  EXPECT_EQ(config.identify.agent_version, "halvo/" + std::string(core::kVersion));
  EXPECT_EQ(config.clock, &clock);
  EXPECT_FALSE(config.mdns);  // local discovery only when the caller asks for it
  ASSERT_TRUE(config.quic);
  EXPECT_EQ(config.quic->max_idle_timeout, std::chrono::seconds(10));
  EXPECT_EQ(config.quic->keep_alive_interval, std::chrono::seconds(5));

  // The tuning sets the two timings whatever they were and leaves the rest as given.
  libp2p::QuicConfig odd;
  odd.max_idle_timeout = std::chrono::seconds(1);
  odd.keep_alive_interval = std::chrono::seconds(60);
  odd.handshake_timeout = std::chrono::seconds(7);
  odd.stream_window = 12345;
  const libp2p::QuicConfig tuned = tune_quic_config(odd);
  EXPECT_EQ(tuned.max_idle_timeout, std::chrono::seconds(10));
  EXPECT_EQ(tuned.keep_alive_interval, std::chrono::seconds(5));
  EXPECT_EQ(tuned.handshake_timeout, std::chrono::seconds(7));
  EXPECT_EQ(tuned.stream_window, 12345u);

  const auto discovering = direct_swarm_config(clock, nullptr, libp2p::MdnsConfig{});
  ASSERT_TRUE(discovering.mdns);
  EXPECT_EQ(discovering.mdns->ttl, std::chrono::seconds(360));
  EXPECT_EQ(discovering.mdns->query_interval, std::chrono::seconds(300));

  const auto supported = swarm.supported_protocols();
  auto serves = [&](std::string_view id) {
    return std::find(supported.begin(), supported.end(), id) != supported.end();
  };
  for (std::string_view id : served_own_protocol_ids())
    EXPECT_TRUE(serves(id)) << id;
  EXPECT_FALSE(serves("/halvo/mailbox/2.0.0"));  // outbound only
  EXPECT_TRUE(serves("/ipfs/id/1.0.0"));
}

TEST(SwarmAssembly, ListensOnTcpAndQuicOnRealPorts) {
  boost::asio::io_context io;
  core::ManualClock clock;
  auto built = build_direct_swarm(io, libp2p::Keypair::generate(), clock, nullptr);
  ASSERT_TRUE(built);
  libp2p::Swarm& swarm = **built;
  open_node_listeners(swarm);
  const auto addresses = swarm.listen_addresses();
  std::size_t tcp = 0;
  std::size_t quic = 0;
  for (const auto& address : addresses) {
    const std::string text = address.to_string();
    if (text.find("/tcp/") != std::string::npos)
      ++tcp;
    else if (text.ends_with("/quic-v1"))
      ++quic;
    else
      ADD_FAILURE() << "neither TCP nor QUIC: " << text;
    EXPECT_EQ(text.find("/tcp/0"), std::string::npos) << text;  // a real port was picked
    EXPECT_EQ(text.find("/udp/0/"), std::string::npos) << text;
  }
  EXPECT_GE(tcp, 1u);
  EXPECT_GE(quic, 1u);
  swarm.close();
  io.run_for(std::chrono::milliseconds(20));
}

}  // namespace
}  // namespace halvo::p2p
