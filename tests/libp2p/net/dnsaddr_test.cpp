// /dnsaddr resolution against a DNS server of the test's own on loopback: the peer-id suffix
// filter, nested entries, loops, the depth, lookup and count bounds, broken and forged answers,
// the time-out, and a swarm dialling a peer through its /dnsaddr address.
#include "libp2p/dnsaddr.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "libp2p/identity.h"
#include "libp2p/net/dns_test_server.h"
#include "libp2p/net/swarm_fixture.h"
#include "libp2p/swarm.h"

namespace halvo::libp2p {
namespace {

using test::DnsTestServer;

// For addresses the test knows to be well formed; value() throws on text that does not parse.
Multiaddr ma(std::string_view text) {
  return Multiaddr::parse(text).value();
}

// Empty while the resolution runs; afterwards it holds either the addresses or the error, which
// lets the loop in resolve() tell "not finished" from "failed".
struct Resolved {
  std::optional<Expected<std::vector<Multiaddr>>> result;
};

// Runs one resolution on `io` to its end (real time cap against hangs).
Expected<std::vector<Multiaddr>> resolve(asio::io_context& io, const Multiaddr& address,
                                         DnsaddrConfig config,
                                         const core::Clock& clock = core::SystemClock::instance(),
                                         const std::function<void()>& meanwhile = {}) {
  auto out = std::make_shared<Resolved>();
  // The coroutine reads its captures out of this lambda object, so `run` has to stay in scope
  // while the loop below drives it.
  auto run = [out, address, config, &clock]() -> Task<void> {
    out->result = co_await resolve_dnsaddr(address, config, clock);
  };
  asio::co_spawn(io, run(), asio::detached);
  // Clears a stopped state left by an earlier run, with which run_one_for would return at once
  // without running a handler.
  io.restart();
  // The cap uses the real clock, not the `clock` parameter, because an injected clock moves only
  // when the test advances it.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!out->result && std::chrono::steady_clock::now() < end) {
    // Runs at most one handler and waits at most 20 ms, so `meanwhile` gets its turn even when
    // nothing is ready. The DNS server shares this io_context, so its replies are driven from here
    // too.
    io.run_one_for(std::chrono::milliseconds(20));
    if (meanwhile)
      meanwhile();
  }
  if (!out->result)
    return fail(ErrorKind::Timeout, "the test's resolution did not end");
  return *out->result;
}

// Each test gets a fresh server, with an empty zone and no names asked. `io_` is declared before
// `server_` because the server's sockets are built on it and must be destroyed before it.
class DnsaddrTest : public ::testing::Test {
 protected:
  DnsaddrTest() : server_(io_) { config_.resolver = server_.endpoint(); }

  std::string peer() { return Keypair::generate().peer_id().to_string(); }

  asio::io_context io_;
  DnsTestServer server_;
  DnsaddrConfig config_;
};

TEST_F(DnsaddrTest, KeepsOnlyTheEntriesThatEndLikeTheAddress) {
  const std::string q = peer();
  const std::string r = peer();
  server_.zone().txt["_dnsaddr.boot.example.test"] = {
      "dnsaddr=/ip4/198.51.100.1/tcp/4001/p2p/" + q,
      "dnsaddr=/ip6/2001:db8::1/udp/4001/quic-v1/p2p/" + q,
      "dnsaddr=/ip4/198.51.100.2/tcp/4001/p2p/" + r,
      "v=spf1 -all",               // not an entry
      "dnsaddr=/not/a/multiaddr",  // unreadable
  };
  struct Row {
    std::string address;
    std::vector<std::string> expected;
  };
  // The texts are compared as whole vectors, so the order of the zone's records counts as well. A
  // peer no entry names and a missing domain both give an empty list, not an error.
  const Row rows[] = {
      {"/dnsaddr/boot.example.test/p2p/" + q,
       {"/ip4/198.51.100.1/tcp/4001/p2p/" + q, "/ip6/2001:db8::1/udp/4001/quic-v1/p2p/" + q}},
      {"/dnsaddr/boot.example.test/p2p/" + r, {"/ip4/198.51.100.2/tcp/4001/p2p/" + r}},
      {"/dnsaddr/boot.example.test",
       {"/ip4/198.51.100.1/tcp/4001/p2p/" + q, "/ip6/2001:db8::1/udp/4001/quic-v1/p2p/" + q,
        "/ip4/198.51.100.2/tcp/4001/p2p/" + r}},
      {"/dnsaddr/boot.example.test/p2p/" + peer(), {}},
      {"/dnsaddr/missing.example.test", {}},               // NXDOMAIN
      {"/ip4/192.0.2.1/tcp/1", {"/ip4/192.0.2.1/tcp/1"}},  // not a /dnsaddr: unchanged
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.address);
    auto got = resolve(io_, ma(row.address), config_);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    std::vector<std::string> texts;
    for (const auto& a : *got)
      texts.push_back(a.to_string());
    EXPECT_EQ(texts, row.expected);
  }
}

