/*
 * Drives the WebSocket transport, and a swarm on top of it, against a loopback server that plays
 * one chosen behaviour. The address test needs no network; the transport tests put server and
 * client on one io_context, so run_task advances both sides while it waits for the client's
 * result. Every port is picked by the system, so addresses are written as patterns and filled in
 * once the server is bound. Failures are told apart by ErrorKind, and by message text where the
 * kind alone would not show the cause.
 */
#include "libp2p/websocket_transport.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

#include "libp2p/net/swarm_fixture.h"
#include "libp2p/net/websocket_test_server.h"
#include "libp2p/swarm.h"
#include "libp2p/unit/pipe_fixture.h"

namespace halvo::libp2p {
namespace {

using test::run_task;
using Behaviour = test::WebSocketBehaviour;
using TestServer = test::WebSocketTestServer;

std::string data_file(const char* name) {
  return test::websocket_data_file(name);
}

Multiaddr with_port(const std::string& pattern, std::uint16_t port) {
  std::string text = pattern;
  text.replace(text.find("PORT"), 4, std::to_string(port));
  return Multiaddr::parse(text).value();
}

TEST(WebSocketTarget, ReadsTheAddressForms) {
  struct Row {
    const char* address;
    bool ok;
    bool tls;
    const char* verify_name;
    const char* host_header;
  };
  // The name to verify is the SNI name if the address has one, else its host; the Host header adds
  // the TCP port, with brackets round an IPv6 address. The refused rows lack a WebSocket part,
  // repeat it, run over UDP, or combine an SNI part with /wss.
  const std::vector<Row> rows = {
      {"/ip4/192.0.2.1/tcp/80/ws", true, false, "192.0.2.1", "192.0.2.1:80"},
      {"/dns4/relay.example/tcp/443/wss", true, true, "relay.example", "relay.example:443"},
      {"/ip6/2001:db8::1/tcp/443/tls/ws", true, true, "2001:db8::1", "[2001:db8::1]:443"},
      {"/ip4/192.0.2.1/tcp/443/tls/sni/relay.example/ws", true, true, "relay.example",
       "relay.example:443"},
      {"/ip4/192.0.2.1/tcp/80", false, false, "", ""},
      {"/ip4/192.0.2.1/tcp/80/ws/ws", false, false, "", ""},
      {"/ip4/192.0.2.1/udp/80/ws", false, false, "", ""},
      {"/ip4/192.0.2.1/tcp/443/tls/sni/relay.example/wss", false, false, "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.address);
    auto target = websocket_target_of(Multiaddr::parse(row.address).value());
    // Must be an ASSERT: the lines below read either the error or the target, and only one of them
    // exists.
    ASSERT_EQ(target.has_value(), row.ok);
    if (!row.ok) {
      EXPECT_EQ(target.error().kind(), ErrorKind::Unsupported);
      continue;
    }
    EXPECT_EQ(target->tls, row.tls);
    EXPECT_EQ(target->verify_name(), row.verify_name);
    EXPECT_EQ(target->host_header(), row.host_header);
  }
}

TEST(WebSocketTransport, DialsPlainAndTlsAddressesAndCarriesLibp2p) {
  struct Row {
    const char* pattern;
    bool tls;
  };
  // The three TLS rows have the same certificate checked against an SNI name, a DNS host and an IP
  // address.
  const std::vector<Row> rows = {
      {"/ip4/127.0.0.1/tcp/PORT/ws", false},
      {"/ip4/127.0.0.1/tcp/PORT/tls/sni/halvo.test/ws", true},
      {"/dns4/localhost/tcp/PORT/wss", true},
      {"/ip4/127.0.0.1/tcp/PORT/wss", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.pattern);
    asio::io_context io;
    asio::thread_pool pool(1);
    TestServer server(io, row.tls, Behaviour::Libp2p);
    const Keypair me = Keypair::generate();
    WebSocketConfig config;
    config.ca_file = data_file("websocket_test_ca.pem");
    WebSocketTransport transport(io, me, pool, config);
    const Multiaddr address =
        with_port(row.pattern, server.port()).with_peer_id(server.identity().peer_id());
    // The closure needs a name: its coroutine reaches the captures through it, so it must live
    // until run_task returns.
    auto task = [&]() -> Task<Expected<std::pair<std::shared_ptr<Connection>, core::Bytes>>> {
      auto conn = co_await transport.dial(address);
      if (!conn)
        co_return std::unexpected(conn.error());
      const std::array<std::string, 1> echo{"/echo/1"};
      auto s = co_await (*conn)->open_stream(echo);
      if (!s)
        co_return std::unexpected(s.error());
      core::Bytes payload(300000);
      for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<std::uint8_t>(i * 31);
      (void)co_await s->stream->write(payload);
      (void)co_await s->stream->close_write();
      // The server echoes after it has read to the end of the stream, so without the close_write
      // above both sides would wait for each other.
      auto back = co_await read_to_end(*s->stream, 1 << 22);
      if (!back)
        co_return std::unexpected(back.error());
      // The connection is handed out with the bytes so that its peer and addresses can still be
      // read below.
      co_return std::pair{std::move(*conn), std::move(*back)};
    };
    auto result = run_task(io, task());
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->first->remote_peer(), server.identity().peer_id());
    EXPECT_EQ(result->first->remote_address(), address);
    // The local end is the TCP socket's own address with the WebSocket layers on top.
    const std::string local = result->first->local_address().to_string();
    EXPECT_TRUE(local.starts_with("/ip4/127.0.0.1/tcp/")) << local;
    EXPECT_FALSE(local.starts_with("/ip4/127.0.0.1/tcp/0/")) << local;
    EXPECT_TRUE(local.ends_with("/ws")) << local;
    // The local address spells TLS as /tls/ws even where the dialled one said /wss; plain rows end
    // in the port and /ws.
    EXPECT_EQ(local.ends_with("/tls/ws"), row.tls) << local;
    ASSERT_EQ(result->second.size(), 300000u);
    // The pattern is cut to a byte: 12345 * 31 = 382695, which is 231 modulo 256. Neighbouring
    // bytes differ, so shifted data would show here.
    EXPECT_EQ(result->second[12345], static_cast<std::uint8_t>(12345 * 31));
    // The transport is destroyed before the pool, so work still running on the pool has to finish
    // first.
    pool.join();
  }
}

TEST(WebSocketTransport, RefusesCertificatesThatAreUntrustedOrForAnotherName) {
  struct Row {
    const char* name;
    const char* pattern;
    std::optional<std::string> ca_file;
  };
  // The first two rows offer the right name under a CA the client does not accept; the third
  // trusts the CA but asks for a name the certificate lacks. Both causes must give
  // HandshakeFailed.
  const std::vector<Row> rows = {
      {"signed by a CA the client does not trust", "/ip4/127.0.0.1/tcp/PORT/tls/sni/halvo.test/ws",
       data_file("websocket_other_ca.pem")},
      {"system roots only", "/ip4/127.0.0.1/tcp/PORT/tls/sni/halvo.test/ws", std::nullopt},
      {"certificate for another name", "/ip4/127.0.0.1/tcp/PORT/tls/sni/other.test/ws",
       data_file("websocket_test_ca.pem")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    asio::io_context io;
    asio::thread_pool pool(1);
    TestServer server(io, true, Behaviour::Libp2p);
    const Keypair me = Keypair::generate();
    WebSocketConfig config;
    config.ca_file = row.ca_file;
    WebSocketTransport transport(io, me, pool, config);
    // No peer id is in the address, so the failure cannot come from a peer mismatch.
    auto result = run_task(io, transport.dial(with_port(row.pattern, server.port())));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ErrorKind::HandshakeFailed) << result.error().message();
    pool.join();
  }
}

TEST(WebSocketTransport, DoesNotFollowRedirects) {
  asio::io_context io;
  asio::thread_pool pool(1);
  TestServer server(io, false, Behaviour::Redirect);
  const Keypair me = Keypair::generate();
  WebSocketTransport transport(io, me, pool);
  auto result =
      run_task(io, transport.dial(with_port("/ip4/127.0.0.1/tcp/PORT/ws", server.port())));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Protocol);
  // The status in the text shows that the dial failed on the server's answer and not on a later
  // connection attempt.
  EXPECT_NE(result.error().message().find("HTTP 301"), std::string::npos)
      << result.error().message();
  // A second attempt at this server after the 301 would raise the count to 2.
  EXPECT_EQ(server.connections(), 1);
  pool.join();
}

TEST(WebSocketTransport, RefusesMessagesOverTheSizeLimit) {
  asio::io_context io;
  asio::thread_pool pool(1);
  TestServer server(io, false, Behaviour::OversizedMessage);
  const Keypair me = Keypair::generate();
  WebSocketConfig config;
  // Below the 2000 bytes the server sends as one message, while the 4096-byte buffer further down
  // could hold it whole, so the limit alone can cause the error.
  config.max_message_size = 1024;
  WebSocketTransport transport(io, me, pool, config);
  auto task = [&]() -> Task<Expected<std::size_t>> {
    // connect yields the byte stream without the libp2p upgrade, which this server behaviour does
    // not speak, so the read error arrives directly.
    auto stream =
        co_await transport.connect(with_port("/ip4/127.0.0.1/tcp/PORT/ws", server.port()));
    if (!stream)
      co_return std::unexpected(stream.error());
    std::array<std::uint8_t, 4096> buffer{};
    std::size_t total = 0;
    for (;;) {
      auto n = co_await (*stream)->read_some(buffer);
      if (!n)
        co_return std::unexpected(n.error());
      // Zero bytes mean the end of the stream; returning a total here makes the test fail, since
      // an error is expected.
      if (*n == 0)
        co_return total;
      total += *n;
    }
  };
  auto result = run_task(io, task());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::LimitExceeded) << result.error().message();
  pool.join();
}

