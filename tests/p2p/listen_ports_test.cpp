// The listen ports a node keeps across restarts: the file's forms, which addresses give the
// ports, and a node's second start on the ports of its first, unless another listener holds one.
#include "p2p/base/listen_ports.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/clock.h"
#include "p2p/node/swarm_assembly.h"
#include "p2p/node_fixture.h"

namespace halvo::p2p {
namespace {

class ListenPortsFile : public testing::ProfileStore {
 protected:
  void write_text(const std::string& text) {
    std::ofstream(dir_ / kListenPortsFile, std::ios::trunc) << text;
  }
};

TEST_F(ListenPortsFile, ReadsWhatItWroteAndKeepsNoPortFromAnythingElse) {
  EXPECT_EQ(read_listen_ports(dir_), ListenPorts{});  // no file yet
  ASSERT_TRUE(write_listen_ports(dir_, {4001, 4002}));
  EXPECT_EQ(read_listen_ports(dir_), (ListenPorts{4001, 4002}));
  ASSERT_TRUE(write_listen_ports(dir_, {0, 4003}));
  EXPECT_EQ(read_listen_ports(dir_), (ListenPorts{0, 4003}));

  struct Case {
    const char* text;
    ListenPorts ports;
  } cases[] = {{"tcp 1\nudp 65535\n", {1, 65535}},
               {"udp 9\ntcp 8", {8, 9}},
               {"tcp 0\nudp 65536\n", {0, 0}},
               {"tcp -1\nudp 12a\n", {0, 0}},
               {"tcp  7\nudp\n", {0, 0}},
               {"quic 5\ntcp 99999999999999999\n", {0, 0}},
               {"", {0, 0}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_text(c.text);
    EXPECT_EQ(read_listen_ports(dir_), c.ports);
  }
}

TEST(ListenPortsOfAddresses, TheFirstIpv4TcpAndQuicPorts) {
  std::vector<address::Multiaddr> addresses;
  for (const char* text :
       {"/ip6/::1/tcp/7000", "/ip4/192.0.2.1/tcp/4001/ws", "/ip4/192.0.2.1/udp/4100/quic",
        "/ip4/192.0.2.1/tcp/4001", "/ip4/10.0.0.1/tcp/5001", "/ip4/192.0.2.1/udp/4002/quic-v1"})
    addresses.push_back(address::Multiaddr::parse(text).value());
  EXPECT_EQ(bound_listen_ports(addresses), (ListenPorts{4001, 4002}));
  EXPECT_EQ(bound_listen_ports({}), ListenPorts{});
}

// Starts a node's listeners on `kept`; the ports they took.
ListenPorts start_node_on(ListenPorts kept) {
  boost::asio::io_context io;
  core::ManualClock clock;
  auto built = build_direct_swarm(io, libp2p::Keypair::generate(), clock, nullptr);
  EXPECT_TRUE(built);
  if (!built)
    return {};
  const ListenPorts bound = open_node_listeners(**built, kept);
  (*built)->close();
  io.run_for(std::chrono::milliseconds(20));
  return bound;
}

TEST(ListenPortsOfANode, ASecondStartListensWhereTheFirstDidUnlessAnotherListenerHoldsThePort) {
  const ListenPorts first = start_node_on({});
  ASSERT_NE(first.tcp, 0);
  ASSERT_NE(first.udp, 0);
  EXPECT_EQ(start_node_on(first), first);

  // Another program's listener on the TCP port, sharing it as the node's own listener would
  // (SO_REUSEPORT): the node does not join it, and keeps its QUIC port.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor other(io);
  other.open(boost::asio::ip::tcp::v4());
  other.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
  const int on = 1;
  ASSERT_EQ(::setsockopt(other.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on), 0);
  other.bind(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(), first.tcp));
  other.listen();
  EXPECT_FALSE(tcp_port_free(first.tcp));
  const ListenPorts beside = start_node_on(first);
  EXPECT_NE(beside.tcp, first.tcp);
  EXPECT_NE(beside.tcp, 0);
  EXPECT_EQ(beside.udp, first.udp);
}

}  // namespace
}  // namespace halvo::p2p
