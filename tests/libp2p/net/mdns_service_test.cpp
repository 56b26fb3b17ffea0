#include "libp2p/mdns_service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <set>

#include <fmt/format.h>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/strand.hpp>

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

// What a listener reported, in order.
struct Event {
  bool expired = false;
  Multiaddr address;

  friend bool operator==(const Event&, const Event&) = default;
};

void PrintTo(const Event& e, std::ostream* out) {
  *out << (e.expired ? "expired " : "found ") << e.address.to_string();
}

Event found(const Multiaddr& a) {
  return {false, a};
}
Event expired(const Multiaddr& a) {
  return {true, a};
}

// A listening service on a strand of `io` (as the swarm hosts it), fed by hand-made answers
// from a plain multicast socket so that each test picks the TTLs. The listener announces
// nothing and queries once.
struct Link {
  asio::io_context io;
  Keypair me = Keypair::generate();
  Keypair remote = Keypair::generate();
  MdnsConfig config = loopback_config();
  std::shared_ptr<MdnsService> listener;
  std::vector<Event> events;
  bool close_on_first_event = false;
  asio::ip::udp::socket announcer{io};

  Link() {
    config.query_interval = 1h;
    auto on_event = [this](Event e) {
      events.push_back(std::move(e));
      if (close_on_first_event)
        listener->close();
    };
    auto service = MdnsService::create(
        asio::make_strand(io), me.peer_id(), {}, config,
        [on_event](const MdnsDiscovery& d) { on_event(found(d.address)); },
        [on_event](const MdnsExpiry& e) { on_event(expired(e.address)); });
    if (!service) {
      ADD_FAILURE() << service.error().message();
      return;
    }
    listener = *service;
    listener->start();
    announcer.open(asio::ip::udp::v4());
    const auto loopback = asio::ip::make_address_v4("127.0.0.1");
    announcer.set_option(asio::ip::multicast::outbound_interface(loopback));
    announcer.set_option(asio::ip::multicast::enable_loopback(true));
  }
  ~Link() {
    if (listener)
      listener->close();
  }

  [[nodiscard]] Multiaddr address(int port) const {
    return Multiaddr::parse(
               fmt::format("/ip4/198.51.100.7/tcp/{}/p2p/{}", port, remote.peer_id().to_string()))
        .value();
  }

  void announce(const std::vector<Multiaddr>& addresses, std::chrono::seconds ttl) {
    const auto packet = encode_mdns_response("announcer", addresses, ttl);
    const asio::ip::udp::endpoint group(asio::ip::make_address_v4(config.group), config.port);
    announcer.send_to(asio::buffer(packet), group);
  }

  // Runs the service until `done` holds or `bound` has passed; says whether it holds.
  template <class Done>
  bool run_until(Done done, std::chrono::milliseconds bound = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      io.restart();
      io.run_for(5ms);
    }
    return done();
  }
  void run_for(std::chrono::milliseconds time) {
    run_until([] { return false; }, time);
  }
  bool saw(const Event& e) const { return std::ranges::find(events, e) != events.end(); }
};

TEST(MdnsService, APairIsReportedOnceHoweverOftenItIsHeard) {
  Link link;
  ASSERT_TRUE(link.listener);
  const auto a = link.address(4001), b = link.address(4002), marker = link.address(4003);
  link.announce({a, b, a}, 60s);
  link.announce({b, a}, 60s);
  link.announce({a}, 60s);
  // Datagrams on loopback arrive in order: once the marker is in, the rest was read.
  link.announce({marker}, 60s);
  ASSERT_TRUE(link.run_until([&] { return link.saw(found(marker)); }));
  EXPECT_EQ(link.events, (std::vector<Event>{found(a), found(b), found(marker)}));
}

TEST(MdnsService, AGoodbyeExpiresAPairAtOnceAndAPairHeardAfterExpiryIsNew) {
  Link link;
  ASSERT_TRUE(link.listener);
  const auto a = link.address(4001), b = link.address(4002), never = link.address(4003),
             marker = link.address(4004);
  link.announce({a, b}, 60s);
  ASSERT_TRUE(link.run_until([&] { return link.events.size() == 2; }));
  // The records' own TTL is a minute: only the goodbye can expire `a` within the bound.
  link.announce({a}, 0s);
  ASSERT_TRUE(link.run_until([&] { return link.saw(expired(a)); }));
  // Goodbyes for a pair already gone or never heard change nothing.
  link.announce({a, never}, 0s);
  link.announce({marker}, 60s);
  ASSERT_TRUE(link.run_until([&] { return link.saw(found(marker)); }));
  link.announce({a}, 60s);
  ASSERT_TRUE(link.run_until([&] { return link.events.size() == 5; }));
  EXPECT_EQ(link.events,
            (std::vector<Event>{found(a), found(b), expired(a), found(marker), found(a)}));
}

TEST(MdnsService, APairExpiresAfterItsTtlEvenBehindALongerOne) {
  Link link;
  ASSERT_TRUE(link.listener);
  const auto lasting = link.address(4001), brief = link.address(4002);
  // The expiry timer is first set for the long record; the short one must bring it forward.
  link.announce({lasting}, 60s);
  ASSERT_TRUE(link.run_until([&] { return link.saw(found(lasting)); }));
  const auto sent = std::chrono::steady_clock::now();
  link.announce({brief}, 1s);
  ASSERT_TRUE(link.run_until([&] { return link.saw(expired(brief)); }));
  // A lower bound only: a timer never fires early, but a busy machine may run it late.
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 1s);
  EXPECT_EQ(link.events, (std::vector<Event>{found(lasting), found(brief), expired(brief)}));
}