// The swarm sends WebSocket addresses to the WebSocket transport before its own DNS step, so a
// named /wss address is checked against its name, and a refused certificate fails the dial.
TEST(SwarmOverWebSocket, DialsWebSocketAddressesAndChecksTheirNames) {
  test::SwarmHarness h;
  asio::thread_pool pool(1);
  TestServer server(h.io(), true, Behaviour::Libp2p);
  SwarmConfig config = test::test_config();
  config.blocking_pool = &pool;
  config.websocket.ca_file = data_file("websocket_test_ca.pem");
  test::SwarmNode& node = h.add(config, false);
  const PeerId& remote = server.identity().peer_id();

  const Multiaddr named = with_port("/dns4/localhost/tcp/PORT/wss", server.port());
  // A true result means just that the dial was started; its outcome arrives as an event.
  ASSERT_TRUE(node.swarm->dial(DialOpts::to_peer(remote, {named})));
  ASSERT_TRUE(h.run_until([&] { return node.count<ConnectionEstablished>() == 1; }));
  EXPECT_EQ(node.all<ConnectionEstablished>()[0].endpoint.address, named.with_peer_id(remote));
  // The outer optional is empty until the coroutine ends; the inner Expected then holds the echo
  // or the error.
  std::optional<Expected<core::Bytes>> echoed;
  asio::co_spawn(
      node.swarm->executor(),
      [&]() -> Task<void> {
        std::vector<std::string> protocols{"/echo/1"};
        auto s = co_await node.swarm->open_stream(remote, std::move(protocols));
        if (!s) {
          echoed = std::unexpected(s.error());
          co_return;
        }
        const core::Bytes hello{'h', 'i'};
        (void)co_await s->stream->write(hello);
        (void)co_await s->stream->close_write();
        echoed = co_await read_to_end(*s->stream, 16);
      },
      asio::detached);
  ASSERT_TRUE(h.run_until([&] { return echoed.has_value(); }));
  ASSERT_TRUE(echoed->has_value()) << echoed->error().message();
  EXPECT_EQ(**echoed, (core::Bytes{'h', 'i'}));

  const Multiaddr other_name =
      with_port("/ip4/127.0.0.1/tcp/PORT/tls/sni/halvo.invalid/ws", server.port());
  // Always lets this dial go ahead although the peer is already connected.
  ASSERT_TRUE(node.swarm->dial(DialOpts::to_peer(remote, {other_name}, PeerCondition::Always)));
  ASSERT_TRUE(h.run_until([&] { return node.count<OutgoingConnectionError>() == 1; }));
  const std::string text = node.all<OutgoingConnectionError>()[0].error.display();
  EXPECT_NE(text.find("TLS certificate of halvo.invalid refused"), std::string::npos) << text;
  pool.join();
}

}  // namespace
}  // namespace halvo::libp2p
