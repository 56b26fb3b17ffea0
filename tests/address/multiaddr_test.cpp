#include "address/multiaddr.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "address/table_fixture.h"

namespace halvo::address {
namespace {

using test::from_hex;
using test::read_table;
using test::to_hex;

struct Expectation {
  std::string hex;  // "error" when the text must be refused
  std::string text;
};

// Where this stack deliberately differs from @multiformats/multiaddr, which produced the table:
// IPv4-mapped IPv6 addresses are written in mixed notation (RFC 5952 section 5), and /memory is
// the 64-bit big-endian number of the multicodec table (the js package writes a string).
const std::map<std::string, Expectation> kDeviations{
    {"/ip6/::ffff:192.0.2.1/tcp/5",
     {"2900000000000000000000ffffc0000201060005", "/ip6/::ffff:192.0.2.1/tcp/5"}},
    {"/memory/1234", {"890600000000000004d2", "/memory/1234"}},
    {"/memory/18446744073709551615", {"8906ffffffffffffffff", "/memory/18446744073709551615"}},
    {"/memory/18446744073709551616", {"error", ""}},
};

TEST(MultiaddrTable, TextAndBinaryFormsMatchTheReferenceTable) {
  const auto rows = read_table("multiaddr_table.tsv");
  ASSERT_GT(rows.size(), 30u);
  // One address parsed into again and again, through refused texts too, keeps nothing of the
  // text before.
  Multiaddr reused;
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 3u);
    Expectation want{row[1], row[2]};
    if (auto it = kDeviations.find(row[0]); it != kDeviations.end())
      want = it->second;
    SCOPED_TRACE(row[0]);
    auto parsed = Multiaddr::parse(row[0]);
    const auto into = Multiaddr::parse_into(row[0], reused);
    ASSERT_EQ(into.has_value(), parsed.has_value());
    EXPECT_EQ(reused, parsed.value_or(Multiaddr()));
    if (want.hex == "error") {
      ASSERT_FALSE(parsed.has_value()) << parsed->to_string();
      EXPECT_EQ(parsed.error().kind(), ErrorKind::InvalidInput);
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(to_hex(parsed->bytes()), want.hex);
    EXPECT_EQ(parsed->to_string(), want.text);
    // The binary form reads back to the same address, and the canonical text is a fixed point.
    auto again = Multiaddr::from_bytes(from_hex(want.hex));
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(*again, *parsed);
    EXPECT_EQ(Multiaddr::parse(want.text).value(), *parsed);
  }
}

TEST(MultiaddrBinary, RefusesMalformedBytes) {
  struct Row {
    const char* name;
    std::string hex;
  };
  const Row rows[] = {
      {"truncated ip4", "047f0000"},
      {"truncated port", "047f00000106"},
      {"unknown code", "0801"},
      {"bad varint code", "ff"},
      {"dns length past end", "3505616263"},
      {"empty dns name", "3500"},
      {"dns name with slash", "3503612f62"},
      {"p2p value not a multihash", "a50303010203"},
      {"p2p sha256 digest too short", "a5030412020102"},
      {"non-minimal varint code", "840004010203"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto parsed = Multiaddr::from_bytes(from_hex(row.hex));
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().kind(), ErrorKind::InvalidInput);
  }
}

TEST(MultiaddrIp6, WritesRfc5952Text) {
  struct Row {
    const char* input;
    const char* canonical;
  };
  const Row rows[] = {
      {"1:0:0:1:0:0:0:1", "1:0:0:1::1"},       // the longer run is shortened
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},     // equal runs: the first one
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},  // a single zero group stays
      {"0:0:0:0:0:0:0:0", "::"},
      {"FE80:0:0:0:0:0:0:AB", "fe80::ab"},
      {"0:0:0:0:0:0:102:304", "::102:304"},  // IPv4-compatible: no mixed notation
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"2001:db8:0:0:0:0:2:1", "2001:db8::2:1"},
      {"2001:db8::1:0", "2001:db8::1:0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.input);
    auto addr = Multiaddr::parse(std::string("/ip6/") + row.input);
    ASSERT_TRUE(addr.has_value()) << addr.error().message();
    EXPECT_EQ(addr->to_string(), std::string("/ip6/") + row.canonical);
  }
}

