/*
 * Tests relayed connections from the wire format up: message framing, the client's requests to a
 * relay, circuit addresses, dialling and accepting through a relay, and the limits on a relayed
 * stream. No sockets are opened by the tests themselves; they use stream pipes or a connected pair
 * whose far end is scripted by a detached coroutine. That coroutine is spawned before run_task,
 * which then advances both sides on one io_context. Results the script records, such as the
 * request it saw, are shared through local variables captured by reference, so they are declared
 * before the spawn and checked after the run.
 */
#include "libp2p/circuit.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "address/varint.h"
#include "libp2p/relay_client.h"
#include "libp2p/unit/relay_fixture.h"

namespace halvo::libp2p {
namespace {

using test::addr;
using test::make_pipe;
using test::run_task;

// Puts the body's length in front as an unsigned varint, the form read_circuit_frame expects. A
// body of 3 bytes gets the single prefix byte 0x03. The body is not checked, so tests can frame
// bytes that are no valid message.
core::Bytes framed(const core::Bytes& body) {
  core::Bytes out = address::encode_uvarint(body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A complete framed answer, so it goes out with a plain write and not with write_circuit_frame,
// which would add a second length.
core::Bytes status_answer(CircuitStatus status) {
  HopMessage m;
  m.type = HopType::Status;
  m.status = status;
  return framed(encode_hop_message(m));
}

TEST(CircuitMessages, HopMessageKeepsEveryFieldAndReaderStopsAtTheMessageEnd) {
  const Keypair peer = Keypair::generate();
  HopMessage m;
  m.type = HopType::Status;
  m.status = CircuitStatus::Ok;
  m.peer = CircuitPeer{peer.peer_id(), {addr("/ip4/198.51.100.7/tcp/4001")}};
  ReservationGrant grant;
  grant.expires_at = std::chrono::system_clock::time_point(std::chrono::seconds(1900000000));
  grant.relay_addrs = {addr("/ip4/203.0.113.5/tcp/4001"), addr("/dns4/relay.example/tcp/443/wss")};
  grant.voucher = {1, 2, 3};
  m.reservation = grant;
  m.limit = CircuitLimit{std::chrono::seconds(120), 131072};

  asio::io_context io;
  auto [a, b] = make_pipe(io.get_executor(), {.max_read = 5});
  auto task = [&]() -> Task<Expected<std::pair<HopMessage, core::Bytes>>> {
    (void)co_await write_circuit_frame(*a, encode_hop_message(m));
    // Written right behind the frame, as relayed data may be. A reader that took more than the
    // frame's length would swallow these bytes, and the read_exact below would not find them.
    const core::Bytes after{'n', 'e', 'x', 't'};
    (void)co_await a->write(after);
    auto body = co_await read_circuit_frame(*b);
    if (!body)
      co_return std::unexpected(body.error());
    auto decoded = decode_hop_message(*body);
    if (!decoded)
      co_return std::unexpected(decoded.error());
    core::Bytes rest(4);
    (void)co_await read_exact(*b, rest);
    co_return std::pair{std::move(*decoded), rest};
  };
  auto result = run_task(io, task());
  ASSERT_TRUE(result.has_value()) << result.error().message();
  const auto& [got, rest] = *result;
  EXPECT_EQ(rest, (core::Bytes{'n', 'e', 'x', 't'}));  // the relayed bytes are left unread
  EXPECT_EQ(got.type, HopType::Status);
  EXPECT_EQ(got.status, CircuitStatus::Ok);
  ASSERT_TRUE(got.peer);
  EXPECT_EQ(got.peer->id, peer.peer_id());
  EXPECT_EQ(got.peer->addrs, m.peer->addrs);
  ASSERT_TRUE(got.reservation);
  EXPECT_EQ(got.reservation->expires_at, grant.expires_at);
  EXPECT_EQ(got.reservation->relay_addrs, grant.relay_addrs);
  EXPECT_EQ(got.reservation->voucher, grant.voucher);
  // The test sets the limit on the message alone; the decoder is expected to give the reservation
  // the same limit, so that a grant can be used without the message around it.
  EXPECT_EQ(got.reservation->limit, m.limit);
  EXPECT_EQ(got.limit, m.limit);
}

TEST(CircuitMessages, MalformedInputIsRefused) {
  struct Row {
    const char* name;
    core::Bytes wire;  // what the stream carries
    ErrorKind kind;
  };
  core::Bytes bad_peer = framed({0x08, 0x02, 0x12, 0x04, 0x0a, 0x02, 0xff, 0xff});
  // The first three rows must fail while the frame is read, the others while a well-framed body is
  // decoded. The length 4097 comes with no body, so it has to be refused from the prefix itself.
  // The runaway prefix has the continuation bit set in all four bytes and is refused as too long,
  // not as a closed stream. In the next row the prefix promises 5 bytes and 1 follows.
  const std::vector<Row> rows = {
      {"length over 4096", address::encode_uvarint(4097), ErrorKind::LimitExceeded},
      {"runaway length prefix", {0x80, 0x80, 0x80, 0x80}, ErrorKind::LimitExceeded},
      {"stream ends inside the message", {0x05, 0x08}, ErrorKind::ConnectionClosed},
      {"not protobuf", framed({0xff, 0xff, 0xff}), ErrorKind::Protocol},
      {"required type missing", framed({0x28, 0x64}), ErrorKind::Protocol},
      {"peer id that is no multihash", bad_peer, ErrorKind::Protocol},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    asio::io_context io;
    auto [a, b] = make_pipe(io.get_executor());
    // Writing and closing before the read lets one coroutine play both ends: a reader that wants
    // more bytes meets the end of the stream instead of waiting forever.
    auto task = [&]() -> Task<Expected<HopMessage>> {
      (void)co_await a->write(row.wire);
      (void)co_await a->close_write();
      auto body = co_await read_circuit_frame(*b);
      if (!body)
        co_return std::unexpected(body.error());
      co_return decode_hop_message(*body);
    };
    auto result = run_task(io, task());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), row.kind) << result.error().message();
  }
}

// The relay's answers to RESERVE and CONNECT, and the refusal names the error texts carry.
TEST(CircuitHop, RefusalsCarryTheirNames) {
  enum class Ask { Reserve, Connect };
  struct Row {
    Ask ask;
    std::optional<CircuitStatus> answer;  // nothing: the relay closes the stream unanswered
    const char* name;
  };
  // The name depends on the request as well as on the status: PermissionDenied reads
  // CircuitReqDenied after a CONNECT and ReservationReqDenied after a RESERVE.
  // ResourceLimitExceeded and a missing answer read the same for both.
  const std::vector<Row> rows = {
      {Ask::Connect, CircuitStatus::NoReservation, "NoReservation"},
      {Ask::Connect, CircuitStatus::PermissionDenied, "CircuitReqDenied"},
      {Ask::Connect, CircuitStatus::ConnectionFailed, "CircuitReqDenied"},
      {Ask::Connect, CircuitStatus::ResourceLimitExceeded, "ResourceLimitExceeded"},
      {Ask::Connect, std::nullopt, "ResponseFromBehaviourCanceled"},
      {Ask::Reserve, CircuitStatus::ReservationRefused, "ReservationReqDenied"},
      {Ask::Reserve, CircuitStatus::PermissionDenied, "ReservationReqDenied"},
      {Ask::Reserve, CircuitStatus::ResourceLimitExceeded, "ResourceLimitExceeded"},
      {Ask::Reserve, std::nullopt, "ResponseFromBehaviourCanceled"},
  };
  const Keypair destination = Keypair::generate();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    asio::io_context io;
    auto [client, relay] = make_pipe(io.get_executor());
    // Stays empty if the request cannot be read or decoded, which the ASSERT after the run
    // catches.
    std::optional<HopMessage> asked;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          // The request is read before the answer is sent, so asked is already filled when the
          // client gets its refusal.
          auto body = co_await read_circuit_frame(*relay);
          if (body && decode_hop_message(*body))
            asked = decode_hop_message(*body).value();
          if (row.answer)
            (void)co_await relay->write(status_answer(*row.answer));
          (void)co_await relay->close_write();
        },
        asio::detached);
    auto task = [&]() -> Task<Expected<void>> {
      if (row.ask == Ask::Connect) {
        auto limit = co_await connect_on_stream(*client, destination.peer_id());
        if (!limit)
          co_return std::unexpected(limit.error());
        co_return Expected<void>{};
      }
      auto grant = co_await reserve_on_stream(*client);
      if (!grant)
        co_return std::unexpected(grant.error());
      co_return Expected<void>{};
    };
    auto result = run_task(io, task());
    ASSERT_FALSE(result.has_value());
    // Every refusal has this one kind, so the name in the message is what tells a caller which it
    // was.
    EXPECT_EQ(result.error().kind(), ErrorKind::NotAvailable);
    EXPECT_NE(result.error().message().find(row.name), std::string::npos)
        << result.error().message();
    ASSERT_TRUE(asked);
    if (row.ask == Ask::Connect) {
      EXPECT_EQ(asked->type, HopType::Connect);
      ASSERT_TRUE(asked->peer);
      EXPECT_EQ(asked->peer->id, destination.peer_id());
    } else {
      EXPECT_EQ(asked->type, HopType::Reserve);
    }
  }
}

