#include "libp2p/quic/quic_transport.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/clock.h"
#include "libp2p/multistream.h"
#include "libp2p/quic/udp_batch.h"
#include "libp2p/unit/pipe_fixture_impl.h"

namespace halvo::libp2p {
namespace {

using namespace std::chrono_literals;

template <class T>
T run(asio::io_context& io, Task<T> task) {
  return test::run_task(io, std::move(task));
}

// Runs the context until `done` holds; a broken test ends after 30 s instead of hanging.
template <class Condition>
bool run_until(asio::io_context& io, Condition done) {
  io.restart();
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (!done() && std::chrono::steady_clock::now() < give_up) {
    io.run_one_for(10ms);
  }
  return done();
}

const std::vector<std::string> kEcho{"/halvo-test/echo/1.0.0"};

Task<void> echo(std::unique_ptr<QuicStream> stream) {
  auto agreed = co_await multistream_select_inbound(*stream, kEcho);
  if (!agreed) {
    co_return;
  }
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    auto n = co_await stream->read_some(buffer);
    if (!n || *n == 0) {
      break;
    }
    auto written = co_await stream->write(core::ByteView(buffer).first(*n));
    if (!written) {
      co_return;
    }
  }
  (void)co_await stream->close_write();
}

Task<void> serve_echo(std::shared_ptr<QuicConnection> connection) {
  for (;;) {
    auto stream = co_await connection->accept_stream();
    if (!stream) {
      co_return;
    }
    asio::co_spawn(connection->executor(), echo(std::move(*stream)), asio::detached);
  }
}

// A listening node on loopback; `serve` says what it does with each connection.
struct Node {
  explicit Node(asio::io_context& io, QuicConfig config = {}, bool serve = true)
      : transport(QuicTransport::create(io, identity, config).value()) {
    listener = transport->listen(Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1").value()).value();
    listener->start([this, serve](std::shared_ptr<QuicConnection> c) {
      inbound.push_back(c);
      if (serve) {
        asio::co_spawn(c->executor(), serve_echo(c), asio::detached);
      }
    });
  }
  ~Node() { listener->close(); }
  [[nodiscard]] Multiaddr address() const {
    return listener->local_address().with_peer_id(identity.peer_id());
  }

  Keypair identity = Keypair::generate();
  std::unique_ptr<QuicTransport> transport;
  std::shared_ptr<QuicListener> listener;
  std::vector<std::shared_ptr<QuicConnection>> inbound;
};

core::Bytes pattern(std::size_t size) {
  core::Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = static_cast<std::uint8_t>((i * 7919) >> 3);
  }
  return out;
}

// Sends `sent` on a new echo stream while reading what comes back, then half-closes: the bytes
// echoed, read to the end.
Task<Expected<core::Bytes>> echo_through(asio::io_context& io, QuicConnection& connection,
                                         const core::Bytes& sent) {
  auto stream = co_await connection.open_stream();
  if (!stream) {
    co_return std::unexpected(stream.error());
  }
  auto agreed = co_await multistream_select_outbound(**stream, kEcho);
  if (!agreed) {
    co_return std::unexpected(agreed.error());
  }
  auto reader = [&]() -> Task<Expected<core::Bytes>> {
    co_return co_await read_to_end(**stream, sent.size() + 1);
  };
  // Write and read at once: the echo writes back while it reads.
  auto back_task = asio::co_spawn(io, reader(), asio::use_awaitable);
  auto written = co_await (*stream)->write(sent);
  auto closed = co_await (*stream)->close_write();
  auto back = co_await std::move(back_task);
  if (!written) {
    co_return std::unexpected(written.error());
  }
  if (!closed) {
    co_return std::unexpected(closed.error());
  }
  co_return back;
}

TEST(QuicTransport, AddressesAreReadStrictly) {
  const struct {
    const char* text;
    bool ok;
  } rows[] = {
      {"/ip4/192.0.2.1/udp/4001/quic-v1", true},
      {"/ip6/2001:db8::1/udp/4001/quic-v1", true},
      {"/ip4/192.0.2.1/udp/4001/quic-v1/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA",
       true},
      {"/ip4/192.0.2.1/udp/4001/quic", false},
      {"/ip4/192.0.2.1/tcp/4001", false},
      {"/ip4/192.0.2.1/udp/4001", false},
      {"/dns4/example.com/udp/4001/quic-v1", false},
      {"/ip4/192.0.2.1/udp/4001/quic-v1/ws", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto endpoint = quic_endpoint_of(Multiaddr::parse(row.text).value());
    EXPECT_EQ(endpoint.has_value(), row.ok);
    if (endpoint) {
      EXPECT_EQ(endpoint->endpoint.port(), 4001);
      const auto back = quic_address_of(endpoint->endpoint).to_string();
      EXPECT_EQ(std::string(row.text).rfind(back, 0), 0u) << back;
    }
  }
}

TEST(QuicTransport, StreamsEchoBothWaysWithVerifiedPeers) {
  asio::io_context io;
  Node server(io);
  Keypair client_identity = Keypair::generate();
  auto client = QuicTransport::create(io, client_identity).value();

  auto connection = run(io, client->dial(server.address()));
  ASSERT_TRUE(connection.has_value()) << connection.error().message();
  ASSERT_TRUE((*connection)->remote_identity().has_value());
  EXPECT_EQ((*connection)->remote_identity()->peer_id, server.identity.peer_id());
  ASSERT_TRUE(run_until(io, [&] { return server.inbound.size() == 1; }));
  EXPECT_EQ(server.inbound[0]->remote_identity()->peer_id, client_identity.peer_id());

  // Several streams at once, each larger than a window's worth of packets, each echoed whole.
  const std::size_t sizes[] = {1, 1000, 300000, 3000000};
  int done = 0;
  for (std::size_t size : sizes) {
    asio::co_spawn(
        io,
        [&, size]() -> Task<void> {
          const core::Bytes sent = pattern(size);
          auto back = co_await echo_through(io, **connection, sent);
          EXPECT_TRUE(back.has_value()) << size << ": " << back.error().message();
          if (back) {
            EXPECT_EQ(*back, sent) << size;
          }
          ++done;
        },
        asio::detached);
  }
  ASSERT_TRUE(run_until(io, [&] { return done == 4; }));
  (*connection)->close();
  ASSERT_TRUE(run_until(io, [&] { return server.inbound[0]->is_closed(); }));
}

TEST(QuicTransport, AWrongPeerIdFailsTheHandshake) {
  asio::io_context io;
  Node server(io);
  auto client = QuicTransport::create(io, Keypair::generate()).value();
  const Multiaddr wrong =
      server.listener->local_address().with_peer_id(Keypair::generate().peer_id());
  auto connection = run(io, client->dial(wrong));
  ASSERT_FALSE(connection.has_value());
  EXPECT_EQ(connection.error().kind(), ErrorKind::WrongPeerId) << connection.error().message();
  // The listener never hands out a connection whose handshake did not finish.
  run_until(io, [&] {
    return server.listener->connection_count() == 0 && server.listener->handshaking_count() == 0;
  });
  EXPECT_TRUE(server.inbound.empty());
  EXPECT_EQ(server.listener->handshaking_count(), 0u);
}

// A server that never reads and a client connected to it, with small bounds.
struct QuietPair {
  QuietPair() {
    config.stream_window = 64 * 1024;
    config.connection_window = 96 * 1024;
    config.max_concurrent_streams = 4;
    server.emplace(io, config, /*serve=*/false);
    client = QuicTransport::create(io, Keypair::generate(), config).value();
    connection = run(io, client->dial(server->address())).value();
    EXPECT_TRUE(run_until(io, [&] { return server->inbound.size() == 1; }));
  }
  QuicConnection& inbound() { return *server->inbound.at(0); }

  asio::io_context io;
  QuicConfig config;
  std::optional<Node> server;
  std::unique_ptr<QuicTransport> client;
  std::shared_ptr<QuicConnection> connection;
};

TEST(QuicTransport, APeerThatDoesNotReadHoldsNoMoreThanTheWindows) {
  QuietPair pair;
  auto& io = pair.io;
  const std::size_t window = pair.config.connection_window;
  // Four streams write far more than the windows (4 stream windows are more than the two
  // connection windows a connection may hold); nobody reads on the other side.
  const core::Bytes big = pattern(4 * pair.config.max_unacked_per_stream);
  std::vector<std::unique_ptr<QuicStream>> streams;
  int writes_done = 0;
  for (int i = 0; i < 4; ++i) {
    streams.push_back(run(io, pair.connection->open_stream()).value());
    asio::co_spawn(
        io,
        [&, stream = streams.back().get()]() -> Task<void> {
          auto written = co_await stream->write(big);
          if (written) {
            ++writes_done;
          }
        },
        asio::detached);
  }
  ASSERT_TRUE(run_until(io, [&] { return pair.inbound().held_receive_bytes() >= window; }));
  // Give the writers every chance to push more; the held bytes stay within two windows.
  for (int i = 0; i < 2000; ++i) {
    io.poll();
  }
  EXPECT_LE(pair.inbound().held_receive_bytes(), 2 * window);
  EXPECT_EQ(writes_done, 0);
  EXPECT_LE(pair.connection->held_send_bytes(), 4 * pair.config.max_unacked_per_stream);
}

TEST(QuicTransport, AStreamLeftUnreadDoesNotStallTheOthers) {
  QuietPair pair;
  auto& io = pair.io;
  // The stream window is two thirds of the connection window, as in the default settings.
  const core::Bytes big = pattern(2 * pair.config.max_unacked_per_stream);
  std::vector<std::unique_ptr<QuicStream>> streams;
  for (int i = 0; i < 2; ++i) {
    streams.push_back(run(io, pair.connection->open_stream()).value());
    asio::co_spawn(
        io,
        [&, stream = streams.back().get()]() -> Task<void> { (void)co_await stream->write(big); },
        asio::detached);
  }
  ASSERT_TRUE(run_until(io, [&] { return pair.inbound().pending_inbound_count() == 2; }));
  // The first stream is read to 1 MiB while the second fills its window and stays unread.
  auto accepted = run(io, pair.inbound().accept_stream()).value();
  std::vector<std::uint8_t> buffer(1 << 20);
  std::size_t read = 0;
  while (read < buffer.size()) {
    auto n = run(io, accepted->read_some(std::span(buffer).subspan(read)));
    ASSERT_TRUE(n.has_value());
    read += *n;
  }
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), big.begin()));
  EXPECT_LE(pair.inbound().held_receive_bytes(), 2 * pair.config.connection_window);
}