TEST(MultiaddrWalk, FindsLastPeerIdAndCircuitPosition) {
  const std::string relay = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
  const std::string target = "12D3KooWGzh5s7ZXsiB6SK4Lh3TjnMEWL4jTxQ9sxsWL4y6u2kCE";
  auto circuit =
      Multiaddr::parse("/ip4/1.2.3.4/tcp/1/p2p/" + relay + "/p2p-circuit/p2p/" + target).value();
  EXPECT_EQ(circuit.last_peer_id().value().to_string(), target);
  EXPECT_EQ(circuit.last_index_of(Protocol::P2pCircuit), 3u);
  EXPECT_EQ(circuit.last_index_of(Protocol::P2p), 4u);
  EXPECT_EQ(circuit.without_trailing_peer_id().to_string(),
            "/ip4/1.2.3.4/tcp/1/p2p/" + relay + "/p2p-circuit");
  EXPECT_EQ(circuit.trailing_peer_id().value().to_string(), target);
  // A circuit listen address names its relay, but reaches no peer of its own.
  const Multiaddr listen = circuit.without_trailing_peer_id();
  EXPECT_EQ(listen.last_peer_id().value().to_string(), relay);
  EXPECT_FALSE(listen.trailing_peer_id().has_value());

  auto plain = Multiaddr::parse("/ip4/1.2.3.4/tcp/1").value();
  EXPECT_FALSE(plain.last_peer_id().has_value());
  EXPECT_FALSE(plain.contains(Protocol::P2pCircuit));
  EXPECT_EQ(plain.without_trailing_peer_id(), plain);
  const PeerId peer = PeerId::parse(target).value();
  EXPECT_EQ(plain.with_peer_id(peer), Multiaddr::parse("/ip4/1.2.3.4/tcp/1/p2p/" + target).value());
  EXPECT_EQ(plain.encapsulate(Multiaddr::parse("/ws").value()).to_string(),
            "/ip4/1.2.3.4/tcp/1/ws");

  // Components expose their values as numbers and texts.
  auto parts = Multiaddr::parse("/dns4/example.com/tcp/443/wss").value().components();
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].value_text(), "example.com");
  EXPECT_EQ(parts[1].number(), 443u);
  EXPECT_EQ(parts[2].protocol, Protocol::Wss);
}

TEST(MultiaddrEquality, ComparesBytesNotText) {
  // Different texts of one address are one address; "/ipfs/" is read as "/p2p/".
  EXPECT_EQ(Multiaddr::parse("/ip6/2001:DB8:0::1/tcp/1").value(),
            Multiaddr::parse("/ip6/2001:db8::1/tcp/1").value());
  EXPECT_EQ(Multiaddr::parse("/ipfs/QmNnooDu7bfjPFoTZYxMNLWUQJyrVwtbZg5gBMjTezGAJN").value(),
            Multiaddr::parse("/p2p/QmNnooDu7bfjPFoTZYxMNLWUQJyrVwtbZg5gBMjTezGAJN").value());
  EXPECT_NE(Multiaddr::parse("/ip4/1.2.3.4/tcp/1").value(),
            Multiaddr::parse("/ip4/1.2.3.4/udp/1").value());
}

}  // namespace
}  // namespace halvo::address

namespace halvo::address {
namespace {

// Random well-formed addresses survive binary -> text -> binary unchanged, and both component
// walks read them back.
TEST(MultiaddrRoundTrip, RandomAddressesKeepTheirBytesThroughText) {
  std::mt19937 rng(20261221);
  auto byte = [&] { return static_cast<std::uint8_t>(rng() & 0xff); };
  const PeerId peer = PeerId::parse("12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA").value();
  const std::string name_chars = "abcdefghijklmnopqrstuvwxyz0123456789-.";
  auto random_component = [&]() -> Component {
    switch (rng() % 12) {
      case 0:
        return {Protocol::Ip4, {byte(), byte(), byte(), byte()}};
      case 1: {
        core::Bytes v(16);
        // Zero runs of random lengths exercise the "::" rule.
        for (auto& b : v)
          b = (rng() % 3 == 0) ? byte() : 0;
        return {Protocol::Ip6, v};
      }
      case 2:
        return {Protocol::Tcp, {byte(), byte()}};
      case 3:
        return {Protocol::Udp, {byte(), byte()}};
      case 4: {
        std::string name;
        for (std::size_t i = 0, n = 1 + rng() % 20; i < n; ++i)
          name += name_chars[rng() % name_chars.size()];
        const Protocol kinds[] = {Protocol::Dns, Protocol::Dns4, Protocol::Dns6, Protocol::Dnsaddr,
                                  Protocol::Sni};
        return {kinds[rng() % 5], core::to_bytes(name)};
      }
      case 5:
        return {Protocol::P2p, core::Bytes(peer.bytes().begin(), peer.bytes().end())};
      case 6:
        return {Protocol::P2pCircuit, {}};
      case 7:
        return {Protocol::QuicV1, {}};
      case 8:
        return {Protocol::Ws, {}};
      case 9:
        return {Protocol::Wss, {}};
      case 10:
        return {Protocol::Tls, {}};
      default: {
        core::Bytes v(8);
        for (auto& b : v)
          b = byte();
        return {Protocol::Memory, v};
      }
    }
  };
  for (int i = 0; i < 2000; ++i) {
    std::vector<Component> parts;
    for (std::size_t n = 1 + rng() % 6; parts.size() < n;)
      parts.push_back(random_component());
    const Multiaddr addr = Multiaddr::from_components(parts);
    const std::string text = addr.to_string();
    auto again = Multiaddr::parse(text);
    ASSERT_TRUE(again.has_value()) << text << ": " << again.error().message();
    ASSERT_EQ(again->bytes(), addr.bytes()) << text;
    ASSERT_EQ(again->to_string(), text);
    ASSERT_EQ(Multiaddr::from_bytes(addr.bytes()).value(), addr) << text;
    ASSERT_EQ(again->components(), parts) << text;
    // The in-place walk sees the same components as the copying one.
    std::vector<Component> visited;
    again->for_each_component([&](Protocol protocol, core::ByteView value) {
      visited.push_back({protocol, core::Bytes(value.begin(), value.end())});
    });
    ASSERT_EQ(visited, parts) << text;
  }
}

}  // namespace
}  // namespace halvo::address
