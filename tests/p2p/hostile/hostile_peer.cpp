// hostile_peer: a test tool, not part of the program. It attacks one live node the way a
// hostile peer on the internet could, for a bounded time, so that a test can measure what the
// node holds meanwhile and afterwards (hostile_node.mjs in tests/interop/hostile/ runs it).
//
//   hostile_peer ATTACK TARGET [--seconds N]
//
// TARGET is the node's /ip4/A/tcp/P/p2p/ID. Prints "holding <attack>" once the attack is in its
// steady state (what a measurement during the attack should see), then "result <key> <n>"
// lines and "done" once every socket of the attack is closed. SIGTERM ends the attack early. The
// exit code is 0 unless the attack could not run at all (no first connection); judging the node is
// the caller's part.
//
// Attacks (each for N seconds, default 6):
//   ping-flood           4 connections write Yamux pings as fast as they can and never read
//   syn-rst-flood        4 connections open and reset streams (SYN|RST) and never read
//   syn-flood            4 connections open streams (SYN) past every cap and never read, so the
//                        refusals pile up on the node's side
//   unknown-stream       50 connections each start a 1 MiB data frame for a stream that does
//                        not exist, send half of it and hold
//   unfinished-requests  3 connections open 100 streams on each of five own protocols and send
//                        1 MiB minus one byte on each without ever ending the request
//   ping-streams         one connection opens 500 ping streams and holds them
//   unread-streams       16 connections, each with its own identity, open 500 streams each and
//                        fill every stream's whole first window (256 KiB) at once, faster than
//                        the node's handlers read, and hold
//   peer-held-streams    16 connections of one identity open 100 streams on each of five own
//                        protocols and hold them without sending a request
//   peer-unfinished-requests  the same 8,000 streams, each sent 1 MiB minus one byte of a
//                        request that is never ended
//   group-held-streams   64 connections from one /24 (127.0.9.2 to 127.0.9.65), each with its
//                        own identity, open 500 streams each on own protocols (the proposal in
//                        the first frame, no request) and hold them
//   silent-own-address   300 TCP sockets from 127.0.0.1, the js peer's own address, that never
//                        send a byte; each one the node closes is opened again at once
//   window-growth        16 connections, each with its own identity, send 1 MiB requests on four
//                        streams at a time as fast as the node reads them, so that its receive
//                        windows grow, one request after another until the end
//   silent-sockets       300 TCP sockets from 127.0.0.2 that never send a byte, topped up
//                        every 500 ms
//   silent-groups        300 TCP sockets from 8 addresses in 8 /24 networks (127.0.1.2 to
//                        127.0.8.2) that never send a byte; each one the node closes is opened
//                        again at once, so the node's pending slots stay full
//   connections          512 upgraded connections, each with its own identity, held: as many
//                        as the node takes inbound, so one attacker holds all it can
//   garbage              connections that send random bytes before multistream-select, and
//                        upgraded ones that send random bytes as Yamux frames, again and again
//   malformed-requests   10 000 malformed or oversized requests on "direct_message" and 50 on
//                        every other protocol the node serves; each must get an answer or a
//                        reset ("result ended" against "result sent")
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.h"
#include "core/spawn_logged.h"
#include "libp2p/multistream.h"
#include "libp2p/noise_channel.h"
#include "libp2p/tcp_stream.h"
#include "libp2p/tcp_transport.h"
#include "libp2p/yamux_frame.h"
#include "p2p/base/own_protocols.h"

