// The per-peer route shortcuts of contact_routes_internal.h against the whole parse they stand
// for: the facts of a stored text parsed without its trailing /p2p component, and the canonical
// text of an extra made without decoding the peer id again, and the LAN endpoint of a stored text
// read the same way.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "address/multiaddr.h"
#include "address/peer_id.h"
#include "outbox_fixture.h"
#include "storage/contact_routes.h"
#include "storage/contact_routes_internal.h"

namespace halvo::storage {
namespace {

using testing::test_peer_id;

std::optional<detail::RouteFacts> whole_parse_facts(const std::string& text) {
  const auto addr = address::Multiaddr::parse(text);
  if (!addr) {
    return std::nullopt;
  }
  return detail::route_facts(*addr);
}

std::string show(const std::optional<detail::RouteFacts>& facts) {
  if (!facts) {
    return "<no parse>";
  }
  return fmt::format("canonical={} lan={} relayed={} quic={}", facts->canonical, facts->private_lan,
                     facts->relayed, facts->quic_v1);
}

std::vector<std::string> texts_for(const std::string& peer) {
  const std::string other = test_peer_id(2);
  const std::vector<std::string> bases = {
      "",
      "/",
      "/ip4/192.168.1.5/tcp/4001",
      "/ip4/192.168.1.5/tcp/4001/",
      "/ip4/203.0.113.1/udp/4001/quic-v1",
      "/ip4/127.0.0.1/tcp/1",
      "/ip4/0.0.0.0/tcp/1",
      "/ip6/::1/tcp/1",
      "/ip6/fd00::1/tcp/1",
      "/ip6/fe80::1/tcp/1",
      "/ip6/2001:db8::1/udp/1/quic-v1",
      "/dns4/example.com/tcp/443/wss",
      "/ip4/203.0.113.1/tcp/1/p2p/" + other + "/p2p-circuit",
      "/ip4/203.0.113.1/tcp/1/p2p/" + peer + "/p2p-circuit",
      "/ip4/203.0.113.1",
      "/ip4/203.0.113.1/tcp",
      "/ip4/999.0.0.1/tcp/1",
      "/nonsense/1",
      "/p2p/" + other,
      "ip4/1.2.3.4/tcp/1",
      "/ip4/1.2.3.4/tcp/1/p2p",
  };
  std::vector<std::string> texts;
  for (const auto& base : bases) {
    texts.push_back(base);
    texts.push_back(base + "/p2p/" + peer);
    texts.push_back(base + "/p2p/" + peer + "/");
    texts.push_back(base + "//p2p/" + peer);
    texts.push_back(base + "/p2p/" + other);
    texts.push_back(base + "/p2p/" + peer + "/p2p/" + peer);
    texts.push_back(base + "/p2p/x" + peer);
  }
  return texts;
}

TEST(PeerRoutes, FactsOfAStoredTextAreThoseOfItsWholeParse) {
  for (const int n : {1, 3, 7}) {
    const std::string peer = test_peer_id(n);
    const auto routes = detail::PeerRoutes::make(peer);
    ASSERT_TRUE(routes.has_value());
    for (const auto& text : texts_for(peer)) {
      EXPECT_EQ(show(routes->facts_of(text)), show(whole_parse_facts(text))) << text;
    }
  }
}

std::string show(const std::optional<LanEndpoint>& endpoint) {
  if (!endpoint) {
    return "<none>";
  }
  return fmt::format("{} {} {}", endpoint->host, endpoint->transport, endpoint->port);
}

TEST(PeerRoutes, LanEndpointOfAStoredTextIsThatOfItsWholeParse) {
  for (const int n : {1, 3, 7}) {
    const std::string peer = test_peer_id(n);
    const auto routes = detail::PeerRoutes::make(peer);
    ASSERT_TRUE(routes.has_value());
    std::vector<std::string> texts = texts_for(peer);
    for (const std::string base :
         {"/ip4/10.0.0.7/udp/4001/quic-v1", "/ip4/10.0.0.7/udp/4001", "/ip6/fd00::2/tcp/9"}) {
      texts.push_back(base);
      texts.push_back(base + "/p2p/" + peer);
      texts.push_back(base + "/p2p/" + peer + "/p2p-circuit");
    }
    for (const auto& text : texts) {
      EXPECT_EQ(show(routes->lan_endpoint_of(text)), show(lan_endpoint_of(text))) << text;
    }
  }
}

// The peer in each text form it may be stored under: its base58btc multihash (whose text is the
// canonical one) and its CID, which must come out as the base58btc text.
std::vector<std::string> peer_texts(int n) {
  const std::string base58 = test_peer_id(n);
  const auto parsed = address::PeerId::parse(base58);
  return {base58, parsed ? parsed->to_cid_string() : std::string("<unparsed>")};
}

TEST(PeerRoutes, CanonicalTextIsTheNormalisedRoute) {
  for (const int n : {1, 3, 7}) {
    for (const auto& peer : peer_texts(n)) {
      const auto routes = detail::PeerRoutes::make(peer);
      ASSERT_TRUE(routes.has_value()) << peer;
      for (const auto& text : texts_for(peer)) {
        const auto fast = routes->canonical_text(text);
        const auto slow = normalize_route_multiaddr(text, peer);
        EXPECT_EQ(fast.value_or("<none>"), slow.value_or("<none>")) << peer << " " << text;
      }
    }
  }
}

TEST(PeerRoutes, AnUnparsablePeerHasNone) {
  EXPECT_FALSE(detail::PeerRoutes::make("").has_value());
  EXPECT_FALSE(detail::PeerRoutes::make("not a peer").has_value());
  EXPECT_FALSE(detail::PeerRoutes::make(test_peer_id(1) + "/x").has_value());
}

}  // namespace
}  // namespace halvo::storage
