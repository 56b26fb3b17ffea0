#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/log.h"
#include "core/spawn_logged.h"
#include "libp2p/connection_bounds.h"
#include "libp2p/net/swarm_fixture.h"

namespace halvo::libp2p {
namespace {

using test::SettleBefore;
using test::SwarmHarness;
using test::SwarmNode;
using test::test_config;

// A TCP relay between two swarms that can be cut: once cut, it forwards nothing and reads
// nothing, as a path that drops every packet (the dialler's writes fill the socket buffers and
// then stay in flight). Its sockets take small receive buffers so that they fill quickly.
class CuttablePath {
 public:
  CuttablePath(asio::io_context& io, std::uint16_t to_port) : io_(io), to_port_(to_port) {
    const asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(at.protocol());
    acceptor_.set_option(asio::socket_base::receive_buffer_size(4096));
    acceptor_.bind(at);
    acceptor_.listen();
    asio::co_spawn(io_, serve(), asio::detached);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  void cut() {
    cut_ = true;
    never_.expires_at(std::chrono::steady_clock::time_point::max());
  }
  ~CuttablePath() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    a_.close(ignored);
    b_.close(ignored);
  }

 private:
  Task<void> serve() {
    auto [ec] = co_await acceptor_.async_accept(a_, asio::as_tuple(asio::use_awaitable));
    if (ec)
      co_return;
    auto [ec2] = co_await b_.async_connect({asio::ip::make_address("127.0.0.1"), to_port_},
                                           asio::as_tuple(asio::use_awaitable));
    if (ec2)
      co_return;
    asio::co_spawn(io_, pump(a_, b_), asio::detached);
    asio::co_spawn(io_, pump(b_, a_), asio::detached);
  }
  Task<void> pump(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to) {
    std::array<std::uint8_t, 4096> buffer{};
    while (true) {
      if (cut_) {
        (void)co_await never_.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return;
      }
      auto [ec, n] =
          co_await from.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (ec || cut_)
        continue;
      auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buffer.data(), n),
                                                  asio::as_tuple(asio::use_awaitable));
      (void)wn;
      if (wec)
        co_return;
    }
  }

  asio::io_context& io_;
  std::uint16_t to_port_;
  asio::ip::tcp::acceptor acceptor_{io_};
  asio::ip::tcp::socket a_{io_};
  asio::ip::tcp::socket b_{io_};
  asio::steady_timer never_{io_};
  bool cut_ = false;
};

// A path cut while this side keeps writing a stream: its transport write stays in flight for
// good, yet the failed pings close the connection and the writer fails with the rule's reason.
// Real time with short ping settings (200 ms interval and time-out, which also bound the ping
// stream's negotiation): the rule acts after about 3 x 400 ms, while the only other way out,
// the write-stall time-out, comes at 30 s; the reason tells which one acted.
TEST(DeadPath, TheFailedPingRuleEndsAConnectionWhoseWritesAreStuck) {
#if defined(__SANITIZE_ADDRESS__)
  // It needs the stack's full speed: tens of MiB written, or sockets opened faster than the node
  // accepts them. Several times slower under the sanitizer, its set-up no longer happens.
  GTEST_SKIP() << "needs an unsanitized build";
#endif
  std::optional<Expected<void>> ended;
  std::size_t written = 0;
  SwarmHarness h;
  SwarmConfig pinging = test_config();
  pinging.ping.enabled = true;
  pinging.ping.interval = std::chrono::milliseconds(200);
  // A ping waits behind the 64 MiB the writer queues first; on a loaded machine 200 ms was too
  // short for that and the rule closed the connection before the path was ever cut.
  pinging.ping.timeout = std::chrono::seconds(1);
  pinging.upgrade.stream_negotiation_timeout = std::chrono::seconds(1);
  SwarmNode& a = h.add(pinging, false);
  SwarmConfig answering = test_config();
  answering.ping.enabled = true;
  answering.ping.interval = std::chrono::hours(1);
  SwarmNode& b = h.add(answering);
  const std::string sink = "/halvo-test/sink/1.0.0";
  b.swarm->set_stream_handler(sink, [](NegotiatedStream s, PeerId, ConnectionId) -> Task<void> {
    std::vector<std::uint8_t> buffer(65536);
    while (true) {
      auto n = co_await s.stream->read_some(buffer);
      if (!n || *n == 0)
        co_return;
    }
  });
  CuttablePath path(h.io(), static_cast<std::uint16_t>(*b.listen_addr->components()[1].number()));
  const auto via = Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(path.port())).value();
  ASSERT_TRUE(a.swarm->dial(DialOpts::to_peer(b.id(), {via})));
  ASSERT_TRUE(h.run_until([&] { return a.count<ConnectionEstablished>() == 1; }));

  auto writer = [](std::shared_ptr<Swarm> swarm, PeerId to, std::string protocol,
                   std::size_t* total, std::optional<Expected<void>>* out) -> Task<void> {
    std::vector<std::string> protocols{std::move(protocol)};
    auto opened = co_await swarm->open_stream(to, std::move(protocols));
    if (!opened) {
      out->emplace(std::unexpected(opened.error()));
      co_return;
    }
    const core::Bytes piece(65536, 0x3c);
    while (true) {
      auto w = co_await opened->stream->write(piece);
      if (!w) {
        out->emplace(std::unexpected(w.error()));
        co_return;
      }
      *total += piece.size();
    }
  };
  core::spawn_logged(a.swarm->executor(), writer(a.swarm, b.id(), sink, &written, &ended),
                     core::Logger{"dead_path_test"}, "writer");
  // Long enough for the receive window to grow past what the socket buffers hold.
  ASSERT_TRUE(h.run_until([&] { return written >= 64 * 1024 * 1024; }));
  SettleBefore settle(h);

  // Cut, then real time until the writer is stuck (nothing more is taken for a while).
  path.cut();
  std::size_t last = 0;
  for (int quiet = 0; quiet < 5;) {
    h.run_for(std::chrono::milliseconds(20));
    quiet = written == last ? quiet + 1 : 0;
    last = written;
  }
  ASSERT_FALSE(ended.has_value());

  // Well below the 30 s write-stall time-out, far above the rule's 3.6 s.
  ASSERT_TRUE(h.run_until([&] { return ended.has_value(); }, std::chrono::seconds(20)))
      << "ping events: " << a.count<PingEvent>() << ", closed: " << a.count<ConnectionClosed>();
  ASSERT_FALSE(ended->has_value());
  EXPECT_NE(ended->error().message().find("ping failed 3 times in a row"), std::string::npos)
      << ended->error().message();
  ASSERT_TRUE(h.run_until([&] { return a.count<ConnectionClosed>() == 1; }));
  EXPECT_NE(a.all<ConnectionClosed>()[0].cause->message().find("ping failed 3 times in a row"),
            std::string::npos);
}

}  // namespace
}  // namespace halvo::libp2p
