/*
 * Checks the DNS packets used to find libp2p peers on the local network, comparing the encoder's
 * output with bytes written by hand and feeding the decoder its own and foreign packets. Peers
 * travel as TXT strings of the form `dnsaddr=` plus an address that ends in the peer id. The
 * decoder skips strings and records it has no use for, but refuses a packet whose structure is
 * broken. Offsets in the handmade packets count from the start of the 12-byte header, as DNS name
 * pointers do.
 */
#include "libp2p/mdns_message.h"

#include <gtest/gtest.h>

#include "libp2p/identity.h"

namespace halvo::libp2p {
namespace {

using namespace std::chrono_literals;

Multiaddr addr(const std::string& text) {
  return Multiaddr::parse(text).value();
}

TEST(MdnsMessage, QueryIsTheP2pPtrQuestion) {
  // Each label follows its length and a zero byte ends the name; then come type 12 (PTR) and class
  // 1 (IN), two bytes each with the high one first.
  const core::Bytes query = encode_mdns_query();
  // Header: id 0, no flags, one question; then _p2p._udp.local PTR IN.
  const core::Bytes expected = {0, 0,   0,   0,   0,   1,   0, 0,   0,   0,   0,
                                0, 4,   '_', 'p', '2', 'p', 4, '_', 'u', 'd', 'p',
                                5, 'l', 'o', 'c', 'a', 'l', 0, 0,   12,  0,   1};
  EXPECT_EQ(query, expected);
  auto decoded = decode_mdns_message(query);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_FALSE(decoded->is_response);
  EXPECT_TRUE(decoded->asks_for_peers);
}

TEST(MdnsMessage, ResponseCarriesEachAddressAndSkipsOversizedOnes) {
  const Keypair me = Keypair::generate();
  const std::string id = me.peer_id().to_string();
  const std::vector<Multiaddr> addresses = {
      addr("/ip4/198.51.100.4/tcp/4001/p2p/" + id),
      addr("/ip6/2001:db8::4/udp/4001/quic-v1/p2p/" + id),
      // Over 255 bytes as a TXT string: left out.
      addr("/dns4/" + std::string(200, 'a') + ".example/tcp/4001/p2p/" + id),
  };
  // One byte holds the length of a TXT string, hence the limit of 255. The third address takes 236
  // characters with its `dnsaddr=` prefix before the peer id is added, and the id carries it over.
  const core::Bytes packet = encode_mdns_response("abcdefgh", addresses, 360s);
  auto decoded = decode_mdns_message(packet);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_TRUE(decoded->is_response);
  EXPECT_FALSE(decoded->asks_for_peers);
  const std::vector<MdnsDiscovery> expected = {{me.peer_id(), addresses[0], 360s},
                                               {me.peer_id(), addresses[1], 360s}};
  EXPECT_EQ(decoded->discovered, expected);
}

// A response as another implementation might send it: compressed names, the TXT record in
// the answers with a cache-flush class, extra strings and records that are not ours.
TEST(MdnsMessage, ReadsCompressedForeignResponses) {
  const Keypair peer = Keypair::generate();
  const std::string good = "dnsaddr=/ip4/203.0.113.9/tcp/4001/p2p/" + peer.peer_id().to_string();
  // 0x84 in the flags marks an authoritative response, and the 3 is the answer count.
  core::Bytes p = {0, 0, 0x84, 0, 0, 0, 0, 3, 0, 0, 0, 0};
  // Answer 1 at offset 12: _p2p._udp.local PTR -> xyz.<12>
  const core::Bytes service = {4,   '_', 'p', '2', 'p', 4,   '_', 'u', 'd',
                               'p', 5,   'l', 'o', 'c', 'a', 'l', 0};
  p.insert(p.end(), service.begin(), service.end());
  // The name fills offsets 12 to 28, and type, class, TTL and data length the next ten bytes. The
  // 6 bytes of data thus start at 39, which is the offset that `target_at` gets from 45 - 6.
  p.insert(p.end(), {0, 12, 0, 1, 0, 0, 0, 120, 0, 6, 3, 'x', 'y', 'z', 0xc0, 12});
  // Answer 2: xyz._p2p._udp.local (pointer to the PTR target) TXT, cache-flush bit set.
  const std::size_t target_at = p.size() - 6;
  core::Bytes txt;
  const std::string junk = "other=1";
  const std::string bad = "dnsaddr=/ip4/203.0.113.9/tcp/4001";  // no /p2p: skipped
  // The unrelated string comes first, so the reader has to go on past it to find the good one.
  for (const std::string* s : {&junk, &good, &bad}) {
    txt.push_back(static_cast<std::uint8_t>(s->size()));
    txt.insert(txt.end(), s->begin(), s->end());
  }
  // A pointer is two bytes with the top two bits set; 39 fits the low byte, so 0xc0 does for the
  // high one. In the class, 0x80 is the cache-flush bit and must be masked off to leave class 1.
  p.insert(p.end(),
           {0xc0, static_cast<std::uint8_t>(target_at), 0, 16, 0x80, 1, 0, 0, 0, 120,
            static_cast<std::uint8_t>(txt.size() >> 8), static_cast<std::uint8_t>(txt.size())});
  p.insert(p.end(), txt.begin(), txt.end());
  // Answer 3: a TXT record outside the service: ignored.
  p.insert(p.end(), {3, 'f', 'o', 'o', 0, 0, 16, 0, 1, 0, 0, 0, 120});
  // The data length counts the string's own length byte, hence the + 1. The string itself is
  // valid, so only the owner name `foo` keeps it from being a second discovery.
  p.insert(p.end(),
           {static_cast<std::uint8_t>((good.size() + 1) >> 8),
            static_cast<std::uint8_t>(good.size() + 1), static_cast<std::uint8_t>(good.size())});
  p.insert(p.end(), good.begin(), good.end());

  auto decoded = decode_mdns_message(p);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  ASSERT_EQ(decoded->discovered.size(), 1u);
  EXPECT_EQ(decoded->discovered[0].peer, peer.peer_id());
  // `substr(8)` cuts off `dnsaddr=`; the reported address keeps its /p2p part.
  EXPECT_EQ(decoded->discovered[0].address.to_string(), good.substr(8));
  EXPECT_EQ(decoded->discovered[0].ttl, 120s);
}

TEST(MdnsMessage, MalformedMessagesAreRefused) {
  // The header announces one question, so each tail is read as a question that starts at offset
  // 12.
  const core::Bytes head = {0, 0, 0x84, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  auto with = [&](core::Bytes tail) {
    core::Bytes p = head;
    p.insert(p.end(), tail.begin(), tail.end());
    return p;
  };
  struct Row {
    const char* name;
    core::Bytes packet;
  };
  // 0xc0 12 at offset 12 would loop for ever if followed. The forward pointer aims at offset 20, a
  // zero byte within the packet that would pass for an empty name, so it is refused for its
  // direction. 0x40 sets the top bits to 01, which is neither a plain label nor a pointer.
  const std::vector<Row> rows = {
      {"truncated header", {0, 0, 0x84}},
      {"pointer to itself", with({0xc0, 12, 0, 12, 0, 1})},
      {"forward pointer", with({0xc0, 20, 0, 12, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"label past the end", with({9, 'a', 'b'})},
      {"reserved label type", with({0x40, 'a', 0, 0, 12, 0, 1})},
      {"over 9000 bytes", core::Bytes(9001, 0)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto decoded = decode_mdns_message(row.packet);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().kind(), ErrorKind::Protocol);
  }
  // A name of 300 bytes through many labels.
  core::Bytes long_name;
  // Each label of 60 is within the limit of 63, but five of them with their length bytes and the
  // final zero make 306 bytes, over the 255 allowed for a name.
  for (int i = 0; i < 5; ++i) {
    long_name.push_back(60);
    long_name.insert(long_name.end(), 60, 'a');
  }
  long_name.insert(long_name.end(), {0, 0, 12, 0, 1});
  EXPECT_FALSE(decode_mdns_message(with(long_name)).has_value());
}

}  // namespace
}  // namespace halvo::libp2p