TEST_F(DnsaddrTest, FollowsNestedEntriesAndEndsLoops) {
  const std::string q = peer();
  auto& txt = server_.zone().txt;
  txt["_dnsaddr.a.test"] = {"dnsaddr=/dnsaddr/b.test/p2p/" + q,
                            "dnsaddr=/ip4/192.0.2.1/tcp/1/p2p/" + q};
  txt["_dnsaddr.b.test"] = {"dnsaddr=/dnsaddr/a.test/p2p/" + q,  // back to the start
                            "dnsaddr=/dnsaddr/b.test/p2p/" + q,  // itself
                            "dnsaddr=/ip4/192.0.2.2/tcp/2/p2p/" + q};
  auto got = resolve(io_, ma("/dnsaddr/a.test/p2p/" + q), config_);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, (std::vector<Multiaddr>{ma("/ip4/192.0.2.2/tcp/2/p2p/" + q),
                                          ma("/ip4/192.0.2.1/tcp/1/p2p/" + q)}));
  EXPECT_EQ(server_.asked(), (std::vector<std::string>{"_dnsaddr.a.test", "_dnsaddr.b.test"}));
}

TEST_F(DnsaddrTest, DepthLookupAndCountBoundsHold) {
  const std::string q = peer();
  auto& txt = server_.zone().txt;
  // A chain n0 -> n1 -> ... -> n9, each also naming one concrete address of its own.
  for (int i = 0; i < 10; ++i) {
    // Entry i names 192.0.2.(i+1), so each name looked up adds one address, and the count of
    // addresses shows how far the chain was followed.
    txt[fmt::format("_dnsaddr.n{}.test", i)] = {
        fmt::format("dnsaddr=/dnsaddr/n{}.test/p2p/{}", i + 1, q),
        fmt::format("dnsaddr=/ip4/192.0.2.{}/tcp/1/p2p/{}", i + 1, q)};
  }
  // One name with 40 records.
  for (int i = 0; i < 40; ++i)
    txt["_dnsaddr.wide.test"].push_back(fmt::format("dnsaddr=/ip4/198.51.100.{}/tcp/1", i + 1));
  struct Row {
    const char* name;
    std::string address;
    std::size_t depth, lookups, records, addresses;
    std::size_t expected_count;
    std::size_t expected_asked;
  };
  // In each row one bound bites while the others leave room. Depth 2 allows n0, n1 and n2, so 3
  // queries and 3 addresses; 4 lookups stop after n3. The wide name takes one query: 16 of its 40
  // records are used, or, with room for 64 records, the first 5 addresses. Reaching a bound
  // shortens the result and is not an error.
  const Row rows[] = {
      {"depth", "/dnsaddr/n0.test/p2p/" + q, 2, 16, 16, 32, 3, 3},
      {"lookups", "/dnsaddr/n0.test/p2p/" + q, 8, 4, 16, 32, 4, 4},
      {"records", "/dnsaddr/wide.test", 4, 16, 16, 32, 16, 1},
      {"addresses", "/dnsaddr/wide.test", 4, 16, 64, 5, 5, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The server's list grows over all rows, so only the difference counts this row's queries.
    const std::size_t before = server_.asked().size();
    DnsaddrConfig c = config_;
    c.max_depth = row.depth;
    c.max_lookups = row.lookups;
    c.max_records = row.records;
    c.max_addresses = row.addresses;
    auto got = resolve(io_, ma(row.address), c);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->size(), row.expected_count);
    EXPECT_EQ(server_.asked().size() - before, row.expected_asked);
  }
}