namespace {

namespace asio = boost::asio;
using namespace halvo;
using namespace halvo::libp2p;
using halvo::p2p::own_protocols;
using halvo::p2p::OwnProtocol;
using std::chrono::steady_clock;
using namespace std::chrono_literals;

const core::Logger kLog{"hostile_peer"};

// The node's limit of established inbound connections: the "connections" attack asks for all
// of them, so that it measures what one attacker can make the node hold.
constexpr std::size_t kHeldConnections = 512;

struct Target {
  std::string ip;
  std::uint16_t port = 0;
  PeerId peer;
  Multiaddr address;
};

std::optional<Target> parse_target(std::string_view text) {
  auto addr = Multiaddr::parse(text);
  if (!addr || !addr->last_peer_id())
    return std::nullopt;
  std::string ip;
  std::optional<std::uint64_t> port;
  for (const auto& c : addr->components()) {
    if (c.protocol == address::Protocol::Ip4 && ip.empty())
      ip = c.value_text();
    else if (c.protocol == address::Protocol::Tcp && !port)
      port = c.number();
  }
  if (ip.empty() || !port)
    return std::nullopt;
  return Target{ip, static_cast<std::uint16_t>(*port), *addr->last_peer_id(), *addr};
}

void say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// What every attack shares: the target, the end of the attack, its counters, and what must be
// closed when the time is up (so that no coroutine waits on a node that stopped reading).
class Run {
 public:
  Run(asio::io_context& io, Target target, std::chrono::seconds length)
      : io_(io), target_(std::move(target)), deadline_(steady_clock::now() + length) {}

  asio::io_context& io() { return io_; }
  const Target& target() const { return target_; }
  bool over() const { return over_ || steady_clock::now() >= deadline_; }
  steady_clock::time_point deadline() const { return deadline_; }
  void count(const std::string& key, long long n = 1) { counters_[key] += n; }
  const std::map<std::string, long long>& counters() const { return counters_; }

  // Registers what ends one resource at the deadline; the returned id unregisters it.
  int on_end(std::function<void()> end) {
    ends_[next_] = std::move(end);
    return next_++;
  }
  void forget(int id) { ends_.erase(id); }

  // Upgrades in progress: at most 16 at once, half of the node's pending share of one address,
  // so that the attack gets the connections it asks for instead of measuring that share.
  int dialling = 0;

  // At the deadline: marks the run over and ends whatever is still held.
  void finish() {
    over_ = true;
    auto ends = std::move(ends_);
    ends_.clear();
    for (auto& [id, end] : ends)
      end();
  }

 private:
  asio::io_context& io_;
  Target target_;
  steady_clock::time_point deadline_;
  bool over_ = false;
  std::map<std::string, long long> counters_;
  std::map<int, std::function<void()>> ends_;
  int next_ = 0;
};

// Ends `stream` at the deadline unless it is gone first.
class HeldUntilEnd {
 public:
  HeldUntilEnd(Run& run, ByteStream& stream)
      : run_(run), id_(run.on_end([s = &stream] { s->reset(); })) {}
  // Ended, not closed: a graceful close would wait behind writes the node no longer reads.
  HeldUntilEnd(Run& run, std::shared_ptr<Connection> c)
      : run_(run), id_(run.on_end([c] {
          c->session().abort(Error(ErrorKind::ConnectionClosed, "the attack is over"));
        })) {}
  ~HeldUntilEnd() { run_.forget(id_); }
  HeldUntilEnd(const HeldUntilEnd&) = delete;
  HeldUntilEnd& operator=(const HeldUntilEnd&) = delete;

 private:
  Run& run_;
  int id_;
};

Task<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

Task<void> sleep_until_over(Run& run) {
  while (!run.over())
    co_await sleep_for(50ms);
}

class DialSlot {
 public:
  explicit DialSlot(Run& run) : run_(run) { ++run_.dialling; }
  ~DialSlot() { --run_.dialling; }
  DialSlot(const DialSlot&) = delete;
  DialSlot& operator=(const DialSlot&) = delete;

  static Task<void> free(Run& run) {
    while (run.dialling >= 16)
      co_await sleep_for(5ms);
  }

