/*
 * Checks how Kademlia messages and their length-prefixed frames are encoded and decoded. Small
 * helpers build protobuf bytes by hand, so a mistake shared by encoder and decoder still shows.
 * Bad input falls into two groups: a peer or address that can't be read is dropped and the rest
 * kept, while broken framing refuses the whole message. The last two tests run the frame reader
 * and writer over the two ends of a pipe, with an io_context driving one coroutine to its end.
 */
#include "libp2p/kad/kad_message.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "address/varint.h"
#include "libp2p/identity.h"
#include "libp2p/unit/pipe_fixture.h"

namespace halvo::libp2p::kad {
namespace {

// Protobuf written by hand, independently of the reader, for the hostile inputs below.
void tag(core::Bytes& out, std::uint32_t field, std::uint32_t wire) {
  // The key is the field number shifted past three wire-type bits: field 8 with wire type 2 gives
  // 66 and fits one byte, while field 20 with wire type 1 gives 161 and takes two, 0xa1 0x01.
  address::append_uvarint(out, (static_cast<std::uint64_t>(field) << 3) | wire);
}
void field_bytes(core::Bytes& out, std::uint32_t field, core::ByteView value) {
  tag(out, field, 2);
  address::append_uvarint(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}
// With an empty `addrs` the body holds the id alone, which is still a peer the decoder can read.
core::Bytes peer_body(const PeerId& id, const std::vector<core::Bytes>& addrs) {
  core::Bytes body;
  field_bytes(body, 1, id.bytes());
  for (const auto& a : addrs)
    field_bytes(body, 2, a);
  return body;
}
core::Bytes addr(std::string_view text) {
  return Multiaddr::parse(text).value().bytes();
}
// Each call makes a new key pair, so ids differ between calls and runs; keep the result in a
// variable if it is compared later.
PeerId some_peer() {
  return Keypair::generate().peer_id();
}

TEST(KadMessage, FindNodeRequestIsTypeFourWithThePeerIdAsKey) {
  const PeerId target = some_peer();
  const core::Bytes wire = encode_find_node(target);
  core::Bytes expected;
  tag(expected, 1, 0);
  expected.push_back(4);
  field_bytes(expected, 2, target.bytes());
  // Comparing the whole buffer also shows that the encoder writes the fields in this order and
  // adds no others, such as an empty peer list.
  EXPECT_EQ(wire, expected);
  auto back = decode_kad_message(wire);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->type, KadMessageType::FindNode);
  EXPECT_EQ(back->key, core::Bytes(target.bytes().begin(), target.bytes().end()));
  EXPECT_TRUE(back->closer_peers.empty());
}

TEST(KadMessage, CloserPeersRoundTrip) {
  KadMessage m;
  const PeerId key = some_peer();
  m.key.assign(key.bytes().begin(), key.bytes().end());
  for (int i = 0; i < 3; ++i) {
    m.closer_peers.push_back(
        {some_peer(),
         {Multiaddr::parse(fmt::format("/ip4/198.51.100.{}/tcp/4001", i + 1)).value(),
          Multiaddr::parse("/ip6/2001:db8::1/udp/4001/quic-v1").value()}});
  }
  auto back = decode_kad_message(encode_kad_message(m));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // Three peers with two addresses each stay below the decoder's bounds of 20 and 16, so nothing
  // may be cut here.
  ASSERT_EQ(back->closer_peers.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(back->closer_peers[i].id, m.closer_peers[i].id);
    EXPECT_EQ(back->closer_peers[i].addrs, m.closer_peers[i].addrs);
  }
}

TEST(KadMessage, HostileCountsAreCutToTheBounds) {
  // 200 peers, the first with 100 addresses: 20 peers and 16 addresses are kept, and the
  // message still stays under the size bound.
  core::Bytes wire;
  tag(wire, 1, 0);
  wire.push_back(4);
  std::vector<core::Bytes> many;
  for (int i = 0; i < 100; ++i)
    many.push_back(addr(fmt::format("/ip4/203.0.113.{}/tcp/{}", i % 250, 1000 + i)));
  const PeerId first = some_peer();
  field_bytes(wire, 8, peer_body(first, many));
  for (int i = 0; i < 199; ++i)
    field_bytes(wire, 8, peer_body(some_peer(), {}));
  // Without this the decoder could refuse the message for its size, and the cuts by count would go
  // untested.
  ASSERT_LE(wire.size(), kMaxKadMessage);
  auto back = decode_kad_message(wire);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  ASSERT_EQ(back->closer_peers.size(), kMaxCloserPeers);
  EXPECT_EQ(back->closer_peers[0].id, first);
  ASSERT_EQ(back->closer_peers[0].addrs.size(), kMaxAddrsPerCloserPeer);
  // Index 15 is the last of the 16 kept addresses. Its equality with `many[15]` shows that the
  // first ones are kept, in the order sent.
  EXPECT_EQ(back->closer_peers[0].addrs[15].bytes(), many[15]);
}

TEST(KadMessage, UnreadablePeersAndAddressesAreSkipped) {
  core::Bytes wire;
  tag(wire, 1, 0);
  wire.push_back(4);
  const PeerId good = some_peer();
  // A peer whose id is no multihash, then one with a broken and a good address.
  core::Bytes bad_peer;
  // As a multihash this reads as code 153 (0x99 0x01) and a digest length of 2, with no digest
  // after it.
  field_bytes(bad_peer, 1, core::Bytes{0x99, 0x01, 0x02});
  field_bytes(wire, 8, bad_peer);
  field_bytes(wire, 8,
              peer_body(good, {core::Bytes{0xff, 0xff, 0x01}, addr("/ip4/192.0.2.1/tcp/1")}));
  // A peer without an id.
  core::Bytes no_id;
  field_bytes(no_id, 2, addr("/ip4/192.0.2.2/tcp/2"));
  field_bytes(wire, 8, no_id);
  auto back = decode_kad_message(wire);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // Three peers were sent. Only the one with a readable id is left, and a bad address costs that
  // peer just the address.
  ASSERT_EQ(back->closer_peers.size(), 1u);
  EXPECT_EQ(back->closer_peers[0].id, good);
  EXPECT_EQ(back->closer_peers[0].addrs,
            std::vector<Multiaddr>{Multiaddr::parse("/ip4/192.0.2.1/tcp/1").value()});
}

TEST(KadMessage, UnknownFieldsOfEveryWireTypeAreSkipped) {
  core::Bytes wire;
  tag(wire, 1, 0);
  wire.push_back(4);
  tag(wire, 10, 0);  // clusterLevelRaw
  address::append_uvarint(wire, 7);
  tag(wire, 20, 1);
  // Eight bytes is the width of wire type 1, and the four below that of wire type 5. A reader that
  // skipped any other number would take filler for a tag or lose the fields that follow.
  wire.insert(wire.end(), 8, 0xaa);
  tag(wire, 21, 5);
  wire.insert(wire.end(), 4, 0xbb);
  field_bytes(wire, 3, core::Bytes{0x0a, 0x00});     // a record
  field_bytes(wire, 9, peer_body(some_peer(), {}));  // provider peers
  auto back = decode_kad_message(wire);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->type, KadMessageType::FindNode);
  // The peer in field 9 is well formed, so an empty list shows that it isn't mistaken for a closer
  // peer from field 8.
  EXPECT_TRUE(back->closer_peers.empty());
}

TEST(KadMessage, MalformedMessagesAreRefused) {
  const PeerId p = some_peer();
  struct Row {
    const char* name;
    core::Bytes wire;
    ErrorKind kind;
  };
  std::vector<Row> rows;
  {
    core::Bytes w;
    tag(w, 8, 2);
    address::append_uvarint(w, 50);  // the peer claims 50 bytes, 3 follow
    w.insert(w.end(), {0x0a, 0x01, 0x00});
    rows.push_back({"length past the end", w, ErrorKind::Protocol});
  }
  {
    // The peer's own id field claims more than the peer's body holds.
    core::Bytes body;
    // The outer length is right: the body is 7 bytes, a tag, the length 40 and 5 bytes of id. The
    // error only shows when the inner length is checked against the body, and it refuses the
    // message instead of skipping the peer.
    tag(body, 1, 2);
    address::append_uvarint(body, 40);
    const core::ByteView head = p.bytes().first(5);
    body.insert(body.end(), head.begin(), head.end());
    core::Bytes w;
    field_bytes(w, 8, body);
    rows.push_back({"nested length past its parent", w, ErrorKind::Protocol});
  }
  // 0x08 is the tag of field 1 as a varint; 0x80 announces another byte that never comes.
  rows.push_back({"truncated varint", core::Bytes{0x08, 0x80}, ErrorKind::Protocol});
  // Ten bytes of seven bits already cover 64 bits, so an eleventh can't belong to a valid value.
  rows.push_back(
      {"eleven-byte varint",
       core::Bytes{0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},
       ErrorKind::Protocol});
  // 0x0b is field 1 with wire type 3, the start of a group.
  rows.push_back({"group wire type", core::Bytes{0x0b}, ErrorKind::Protocol});
  rows.push_back({"field number zero", core::Bytes{0x02, 0x00}, ErrorKind::Protocol});
  rows.push_back({"unknown message type", core::Bytes{0x08, 0x09}, ErrorKind::Protocol});
  // 0xa1 0x01 is field 20 with wire type 1, which needs eight bytes; two follow.
  rows.push_back({"truncated fixed64", core::Bytes{0xa1, 0x01, 0x00, 0x00}, ErrorKind::Protocol});
  // A zero byte read as a tag would name field 0 and give Protocol, as in the row above, so
  // LimitExceeded shows that the size is checked before any parsing.
  rows.push_back(
      {"over the size bound", core::Bytes(kMaxKadMessage + 1, 0), ErrorKind::LimitExceeded});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto back = decode_kad_message(row.wire);
    ASSERT_FALSE(back.has_value());
    EXPECT_EQ(back.error().kind(), row.kind) << back.error().message();
  }
}

