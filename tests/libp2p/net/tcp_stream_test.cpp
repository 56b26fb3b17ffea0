#include "libp2p/tcp_stream.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "core/try.h"
#include "libp2p/noise_channel.h"
#include "libp2p/unit/pipe_fixture_impl.h"
#include "libp2p/yamux.h"

namespace halvo::libp2p {
namespace {

using test::run_task;
namespace flag = yamux_flag;

// A connected loopback pair: `ours` as a TcpStream, `peer` as a bare socket.
struct SocketPair {
  explicit SocketPair(asio::io_context& io, int send_buffer = 0) : peer(io) {
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::socket socket(io);
    if (send_buffer > 0) {
      socket.open(asio::ip::tcp::v4());
      socket.set_option(asio::socket_base::send_buffer_size(send_buffer));
    }
    socket.connect(acceptor.local_endpoint());
    peer = acceptor.accept();
    ours = std::make_unique<TcpStream>(std::move(socket));
  }
  core::Bytes read_peer(std::size_t n) {
    core::Bytes out(n);
    asio::read(peer, asio::buffer(out));
    return out;
  }
  std::unique_ptr<TcpStream> ours;
  asio::ip::tcp::socket peer;
};

// Waits (with no event loop running) until `n` bytes are readable on `socket`: true then, false
// when they have not come after a guard of ten seconds (they were never sent).
bool wait_for_bytes(asio::ip::tcp::socket& socket, std::size_t n) {
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (socket.available() < n) {
    if (std::chrono::steady_clock::now() > guard)
      return false;
    pollfd fd{socket.native_handle(), POLLIN, 0};
    (void)::poll(&fd, 1, 10);
  }
  return true;
}

core::Bytes pattern(std::size_t n, std::uint8_t seed = 0) {
  core::Bytes out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return out;
}

// write_some_now is one non-blocking send: it takes what the send buffer has room for, in order,
// 0 once the buffer is full (the caller writes the rest asynchronously), and fails on a socket
// that is closed here or reset by the peer.
TEST(TcpStreamNow, WriteSomeNowTakesWhatTheSendBufferTakes) {
  asio::io_context io;
  {
    SCOPED_TRACE("nothing to send");
    SocketPair pair(io);
    auto taken = pair.ours->write_some_now({});
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(*taken, 0u);
  }
  {
    SCOPED_TRACE("a small write goes whole");
    SocketPair pair(io);
    const auto data = pattern(200);
    auto taken = pair.ours->write_some_now(data);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(*taken, data.size());
    EXPECT_EQ(pair.read_peer(data.size()), data);
  }
  {
    SCOPED_TRACE("a peer that does not read: part, then nothing, then the rest in order");
    SocketPair pair(io, 4096);
    const auto data = pattern(8 * 1024 * 1024);
    std::size_t at = 0;
    while (at < data.size()) {
      auto taken = pair.ours->write_some_now(core::ByteView(data).subspan(at));
      ASSERT_TRUE(taken.has_value());
      if (*taken == 0)
        break;
      at += *taken;
    }
    ASSERT_GT(at, 0u);
    ASSERT_LT(at, data.size());
    // The rest through the ordinary write, while the peer reads it all.
    bool written = false;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          written = static_cast<bool>(co_await pair.ours->write(core::ByteView(data).subspan(at)));
        },
        asio::detached);
    core::Bytes got(data.size());
    std::size_t have = 0;
    while (have < got.size()) {
      io.restart();
      io.poll();
      boost::system::error_code ec;
      pair.peer.non_blocking(true);
      have += pair.peer.read_some(asio::buffer(got.data() + have, got.size() - have), ec);
      ASSERT_TRUE(!ec || ec == asio::error::would_block) << ec.message();
    }
    io.restart();
    io.poll();
    EXPECT_TRUE(written);
    EXPECT_TRUE(got == data);
  }
  {
    SCOPED_TRACE("closed here");
    SocketPair pair(io);
    pair.ours->reset();
    EXPECT_FALSE(pair.ours->write_some_now(pattern(10)).has_value());
  }
  {
    SCOPED_TRACE("reset by the peer");
    SocketPair pair(io);
    pair.peer.set_option(asio::socket_base::linger(true, 0));
    pair.peer.close();
    Expected<std::size_t> taken = std::size_t{0};
    for (int i = 0; i < 1000 && taken; ++i)
      taken = pair.ours->write_some_now(pattern(10));
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error().kind(), ErrorKind::ConnectionClosed);
  }
}