 private:
  Run& run_;
};

Task<Expected<asio::ip::tcp::socket>> connect_socket(Run& run, int receive_buffer,
                                                     const char* from = nullptr) {
  asio::ip::tcp::socket socket(run.io());
  boost::system::error_code ec;
  socket.open(asio::ip::tcp::v4(), ec);
  if (!ec && receive_buffer > 0)
    socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer), ec);
  if (!ec && from)
    socket.bind({asio::ip::make_address(from), 0}, ec);
  if (ec)
    co_return std::unexpected(Error(ErrorKind::Io, ec.message()));
  const asio::ip::tcp::endpoint at(asio::ip::make_address(run.target().ip), run.target().port);
  auto [error] = co_await socket.async_connect(at, asio::as_tuple(asio::use_awaitable));
  if (error)
    co_return std::unexpected(Error(ErrorKind::Io, error.message()));
  co_return std::move(socket);
}

// A connection upgraded by hand up to Yamux, so that the attack writes raw Yamux frames.
Task<Expected<std::unique_ptr<ByteStream>>> raw_yamux(Run& run, int receive_buffer,
                                                      const char* from = nullptr) {
  co_await DialSlot::free(run);
  DialSlot slot(run);
  auto socket = co_await connect_socket(run, receive_buffer, from);
  if (!socket)
    co_return std::unexpected(socket.error());
  std::unique_ptr<ByteStream> raw = std::make_unique<TcpStream>(std::move(*socket));
  const std::vector<std::string> noise{std::string(kNoiseProtocol)};
  const std::vector<std::string> yamux{std::string(kYamuxProtocol)};
  auto chosen = co_await multistream_select_outbound(*raw, noise);
  if (!chosen)
    co_return std::unexpected(chosen.error());
  const Keypair me = Keypair::generate();
  auto channel = co_await noise_secure_outbound(std::move(raw), me, run.target().peer);
  if (!channel)
    co_return std::unexpected(channel.error());
  auto muxer = co_await multistream_select_outbound(*channel->stream, yamux);
  if (!muxer)
    co_return std::unexpected(muxer.error());
  co_return std::unique_ptr<ByteStream>(std::move(channel->stream));
}

void append_frame(core::Bytes& out, YamuxType type, std::uint16_t flags, std::uint32_t id,
                  std::uint32_t length) {
  const auto h = encode_yamux_header({kYamuxVersion, type, flags, id, length});
  out.insert(out.end(), h.begin(), h.end());
}

// ---- attacks on the muxer ----

enum class Flood { Pings, SynRst, Syn };

// Writes batches of frames and never reads. Counts connections the node ended before the
// deadline ("closed_by_node"): a non-reading peer that makes the node queue answers is cut off.
Task<void> flood_one(Run& run, Flood kind) {
  auto stream = co_await raw_yamux(run, 4096);
  if (!stream) {
    run.count("connect_failed");
    co_return;
  }
  run.count("connections");
  HeldUntilEnd held(run, **stream);
  std::uint32_t next_id = 1;
  std::uint32_t ping = 0;
  core::Bytes batch;
  while (!run.over()) {
    batch.clear();
    for (int i = 0; i < 1024; ++i) {
      switch (kind) {
        case Flood::Pings:
          append_frame(batch, YamuxType::Ping, yamux_flag::kSyn, 0, ++ping);
          break;
        case Flood::SynRst:
          append_frame(batch, YamuxType::WindowUpdate, yamux_flag::kSyn | yamux_flag::kRst, next_id,
                       0);
          next_id += 2;
          break;
        case Flood::Syn:
          append_frame(batch, YamuxType::WindowUpdate, yamux_flag::kSyn, next_id, 0);
          next_id += 2;
          break;
      }
    }
    auto written = co_await (*stream)->write(batch);
    if (!written) {
      if (!run.over())
        run.count("closed_by_node");
      co_return;
    }
    run.count("frames", 1024);
  }
}

// Starts a 1 MiB data frame for a stream id the node never saw, sends half of it and holds.
Task<void> unknown_stream_one(Run& run) {
  auto stream = co_await raw_yamux(run, 0);
  if (!stream) {
    run.count("connect_failed");
    co_return;
  }
  run.count("connections");
  HeldUntilEnd held(run, **stream);
  core::Bytes frame;
  append_frame(frame, YamuxType::Data, 0, 1001, 1024 * 1024);
  frame.resize(frame.size() + 512 * 1024, 0x5a);
  auto written = co_await (*stream)->write(frame);
  if (!written) {
    if (!run.over())
      run.count("closed_by_node");
    co_return;
  }
  run.count("half_frames_sent");
  co_await sleep_until_over(run);
}

