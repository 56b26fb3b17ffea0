#include "libp2p/mdns_service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <set>

#include <fmt/format.h>

#include "libp2p/identity.h"
#include "libp2p/unit/pipe_fixture.h"

namespace halvo::libp2p {
namespace {

using namespace std::chrono_literals;

// Multicast on the loopback interface only, on a port of this process's own so that parallel
// runs and a system mDNS responder are not disturbed.
MdnsConfig loopback_config() {
  MdnsConfig config;
  config.interface_address = "127.0.0.1";
  config.port = static_cast<std::uint16_t>(40000 + getpid() % 20000);
  return config;
}

struct Node {
  Keypair identity = Keypair::generate();
  std::shared_ptr<MdnsService> service;
  std::map<PeerId, std::set<Multiaddr>> found;
};

TEST(MdnsService, NodesOnOneLinkFindEachOtherButNotThemselves) {
  asio::io_context io;
  std::vector<std::unique_ptr<Node>> nodes;
  for (int i = 0; i < 3; ++i) {
    auto node = std::make_unique<Node>();
    const std::string listen = fmt::format("/ip4/198.51.100.{}/tcp/4001", i + 1);
    MdnsConfig config = loopback_config();
    config.query_interval = i == 0 ? 20ms : 1h;  // the first keeps asking; the rest once
    auto* raw = node.get();
    auto service = MdnsService::create(
        io, node->identity.peer_id(),
        [listen] { return std::vector<Multiaddr>{Multiaddr::parse(listen).value()}; }, config,
        [raw](const MdnsDiscovery& d) { raw->found[d.peer].insert(d.address); });
    ASSERT_TRUE(service.has_value()) << service.error().message();
    node->service = *service;
    nodes.push_back(std::move(node));
  }
  // The third node starts late: the first finds it by its periodic query.
  nodes[0]->service->start();
  nodes[1]->service->start();
  auto task = [&]() -> Task<bool> {
    asio::steady_timer pause(io, 50ms);
    co_await pause.async_wait(asio::use_awaitable);
    nodes[2]->service->start();
    asio::steady_timer tick(io);
    for (int i = 0; i < 2000; ++i) {
      bool all = true;
      for (std::size_t a = 0; a < nodes.size(); ++a)
        all = all && nodes[a]->found.size() == nodes.size() - 1;
      if (all)
        co_return true;
      tick.expires_after(5ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
    co_return false;
  };
  const bool everyone = test::run_task(io, task());
  for (auto& node : nodes)
    node->service->close();
  ASSERT_TRUE(everyone);
  for (std::size_t a = 0; a < nodes.size(); ++a) {
    EXPECT_EQ(nodes[a]->found.count(nodes[a]->identity.peer_id()), 0u);
    for (std::size_t b = 0; b < nodes.size(); ++b) {
      if (a == b)
        continue;
      const auto expected = fmt::format("/ip4/198.51.100.{}/tcp/4001/p2p/{}", b + 1,
                                        nodes[b]->identity.peer_id().to_string());
      EXPECT_EQ(nodes[a]->found[nodes[b]->identity.peer_id()],
                (std::set<Multiaddr>{Multiaddr::parse(expected).value()}));
    }
  }
  EXPECT_GT(nodes[0]->service->queries_sent(), 1u);
}

TEST(MdnsService, CreationFailsWithAReason) {
  asio::io_context io;
  const Keypair me = Keypair::generate();
  for (const auto& [group, iface] : std::vector<std::pair<std::string, std::string>>{
           {"192.0.2.1", "127.0.0.1"}, {"224.0.0.251", "not-an-address"}}) {
    SCOPED_TRACE(group + " on " + iface);
    MdnsConfig config = loopback_config();
    config.group = group;
    config.interface_address = iface;
    auto service = MdnsService::create(io, me.peer_id(), {}, config, {});
    ASSERT_FALSE(service.has_value());
    EXPECT_FALSE(service.error().message().empty());
  }
}

}  // namespace
}  // namespace halvo::libp2p