TEST(KadMessage, FrameReaderRefusesAnOversizedPrefixBeforeTheBody) {
  asio::io_context io;
  auto [a, b] = test::make_pipe(io.get_executor());
  // The coroutine reaches its captures through the closure, so `run` has to stay alive until
  // run_task returns.
  auto run = [&]() -> Task<Expected<core::Bytes>> {
    // Only the prefix is written: a reader that waited for the body would hang.
    const core::Bytes prefix = address::encode_uvarint(kMaxKadMessage + 1);
    (void)co_await a->write(prefix);
    co_return co_await read_kad_frame(*b);
  };
  auto got = test::run_task(io, run());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), ErrorKind::LimitExceeded);
}

TEST(KadMessage, FramesRoundTripOverAStream) {
  asio::io_context io;
  auto [a, b] = test::make_pipe(io.get_executor(), test::PipeOptions{.max_read = 3});
  const core::Bytes body = encode_find_node(some_peer());
  auto run = [&]() -> Task<Expected<core::Bytes>> {
    (void)co_await write_kad_message(*a, body);
    (void)co_await write_kad_message(*a, body);
    // Both frames are written before the first read. The second comes out whole only if this read
    // takes exactly its own frame and nothing beyond it.
    auto first = co_await read_kad_frame(*b);
    if (!first || *first != body)
      co_return fail(ErrorKind::Protocol, "first frame differs");
    co_return co_await read_kad_frame(*b);
  };
  auto got = test::run_task(io, run());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, body);
}

}  // namespace
}  // namespace halvo::libp2p::kad