TEST(QuicTransport, APeerOpensNoMoreStreamsThanAllowed) {
  QuietPair pair;
  auto& io = pair.io;
  std::vector<std::unique_ptr<QuicStream>> streams;
  for (int i = 0; i < 4; ++i) {
    streams.push_back(run(io, pair.connection->open_stream()).value());
    ASSERT_TRUE(run(io, streams.back()->write(core::as_bytes("x"))).has_value());
  }
  bool fifth_open = false;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        auto stream = co_await pair.connection->open_stream();
        fifth_open = stream.has_value();
        if (stream) {
          streams.push_back(std::move(*stream));
        }
      },
      asio::detached);
  ASSERT_TRUE(run_until(io, [&] { return pair.inbound().pending_inbound_count() == 4; }));
  for (int i = 0; i < 2000; ++i) {
    io.poll();
  }
  EXPECT_FALSE(fifth_open);
  EXPECT_LE(pair.inbound().stream_count(), 4u);

  // Once one of the peer's streams ends (the server resets it, the client drops it), the
  // waiting one opens.
  auto accepted = run(io, pair.inbound().accept_stream()).value();
  accepted->reset();
  streams[0].reset();
  ASSERT_TRUE(run_until(io, [&] { return fifth_open; }));
}

TEST(QuicTransport, KeepAliveHoldsAQuietConnectionAndTheIdleTimeOutEndsADeadOne) {
  core::ManualClock clock;
  clock.advance(1s);
  QuicConfig config;
  config.clock = &clock;
  asio::io_context server_io;
  asio::io_context client_io;
  Node server(server_io, config);
  auto client = QuicTransport::create(client_io, Keypair::generate(), config).value();

  // Drives both sides until the dial ends.
  std::optional<Expected<std::shared_ptr<QuicConnection>>> dialled;
  asio::co_spawn(
      client_io, [&]() -> Task<void> { dialled = co_await client->dial(server.address()); },
      asio::detached);
  for (int i = 0; i < 20000 && !dialled; ++i) {
    server_io.poll();
    client_io.poll();
  }
  ASSERT_TRUE(dialled && dialled->has_value());
  auto connection = **dialled;

  auto step_both = [&](std::chrono::milliseconds step, bool server_alive) {
    clock.advance(step);
    for (int i = 0; i < 2; ++i) {
      server_io.restart();
      client_io.restart();
      if (server_alive) {
        server_io.run_for(1ms);
      }
      client_io.run_for(1ms);
    }
  };
  // 3000 s without a byte of application data: far past the idle time-out of 2100 s, yet the
  // keep-alive every 5 s holds the connection.
  for (int i = 0; i < 750; ++i) {
    step_both(4000ms, true);
  }
  EXPECT_FALSE(connection->is_closed());
  ASSERT_EQ(server.inbound.size(), 1u);
  EXPECT_FALSE(server.inbound[0]->is_closed());

  // The server goes silent: the client ends the connection after the idle time-out.
  for (int i = 0; i < 300 && !connection->is_closed(); ++i) {
    step_both(10000ms, false);
  }
  ASSERT_TRUE(connection->is_closed());
  EXPECT_EQ(connection->close_reason()->kind(), ErrorKind::Timeout);
}