// Opens 500 streams and sends each a whole first window in one go: a multistream header and a
// ping proposal, then filler. The node reads a stream's first bytes only when its handler runs,
// so what arrives before is buffered; nothing here reads or ends a stream until the deadline.
Task<void> unread_streams_one(Run& run) {
  auto stream = co_await raw_yamux(run, 0);
  if (!stream) {
    run.count("connect_failed");
    co_return;
  }
  run.count("connections");
  HeldUntilEnd held(run, **stream);
  constexpr std::uint32_t kWindow = 256 * 1024;
  core::Bytes payload;
  for (std::string_view line : {"/multistream/1.0.0\n", "/ipfs/ping/1.0.0\n"}) {
    payload.push_back(static_cast<std::uint8_t>(line.size()));
    payload.insert(payload.end(), line.begin(), line.end());
  }
  payload.resize(kWindow, 0x00);
  core::Bytes batch;
  for (std::uint32_t i = 0; i < 500 && !run.over(); ++i) {
    batch.clear();
    const std::uint32_t id = 2 * i + 1;
    append_frame(batch, YamuxType::WindowUpdate, yamux_flag::kSyn, id, 0);
    append_frame(batch, YamuxType::Data, 0, id, kWindow);
    batch.insert(batch.end(), payload.begin(), payload.end());
    auto written = co_await (*stream)->write(batch);
    if (!written) {
      if (!run.over())
        run.count("closed_by_node");
      co_return;
    }
    run.count("windows_filled");
  }
  co_await sleep_until_over(run);
}

// Opens 500 streams, each with a multistream header and the proposal of one of the node's own
// request protocols in its first frame and nothing after it, and holds them: the node takes
// each, answers the proposal and waits for the request. Nothing here reads.
Task<void> held_raw_streams_one(Run& run, std::string from) {
  auto stream = co_await raw_yamux(run, 0, from.c_str());
  if (!stream) {
    run.count("connect_failed");
    co_return;
  }
  run.count("connections");
  HeldUntilEnd held(run, **stream);
  std::vector<std::string> protocols;
  for (const auto& p : own_protocols()) {
    if (p.direction == ProtocolDirection::Both)
      protocols.push_back(std::string(p.protocol_ids()[0]));
  }
  core::Bytes batch;
  for (std::uint32_t i = 0; i < 500 && !run.over(); ++i) {
    core::Bytes payload;
    append_multistream_message(payload, kMultistreamProtocol);
    append_multistream_message(payload, protocols[i % protocols.size()]);
    batch.clear();
    const std::uint32_t id = 2 * i + 1;
    append_frame(batch, YamuxType::Data, yamux_flag::kSyn, id,
                 static_cast<std::uint32_t>(payload.size()));
    batch.insert(batch.end(), payload.begin(), payload.end());
    auto written = co_await (*stream)->write(batch);
    if (!written) {
      if (!run.over())
        run.count("closed_by_node");
      co_return;
    }
    run.count("streams_opened");
  }
  co_await sleep_until_over(run);
}

// ---- attacks with the real stack's connections ----

Task<Expected<std::shared_ptr<Connection>>> dial(Run& run, TcpTransport& transport) {
  co_await DialSlot::free(run);
  DialSlot slot(run);
  auto dialled = co_await transport.dial(run.target().address);
  co_return dialled;
}

std::vector<std::string> protocol_list(std::string_view id) {
  return {std::string(id)};
}

// One stream on an own protocol, negotiated, then `body` written (none when empty) without
// ending the request, and held until the deadline.
Task<void> held_request(Run& run, std::shared_ptr<Connection> c, std::string protocol,
                        std::shared_ptr<const core::Bytes> body) {
  auto opened = co_await c->open_stream(protocol_list(protocol));
  if (!opened) {
    run.count("open_failed");
    co_return;
  }
  run.count("opened");
  if (!body->empty()) {
    auto written = co_await opened->stream->write(*body);
    run.count(written ? "requests_held" : "requests_reset");
  }
  co_await sleep_until_over(run);
  opened->stream->reset();
}