YamuxConfig quiet_config() {
  YamuxConfig c;
  c.measure_rtt = false;
  return c;
}

// A Noise channel over each end of a loopback pair; the peer's end as a NoiseStream too.
struct NoisePair {
  explicit NoisePair(asio::io_context& io) {
    SocketPair pair(io);
    auto peer = std::make_unique<TcpStream>(std::move(pair.peer));
    const Keypair a = Keypair::generate();
    const Keypair b = Keypair::generate();
    std::optional<Expected<SecureChannel>> inbound;
    asio::co_spawn(
        io, [&]() -> Task<void> { inbound = co_await noise_secure_inbound(std::move(peer), b); },
        asio::detached);
    auto outbound = run_task(io, noise_secure_outbound(std::move(pair.ours), a, std::nullopt));
    io.restart();
    io.poll();
    EXPECT_TRUE(outbound.has_value());
    EXPECT_TRUE(inbound.has_value() && inbound->has_value());
    ours = std::move(outbound->stream);
    theirs = std::move((*inbound)->stream);
  }
  std::unique_ptr<NoiseStream> ours;
  std::unique_ptr<NoiseStream> theirs;
};

// Noise over a TCP stream reads the socket itself. The frames arrive cut at every kind of place
// (inside a length, between a length and its body, inside a body, several in one read); the
// reader must see the plaintext whole and in order, a clean end between frames as the end of
// the stream, and an end inside a frame as ConnectionClosed after the frames before it.
TEST(NoiseOverTcp, FramesCutAnywhereReadWholeAndAnEndInsideAFrameFails) {
  // Two frames of 300 and 40 plaintext bytes: 318 and 58 bytes on the wire.
  constexpr std::size_t kFirst = 2 + 300 + 16;
  constexpr std::size_t kWire = kFirst + 2 + 40 + 16;
  struct Row {
    const char* name;
    std::vector<std::size_t> writes;  // what the peer's socket writes, in turn, of the wire
    bool ends_inside_a_frame;         // the writes stop short of the wire's end
  };
  const std::vector<Row> rows = {
      {"all in one write", {kWire}, false},
      {"a length cut after its first byte", {1, kWire - 1}, false},
      {"a length apart from its body", {2, kWire - 2}, false},
      {"a body cut in three", {2, 100, 150, kWire - 252}, false},
      {"frame by frame", {kFirst, kWire - kFirst}, false},
      {"the second length cut across writes", {kFirst + 1, kWire - kFirst - 1}, false},
      {"an end inside the second length", {kFirst + 1}, true},
      {"an end after the second length", {kFirst + 2}, true},
      {"an end inside the second body", {kFirst + 2 + 20}, true},
      {"an end inside the first length", {1}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    asio::io_context io;
    NoisePair pair(io);
    ASSERT_TRUE(pair.ours && pair.theirs);
    const core::Bytes first = pattern(300, 1);
    const core::Bytes second = pattern(40, 2);
    core::Bytes wire(kWire);
    const core::ByteView first_parts[] = {first};
    const core::ByteView second_parts[] = {second};
    ASSERT_TRUE(pair.theirs->seal(first_parts, std::span(wire).first(kFirst)).has_value());
    ASSERT_TRUE(pair.theirs->seal(second_parts, std::span(wire).subspan(kFirst)).has_value());

    core::Bytes got;
    std::optional<Expected<std::size_t>> last;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          core::Bytes buffer(1000);
          while (true) {
            auto n = co_await pair.ours->read_some(buffer);
            if (!n || *n == 0) {
              last = n;
              co_return;
            }
            got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
          }
        },
        asio::detached);
    auto& peer = static_cast<TcpStream&>(pair.theirs->inner()).socket();
    auto& socket = static_cast<TcpStream&>(pair.ours->inner()).socket();
    std::size_t sent = 0;
    for (const std::size_t n : row.writes) {
      asio::write(peer, asio::buffer(wire.data() + sent, n));
      sent += n;
      // The reader takes each write on its own before the next one comes.
      ASSERT_TRUE(wait_for_bytes(socket, n));
      while (socket.available() > 0 && !last) {
        io.restart();
        io.poll();
      }
    }
    peer.shutdown(asio::ip::tcp::socket::shutdown_send);
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!last && std::chrono::steady_clock::now() < guard) {
      io.restart();
      io.run_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(last.has_value());
    core::Bytes plain = first;
    plain.insert(plain.end(), second.begin(), second.end());
    if (row.ends_inside_a_frame) {
      ASSERT_FALSE(last->has_value());
      EXPECT_EQ(last->error().kind(), ErrorKind::ConnectionClosed);
      // What arrived of whole frames was handed out first.
      plain.resize(sent >= kFirst ? first.size() : 0);
    } else {
      ASSERT_TRUE(last->has_value()) << last->error().message();
    }
    EXPECT_EQ(got, plain);
  }
}

