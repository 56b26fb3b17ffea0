// The Kademlia client over loopback against small DHT servers written here: iterative lookups
// that walk a chain of servers, the query budget and time-out, hostile and filtered answers,
// peers that do not speak the protocol, the bootstrap refresh, and client mode (the protocol is
// neither listed nor served).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/clock.h"
#include "libp2p/kad/kad_message.h"
#include "libp2p/net/swarm_fixture.h"
#include "libp2p/swarm.h"

namespace halvo::libp2p {
namespace {

using test::SettleBefore;
using test::SwarmHarness;
using test::SwarmNode;
using test::test_config;
using Finished = KadEvent::QueryFinished;
using Updated = KadEvent::RoutingUpdated;

KadConfig kad_config(std::size_t k, std::size_t budget = 60) {
  KadConfig c;
  c.k = k;
  c.query_budget = budget;
  return c;
}

// What a test server answers to a FIND_NODE for `target`.
using Answerer = std::function<std::vector<kad::KadPeer>(const PeerId& target)>;

// Serves FIND_NODE on the kad protocol with the answers of `answer`; counts the requests.
void serve_kad(SwarmNode& node, Answerer answer, std::shared_ptr<int> asked) {
  node.swarm->set_stream_handler(
      std::string(kad::kKadProtocol),
      [answer, asked](NegotiatedStream s, PeerId, ConnectionId) -> Task<void> {
        auto frame = co_await kad::read_kad_frame(*s.stream);
        if (!frame)
          co_return;
        auto request = kad::decode_kad_message(*frame);
        if (!request)
          co_return;
        ++*asked;
        auto target = PeerId::from_bytes(request->key);
        if (!target)
          co_return;
        kad::KadMessage reply{kad::KadMessageType::FindNode, request->key, answer(*target)};
        (void)co_await kad::write_kad_message(*s.stream, kad::encode_kad_message(reply));
        (void)co_await s.stream->close_write();
        // Waits for the client's end of the stream, so that the stream closes and is not reset.
        std::vector<std::uint8_t> rest(64);
        while (true) {
          auto n = co_await s.stream->read_some(rest);
          if (!n || *n == 0)
            break;
        }
      });
}

kad::KadPeer as_kad_peer(const SwarmNode& n) {
  return kad::KadPeer{n.id(), {n.listen_addr->without_trailing_peer_id()}};
}

template <class E>
std::vector<E> kad_events(const SwarmNode& node) {
  std::vector<E> out;
  for (const auto& e : node.all<KadEvent>()) {
    if (const auto* x = std::get_if<E>(&e.kind))
      out.push_back(*x);
  }
  return out;
}

struct Dht {
  explicit Dht(std::size_t servers, KadConfig client_config = {}) {
    for (std::size_t i = 0; i < servers; ++i) {
      nodes.push_back(&h.add());
      asked.push_back(std::make_shared<int>(0));
    }
    SwarmConfig config = test_config();
    config.kad = std::move(client_config);
    client = &h.add(config, false);
  }
  // The servers' ids sorted by distance to `target`.
  std::vector<PeerId> nearest(const PeerId& target, std::size_t n) const {
    std::vector<PeerId> ids;
    for (auto* s : nodes)
      ids.push_back(s->id());
    const auto key = kad::kad_key(target);
    std::sort(ids.begin(), ids.end(), [&](const PeerId& a, const PeerId& b) {
      return kad::xor_distance(kad::kad_key(a), key) < kad::xor_distance(kad::kad_key(b), key);
    });
    ids.resize(std::min(n, ids.size()), ids.front());
    return ids;
  }
  int total_asked() const {
    int n = 0;
    for (const auto& a : asked)
      n += *a;
    return n;
  }
  Kademlia& kad() { return client->swarm->kademlia(); }