// One connection with 100 streams on each of five own protocols (the node's cap per protocol and
// connection), each holding `body` unfinished (or nothing, when it is empty).
Task<void> held_requests_one(Run& run, TcpTransport& transport,
                             std::shared_ptr<const core::Bytes> body) {
  auto c = co_await dial(run, transport);
  if (!c) {
    run.count("connect_failed");
    co_return;
  }
  run.count("connections");
  HeldUntilEnd held(run, *c);
  int started = 0;
  for (const auto& p : own_protocols()) {
    if (p.direction != ProtocolDirection::Both || started == 5)
      continue;
    ++started;
    for (int i = 0; i < 100; ++i)
      core::spawn_logged((*c)->executor(),
                         held_request(run, *c, std::string(p.protocol_ids()[0]), body), kLog,
                         "held request");
  }
  co_await sleep_until_over(run);
}

Task<void> ping_streams(Run& run, TcpTransport& transport) {
  auto c = co_await dial(run, transport);
  if (!c) {
    run.count("connect_failed");
    co_return;
  }
  run.count("connections");
  HeldUntilEnd held(run, *c);
  std::vector<std::unique_ptr<ByteStream>> streams;
  for (int i = 0; i < 500 && !run.over(); ++i) {
    auto opened = co_await (*c)->open_stream(protocol_list("/ipfs/ping/1.0.0"));
    if (!opened) {
      run.count("open_failed");
      if ((*c)->is_closed())
        break;
      continue;
    }
    run.count("opened");
    streams.push_back(std::move(opened->stream));
  }
  co_await sleep_until_over(run);
  for (auto& s : streams)
    s->reset();
}

// One stream after another on one connection: a request just under 1 MiB written in 64 KiB pieces
// as fast as the node reads it, so that the node's receive windows grow (auto-tuning) the way they
// do for an honest bulk sender, then ended and its answer read. Four of these per connection and
// sixteen connections, each with its own identity: what a burst of grown windows leaves behind.
Task<void> grown_window_requests(Run& run, std::shared_ptr<Connection> c,
                                 std::shared_ptr<const core::Bytes> piece) {
  while (!run.over() && !c->is_closed()) {
    auto opened = co_await c->open_stream(protocol_list("/halvo/presence/1.0.0"));
    if (!opened) {
      run.count("open_failed");
      co_await sleep_for(10ms);
      continue;
    }
    bool written = true;
    for (std::size_t sent = 0; written && sent + piece->size() < 1024 * 1024; sent += piece->size())
      written = static_cast<bool>(co_await opened->stream->write(*piece));
    if (written)
      written = static_cast<bool>(co_await opened->stream->close_write());
    auto answer = co_await read_to_end(*opened->stream, 1 << 20);
    run.count(written && answer ? "requests_answered" : "requests_reset");
  }
}

Task<void> window_growth_one(Run& run) {
  const Keypair me = Keypair::generate();  // the transport keeps a reference
  TcpTransport transport(run.io(), me);
  auto c = co_await dial(run, transport);
  if (!c) {
    run.count("connect_failed");
    co_return;
  }
  run.count("connections");
  HeldUntilEnd held(run, *c);
  auto piece = std::make_shared<const core::Bytes>(64 * 1024, 0x40);
  int running = 4;
  for (int i = 0; i < 4; ++i)
    core::spawn_logged((*c)->executor(),
                       [](Run& r, std::shared_ptr<Connection> conn,
                          std::shared_ptr<const core::Bytes> p, int& left) -> Task<void> {
                         co_await grown_window_requests(r, std::move(conn), std::move(p));
                         --left;
                       }(run, *c, piece, running),
                       kLog, "grown window requests");
  while (running > 0)
    co_await sleep_for(20ms);
  co_await (*c)->close();
}

