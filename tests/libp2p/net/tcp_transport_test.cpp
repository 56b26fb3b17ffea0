/*
 * Exercises the TCP transport end to end over loopback: dialling, listening, the upgrade to an
 * encrypted multiplexed connection, its deadlines, a stalled peer, name resolution and the socket
 * options. EchoNode is the well-behaved remote, whose accept callback starts a serving coroutine
 * for each connection; StalledPeer is the one that upgrades and then goes silent. Client and
 * server share one io_context, so nothing moves on either side except while a test drives it
 * through run, run_for or the like. Work on an established connection is spawned on that
 * connection's own executor, and its result is awaited from the test.
 */
#include "libp2p/tcp_transport.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/clock.h"
#include "libp2p/connection_bounds.h"
#include "libp2p/multistream.h"
#include "libp2p/noise_channel.h"
#include "libp2p/unit/pipe_fixture_impl.h"

namespace halvo::libp2p {
namespace {

template <class T>
T run(asio::io_context& io, Task<T> task) {
  return test::run_task(io, std::move(task));
}

const std::vector<std::string> kEcho{"/halvo-test/echo/1.0.0"};

// A listening node that echoes every stream of the echo protocol.
struct EchoNode {
  // Port 0 lets the system pick a free port, so the real one is known only from the listener's
  // local address. The transport is built from identity, which therefore has to stay declared
  // before it.
  EchoNode(asio::io_context& io, UpgradeConfig config = {}) : transport(io, identity, config) {
    listener = transport.listen(Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value()).value();
    listener->start(
        [this](std::shared_ptr<Connection> c) {
          // Kept so that tests can inspect the accepted side; serve gets its own shared pointer
          // and does not depend on this list.
          inbound.push_back(c);
          asio::co_spawn(c->executor(), serve(c), asio::detached);
        },
        [this](const Multiaddr&, const Error& e) { failures.push_back(e); });
  }
  // Both callbacks given to start capture this, so the listener is closed before the members they
  // append to are destroyed.
  ~EchoNode() { listener->close(); }

  // Static, with the connection passed by value: the coroutine frame holds the connection and
  // never touches the node.
  static Task<void> serve(std::shared_ptr<Connection> c) {
    while (true) {
      auto s = co_await c->accept_stream(kEcho);
      if (!s)
        co_return;
      // Each stream is echoed in its own coroutine, so a long transfer does not keep the loop from
      // accepting the next stream.
      asio::co_spawn(
          c->executor(),
          [stream = std::shared_ptr<ByteStream>(std::move(s->stream))]() -> Task<void> {
            std::vector<std::uint8_t> buf(65536);
            while (true) {
              auto n = co_await stream->read_some(buf);
              // The end of the stream and a read error both leave the loop and close the write
              // side, which lets the other end's read_to_end finish. A failed write returns
              // without that.
              if (!n || *n == 0)
                break;
              auto w = co_await stream->write(core::ByteView(buf).first(*n));
              if (!w)
                co_return;
            }
            (void)co_await stream->close_write();
          },
          asio::detached);
    }
  }

  // Carries the port actually bound plus the node's peer id, which the dialer compares with the
  // identity it meets.
  Multiaddr address() const { return listener->local_address().with_peer_id(identity.peer_id()); }

