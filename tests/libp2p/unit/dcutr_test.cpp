// Hole-punch messages (bytes, bounded frames) and the two roles of the exchange on virtual time.
#include "libp2p/dcutr_machine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "address/varint.h"
#include "core/clock.h"
#include "libp2p/unit/pipe_fixture.h"
#include "libp2p/unit/relay_fixture.h"

namespace halvo::libp2p {
namespace {

using namespace std::chrono_literals;
using test::addr;
using test::make_pipe;
using test::run_task;

core::Bytes bytes_of(std::string_view s) {
  return core::Bytes(s.begin(), s.end());
}

// The first message traces the layout: 0x08 is field 1 as a varint with value 0x64, 100 for
// CONNECT, and 0x12 is field 2 with a length. The address takes 8 bytes (1+4 for ip4, 1+2 for
// tcp), so its length fits one varint byte and the cast is exact. SYNC is 300, which needs two
// varint bytes: 0x2c + 2 * 128, sent as 0xac 0x02. With no addresses, field 2 is absent
// altogether.
TEST(HolePunchMessage, BytesMatchTheProtobufLayout) {
  // type=1 varint, ObsAddrs=2 length-delimited, in field order.
  const Multiaddr a = addr("/ip4/198.51.100.7/tcp/4001");
  const core::Bytes body = encode_hole_punch({HolePunchType::Connect, {a}});
  core::Bytes expected{0x08, 0x64, 0x12, static_cast<std::uint8_t>(a.bytes().size())};
  expected.insert(expected.end(), a.bytes().begin(), a.bytes().end());
  EXPECT_EQ(body, expected);
  EXPECT_EQ(encode_hole_punch({HolePunchType::Sync, {}}), (core::Bytes{0x08, 0xac, 0x02}));
}

TEST(HolePunchMessage, DecodeTable) {
  const Multiaddr a = addr("/ip4/198.51.100.7/tcp/4001");
  // The two 0xff bytes form a varint that never ends, so no protocol code can be read from them.
  // The field around them is well formed, which is why just the address is lost and the message
  // survives.
  core::Bytes with_bad_addr{0x08, 0x64, 0x12, 0x02, 0xff, 0xff};
  core::Bytes with_good_addr{0x12, static_cast<std::uint8_t>(a.bytes().size())};
  with_good_addr.insert(with_good_addr.end(), a.bytes().begin(), a.bytes().end());
  with_good_addr.insert(with_good_addr.end(), {0x08, 0x64});  // type after the address
  struct Row {
    const char* name;
    core::Bytes body;
    std::optional<HolePunchMessage> expected;  // none: a Protocol error
  };
  // The refused rows differ in where they break. The first has an empty address field but no type,
  // the second a type that is neither 100 nor 300, and the third announces 5 bytes in field 1
  // while one follows.
  const std::vector<Row> rows{
      {"sync", {0x08, 0xac, 0x02}, HolePunchMessage{HolePunchType::Sync, {}}},
      {"unparsable address left out", with_bad_addr, HolePunchMessage{HolePunchType::Connect, {}}},
      {"fields in any order", with_good_addr, HolePunchMessage{HolePunchType::Connect, {a}}},
      {"no type", {0x12, 0x00}, std::nullopt},
      {"unknown type", {0x08, 0x01}, std::nullopt},
      {"not a protobuf", {0x0a, 0x05, 0x01}, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto decoded = decode_hole_punch(row.body);
    if (row.expected) {
      ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
      EXPECT_EQ(*decoded, *row.expected);
    } else {
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error().kind(), ErrorKind::Protocol);
    }
  }
}

TEST(HolePunchMessage, FramesAreBoundedAndTheReaderStopsAtTheMessageEnd) {
  asio::io_context io;
  const HolePunchMessage m{HolePunchType::Connect, {addr("/ip4/203.0.113.9/tcp/4001")}};
  {
    auto [a, b] = make_pipe(io.get_executor(), {.max_read = 3});
    // Both writes complete before the first read, so the pipe has to hold them without a reader.
    // The four bytes of "next" sit right behind the frame: if read_hole_punch took even one byte
    // beyond the announced body, read_exact could not return them whole.
    auto task = [&]() -> Task<Expected<std::pair<HolePunchMessage, core::Bytes>>> {
      (void)co_await write_hole_punch(*a, m);
      (void)co_await a->write(bytes_of("next"));
      HALVO_CO_TRY_ASSIGN(auto read, co_await read_hole_punch(*b));
      core::Bytes rest(4);
      HALVO_CO_TRY(co_await read_exact(*b, rest));
      co_return std::pair{std::move(read), rest};
    };
    auto got = run_task(io, task());
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->first, m);
    EXPECT_EQ(got->second, bytes_of("next"));
  }
  struct Row {
    const char* name;
    core::Bytes wire;
    ErrorKind kind;
  };
  // The frame is a length prefix with no body behind it. Getting LimitExceeded rather than
  // ConnectionClosed shows that the announced length is checked before any body byte is awaited.
  core::Bytes over = address::encode_uvarint(kMaxHolePunchMessage + 1);
  core::Bytes truncated = address::encode_uvarint(10);
  truncated.push_back(0x08);
  // Each 0xff has the continuation bit set, so twelve of them exceed the ten bytes a 64-bit varint
  // can take, and the prefix is refused as malformed instead of being read until the stream ends.
  const std::vector<Row> rows{
      {"announced body over 4 KiB", over, ErrorKind::LimitExceeded},
      {"endless prefix", core::Bytes(12, 0xff), ErrorKind::Protocol},
      {"stream ends inside the body", truncated, ErrorKind::ConnectionClosed},
      {"stream ends before a message", {}, ErrorKind::ConnectionClosed},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto [a, b] = make_pipe(io.get_executor());
    auto task = [&]() -> Task<Expected<HolePunchMessage>> {
      // The empty row sends nothing and goes straight to closing the write side. That close is
      // what lets the short rows finish, since the reader would otherwise keep waiting for the
      // missing bytes.
      if (!row.wire.empty())
        (void)co_await a->write(row.wire);
      (void)co_await a->close_write();
      co_return co_await read_hole_punch(*b);
    };
    auto got = run_task(io, task());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), row.kind);
  }
  // The writer refuses what the reader would refuse.
  std::vector<Multiaddr> many(200, addr("/ip6/2001:db8::1/tcp/4001"));
  auto [a, b] = make_pipe(io.get_executor());
  // Each address encodes to 20 bytes plus 2 for its tag and length, so 200 of them make 4400
  // bytes, above the 4 KiB bound.
  auto written = run_task(io, write_hole_punch(*a, {HolePunchType::Connect, many}));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind(), ErrorKind::LimitExceeded);
}