Task<void> held_connection(Run& run) {
  const Keypair me = Keypair::generate();  // the transport keeps a reference
  TcpTransport transport(run.io(), me);
  auto c = co_await dial(run, transport);
  run.count("dials_done");
  if (!c) {
    run.count("connect_failed");
    co_return;
  }
  run.count("connections");
  HeldUntilEnd held(run, *c);
  // A connection past the node's limit is upgraded, then closed by the node.
  while (!run.over() && !(*c)->is_closed())
    co_await sleep_for(50ms);
  if (!run.over()) {
    run.count("closed_by_node");
    co_return;
  }
  co_await (*c)->close();
}

Task<void> silent_sockets(Run& run) {
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> held;
  auto ends = run.on_end([&held] {
    for (auto& s : held) {
      boost::system::error_code ignored;
      s->close(ignored);
    }
  });
  while (!run.over()) {
    // Sockets the node gave up on are replaced, so 300 are always open from one address.
    std::erase_if(held, [](const auto& s) {
      char byte;
      boost::system::error_code ec;
      s->non_blocking(true, ec);
      const auto n = s->receive(asio::buffer(&byte, 1), 0, ec);
      return ec != asio::error::would_block || n > 0;
    });
    while (held.size() < 300 && !run.over()) {
      auto socket = co_await connect_socket(run, 0, "127.0.0.2");
      if (!socket) {
        run.count("connect_failed");
        break;
      }
      run.count("sockets");
      held.push_back(std::make_unique<asio::ip::tcp::socket>(std::move(*socket)));
    }
    co_await sleep_for(500ms);
  }
  run.forget(ends);
  for (auto& s : held) {
    boost::system::error_code ignored;
    s->close(ignored);
  }
}

// One of the silent-groups sockets: opened from `from`, held until the node closes it (it
// becomes readable: end of stream or reset), then opened again at once.
Task<void> silent_socket_reopened(Run& run, std::string from) {
  while (!run.over()) {
    auto socket = co_await connect_socket(run, 0, from.c_str());
    if (!socket) {
      run.count("connect_failed");
      co_await sleep_for(20ms);
      continue;
    }
    run.count("sockets");
    auto* held = &*socket;
    const int end = run.on_end([held] {
      boost::system::error_code ignored;
      held->close(ignored);
    });
    auto [ec] = co_await held->async_wait(asio::socket_base::wait_read,
                                          asio::as_tuple(asio::use_awaitable));
    run.forget(end);
    if (!ec && !run.over())
      run.count("closed_by_node");
  }
}

Task<void> garbage_loop(Run& run, bool upgraded, unsigned seed) {
  std::mt19937 random(seed);
  core::Bytes noise(4096);
  while (!run.over()) {
    for (auto& b : noise)
      b = static_cast<std::uint8_t>(random());
    std::unique_ptr<ByteStream> stream;
    if (upgraded) {
      auto s = co_await raw_yamux(run, 0);
      if (!s) {
        run.count("connect_failed");
        co_await sleep_for(100ms);
        continue;
      }
      stream = std::move(*s);
    } else {
      auto socket = co_await connect_socket(run, 0);
      if (!socket) {
        run.count("connect_failed");
        co_await sleep_for(100ms);
        continue;
      }
      stream = std::make_unique<TcpStream>(std::move(*socket));
    }
    HeldUntilEnd held(run, *stream);
    run.count(upgraded ? "garbage_after_upgrade" : "garbage_before_multistream");
    // Written until the node ends the connection; its answers are read and dropped so that
    // this loop measures refusal, not back-pressure.
    for (int i = 0; i < 64 && !run.over(); ++i) {
      auto written = co_await stream->write(noise);
      if (!written)
        break;
    }
    std::array<std::uint8_t, 4096> sink{};
    while (!run.over()) {
      auto n = co_await stream->read_some(sink);
      if (!n || *n == 0)
        break;
    }
  }
}

// ---- malformed requests ----