TEST(CircuitAddress, SplitsAtTheLastCircuit) {
  const Keypair relay = Keypair::generate();
  const Keypair dst = Keypair::generate();
  const std::string r = relay.peer_id().to_string();
  const std::string d = dst.peer_id().to_string();
  // The relay part keeps everything before /p2p-circuit, including the relay's own peer id; what
  // follows the marker is the destination.
  auto dial = parse_circuit_address(
      addr("/dns4/relay.example/tcp/443/wss/p2p/" + r + "/p2p-circuit/p2p/" + d));
  ASSERT_TRUE(dial.has_value()) << dial.error().message();
  EXPECT_EQ(dial->relay_address.to_string(), "/dns4/relay.example/tcp/443/wss/p2p/" + r);
  EXPECT_EQ(dial->relay, relay.peer_id());
  EXPECT_EQ(dial->destination, dst.peer_id());
  auto listen = parse_circuit_address(addr("/ip4/203.0.113.5/tcp/4001/p2p/" + r + "/p2p-circuit"));
  ASSERT_TRUE(listen.has_value());
  // An address that ends at /p2p-circuit still parses, with an empty destination. Whether that is
  // acceptable is left to the dial and listen variants tested below.
  EXPECT_FALSE(listen->destination);

  // In order: no circuit part at all, a relay without its peer id, and something other than a peer
  // id behind the circuit part.
  for (const std::string& bad :
       {"/ip4/203.0.113.5/tcp/4001/p2p/" + r, "/ip4/203.0.113.5/tcp/4001/p2p-circuit/p2p/" + d,
        "/ip4/203.0.113.5/tcp/4001/p2p/" + r + "/p2p-circuit/tcp/1"}) {
    SCOPED_TRACE(bad);
    auto parsed = parse_circuit_address(addr(bad));
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().kind(), ErrorKind::InvalidInput);
  }

  // Dialling needs a destination, listening must have none, and neither goes through a relay
  // that is itself reached through a relay.
  const std::string via = "/ip4/203.0.113.5/tcp/4001/p2p/" + r + "/p2p-circuit";
  const std::string nested = via + "/p2p/" + d + "/p2p-circuit";
  struct Row {
    std::string address;
    bool dial_ok;
    bool listen_ok;
  };
  // The first two rows are mirror images: the destination makes an address fit for dialling and
  // unfit for listening. The nested ones fail both ways, with or without a destination, because
  // they contain two circuit parts.
  for (const auto& row : std::vector<Row>{{via + "/p2p/" + d, true, false},
                                          {via, false, true},
                                          {nested + "/p2p/" + r, false, false},
                                          {nested, false, false}}) {
    SCOPED_TRACE(row.address);
    auto dialled = parse_circuit_dial_address(addr(row.address));
    auto listened = parse_circuit_listen_address(addr(row.address));
    EXPECT_EQ(dialled.has_value(), row.dial_ok);
    EXPECT_EQ(listened.has_value(), row.listen_ok);
    if (!dialled) {
      EXPECT_EQ(dialled.error().kind(), ErrorKind::InvalidInput);
    }
    if (!listened) {
      EXPECT_EQ(listened.error().kind(), ErrorKind::InvalidInput);
    }
  }
}

