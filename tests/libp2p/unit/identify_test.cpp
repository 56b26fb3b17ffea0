/*
 * Builds identify messages in memory, encodes and decodes them, and feeds malformed framed bytes
 * to the stream reader. One helper makes the message for the first two tests, which compare the
 * decoded result with that same object because its key is generated afresh on each call. The
 * reader test sends raw bytes through a pipe instead, so it also covers the length prefix and the
 * end of the stream.
 */
#include "libp2p/identify.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "address/varint.h"
#include "libp2p/identity.h"
#include "libp2p/unit/pipe_fixture.h"

namespace halvo::libp2p {
namespace {

IdentifyInfo sample(std::size_t addrs, std::size_t protocols) {
  IdentifyInfo info;
  info.public_key = Keypair::generate().public_key();
  info.protocol_version = "/halvo/client/1.1";
  info.agent_version = "halvo/1.0.0";
  for (std::size_t i = 0; i < addrs; ++i) {
    // Splitting the index keeps each octet in range and each address distinct: index 399 gives
    // 10.0.1.149.
    info.listen_addrs.push_back(
        Multiaddr::parse(fmt::format("/ip4/10.0.{}.{}/tcp/4001", i / 250, i % 250)).value());
  }
  for (std::size_t i = 0; i < protocols; ++i)
    info.protocols.push_back(fmt::format("/halvo-test/protocol-number-{}/1.0.0", i));
  info.observed_addr = Multiaddr::parse("/ip4/192.0.2.7/tcp/55000").value();
  return info;
}

TEST(IdentifyMessage, RoundTripsEveryField) {
  const IdentifyInfo info = sample(3, 4);
  auto back = decode_identify(encode_identify(info));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->public_key, info.public_key);
  EXPECT_EQ(back->protocol_version, info.protocol_version);
  EXPECT_EQ(back->agent_version, info.agent_version);
  EXPECT_EQ(back->listen_addrs, info.listen_addrs);
  EXPECT_EQ(back->protocols, info.protocols);
  EXPECT_EQ(back->observed_addr, info.observed_addr);
}

TEST(IdentifyMessage, OursStaysUnder4096Bytes) {
  // With 300 protocols of at least 35 characters each, the names alone pass 10,000 bytes, so the
  // encoder must drop some to stay under the limit.
  for (auto [addrs, protocols] :
       {std::pair{0u, 0u}, std::pair{400u, 0u}, std::pair{0u, 300u}, std::pair{400u, 300u}}) {
    SCOPED_TRACE(fmt::format("{} addresses, {} protocols", addrs, protocols));
    const IdentifyInfo info = sample(addrs, protocols);
    const core::Bytes wire = encode_identify(info);
    EXPECT_LT(wire.size(), 4096u);
    auto back = decode_identify(wire);
    ASSERT_TRUE(back.has_value());
    // What is kept is a prefix of each list; versions and key always stay.
    EXPECT_TRUE(std::equal(back->listen_addrs.begin(), back->listen_addrs.end(),
                           info.listen_addrs.begin()));
    EXPECT_TRUE(std::equal(back->protocols.begin(), back->protocols.end(), info.protocols.begin()));
    EXPECT_EQ(back->agent_version, info.agent_version);
    EXPECT_EQ(back->public_key, info.public_key);
  }
}

TEST(IdentifyMessage, ReaderRefusesBadInput) {
  struct Row {
    const char* name;
    core::Bytes framed;
    ErrorKind kind;
  };
  // Only the length prefix is sent, so the refusal must come from the announced 9000; waiting for
  // the body would end in ConnectionClosed instead.
  core::Bytes huge = address::encode_uvarint(9000);
  core::Bytes bad_key = address::encode_uvarint(4);
  bad_key.insert(bad_key.end(), {0x0a, 0x02, 0x08, 0x05});  // publicKey: not a key message
  // Announces 50 bytes but carries one, so the reader meets the end of the stream mid-message.
  core::Bytes short_body = address::encode_uvarint(50);
  short_body.push_back(0x2a);
  const std::vector<Row> rows = {
      {"over the inbound limit", huge, ErrorKind::LimitExceeded},
      {"public key that is no key", bad_key, ErrorKind::InvalidInput},
      {"stream ends inside the message", short_body, ErrorKind::ConnectionClosed},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    asio::io_context io;
    auto [a, b] = test::make_pipe(io.get_executor());
    // The lambda stays a named local because its coroutine uses the captures through it until
    // run_task returns.
    auto task = [&]() -> Task<Expected<IdentifyInfo>> {
      (void)co_await a->write(row.framed);
      (void)co_await a->close_write();
      co_return co_await read_identify(*b);
    };
    auto result = test::run_task(io, task());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), row.kind) << result.error().message();
  }
}

}  // namespace
}  // namespace halvo::libp2p
