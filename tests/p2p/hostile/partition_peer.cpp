// partition_peer: a test tool, not part of the program. A swarm of the libp2p stack that keeps
// one stream busy, so that a test can cut the path in the middle of it (partition.sh) and watch
// both ends give up.
//
//   partition_peer (--listen MULTIADDR | --dial MULTIADDR) [--ping-interval-ms N]
//                  [--ping-timeout-ms N] [--ping off] [--tcp-user-timeout-ms N]
//
// The dialer opens one "/halvo-test/sink/1.0.0" stream on its connection and writes 64 KiB to
// it every 10 ms until the write fails; the listener reads every such stream until it fails.
// Both run the swarm's ping with the given interval and time-out (so the failed-ping rule acts
// within seconds instead of minutes), or no ping with --ping off, and the given TCP user time-out
// (120 s by default). Prints one line per event:
//   listening <address>/p2p/<id>
//   connected <peer>
//   streaming <MiB>             each MiB written (dialer) or read (listener)
//   stream-ended <text>         the stream's error ("end" for a clean end)
//   ping-failed <error>
//   closed <peer> <reason>
// Runs until SIGINT or SIGTERM.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.h"
#include "core/spawn_logged.h"
#include "libp2p/swarm.h"

namespace {

namespace asio = boost::asio;
using namespace halvo;
using namespace halvo::libp2p;
using namespace std::chrono_literals;

const core::Logger kLog{"partition_peer"};
const std::vector<std::string> kSink{"/halvo-test/sink/1.0.0"};
constexpr std::size_t kMiB = 1024 * 1024;

void say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

Task<void> read_sink(NegotiatedStream negotiated, PeerId, ConnectionId) {
  std::vector<std::uint8_t> buffer(64 * 1024);
  std::size_t total = 0;
  while (true) {
    auto n = co_await negotiated.stream->read_some(buffer);
    if (!n) {
      say("stream-ended " + n.error().message());
      co_return;
    }
    if (*n == 0) {
      say("stream-ended end");
      co_return;
    }
    if ((total + *n) / kMiB > total / kMiB)
      say("streaming " + std::to_string((total + *n) / kMiB));
    total += *n;
  }
}

Task<void> write_sink(std::shared_ptr<Swarm> swarm, PeerId peer) {
  auto opened = co_await swarm->open_stream(peer, kSink);
  if (!opened) {
    say("stream-ended " + opened.error().message());
    co_return;
  }
  const core::Bytes piece(64 * 1024, 0x3c);
  asio::steady_timer pace(co_await asio::this_coro::executor);
  std::size_t total = 0;
  while (true) {
    auto written = co_await opened->stream->write(piece);
    if (!written) {
      say("stream-ended " + written.error().message());
      co_return;
    }
    total += piece.size();
    if (total % kMiB == 0)
      say("streaming " + std::to_string(total / kMiB));
    pace.expires_after(10ms);
    (void)co_await pace.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

Task<void> event_loop(std::shared_ptr<Swarm> swarm) {
  while (true) {
    SwarmEvent event = co_await swarm->next_event();
    if (auto* up = std::get_if<ConnectionEstablished>(&event)) {
      say("connected " + up->peer.to_string());
      if (up->endpoint.is_dialer())
        core::spawn_logged(swarm->executor(), write_sink(swarm, up->peer), kLog, "sink writer");
    } else if (auto* ping = std::get_if<PingEvent>(&event)) {
      if (ping->result.index() == 1)
        say("ping-failed " + std::get<1>(ping->result).second.message());
    } else if (auto* down = std::get_if<ConnectionClosed>(&event)) {
      say("closed " + down->peer.to_string() + " " +
          (down->cause ? down->cause->message() : std::string("closed")));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> listen;
  std::optional<std::string> dial;
  std::chrono::milliseconds interval{1000};
  std::chrono::milliseconds timeout{1000};
  bool ping = true;
  unsigned user_timeout_ms = kTcpUserTimeoutMs;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--listen")
      listen = value;
    else if (flag == "--dial")
      dial = value;
    else if (flag == "--ping-interval-ms")
      interval = std::chrono::milliseconds(std::atol(value.c_str()));
    else if (flag == "--ping-timeout-ms")
      timeout = std::chrono::milliseconds(std::atol(value.c_str()));
    else if (flag == "--ping")
      ping = value != "off";
    else if (flag == "--tcp-user-timeout-ms")
      user_timeout_ms = static_cast<unsigned>(std::atol(value.c_str()));
  }
  if (listen.has_value() == dial.has_value()) {
    std::fprintf(stderr, "usage: partition_peer (--listen MULTIADDR | --dial MULTIADDR) ...\n");
    return 2;
  }
  auto settings = core::log_settings_from_env();
  settings.console = stderr;
  settings.console_colour = false;
  settings.file_log = nullptr;
  (void)core::install_logging(settings);

  asio::io_context io;
  asio::thread_pool blocking_pool(1);
  SwarmConfig config;
  config.blocking_pool = &blocking_pool;
  config.ping.interval = interval;
  config.ping.timeout = timeout;
  config.ping.enabled = ping;
  config.upgrade.tcp_user_timeout_ms = user_timeout_ms;
  const Keypair identity = Keypair::generate();
  auto swarm = Swarm::create(io, identity.clone(), config);
  swarm->set_stream_handler(kSink[0], read_sink);
  core::spawn_logged(swarm->executor(), event_loop(swarm), kLog, "events");
  if (listen) {
    auto addr = Multiaddr::parse(*listen);
    if (!addr || !swarm->listen_on(*addr)) {
      std::fprintf(stderr, "partition_peer: cannot listen on %s\n", listen->c_str());
      return 1;
    }
    for (const auto& a : swarm->listen_addresses())
      say("listening " + a.with_peer_id(identity.peer_id()).to_string());
  } else {
    auto addr = Multiaddr::parse(*dial);
    if (!addr || !addr->last_peer_id()) {
      std::fprintf(stderr, "partition_peer: --dial needs /ip4/A/tcp/P/p2p/ID\n");
      return 2;
    }
    asio::post(swarm->executor(), [swarm, target = *addr] {
      auto started = swarm->dial(
          DialOpts::to_peer(*target.last_peer_id(), {target.without_trailing_peer_id()}));
      if (!started)
        say("closed - dial: " + started.error().display());
    });
  }
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    asio::post(swarm->executor(), [swarm] { swarm->close(); });
    io.stop();
  });
  io.run();
  blocking_pool.join();
  return 0;
}