// The node dials D through a scripted relay R: R checks the CONNECT, answers OK and then plays
// D's side of the relayed bytes (Noise and Yamux over the hop stream).
TEST(RelayClient, DialThroughRelaySecuresTheCircuitAndKeepsTheRelayTransport) {
  asio::io_context io;
  const Keypair me = Keypair::generate();
  const Keypair relay_id = Keypair::generate();
  const Keypair dst = Keypair::generate();
  const Multiaddr relay_addr = addr("/ip4/203.0.113.5/tcp/4001");
  // pair.dialer is this node's end of the connection to the relay, and pair.listener is the
  // relay's end, which the coroutine below plays.
  auto pair = test::connect_pair(io, me, relay_id, relay_addr);
  const Multiaddr circuit = addr("/ip4/203.0.113.5/tcp/4001/p2p/" + relay_id.peer_id().to_string() +
                                 "/p2p-circuit/p2p/" + dst.peer_id().to_string());

  std::optional<PeerId> connect_target;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        const std::array<std::string, 1> hop{std::string(kCircuitHopProtocol)};
        auto stream = co_await pair.listener->accept_stream(hop);
        if (!stream)
          co_return;
        auto body = co_await read_circuit_frame(*stream->stream);
        auto asked = decode_hop_message(body.value()).value();
        // Recorded so that the test can check that the CONNECT named the destination and not the
        // relay.
        connect_target = asked.peer->id;
        HopMessage ok;
        ok.type = HopType::Status;
        ok.status = CircuitStatus::Ok;
        // The grant of 1 MiB (1048576 bytes) leaves room for 100000 bytes in each direction plus
        // the framing of the secured connection.
        ok.limit = CircuitLimit{std::chrono::seconds(120), 1 << 20};
        (void)co_await write_circuit_frame(*stream->stream, encode_hop_message(ok));
        // After the OK frame the same stream carries the relayed bytes, so it is moved into the
        // upgrade. Using dst's key makes this end prove itself as D, not as the relay.
        auto far = co_await upgrade_inbound(std::move(stream->stream), dst, circuit, circuit,
                                            UpgradeConfig{});
        if (!far)
          co_return;
        const std::array<std::string, 1> echo{"/echo/1"};
        auto in = co_await (*far)->accept_stream(echo);
        if (!in)
          co_return;
        // Reads until the dialer closes its write side, then echoes. The dialer must therefore
        // close before it waits for the answer.
        auto data = co_await read_to_end(*in->stream, 1 << 20);
        (void)co_await in->stream->write(data.value());
        (void)co_await in->stream->close_write();
      },
      asio::detached);

  auto task = [&]() -> Task<Expected<std::pair<std::shared_ptr<Connection>, core::Bytes>>> {
    auto conn = co_await dial_through_relay(pair.dialer, circuit, me);
    if (!conn)
      co_return std::unexpected(conn.error());
    const std::array<std::string, 1> echo{"/echo/1"};
    auto s = co_await (*conn)->open_stream(echo);
    if (!s)
      co_return std::unexpected(s.error());
    const core::Bytes payload(100000, 0x5a);
    (void)co_await s->stream->write(payload);
    (void)co_await s->stream->close_write();
    auto back = co_await read_to_end(*s->stream, 1 << 20);
    if (!back)
      co_return std::unexpected(back.error());
    co_return std::pair{std::move(*conn), std::move(*back)};
  };
  auto result = run_task(io, task());
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(connect_target, dst.peer_id());
  // The connection must report D, whose key took part in the handshake, although its bytes travel
  // over the connection to R.
  EXPECT_EQ(result->first->remote_peer(), dst.peer_id());
  EXPECT_EQ(result->first->remote_address(), circuit);
  EXPECT_EQ(result->second, core::Bytes(100000, 0x5a));
}