// The bodies, by index: junk, a CBOR item of the wrong shape, one item with bytes after it,
// an empty request, and (every 100th) one byte past the protocol's request limit.
core::Bytes malformed_body(std::size_t i, std::uint64_t limit) {
  if (i % 100 == 99)
    return core::Bytes(limit + 1, 0x40);
  switch (i % 4) {
    case 0:
      return {0xff, 0x00, 0x13, 0x37, static_cast<std::uint8_t>(i)};
    case 1:
      return {0x83, 0x01, 0x02, 0x03};  // [1, 2, 3]
    case 2:
      return {0xa0, 0x01, 0x02};  // {} followed by 01 02
    default:
      return {};
  }
}

Task<void> malformed_request(Run& run, std::shared_ptr<Connection> c, const OwnProtocol* p,
                             std::size_t index, int& in_flight) {
  auto opened = co_await c->open_stream(protocol_list(p->protocol_ids()[0]));
  if (!opened) {
    run.count(c->is_closed() ? "connection_lost" : "declined");
  } else {
    const core::Bytes body = malformed_body(index, p->request_limit);
    auto written = co_await opened->stream->write(body);
    if (written)
      written = co_await opened->stream->close_write();
    auto answer = co_await read_to_end(*opened->stream, 1 << 20);
    if (answer && !answer->empty())
      run.count("answered");
    else if (!written || !answer)
      run.count("reset");
    else
      run.count("empty_answer");
    run.count("ended");
  }
  --in_flight;
}

Task<void> malformed_requests(Run& run, TcpTransport& transport) {
  auto c = co_await dial(run, transport);
  if (!c) {
    run.count("connect_failed");
    co_return;
  }
  run.count("connections");
  std::vector<const OwnProtocol*> plan;
  for (const auto& p : own_protocols()) {
    if (p.direction != ProtocolDirection::Both)
      continue;
    const bool direct = p.member == "direct_message";
    for (int i = 0; i < (direct ? 10000 : 50); ++i)
      plan.push_back(&p);
  }
  int in_flight = 0;
  std::size_t index = 0;
  for (const auto* p : plan) {
    // 64 at once: below the node's cap of concurrent request streams per protocol.
    while (in_flight >= 64)
      co_await sleep_for(1ms);
    if ((*c)->is_closed())
      break;
    ++in_flight;
    run.count("sent");
    if (p->member == "direct_message")
      run.count("sent_direct_message");
    core::spawn_logged((*c)->executor(), malformed_request(run, *c, p, index++, in_flight), kLog,
                       "malformed request");
    if (index == 2000)
      say("holding malformed-requests");
  }
  while (in_flight > 0)
    co_await sleep_for(10ms);
  co_await (*c)->close();
}

// ---- the run ----