// Runs of full datagrams leave in one segmented send; a path whose kernel refuses that (here
// the dialler's own socket with SO_NO_CHECK, which the kernel answers with EINVAL for every
// segmented send, as it answers EIO on devices without checksum offload) must carry the same
// bytes, one datagram at a time.
TEST(QuicTransport, DatagramRunsArriveWhetherOrNotTheKernelSegmentsThem) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "segmentation refused" : "segmentation taken");
    asio::io_context io;
    Node server(io);
    const auto target = quic_endpoint_of(server.address()).value();
    auto socket = std::make_shared<asio::ip::udp::socket>(io);
    socket->open(asio::ip::udp::v4());
    socket->bind(asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    socket->connect(target.endpoint);
    socket->non_blocking(true);
    detail::configure_quic_socket(*socket);
    if (refused) {
      const int on = 1;
      ASSERT_EQ(::setsockopt(socket->native_handle(), SOL_SOCKET, SO_NO_CHECK, &on, sizeof(on)), 0);
    }
    const Keypair identity = Keypair::generate();
    auto credentials = detail::QuicCredentials::create(
                           make_tls_certificate(identity, std::chrono::system_clock::now()).value())
                           .value();
    auto connection =
        QuicConnection::create_client(socket, target.endpoint, credentials, target.peer, {})
            .value();
    connection->on_closed([socket] {
      boost::system::error_code ignored;
      socket->close(ignored);
    });
    asio::co_spawn(io, receive_for_connection(socket, connection), asio::detached);
    auto verified = run(io, connection->handshake());
    ASSERT_TRUE(verified.has_value()) << verified.error().message();

    const core::Bytes sent = pattern(3000000);
    std::optional<Expected<core::Bytes>> back;
    asio::co_spawn(
        io, [&]() -> Task<void> { back = co_await echo_through(io, *connection, sent); },
        asio::detached);
    // Bounded: a sender that kept trying the refused sends would lose every run and stall.
    ASSERT_TRUE(run_until(io, [&] { return back.has_value(); }));
    ASSERT_TRUE(back->has_value()) << back->error().message();
    EXPECT_TRUE(**back == sent);
    // The refusal was met (a run was tried and fell back) and did not lose the bytes.
    EXPECT_EQ(connection->segmentation_offload(), !refused);
    connection->close();
    ASSERT_TRUE(run_until(io, [&] { return server.inbound.at(0)->is_closed(); }));
  }
}