  SwarmHarness h;
  std::vector<SwarmNode*> nodes;
  std::vector<std::shared_ptr<int>> asked;
  SwarmNode* client = nullptr;
};

TEST(SwarmKad, LookupWalksAChainOfServersToTheNearestPeers) {
  // Each server knows only the next one: the client, knowing only the first, must ask them in
  // turn, each answer bringing the next (with k above the count, every one is among the k
  // nearest and so is asked).
  Dht dht(6, kad_config(20));
  for (std::size_t i = 0; i < dht.nodes.size(); ++i) {
    const SwarmNode* next = i + 1 < dht.nodes.size() ? dht.nodes[i + 1] : nullptr;
    serve_kad(
        *dht.nodes[i],
        [next](const PeerId&) {
          return next ? std::vector<kad::KadPeer>{as_kad_peer(*next)} : std::vector<kad::KadPeer>{};
        },
        dht.asked[i]);
  }
  ASSERT_TRUE(dht.kad().add_address(dht.nodes[0]->id(), *dht.nodes[0]->listen_addr));
  const PeerId target = Keypair::generate().peer_id();
  const KadQueryId id = dht.kad().get_closest_peers(target);
  ASSERT_TRUE(dht.h.run_until([&] { return !kad_events<Finished>(*dht.client).empty(); }));
  const auto done = kad_events<Finished>(*dht.client).front();
  EXPECT_EQ(done.id, id);
  EXPECT_EQ(done.query, KadEvent::QueryKind::ClosestPeers);
  EXPECT_FALSE(done.timed_out);
  // Every server was asked once (the chain's tail only comes with its predecessor's answer)
  // and the result lists them all, nearest to the target first.
  EXPECT_EQ(done.requests, 6u);
  EXPECT_EQ(dht.total_asked(), 6);
  EXPECT_EQ(done.closest, dht.nearest(target, 6));
  // Servers that answered entered the routing table at the address they were dialled on.
  for (auto* s : dht.nodes) {
    const auto* entry = dht.kad().routing_table().find(s->id());
    if (entry != nullptr) {
      EXPECT_EQ(entry->addrs.front(), s->listen_addr->without_trailing_peer_id());
    }
  }
  EXPECT_GE(kad_events<Updated>(*dht.client).size(), 1u);
}

TEST(SwarmKad, EveryAnswerIsBoundedByTheQueryBudget) {
  Dht dht(8, kad_config(20, 4));
  for (std::size_t i = 0; i < dht.nodes.size(); ++i) {
    const SwarmNode* next = i + 1 < dht.nodes.size() ? dht.nodes[i + 1] : nullptr;
    serve_kad(
        *dht.nodes[i],
        [next](const PeerId&) {
          return next ? std::vector<kad::KadPeer>{as_kad_peer(*next)} : std::vector<kad::KadPeer>{};
        },
        dht.asked[i]);
  }
  ASSERT_TRUE(dht.kad().add_address(dht.nodes[0]->id(), *dht.nodes[0]->listen_addr));
  dht.kad().get_closest_peers(Keypair::generate().peer_id());
  ASSERT_TRUE(dht.h.run_until([&] { return !kad_events<Finished>(*dht.client).empty(); }));
  EXPECT_EQ(kad_events<Finished>(*dht.client).front().requests, 4u);
  EXPECT_EQ(dht.total_asked(), 4);
}

TEST(SwarmKad, FilteredAndHostileAnswersAreNotDialled) {
  // The one server answers with the most peers a message can carry, every one on an address
  // the client's filter refuses, plus the client itself: nobody else is asked.
  KadConfig config = kad_config(20);
  config.address_filter = [](const Multiaddr& a) {
    return a.to_string().rfind("/ip4/127.", 0) == 0;
  };
  Dht dht(1, config);
  const PeerId client_id = dht.client->id();
  serve_kad(
      *dht.nodes[0],
      [client_id](const PeerId&) {
        std::vector<kad::KadPeer> out;
        out.push_back({client_id, {Multiaddr::parse("/ip4/127.0.0.1/tcp/9").value()}});
        for (int i = 0; i < 150; ++i) {
          out.push_back({Keypair::generate().peer_id(),
                         {Multiaddr::parse(fmt::format("/ip4/192.0.2.{}/tcp/4001", i)).value()}});
        }
        return out;
      },
      dht.asked[0]);
  ASSERT_TRUE(dht.kad().add_address(dht.nodes[0]->id(), *dht.nodes[0]->listen_addr));
  dht.kad().get_closest_peers(Keypair::generate().peer_id());
  ASSERT_TRUE(dht.h.run_until([&] { return !kad_events<Finished>(*dht.client).empty(); }));
  const auto done = kad_events<Finished>(*dht.client).front();
  EXPECT_EQ(done.requests, 1u);
  EXPECT_EQ(done.closest, std::vector<PeerId>{dht.nodes[0]->id()});
  EXPECT_EQ(dht.client->count<Dialing>(), 1u);
}

TEST(SwarmKad, APeerThatDoesNotSpeakTheProtocolLeavesTheTable) {
  Dht dht(1);  // no kad handler on the server
  ASSERT_TRUE(dht.kad().add_address(dht.nodes[0]->id(), *dht.nodes[0]->listen_addr));
  ASSERT_EQ(dht.kad().routing_table().size(), 1u);
  dht.kad().get_closest_peers(Keypair::generate().peer_id());
  ASSERT_TRUE(dht.h.run_until([&] { return !kad_events<Finished>(*dht.client).empty(); }));
  EXPECT_TRUE(kad_events<Finished>(*dht.client).front().closest.empty());
  EXPECT_TRUE(dht.kad().routing_table().empty());
}

TEST(SwarmKad, ASilentServerEndsTheLookupAtTheQueryTimeOut) {
  core::ManualClock clock;
  SwarmHarness h;
  SwarmConfig server_config = test_config();
  server_config.clock = &clock;
  SwarmNode& server = h.add(server_config);
  auto reached = std::make_shared<bool>(false);
  // Reads the request and then holds the stream open without a word.
  auto hold = std::make_shared<boost::asio::steady_timer>(h.io(), std::chrono::hours(1));
  server.swarm->set_stream_handler(
      std::string(kad::kKadProtocol),
      [reached, hold](NegotiatedStream s, PeerId, ConnectionId) -> Task<void> {
        *reached = true;
        auto request = co_await kad::read_kad_frame(*s.stream);
        (void)request;
        auto [ec] = co_await hold->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        (void)ec;
      });
  SwarmConfig config = test_config();
  config.clock = &clock;
  config.kad.query_timeout = std::chrono::seconds(60);
  config.kad.request_timeout = std::chrono::seconds(120);
  SwarmNode& client = h.add(config, false);
  SettleBefore settle(h);
  ASSERT_TRUE(client.swarm->kademlia().add_address(server.id(), *server.listen_addr));
  client.swarm->kademlia().get_closest_peers(Keypair::generate().peer_id());
  ASSERT_TRUE(h.run_until([&] { return *reached; }));
  h.run_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(kad_events<Finished>(client).empty());
  clock.advance(std::chrono::seconds(61));
  ASSERT_TRUE(h.run_until([&] { return !kad_events<Finished>(client).empty(); }));
  const auto done = kad_events<Finished>(client).front();
  EXPECT_TRUE(done.timed_out);
  EXPECT_TRUE(done.closest.empty());
  hold->cancel();
}

TEST(SwarmKad, BootstrapIsRefusedOnAnEmptyTableAndFillsItOtherwise) {
  Dht dht(5);
  EXPECT_FALSE(dht.kad().bootstrap().has_value());
  // Every server knows every other one.
  std::vector<kad::KadPeer> everyone;
  for (auto* s : dht.nodes)
    everyone.push_back(as_kad_peer(*s));
  for (std::size_t i = 0; i < dht.nodes.size(); ++i)
    serve_kad(
        *dht.nodes[i], [everyone](const PeerId&) { return everyone; }, dht.asked[i]);
  ASSERT_TRUE(dht.kad().add_address(dht.nodes[0]->id(), *dht.nodes[0]->listen_addr));
  auto id = dht.kad().bootstrap();
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(dht.h.run_until([&] { return !kad_events<Finished>(*dht.client).empty(); }));
  const auto done = kad_events<Finished>(*dht.client).front();
  EXPECT_EQ(done.id, *id);
  EXPECT_EQ(done.query, KadEvent::QueryKind::Bootstrap);
  EXPECT_EQ(done.target, dht.client->id());
  // The own-key lookup alone asks all five; the random-key lookups ask again.
  EXPECT_GE(done.requests, 5u);
  EXPECT_EQ(dht.kad().routing_table().size(), 5u);
  // One insertion report per server, each with the address it is dialled on.
  std::map<PeerId, Multiaddr> reported;
  for (const auto& u : kad_events<Updated>(*dht.client)) {
    if (u.is_new_peer)
      reported.emplace(u.peer, u.addresses.front());
  }
  for (auto* s : dht.nodes)
    EXPECT_EQ(reported.at(s->id()), s->listen_addr->without_trailing_peer_id());
  EXPECT_EQ(dht.kad().running_queries(), 0u);
}

TEST(SwarmKad, TheClientNeitherListsNorServesTheProtocol) {
  SwarmHarness h;
  SwarmNode& client = h.add();
  SwarmNode& other = h.add(test_config(), false);
  const auto listed = client.swarm->supported_protocols();
  EXPECT_EQ(std::find(listed.begin(), listed.end(), kad::kKadProtocol), listed.end());
  ASSERT_TRUE(other.swarm->dial(DialOpts::to_peer(client.id(), {*client.listen_addr})));
  ASSERT_TRUE(h.run_until([&] { return other.count<ConnectionEstablished>() == 1; }));
  std::optional<Expected<NegotiatedStream>> opened;
  SettleBefore settle(h);
  auto open = [&]() -> Task<void> {
    std::vector<std::string> protocols{std::string(kad::kKadProtocol)};
    auto stream = co_await other.swarm->open_stream(client.id(), std::move(protocols));
    opened.emplace(std::move(stream));
  };
  boost::asio::co_spawn(other.swarm->executor(), open(), boost::asio::detached);
  ASSERT_TRUE(h.run_until([&] { return opened.has_value(); }));
  ASSERT_FALSE(opened->has_value());
  EXPECT_EQ(opened->error().kind(), ErrorKind::NotAvailable);
}

}  // namespace
}  // namespace halvo::libp2p