TEST(HolePunchAddresses, OnlyDirectDistinctAndBounded) {
  std::vector<Multiaddr> in{
      addr("/ip4/198.51.100.1/tcp/4001"),
      addr("/ip4/203.0.113.5/tcp/4001/p2p/12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN/"
           "p2p-circuit"),
      addr("/ip4/198.51.100.1/tcp/4001"),
  };
  // These add 20 distinct direct addresses to the one above, 21 in all, so the result has to be
  // cut at the maximum.
  for (int i = 0; i < 20; ++i)
    in.push_back(addr("/ip4/198.51.100.2/tcp/" + std::to_string(5000 + i)));
  const auto out = hole_punch_addresses(in);
  ASSERT_EQ(out.size(), kMaxHolePunchAddresses);
  // Input order is kept. The relayed address and the repeated one drop out, so the first port of
  // the loop, 5000, moves up to index 1.
  EXPECT_EQ(out[0], in[0]);
  EXPECT_EQ(out[1], addr("/ip4/198.51.100.2/tcp/5000"));
  for (const auto& a : out)
    EXPECT_FALSE(a.contains(Protocol::P2pCircuit));
}

// Both roles against each other on a virtual clock: the relay's one-way delay decides the
// measured round trip, and the initiator dials when its SYNC has just reached the responder.
TEST(HolePunchExchange, InitiatorDialsHalfARoundTripAfterSync) {
  struct Row {
    std::chrono::milliseconds one_way;
  };
  const std::vector<Row> rows{{0ms}, {7ms}, {150ms}, {1200ms}};
  const std::vector<Multiaddr> a_addrs{addr("/ip4/198.51.100.10/tcp/4001")};
  const std::vector<Multiaddr> b_addrs{addr("/ip4/203.0.113.20/tcp/4002")};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.one_way.count());
    core::ManualClock clock;
    // Clock and machines are new for each row, so neither the attempt count nor a stored connect
    // carries over to the next delay.
    HolePunchInitiator initiator;
    HolePunchResponder responder;
    const auto connect = initiator.begin_attempt(clock.monotonic_now(), a_addrs);
    EXPECT_EQ(connect, (HolePunchMessage{HolePunchType::Connect, a_addrs}));
    clock.advance(row.one_way);
    auto answer = responder.on_connect(connect, b_addrs);
    ASSERT_TRUE(answer.has_value());
    clock.advance(row.one_way);
    // The round trip is the time between the instants given to begin_attempt and on_answer. With a
    // delay of 150 ms the answer arrives at 300 ms, so the round trip is 300 ms and the dial is
    // due half of it later, at 450 ms, just when the SYNC arrives. A delay of zero is valid and
    // makes the dial due at once.
    auto plan = initiator.on_answer(clock.monotonic_now(), *answer);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->rtt, 2 * row.one_way);
    EXPECT_EQ(plan->addresses, b_addrs);
    EXPECT_EQ(plan->sync.type, HolePunchType::Sync);
    clock.advance(row.one_way);
    // The SYNC carries no addresses; the responder returns those it kept from the CONNECT, so
    // on_connect has to come first.
    auto to_dial = responder.on_sync(plan->sync);
    ASSERT_TRUE(to_dial.has_value());
    EXPECT_EQ(*to_dial, a_addrs);
    // The responder dials now; the initiator's timer is due at the same instant.
    EXPECT_EQ(plan->dial_at, clock.monotonic_now());
  }
}