Task<void> attack(Run& run, std::string name) {
  auto holding = [&name] { say("holding " + name); };
  const Keypair me = Keypair::generate();  // the transport keeps a reference
  TcpTransport transport(run.io(), me);
  int pending = 0;
  auto start = [&](Task<void> part) {
    ++pending;
    core::spawn_logged(
        run.io(),
        [](Task<void> t, int& left) -> Task<void> {
          co_await std::move(t);
          --left;
        }(std::move(part), pending),
        kLog, name);
  };
  bool announce_after_start = true;
  if (name == "ping-flood" || name == "syn-rst-flood" || name == "syn-flood") {
    const Flood kind = name == "ping-flood"      ? Flood::Pings
                       : name == "syn-rst-flood" ? Flood::SynRst
                                                 : Flood::Syn;
    for (int i = 0; i < 4; ++i)
      start(flood_one(run, kind));
  } else if (name == "unknown-stream") {
    for (int i = 0; i < 50; ++i)
      start(unknown_stream_one(run));
  } else if (name == "unfinished-requests") {
    auto body = std::make_shared<const core::Bytes>(1024 * 1024 - 1, 0xa1);
    for (int i = 0; i < 3; ++i)
      start(held_requests_one(run, transport, body));
  } else if (name == "unread-streams") {
    for (int i = 0; i < 16; ++i)
      start(unread_streams_one(run));
  } else if (name == "peer-held-streams" || name == "peer-unfinished-requests") {
    // Sixteen connections from the one transport, so all of them are the same peer (as many as
    // the node takes from one): 8,000 streams.
    auto body = std::make_shared<const core::Bytes>(
        name == "peer-held-streams" ? 0 : 1024 * 1024 - 1, 0xa1);
    for (int i = 0; i < 16; ++i)
      start(held_requests_one(run, transport, body));
  } else if (name == "group-held-streams") {
    // 64 peers from one /24 other than the js peer's.
    for (int i = 0; i < 64; ++i)
      start(held_raw_streams_one(run, "127.0.9." + std::to_string(2 + i)));
  } else if (name == "silent-own-address") {
    for (int i = 0; i < 300; ++i)
      start(silent_socket_reopened(run, "127.0.0.1"));
  } else if (name == "window-growth") {
    for (int i = 0; i < 16; ++i)
      start(window_growth_one(run));
  } else if (name == "ping-streams") {
    start(ping_streams(run, transport));
  } else if (name == "silent-sockets") {
    start(silent_sockets(run));
  } else if (name == "silent-groups") {
    for (int i = 0; i < 300; ++i)
      start(silent_socket_reopened(run, "127.0." + std::to_string(1 + i % 8) + ".2"));
  } else if (name == "connections") {
    for (std::size_t i = 0; i < kHeldConnections; ++i)
      start(held_connection(run));
  } else if (name == "garbage") {
    for (unsigned i = 0; i < 16; ++i)
      start(garbage_loop(run, i % 2 == 1, i + 1));
  } else if (name == "malformed-requests") {
    announce_after_start = false;
    start(malformed_requests(run, transport));
  } else {
    say("error unknown attack " + name);
    co_return;
  }
  // The steady state: the connections are up and the floods have filled what they can.
  if (name == "connections") {
    const auto& counters = run.counters();
    while (!run.over() && (!counters.contains("dials_done") ||
                           counters.at("dials_done") < static_cast<long long>(kHeldConnections)))
      co_await sleep_for(20ms);
  }
  if (announce_after_start) {
    co_await sleep_for(1500ms);
    holding();
  }
  while (pending > 0 && steady_clock::now() < run.deadline())
    co_await sleep_for(20ms);
  run.finish();
  while (pending > 0)
    co_await sleep_for(20ms);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: hostile_peer ATTACK TARGET [--seconds N]\n");
    return 2;
  }
  const std::string name = argv[1];
  auto target = parse_target(argv[2]);
  if (!target) {
    std::fprintf(stderr, "hostile_peer: TARGET must be /ip4/A/tcp/P/p2p/ID\n");
    return 2;
  }
  std::chrono::seconds length{6};
  for (int i = 3; i + 1 < argc; ++i)
    if (std::string_view(argv[i]) == "--seconds")
      length = std::chrono::seconds(std::atoi(argv[++i]));
  auto settings = core::log_settings_from_env();
  settings.console = stderr;
  settings.console_colour = false;
  settings.file_log = nullptr;
  (void)core::install_logging(settings);

  asio::io_context io;
  Run run(io, *target, length);
  core::spawn_logged(io, attack(run, name), kLog, "attack");
  asio::signal_set stop(io, SIGTERM);
  stop.async_wait([&run](const boost::system::error_code& ec, int) {
    if (!ec)
      run.finish();
  });
  core::spawn_logged(
      io,
      [](Run& r, asio::signal_set& s) -> Task<void> {
        while (!r.over())
          co_await sleep_for(50ms);
        s.cancel();  // so that io.run() can return
      }(run, stop),
      kLog, "stop signal");
  io.run();
  for (const auto& [key, n] : run.counters())
    say("result " + key + " " + std::to_string(n));
  say("done");
  const auto& counters = run.counters();
  const bool connected = counters.contains("connections") || counters.contains("sockets") ||
                         counters.contains("garbage_before_multistream");
  return connected ? 0 : 1;
}