TEST(RelayClient, DialRefusesAnAddressThroughAnotherRelay) {
  asio::io_context io;
  const Keypair me = Keypair::generate();
  const Keypair relay_id = Keypair::generate();
  const Keypair other = Keypair::generate();
  auto pair = test::connect_pair(io, me, relay_id, addr("/ip4/203.0.113.5/tcp/4001"));
  const Multiaddr circuit = addr("/ip4/203.0.113.5/tcp/4001/p2p/" + other.peer_id().to_string() +
                                 "/p2p-circuit/p2p/" + me.peer_id().to_string());
  // The address names another relay than the one pair.dialer is connected to. Nothing plays the
  // relay's end here, so the refusal has to come before the node waits for any answer.
  auto result = run_task(io, dial_through_relay(pair.dialer, circuit, me));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::InvalidInput);
}

// The relay R brings a peer to this node with STOP CONNECT; the node answers and upgrades as
// the listening side. The announced source must be the peer that proves itself in Noise.
TEST(RelayClient, AcceptsRelayedConnectionsOnlyFromTheAnnouncedSource) {
  struct Row {
    const char* name;
    bool relay_names_the_caller;  // false: the relay announces another peer than the caller
    core::Bytes raw_stop;         // non-empty: sent instead of a proper STOP CONNECT
    std::optional<CircuitStatus> expected_answer;
    std::optional<ErrorKind> error;
  };
  // A false announcement still gets the answer Ok, because the node learns who the caller is in
  // the handshake that follows; there it fails with WrongPeerId. The two raw messages are answered
  // with distinct statuses, yet both reach the local caller as Protocol.
  const std::vector<Row> rows = {
      {"honest relay", true, {}, CircuitStatus::Ok, std::nullopt},
      {"relay names another source", false, {}, CircuitStatus::Ok, ErrorKind::WrongPeerId},
      {"malformed stop message", true, framed({0xff, 0xff}), CircuitStatus::MalformedMessage,
       ErrorKind::Protocol},
      {"status where connect belongs", true, framed({0x08, 0x01}), CircuitStatus::UnexpectedMessage,
       ErrorKind::Protocol},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    asio::io_context io;
    const Keypair me = Keypair::generate();
    const Keypair relay_id = Keypair::generate();
    const Keypair caller = Keypair::generate();
    const Keypair someone = Keypair::generate();
    const Multiaddr relay_addr = addr("/ip4/203.0.113.5/tcp/4001");
    // This node dialled the relay (as when it holds a reservation there).
    auto pair = test::connect_pair(io, me, relay_id, relay_addr);
    // Holds the node's reply to the STOP message; it stays empty if the relay's side never read
    // one.
    std::optional<StopMessage> answer;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          const std::array<std::string, 1> stop{std::string(kCircuitStopProtocol)};
          auto s = co_await pair.listener->open_stream(stop);
          if (!s)
            co_return;
          if (!row.raw_stop.empty()) {
            (void)co_await s->stream->write(row.raw_stop);
          } else {
            StopMessage connect;
            connect.type = StopType::Connect;
            connect.peer =
                CircuitPeer{row.relay_names_the_caller ? caller.peer_id() : someone.peer_id(), {}};
            (void)co_await write_circuit_frame(*s->stream, encode_stop_message(connect));
          }
          auto body = co_await read_circuit_frame(*s->stream);
          if (!body)
            co_return;
          answer = decode_stop_message(*body).value();
          // Without an Ok there is no circuit to secure, so the script ends here and its stream is
          // released.
          if (answer->status != CircuitStatus::Ok)
            co_return;
          // The roles are those of a direct dial: the caller is the outbound side, proves itself
          // with its own key and expects to meet this node.
          auto far = co_await upgrade_outbound(std::move(s->stream), caller, me.peer_id(),
                                               relay_addr, relay_addr, UpgradeConfig{});
          (void)far;
        },
        asio::detached);
    auto task = [&]() -> Task<Expected<std::shared_ptr<Connection>>> {
      const std::array<std::string, 1> stop{std::string(kCircuitStopProtocol)};
      auto s = co_await pair.dialer->accept_stream(stop);
      if (!s)
        co_return std::unexpected(s.error());
      co_return co_await accept_relayed_connection(pair.dialer, std::move(s->stream), me);
    };
    auto result = run_task(io, task());
    // run_task returns when the node's side is done, which can be before the relay's coroutine has
    // read the answer. restart lets the stopped io_context run again, and poll runs what is ready
    // without blocking, so answer is filled before it is checked.
    io.restart();
    io.poll();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, row.expected_answer);
    if (row.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), *row.error) << result.error().message();
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ((*result)->remote_peer(), caller.peer_id());
    // The STOP message gave no addresses for the caller, so the remote address is built from the
    // relay's address and peer id, then the circuit part and the caller's id.
    EXPECT_EQ((*result)->remote_address().to_string(),
              "/ip4/203.0.113.5/tcp/4001/p2p/" + relay_id.peer_id().to_string() +
                  "/p2p-circuit/p2p/" + caller.peer_id().to_string());
  }
}