// Over a socket that takes it at once, the batch a FIN completes is on the socket when
// try_close_write returns: sent in place, before any handler of the event loop has run (no
// completion of a write to wait for, no coroutine started for it), as one write of the Data frame
// and the FIN (one Noise frame over Noise).
TEST(YamuxOverTcp, AFinsBatchIsOnTheSocketBeforeAnyHandlerRuns) {
  for (const bool noise : {false, true}) {
    SCOPED_TRACE(noise ? "over Noise" : "over bare TCP");
    asio::io_context io;
    std::unique_ptr<ByteStream> transport;
    std::unique_ptr<NoiseStream> theirs;
    std::optional<SocketPair> pair;
    asio::ip::tcp::socket* peer_socket = nullptr;
    if (noise) {
      NoisePair noise_pair(io);
      theirs = std::move(noise_pair.theirs);
      peer_socket = &static_cast<TcpStream&>(theirs->inner()).socket();
      transport = std::move(noise_pair.ours);
    } else {
      pair.emplace(io);
      peer_socket = &pair->peer;
      transport = std::move(pair->ours);
    }
    auto session = YamuxSession::create(std::move(transport), YamuxRole::Client, quiet_config());
    session->start();
    auto stream = run_task(io, session->open_stream());
    ASSERT_TRUE(stream.has_value());
    io.restart();
    io.poll();  // the SYN goes out
    // Loopback may hand sent bytes to the receiving socket a moment after the send returns.
    auto arrived = [&](std::size_t n) { return wait_for_bytes(*peer_socket, n); };
    auto drain = [&] {
      core::Bytes got(peer_socket->available());
      asio::read(*peer_socket, asio::buffer(got));
      return got;
    };
    const std::size_t syn_bytes = noise ? 2 + 16 + kYamuxHeaderSize : kYamuxHeaderSize;
    ASSERT_TRUE(arrived(syn_bytes));
    ASSERT_EQ(peer_socket->available(), syn_bytes);
    // Read through the peer's channel over Noise, which keeps its frame count.
    auto take = [&](std::size_t n) {
      core::Bytes plain(n);
      if (noise)
        EXPECT_TRUE(run_task(io, read_exact(*theirs, plain)).has_value());
      else
        plain = drain();
      return plain;
    };
    const core::Bytes syn = take(kYamuxHeaderSize);
    ASSERT_EQ(syn.size(), kYamuxHeaderSize);
    EXPECT_EQ(decode_yamux_header(std::span(syn).first<kYamuxHeaderSize>()),
              (YamuxHeader{0, YamuxType::WindowUpdate, flag::kSyn, (*stream)->id(), 0}));

    const auto request = pattern(200);
    ASSERT_TRUE((*stream)->try_write(request));
    ASSERT_TRUE((*stream)->try_close_write());
    // No handler has run since: the bytes were sent by try_close_write itself.
    const std::size_t frames = kYamuxHeaderSize + request.size() + kYamuxHeaderSize;
    const std::size_t wire = noise ? 2 + frames + 16 : frames;
    ASSERT_TRUE(arrived(wire));
    ASSERT_EQ(peer_socket->available(), wire);
    const core::Bytes plain = take(frames);
    ASSERT_EQ(plain.size(), frames);
    const auto data = decode_yamux_header(std::span(plain).first<kYamuxHeaderSize>());
    EXPECT_EQ(data, (YamuxHeader{0, YamuxType::Data, 0, (*stream)->id(), 200}));
    EXPECT_TRUE(std::equal(request.begin(), request.end(), plain.begin() + kYamuxHeaderSize));
    const auto fin = decode_yamux_header(
        std::span(plain).subspan(kYamuxHeaderSize + request.size()).first<kYamuxHeaderSize>());
    EXPECT_EQ(fin, (YamuxHeader{0, YamuxType::WindowUpdate, flag::kFin, (*stream)->id(), 0}));
    session->abort(Error(ErrorKind::ConnectionClosed, "done"));
    io.restart();
    io.poll();
  }
}