TEST(MdnsService, NothingIsReportedAfterClose) {
  for (const bool from_callback : {false, true}) {
    SCOPED_TRACE(from_callback ? "closed by the discovery callback" : "closed by the owner");
    Link link;
    ASSERT_TRUE(link.listener);
    link.close_on_first_event = from_callback;
    const auto a = link.address(4001), b = link.address(4002);
    // Both pairs would expire within the wait below; in the callback case `b` comes in the
    // same datagram as `a`, after the callback has closed the service.
    link.announce({a, b}, 1s);
    ASSERT_TRUE(link.run_until([&] { return !link.events.empty(); }));
    if (!from_callback) {
      ASSERT_TRUE(link.run_until([&] { return link.events.size() == 2; }));
      link.listener->close();
    }
    link.announce({link.address(4003)}, 60s);
    link.run_for(2500ms);
    if (from_callback)
      EXPECT_EQ(link.events, (std::vector<Event>{found(a)}));
    else
      EXPECT_EQ(link.events, (std::vector<Event>{found(a), found(b)}));
  }
}

TEST(MdnsService, TheTableIsBounded) {
  Link link;
  ASSERT_TRUE(link.listener);
  // More pairs than the table holds, one peer on many ports, some 80 addresses per datagram.
  const int total = static_cast<int>(kMaxMdnsPairs) + 100;
  std::vector<Multiaddr> all;
  for (int i = 0; i < total; ++i)
    all.push_back(link.address(10000 + i));
  for (int from = 0; from < total; from += 80) {
    const int to = std::min(total, from + 80);
    link.announce(std::vector<Multiaddr>(all.begin() + from, all.begin() + to), 60s);
    // One datagram at a time, so that the socket's receive buffer never overflows.
    const auto expected = std::min<std::size_t>(kMaxMdnsPairs, static_cast<std::size_t>(to));
    if (static_cast<std::size_t>(from) < kMaxMdnsPairs) {
      ASSERT_TRUE(link.run_until([&] { return link.events.size() == expected; }));
    }
  }
  // A goodbye makes room for one pair; the first heard after it takes the place.
  const auto first = all.front(), dropped = all.back(), late = link.address(20000);
  link.announce({first}, 0s);
  link.announce({late, dropped}, 60s);
  ASSERT_TRUE(link.run_until([&] { return link.saw(found(late)); }));
  link.run_for(100ms);
  std::vector<Event> expected;
  for (std::size_t i = 0; i < kMaxMdnsPairs; ++i)
    expected.push_back(found(all[i]));
  expected.push_back(expired(first));
  expected.push_back(found(late));
  EXPECT_EQ(link.events, expected);
}

TEST(MdnsService, ASilentAnnouncerIsReportedExpiredAndNotBefore) {
  asio::io_context io;
  const Keypair announcer_id = Keypair::generate(), listener_id = Keypair::generate();
  const auto announced = Multiaddr::parse(fmt::format("/ip4/198.51.100.9/tcp/4001/p2p/{}",
                                                      announcer_id.peer_id().to_string()))
                             .value();
  MdnsConfig announcer_config = loopback_config();
  announcer_config.ttl = 2s;
  announcer_config.query_interval = 1h;
  auto announcer =
      MdnsService::create(io, announcer_id.peer_id(),
                          [&] { return std::vector<Multiaddr>{announced}; }, announcer_config, {});
  ASSERT_TRUE(announcer.has_value()) << announcer.error().message();
  // The listener asks ten times per TTL, so each answer refreshes the pair long before it runs
  // out.
  MdnsConfig listener_config = loopback_config();
  listener_config.query_interval = 200ms;
  std::vector<Event> events;
  auto listener = MdnsService::create(
      asio::make_strand(io), listener_id.peer_id(), {}, listener_config,
      [&](const MdnsDiscovery& d) { events.push_back(found(d.address)); },
      [&](const MdnsExpiry& e) { events.push_back(expired(e.address)); });
  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  (*announcer)->start();
  (*listener)->start();
  auto run_until = [&](auto done, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      io.restart();
      io.run_for(5ms);
    }
    return done();
  };
  ASSERT_TRUE(run_until([&] { return !events.empty(); }, 10s));
  // Longer than the TTL: without the refreshes the pair would expire here.
  run_until([] { return false; }, 3s);
  EXPECT_EQ(events, (std::vector<Event>{found(announced)}));
  (*announcer)->close();
  const auto silent_since = std::chrono::steady_clock::now();
  const bool gone = run_until([&] { return events.size() == 2; }, 15s);
  const auto silent_for = std::chrono::steady_clock::now() - silent_since;
  (*listener)->close();
  ASSERT_TRUE(gone);
  EXPECT_EQ(events.back(), expired(announced));
  // The last answer came at most one query interval before the announcer fell silent.
  EXPECT_GE(silent_for, 2s - 200ms - 100ms);
  EXPECT_GT((*listener)->queries_sent(), 10u);
}

TEST(MdnsService, AStartedServiceLivesUntilCloseEvenWhenItsOwnerLetsGo) {
  asio::io_context io;
  const Keypair identity = Keypair::generate();
  auto service = MdnsService::create(
      io, identity.peer_id(), [] { return std::vector<Multiaddr>{}; }, loopback_config(),
      [](const MdnsDiscovery&) {});
  ASSERT_TRUE(service.has_value()) << service.error().message();
  std::weak_ptr<MdnsService> watch = *service;
  (*service)->start();
  // Dropped before the executor has run any of its loops.
  service->reset();
  ASSERT_FALSE(watch.expired());
  io.run_for(20ms);
  auto alive = watch.lock();
  ASSERT_NE(alive, nullptr);
  alive->close();
  alive.reset();
  io.restart();
  io.run_for(200ms);
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace halvo::libp2p