  Keypair identity = Keypair::generate();
  TcpTransport transport;
  std::shared_ptr<TcpListener> listener;
  std::vector<std::shared_ptr<Connection>> inbound;
  std::vector<Error> failures;
};

// Writes and reads at the same time: the server echoes as it receives, so a writer that finished
// before reading could block for good once the buffers in both directions were full. The two
// coroutines share ownership of the stream, since either may finish last.
Task<Expected<core::Bytes>> echo_once(std::shared_ptr<Connection> c, core::Bytes data) {
  auto opened = co_await c->open_stream(kEcho);
  if (!opened)
    co_return std::unexpected(opened.error());
  std::shared_ptr<ByteStream> stream(std::move(opened->stream));
  asio::co_spawn(
      c->executor(),
      [stream, data]() -> Task<void> {
        if (co_await stream->write(data))
          (void)co_await stream->close_write();
      },
      asio::detached);
  // The limit is one byte above the expected size, so a correct echo stays below it.
  co_return co_await read_to_end(*stream, data.size() + 1);
}

TEST(TcpTransport, DialUpgradesBothWaysAndCarriesAnEchoStream) {
  asio::io_context io;
  EchoNode server(io);
  const Keypair me = Keypair::generate();
  TcpTransport client(io, me);
  auto connection = run(io, client.dial(server.address()));
  ASSERT_TRUE(connection.has_value()) << connection.error().message();
  auto c = *connection;
  EXPECT_EQ(c->remote_peer(), server.identity.peer_id());
  EXPECT_EQ(c->remote_address(), server.address());
  EXPECT_EQ(c->direction(), ConnectionDirection::Outbound);

  core::Bytes data(3 * 1024 * 1024);
  // The low byte of i alone would repeat every 256 bytes. Mixing in i >> 9 makes neighbouring
  // 512-byte blocks differ: byte 0 is 0, while byte 512 is 0 ^ 1 = 1. A block lost or swapped with
  // its neighbour then shows up in the comparison.
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<std::uint8_t>(i ^ (i >> 9));
  auto echoed = run(io, asio::co_spawn(c->executor(), echo_once(c, data), asio::use_awaitable));
  ASSERT_TRUE(echoed.has_value()) << echoed.error().message();
  EXPECT_EQ(*echoed, data);
  ASSERT_EQ(server.inbound.size(), 1u);
  EXPECT_EQ(server.inbound[0]->remote_peer(), me.peer_id());
  EXPECT_EQ(server.inbound[0]->direction(), ConnectionDirection::Inbound);

  // An unsupported protocol is declined and the connection stays usable.
  const std::vector<std::string> other{"/other/1.0.0"};
  auto declined =
      run(io, asio::co_spawn(c->executor(), c->open_stream(other), asio::use_awaitable));
  ASSERT_FALSE(declined.has_value());
  EXPECT_EQ(declined.error().kind(), ErrorKind::NotAvailable);
  auto again = run(
      io, asio::co_spawn(c->executor(), echo_once(c, core::to_bytes("x")), asio::use_awaitable));
  EXPECT_EQ(again.value(), core::to_bytes("x"));
  run(io, asio::co_spawn(c->executor(), c->close(), asio::use_awaitable));
}

// The address is reachable and only the peer id is wrong, so the failure has to come from the
// identity check and not from connecting.
TEST(TcpTransport, DialWithAnotherPeersIdIsRefused) {
  asio::io_context io;
  EchoNode server(io);
  const Keypair me = Keypair::generate();
  TcpTransport client(io, me);
  const Keypair someone_else = Keypair::generate();
  const auto wrong = server.listener->local_address().with_peer_id(someone_else.peer_id());
  auto connection = run(io, client.dial(wrong));
  ASSERT_FALSE(connection.has_value());
  EXPECT_EQ(connection.error().kind(), ErrorKind::WrongPeerId);
}

TEST(TcpTransport, SilentRemotesHitTheUpgradeDeadlineOnBothSides) {
  asio::io_context io;
  UpgradeConfig quick;
  quick.upgrade_timeout = std::chrono::milliseconds(300);
  // A dialer that connects and says nothing: the listener gives up on it.
  EchoNode server(io, quick);
  asio::ip::tcp::socket silent(io);
  // Component 0 of the listening address is the ip4 part and component 1 the tcp part, whose
  // number is the port.
  silent.connect(
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                              *server.listener->local_address().components()[1].number()));
  // A listener that accepts and says nothing: the dialer gives up on it.
  asio::ip::tcp::acceptor mute(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const Keypair me = Keypair::generate();
  TcpTransport client(io, me, quick);
  // The system completes the TCP handshake from the listen backlog although accept is never
  // called, so the dial connects and then waits in the upgrade. The address has no peer id, which
  // leaves the deadline as the expected failure.
  const auto mute_addr = tcp_endpoint_address(mute.local_endpoint());
  auto connection = run(io, client.dial(mute_addr));
  ASSERT_FALSE(connection.has_value());
  EXPECT_EQ(connection.error().kind(), ErrorKind::Timeout);
  io.restart();
  // Longer than the 300 ms deadline, so the listener's own time-out has also passed and been
  // reported by the time failures is checked.
  io.run_for(std::chrono::milliseconds(500));
  ASSERT_EQ(server.failures.size(), 1u);
  EXPECT_EQ(server.failures[0].kind(), ErrorKind::Timeout);
  EXPECT_TRUE(server.inbound.empty());
}

// A listener that completes the upgrade (multistream, Noise, Yamux negotiation) and then
// neither reads nor closes: it holds the socket with a small receive buffer.
struct StalledPeer {
  // The receive buffer is set before listen so that accepted sockets start out with the small
  // size; this is why the acceptor is opened, bound and set listening in separate steps.
  explicit StalledPeer(asio::io_context& io) : acceptor(io) {
    const asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(at.protocol());
    acceptor.set_option(asio::socket_base::receive_buffer_size(4096));
    acceptor.bind(at);
    acceptor.listen();
    asio::co_spawn(io, serve(), asio::detached);
  }
  Task<void> serve() {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    auto raw = std::make_unique<TcpStream>(std::move(socket));
    const std::vector<std::string> noise{std::string(kNoiseProtocol)};
    const std::vector<std::string> yamux{std::string(kYamuxProtocol)};
    // The order is that of the dialer's upgrade: Noise is agreed on the bare socket, then Yamux
    // inside the encrypted channel. No Yamux session is created afterwards, so no frame is read or
    // answered.
    if (!co_await multistream_select_inbound(*raw, noise))
      co_return;
    auto channel = co_await noise_secure_inbound(std::move(raw), identity);
    if (!channel)
      co_return;
    if (!co_await multistream_select_inbound(*channel->stream, yamux))
      co_return;
    // Owning the channel keeps the socket open. If it were dropped here, the client would see a
    // closed connection instead of a stall.
    held = std::move(channel->stream);  // never read again
    upgraded = true;
  }
  Multiaddr address() const {
    return tcp_endpoint_address(acceptor.local_endpoint()).with_peer_id(identity.peer_id());
  }
  Keypair identity = Keypair::generate();
  asio::ip::tcp::acceptor acceptor;
  std::unique_ptr<ByteStream> held;
  bool upgraded = false;
};

// Over loopback TCP: a peer that takes the connection and then never reads while 64 streams
// each write 1 MiB. The socket buffers fill, the writers wait with bounded memory held, and
// the write stall time-out (virtual time) ends the connection with its reason and every writer
// with an error.
TEST(TcpTransport, APeerThatNeverReadsEndsTheConnectionAndEveryWriter) {
  asio::io_context io;
  core::ManualClock clock;
  StalledPeer peer(io);
  UpgradeConfig config;
  config.yamux.clock = &clock;
  const Keypair me = Keypair::generate();
  TcpTransport client(io, me, config);
  auto connection = run(io, client.dial(peer.address()));
  ASSERT_TRUE(connection.has_value()) << connection.error().message();
  auto c = *connection;
  auto& session = c->session();

  constexpr std::size_t kStreams = 64;
  const core::Bytes data(1024 * 1024, 0x42);
  std::vector<std::unique_ptr<ByteStream>> streams;
  // The outer optional stays empty while a write is still waiting; once set, it holds that write's
  // result. The vector has its full size from the start, so the coroutines can store into it by
  // index.
  std::vector<std::optional<Expected<void>>> written(kStreams);
  for (std::size_t i = 0; i < kStreams; ++i) {
    // Opened on the session directly, because c->open_stream also negotiates a protocol and this
    // peer would never reply.
    auto s = run(io, asio::co_spawn(c->executor(), session.open_stream(), asio::use_awaitable));
    ASSERT_TRUE(s.has_value());
    streams.push_back(std::move(*s));
    // The index is captured by value because the loop variable changes before the coroutine runs;
    // the vectors are captured by reference and outlive the writers.
    asio::co_spawn(
        c->executor(), [&, i]() -> Task<void> { written[i] = co_await streams[i]->write(data); },
        asio::detached);
  }
  auto ended = [&] {
    return std::count_if(written.begin(), written.end(),
                         [](const auto& w) { return w.has_value(); });
  };
  // Until the buffers are full: nothing moves for a while (no assertion on how long).
  const std::size_t bound =
      2 * (config.yamux.max_write_queue + config.yamux.max_send_piece + kYamuxMaxControlBytes);
  std::size_t most = 0;
  std::size_t last = SIZE_MAX;
  // Ends after five samples in a row equal to the one before, taken up to 20 ms apart; any change
  // resets the count. Starting last at SIZE_MAX keeps the first sample from counting as quiet.
  for (int quiet = 0; quiet < 5;) {
    io.restart();
    io.run_for(std::chrono::milliseconds(20));
    const std::size_t held = session.held_bytes();
    most = std::max(most, held);
    quiet = held == last ? quiet + 1 : 0;
    last = held;
  }
  EXPECT_TRUE(peer.upgraded);
  // The manual clock has not been advanced yet, so the stall time-out cannot have fired and every
  // writer must still be waiting.
  EXPECT_EQ(ended(), 0);
  EXPECT_FALSE(session.is_closed());
  EXPECT_LE(most, bound);

  // Virtual time in one-second steps: the connection ends within the time-out (twice it, as an
  // upper guard for a fill that went on after the quiet spell above).
  const auto step = std::chrono::seconds(1);
  std::chrono::seconds waited{0};
  while (ended() < static_cast<std::ptrdiff_t>(kStreams) && waited < 2 * kYamuxWriteStallTimeout) {
    // Each virtual second is followed by a short real run of the loop, so that handlers made ready
    // by the new time can execute before the next step.
    clock.advance(step);
    waited += step;
    io.restart();
    io.run_for(std::chrono::milliseconds(10));
    most = std::max(most, session.held_bytes());
  }
  io.restart();
  io.run_for(std::chrono::milliseconds(50));
  // Guards against ending too early, with one step of slack: for the 30000 ms named in the reason
  // below, at least 29 virtual seconds must have passed.
  EXPECT_GE(waited, std::chrono::duration_cast<std::chrono::seconds>(kYamuxWriteStallTimeout) -
                        std::chrono::seconds(1));
  ASSERT_EQ(ended(), static_cast<std::ptrdiff_t>(kStreams));
  const std::string reason = "yamux write made no progress for 30000 ms: the peer does not read";
  for (const auto& w : written) {
    ASSERT_FALSE(w->has_value());
    EXPECT_EQ(w->error().message(), reason);
  }
  ASSERT_TRUE(c->is_closed());
  EXPECT_EQ(run(io, session.wait_closed()).message(), reason);  // one thread: no strand hop
  EXPECT_LE(most, bound);
  // Ending the session must also release what it had queued for the writers.
  EXPECT_EQ(session.held_bytes(), 0u);
}

TEST(TcpTransport, NamesAreRefusedAndResolvedOnTheBlockingPool) {
  asio::io_context io;
  asio::thread_pool pool(1);
  const Keypair me = Keypair::generate();
  TcpTransport client(io, me);
  struct Row {
    const char* addr;
    ErrorKind kind;
  };
  // A plain dial takes neither names nor other transports; a name has to go through
  // resolve_dns_address or dial_resolved.
  const Row refused[] = {
      {"/dns4/localhost/tcp/1", ErrorKind::Unsupported},
      {"/ip4/127.0.0.1/udp/1/quic-v1", ErrorKind::Unsupported},
      {"/ip4/127.0.0.1/tcp/1/ws", ErrorKind::Unsupported},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.addr);
    auto c = run(io, client.dial(Multiaddr::parse(row.addr).value()));
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().kind(), row.kind);
  }
  auto resolved =
      run(io, resolve_dns_address(Multiaddr::parse("/dns4/localhost/tcp/4001").value(), pool));
  ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
  ASSERT_FALSE(resolved->empty());
  EXPECT_EQ(resolved->front().to_string(), "/ip4/127.0.0.1/tcp/4001");
  // An address that already holds an IP comes back unchanged.
  auto plain = run(io, resolve_dns_address(Multiaddr::parse("/ip4/10.0.0.1/tcp/1").value(), pool));
  EXPECT_EQ(plain.value().front().to_string(), "/ip4/10.0.0.1/tcp/1");