// Streams written side by side between two sessions over a socket with a small send buffer:
// each batch goes partly at once and the rest through the asynchronous write, and every stream
// arrives whole and in order.
TEST(YamuxOverTcp, BatchesTheSocketTakesInPartArriveWholeAndInOrder) {
  for (const bool noise : {false, true}) {
    SCOPED_TRACE(noise ? "over Noise" : "over bare TCP");
    asio::io_context io;
    std::unique_ptr<ByteStream> client_end;
    std::unique_ptr<ByteStream> server_end;
    if (noise) {
      NoisePair noise_pair(io);
      static_cast<TcpStream&>(noise_pair.ours->inner())
          .socket()
          .set_option(asio::socket_base::send_buffer_size(4096));
      client_end = std::move(noise_pair.ours);
      server_end = std::move(noise_pair.theirs);
    } else {
      SocketPair pair(io, 4096);
      client_end = std::move(pair.ours);
      server_end = std::make_unique<TcpStream>(std::move(pair.peer));
    }
    auto client = YamuxSession::create(std::move(client_end), YamuxRole::Client, quiet_config());
    auto server = YamuxSession::create(std::move(server_end), YamuxRole::Server, quiet_config());
    client->start();
    server->start();

    constexpr std::size_t kStreams = 4;
    const std::vector<std::size_t> sizes{1, 200, 70000, 900000};
    std::vector<core::Bytes> received(kStreams);
    std::size_t done = 0;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          for (std::size_t i = 0; i < kStreams; ++i) {
            auto s = co_await server->accept_stream();
            if (!s)
              co_return;
            asio::co_spawn(
                io,
                [&, stream = std::shared_ptr<YamuxStream>(std::move(*s))]() -> Task<void> {
                  auto all = co_await read_to_end(*stream, 2 * 1024 * 1024);
                  if (all && !all->empty())
                    received[(*all)[0]] = std::move(*all);
                  (void)co_await stream->close_write();
                  ++done;
                },
                asio::detached);
          }
        },
        asio::detached);
    std::vector<core::Bytes> sent;
    for (std::size_t i = 0; i < kStreams; ++i) {
      core::Bytes data = pattern(sizes[i], static_cast<std::uint8_t>(i));
      data[0] = static_cast<std::uint8_t>(i);
      sent.push_back(std::move(data));
    }
    for (std::size_t i = 0; i < kStreams; ++i) {
      asio::co_spawn(
          io,
          [&, i]() -> Task<void> {
            auto s = co_await client->open_stream();
            if (!s)
              co_return;
            // Small writes first, then the rest in one, then the FIN.
            const core::ByteView data(sent[i]);
            const std::size_t head = std::min<std::size_t>(data.size(), 3);
            for (std::size_t k = 0; k < head; ++k) {
              if (!co_await (*s)->write(data.subspan(k, 1)))
                co_return;
            }
            if (!co_await (*s)->write(data.subspan(head)))
              co_return;
            (void)co_await (*s)->close_write();
            (void)co_await read_to_end(**s, 16);
          },
          asio::detached);
    }
    for (int i = 0; i < 20000 && done < kStreams; ++i) {
      io.restart();
      io.run_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(done, kStreams);
    for (std::size_t i = 0; i < kStreams; ++i)
      EXPECT_TRUE(received[i] == sent[i]) << "stream " << i;
    client->abort(Error(ErrorKind::ConnectionClosed, "done"));
    server->abort(Error(ErrorKind::ConnectionClosed, "done"));
    io.restart();
    io.poll();
  }
}

}  // namespace
}  // namespace halvo::libp2p