TEST_F(DnsaddrTest, BrokenAnswersAreRefusedAndForgedOnesIgnored) {
  const std::string q = peer();
  server_.zone().txt["_dnsaddr.x.test"] = {"dnsaddr=/ip4/192.0.2.9/tcp/9/p2p/" + q};
  const Multiaddr address = ma("/dnsaddr/x.test/p2p/" + q);
  struct Row {
    const char* name;
    // A pointer to member lets each row name the switch it turns on, so one loop serves them all.
    bool test::DnsZone::*flag;
    bool ok;
  };
  const Row rows[] = {
      {"truncated", &test::DnsZone::truncated, false},
      {"record length past the datagram", &test::DnsZone::lying_length, false},
      {"answer from another port first", &test::DnsZone::spoof_first, true},
      {"answer with another id first", &test::DnsZone::wrong_id_first, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    server_.zone().*row.flag = true;
    auto got = resolve(io_, address, config_);
    // Switched off again before the next row, so that one fault at a time is in force.
    server_.zone().*row.flag = false;
    ASSERT_EQ(got.has_value(), row.ok) << (got ? "" : got.error().message());
    if (row.ok) {
      EXPECT_EQ(*got, std::vector<Multiaddr>{ma("/ip4/192.0.2.9/tcp/9/p2p/" + q)});
    } else {
      // The kind matters: Protocol shows that the broken answer itself ended the resolution, where
      // waiting for a better one would have ended in Timeout.
      EXPECT_EQ(got.error().kind(), ErrorKind::Protocol) << got.error().message();
    }
  }
}

TEST_F(DnsaddrTest, ASilentResolverTimesOutOnTheInjectedClock) {
  core::ManualClock clock;
  server_.zone().silent = true;
  config_.timeout = std::chrono::seconds(5);
  bool advanced = false;
  auto got = resolve(io_, ma("/dnsaddr/quiet.test"), config_, clock, [&] {
    // Time jumps once, and only after the server has seen the query, so the resolution is already
    // waiting for its answer. The jump of 6 s passes the 5 s time-out without the test having to
    // wait that long.
    if (!advanced && !server_.asked().empty()) {
      clock.advance(std::chrono::seconds(6));
      advanced = true;
    }
  });
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), ErrorKind::Timeout) << got.error().message();
}

TEST_F(DnsaddrTest, ASwarmDialsAPeerThroughItsDnsaddrAddress) {
  test::SwarmHarness h;
  test::SwarmNode& target = h.add();
  test::SwarmNode& other = h.add();
  SwarmConfig config = test::test_config();
  // Sends the swarm's own lookups to the test's server, which alone knows node.test.
  config.dnsaddr.resolver = server_.endpoint();
  test::SwarmNode& dialler = h.add(config, false);
  // The zone names another peer first (its entry is left out) and then the target.
  server_.zone().txt["_dnsaddr.node.test"] = {"dnsaddr=" + other.listen_addr->to_string(),
                                              "dnsaddr=" + target.listen_addr->to_string()};
  // The server's socket lives on the test's own io_context: run both.
  auto dialled = dialler.swarm->dial(
      DialOpts::to_peer(target.id(), {ma("/dnsaddr/node.test/p2p/" + target.id().to_string())}));
  // Nothing has been resolved yet, as the server has not run since the zone was filled; the
  // outcome arrives later as an event.
  ASSERT_TRUE(dialled.has_value());
  // Either outcome ends the wait, so a failed dial shows up at the assertion below instead of
  // running into the time limit. poll() runs what is ready on the server's io_context without
  // blocking the harness.
  ASSERT_TRUE(h.run_until([&] {
    io_.poll();
    return dialler.count<ConnectionEstablished>() + dialler.count<OutgoingConnectionError>() > 0;
  }));
  ASSERT_EQ(dialler.count<ConnectionEstablished>(), 1u);
  EXPECT_EQ(dialler.all<ConnectionEstablished>()[0].peer, target.id());
  // The first record names the other node, so a connection there would mean that the peer-id
  // filter was not applied.
  EXPECT_FALSE(other.count<ConnectionEstablished>() > 0);
}

}  // namespace
}  // namespace halvo::libp2p