// A listener that dials from its own socket (a hole punch: the peer knows that port) while the
// peer sends it datagrams of random bytes, before and during the handshake and while data flows;
// the same socket keeps taking inbound connections beside the dialled one.
TEST(QuicTransport, AListenerDialsFromItsOwnSocketThroughRandomDatagrams) {
  asio::io_context io;
  Node a(io);
  Node b(io);
  const auto a_endpoint = quic_endpoint_of(a.listener->local_address()).value().endpoint;
  const auto b_endpoint = quic_endpoint_of(b.listener->local_address()).value().endpoint;

  // Datagrams that come before any connection to them are dropped by the listener.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(b.listener->send_punch_packet(a_endpoint).has_value());
  }
  std::optional<Expected<std::shared_ptr<QuicConnection>>> dialled;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        dialled = co_await a.listener->dial(b_endpoint, b.identity.peer_id());
      },
      asio::detached);
  // The client's first flight is out and its connection shares the socket: more random
  // datagrams reach it during the handshake.
  ASSERT_TRUE(run_until(io, [&] { return a.listener->connection_count() == 1; }));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(b.listener->send_punch_packet(a_endpoint).has_value());
  }
  ASSERT_TRUE(run_until(io, [&] { return dialled.has_value(); }));
  ASSERT_TRUE(dialled->has_value()) << dialled->error().message();
  auto connection = **dialled;
  EXPECT_EQ(connection->remote_identity()->peer_id, b.identity.peer_id());
  EXPECT_EQ(connection->local_endpoint(), a_endpoint);
  ASSERT_TRUE(run_until(io, [&] { return b.inbound.size() == 1; }));
  // The peer saw the connection come from the listen port.
  EXPECT_EQ(b.inbound[0]->remote_endpoint(), a_endpoint);
  EXPECT_EQ(b.inbound[0]->remote_identity()->peer_id, a.identity.peer_id());

  // Data flows with random datagrams in between.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(b.listener->send_punch_packet(a_endpoint).has_value());
  }
  const core::Bytes sent = pattern(200000);
  auto back = run(io, echo_through(io, *connection, sent));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, sent);
  EXPECT_FALSE(connection->is_closed());

  // A second dial to the same peer address could not be told apart on the socket.
  auto again = run(io, a.listener->dial(b_endpoint, std::nullopt));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), ErrorKind::InvalidInput) << again.error().message();

  // An inbound connection on the same socket works beside the dialled one.
  auto client = QuicTransport::create(io, Keypair::generate()).value();
  auto inbound = run(io, client->dial(a.address()));
  ASSERT_TRUE(inbound.has_value()) << inbound.error().message();
  ASSERT_TRUE(run_until(io, [&] { return a.inbound.size() == 1; }));
  EXPECT_EQ(a.listener->connection_count(), 2u);
  auto inbound_back = run(io, echo_through(io, **inbound, sent));
  ASSERT_TRUE(inbound_back.has_value()) << inbound_back.error().message();
  EXPECT_EQ(*inbound_back, sent);

  // The dialled connection leaves the listener's table when it ends.
  connection->close();
  ASSERT_TRUE(run_until(io, [&] { return a.listener->connection_count() == 1; }));
  (*inbound)->close();
}

}  // namespace
}  // namespace halvo::libp2p