TEST(HolePunchExchange, AttemptsAreBoundedOnBothSides) {
  core::ManualClock clock;
  const std::vector<Multiaddr> own{addr("/ip4/198.51.100.10/tcp/4001")};
  HolePunchInitiator initiator;
  HolePunchResponder responder;
  // Each round runs to its end on both sides. Completed exchanges therefore count toward the limit
  // too, and a finished SYNC does not reset it.
  for (std::size_t i = 0; i < kMaxHolePunchAttempts; ++i) {
    ASSERT_TRUE(initiator.can_attempt());
    const auto connect = initiator.begin_attempt(clock.monotonic_now(), own);
    auto answer = responder.on_connect(connect, own);
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(initiator.on_answer(clock.monotonic_now(), *answer).has_value());
    ASSERT_TRUE(responder.on_sync({HolePunchType::Sync, {}}).has_value());
  }
  EXPECT_FALSE(initiator.can_attempt());
  EXPECT_EQ(initiator.attempts(), 3u);
  // A peer that keeps asking is refused after the third attempt.
  auto fourth = responder.on_connect({HolePunchType::Connect, own}, own);
  ASSERT_FALSE(fourth.has_value());
  EXPECT_EQ(fourth.error().kind(), ErrorKind::LimitExceeded);
}

TEST(HolePunchExchange, OutOfTurnMessagesAreRefused) {
  core::ManualClock clock;
  const std::vector<Multiaddr> own{addr("/ip4/198.51.100.10/tcp/4001")};
  const std::vector<Multiaddr> relayed_only{
      addr("/ip4/203.0.113.5/tcp/4001/p2p/12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN/"
           "p2p-circuit")};
  struct Row {
    const char* name;
    std::function<Expected<void>()> run;
    ErrorKind kind;
  };
  // on_answer and on_sync succeed with different value types. Dropping the value and keeping the
  // error gives the rows one common signature.
  auto as_void = [](auto result) -> Expected<void> {
    if (!result)
      return std::unexpected(result.error());
    return {};
  };
  // Each row builds its own machine inside the lambda, so the state it starts from is exactly what
  // its calls set up. Protocol marks a message that is wrong for the current state, NotAvailable
  // one that came in turn but left no direct address to dial.
  const std::vector<Row> rows{
      {"answer before any connect",
       [&] {
         HolePunchInitiator i;
         return as_void(i.on_answer(clock.monotonic_now(), {HolePunchType::Connect, own}));
       },
       ErrorKind::Protocol},
      {"sync as the answer",
       [&] {
         HolePunchInitiator i;
         (void)i.begin_attempt(clock.monotonic_now(), own);
         return as_void(i.on_answer(clock.monotonic_now(), {HolePunchType::Sync, {}}));
       },
       ErrorKind::Protocol},
      {"answer with only relayed addresses",
       [&] {
         HolePunchInitiator i;
         (void)i.begin_attempt(clock.monotonic_now(), own);
         return as_void(i.on_answer(clock.monotonic_now(), {HolePunchType::Connect, relayed_only}));
       },
       ErrorKind::NotAvailable},
      {"sync before a connect",
       [&] {
         HolePunchResponder r;
         return as_void(r.on_sync({HolePunchType::Sync, {}}));
       },
       ErrorKind::Protocol},
      {"second sync for one connect",
       [&] {
         HolePunchResponder r;
         (void)r.on_connect({HolePunchType::Connect, own}, own);
         (void)r.on_sync({HolePunchType::Sync, {}});
         // The first SYNC uses up the stored connect, so another needs a new CONNECT before it.
         return as_void(r.on_sync({HolePunchType::Sync, {}}));
       },
       ErrorKind::Protocol},
      {"connect carrying only relayed addresses",
       [&] {
         HolePunchResponder r;
         (void)r.on_connect({HolePunchType::Connect, relayed_only}, own);
         // The result of on_connect is discarded here; what the row pins down is the error
         // reported at the SYNC.
         return as_void(r.on_sync({HolePunchType::Sync, {}}));
       },
       ErrorKind::NotAvailable},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto result = row.run();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), row.kind);
  }
}

}  // namespace
}  // namespace halvo::libp2p