  // A name resolved first and then dialled.
  EchoNode server(io);
  const auto port = *server.listener->local_address().components()[1].number();
  // The peer id is attached to the name address, so the identity is still checked after the name
  // has been resolved.
  auto by_name = Multiaddr::parse("/dns4/localhost/tcp/" + std::to_string(port))
                     .value()
                     .with_peer_id(server.identity.peer_id());
  auto c = run(io, client.dial_resolved(by_name, pool));
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ((*c)->remote_peer(), server.identity.peer_id());
  pool.join();
}

// Every TCP connection gets keep-alive with the probe timing of connection_bounds.h and the
// user time-out for unacknowledged data.
TEST(TcpConnectionOptions, KeepAliveAndUserTimeOutWithTheBoundedTiming) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket server = acceptor.accept();
  // Without the options no keep-alive is reported, which shows that the values checked below come
  // from set_connection_options. The loop covers both the connecting and the accepted socket.
  EXPECT_FALSE(tcp_keep_alive(server).has_value());
  for (auto* socket : {&client, &server}) {
    set_connection_options(*socket);
    const auto keep_alive = tcp_keep_alive(*socket);
    ASSERT_TRUE(keep_alive.has_value());
    EXPECT_EQ(keep_alive->idle_seconds, kTcpKeepAliveIdleSeconds);
    EXPECT_EQ(keep_alive->interval_seconds, kTcpKeepAliveIntervalSeconds);
    EXPECT_EQ(keep_alive->probes, kTcpKeepAliveProbes);
    EXPECT_EQ(keep_alive->user_timeout_ms, kTcpUserTimeoutMs);
    asio::ip::tcp::no_delay no_delay;
    socket->get_option(no_delay);
    EXPECT_TRUE(no_delay.value());
  }
}

}  // namespace
}  // namespace halvo::libp2p