TEST(LimitedCircuitStream, HoldsTheRelaysDataAndDurationLimits) {
  asio::io_context io;
  {
    auto [a, b] = make_pipe(io.get_executor());
    // A data limit of 1000 bytes and no duration limit. The first write brings the total to 600;
    // the second would make it 1001, one byte over, and must be refused.
    LimitedCircuitStream limited(std::move(a), CircuitLimit{std::nullopt, 1000});
    auto task = [&]() -> Task<std::pair<Expected<void>, Expected<void>>> {
      auto first = co_await limited.write(core::Bytes(600, 1));
      auto second = co_await limited.write(core::Bytes(401, 1));
      co_return std::pair{first, second};
    };
    auto [first, second] = run_task(io, task());
    EXPECT_TRUE(first.has_value());
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind(), ErrorKind::LimitExceeded);
  }
  {
    // The relay grants whole seconds; the stream itself takes any duration, here 20 ms.
    auto [a, b] = make_pipe(io.get_executor());
    LimitedCircuitStream limited(std::move(a),
                                 CircuitLimit{std::chrono::milliseconds(20), std::nullopt});
    auto task = [&]() -> Task<std::pair<Expected<std::size_t>, Expected<std::size_t>>> {
      std::array<std::uint8_t, 16> buffer{};
      // Neither side writes anything, so the 20 ms limit is what ends this read.
      auto ours = co_await limited.read_some(buffer);
      // The far end must get an error too, not a normal end of stream with zero bytes, so expiry
      // has to break the whole stream and not just fail the local read.
      auto theirs = co_await b->read_some(buffer);
      co_return std::pair{ours, theirs};
    };
    auto [ours, theirs] = run_task(io, task());
    EXPECT_FALSE(ours.has_value());
    EXPECT_FALSE(theirs.has_value());
  }
}

}  // namespace
}  // namespace halvo::libp2p
