#include "libp2p/yamux.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/captured_console.h"
#include "core/clock.h"
#include "core/try.h"
#include "libp2p/detail/frame_workers.h"
#include "libp2p/detail/signal.h"
#include "libp2p/noise_channel.h"
#include "libp2p/tcp_stream.h"
#include "libp2p/unit/pipe_fixture.h"

namespace halvo::libp2p {
namespace {

using test::make_pipe;
using test::run_task;
namespace flag = yamux_flag;

struct Frame {
  YamuxHeader header;
  core::Bytes payload;
};

// The remote end of a session, driven frame by frame by the test. Every frame the session
// sends is collected as it arrives.
class ScriptedPeer {
 public:
  // A peer that does not read leaves the session's frames in the transport until
  // start_reading().
  ScriptedPeer(asio::io_context& io, std::unique_ptr<ByteStream> end, bool reading = true)
      : io_(io), end_(std::move(end)) {
    if (reading)
      start_reading();
  }
  void start_reading() { asio::co_spawn(io_, collect(), asio::detached); }

  void send(YamuxType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length,
            core::ByteView payload = {}) {
    const auto h = encode_yamux_header({0, type, flags, id, length});
    core::Bytes bytes(h.begin(), h.end());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    send_raw(bytes);
  }
  void send_raw(core::Bytes bytes) {
    auto ok = run_task(io_, end_->write(bytes));
    ASSERT_TRUE(ok.has_value());
    settle();
  }
  // Runs everything that is ready (no timers, no sleeping).
  void settle() {
    io_.restart();
    io_.poll();
  }
  std::vector<Frame> take() {
    settle();
    return std::exchange(frames_, {});
  }
  bool ended() const { return ended_; }

 private:
  Task<void> collect() {
    while (true) {
      std::array<std::uint8_t, kYamuxHeaderSize> raw{};
      const bool got = static_cast<bool>(co_await read_exact(*end_, raw));
      if (!got)
        break;
      Frame f{decode_yamux_header(raw), {}};
      if (f.header.type == YamuxType::Data && f.header.length > 0) {
        f.payload.resize(f.header.length);
        const bool got_payload = static_cast<bool>(co_await read_exact(*end_, f.payload));
        if (!got_payload)
          break;
      }
      frames_.push_back(std::move(f));
    }
    ended_ = true;
  }

  asio::io_context& io_;
  std::unique_ptr<ByteStream> end_;
  std::vector<Frame> frames_;
  bool ended_ = false;
};

// No first ping, and inbound streams start with the initial window alone, as the frames these
// tests send and count assume (the larger grant has tests of its own).
YamuxConfig quiet_config() {
  YamuxConfig c;
  c.measure_rtt = false;
  c.inbound_stream_window = c.initial_stream_window;
  return c;
}

// The session's transport, which tells when it is destroyed and counts the writes handed to it.
class WatchedTransport final : public ByteStream {
 public:
  WatchedTransport(std::unique_ptr<ByteStream> inner, std::shared_ptr<bool> alive,
                   std::shared_ptr<std::size_t> writes = std::make_shared<std::size_t>(0))
      : inner_(std::move(inner)), alive_(std::move(alive)), writes_(std::move(writes)) {
    *alive_ = true;
  }
  ~WatchedTransport() override { *alive_ = false; }
  asio::any_io_executor get_executor() override { return inner_->get_executor(); }
  Task<Expected<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    return inner_->read_some(buffer);
  }
  Task<Expected<void>> write(core::ByteView data) override {
    ++*writes_;
    return inner_->write(data);
  }
  Task<Expected<void>> close_write() override { return inner_->close_write(); }
  void reset() override { inner_->reset(); }

 private:
  std::unique_ptr<ByteStream> inner_;
  std::shared_ptr<bool> alive_;
  std::shared_ptr<std::size_t> writes_;
};

// A transport that, as a decrypting one does, takes all the bytes the pipe has in one read and
// hands out what the caller did not ask for through read_now, so that the frames of one write
// are held once the first of them is read.
class HoldingTransport final : public ByteStream {
 public:
  explicit HoldingTransport(std::unique_ptr<ByteStream> inner) : inner_(std::move(inner)) {}
  asio::any_io_executor get_executor() override { return inner_->get_executor(); }
  Task<Expected<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    if (at_ == held_.size()) {
      held_.resize(64 * 1024);
      auto got = co_await inner_->read_some(held_);
      held_.resize(got ? *got : 0);
      at_ = 0;
      if (!got)
        co_return std::unexpected(got.error());
    }
    co_return read_now(buffer);
  }
  std::size_t read_now(std::span<std::uint8_t> buffer) override {
    const std::size_t n = std::min(buffer.size(), held_.size() - at_);
    std::copy_n(held_.begin() + static_cast<std::ptrdiff_t>(at_), n, buffer.begin());
    at_ += n;
    return n;
  }
  Task<Expected<void>> write(core::ByteView data) override { return inner_->write(data); }
  Task<Expected<void>> close_write() override { return inner_->close_write(); }
  void reset() override { inner_->reset(); }

 private:
  std::unique_ptr<ByteStream> inner_;
  core::Bytes held_;
  std::size_t at_ = 0;
};

struct Fixture {
  // With `holding`, the session's transport holds what each read of the pipe brought
  // (HoldingTransport); without it every header and payload is a read of its own.
  explicit Fixture(YamuxRole role, YamuxConfig config = quiet_config(), test::PipeOptions pipe = {},
                   bool peer_reads = true, bool holding = false, std::string budget_group = {}) {
    auto [ours, theirs] = make_pipe(io.get_executor(), pipe);
    std::unique_ptr<ByteStream> transport =
        std::make_unique<WatchedTransport>(std::move(ours), transport_alive, transport_writes);
    if (holding)
      transport = std::make_unique<HoldingTransport>(std::move(transport));
    session = YamuxSession::create(std::move(transport), role, config, std::move(budget_group));
    peer = std::make_unique<ScriptedPeer>(io, std::move(theirs), peer_reads);
    session->start();
    peer->settle();
  }
  ~Fixture() {
    // Ends every coroutine before the objects they use go away.
    session->abort(Error(ErrorKind::ConnectionClosed, "test over"));
    io.restart();
    io.poll();
  }
  std::unique_ptr<YamuxStream> open() {
    auto s = run_task(io, session->open_stream());
    EXPECT_TRUE(s.has_value());
    return std::move(*s);
  }
  std::unique_ptr<YamuxStream> accept() {
    auto s = run_task(io, session->accept_stream());
    EXPECT_TRUE(s.has_value());
    return std::move(*s);
  }
  // The peer opens stream `id`, the session accepts it, and its ACK is taken off the wire.
  std::unique_ptr<YamuxStream> accept_from_peer(std::uint32_t id = 1) {
    peer->send(YamuxType::WindowUpdate, yamux_flag::kSyn, id, 0);
    auto stream = accept();
    (void)peer->take();
    return stream;
  }
  asio::io_context io;
  std::shared_ptr<bool> transport_alive = std::make_shared<bool>(false);
  std::shared_ptr<std::size_t> transport_writes = std::make_shared<std::size_t>(0);
  std::shared_ptr<YamuxSession> session;
  std::unique_ptr<ScriptedPeer> peer;
};

// Appends a frame as the peer puts it on the wire: a Data frame's length is its payload's, the
// other kinds carry none here.
void add_frame(core::Bytes& out, YamuxType type, std::uint16_t flags, std::uint32_t id,
               core::ByteView payload = {}) {
  const auto h = encode_yamux_header(
      {0, type, flags, id,
       static_cast<std::uint32_t>(type == YamuxType::Data ? payload.size() : 0)});
  out.insert(out.end(), h.begin(), h.end());
  out.insert(out.end(), payload.begin(), payload.end());
}

core::Bytes pattern(std::size_t n, std::uint8_t seed = 0) {
  core::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i)
    b[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return b;
}

TEST(YamuxFlags, OutboundStreamSendsSynThenPiecesThenFin) {
  Fixture f(YamuxRole::Client);
  auto stream = f.open();
  EXPECT_EQ(stream->id(), 1u);
  const auto data = pattern(40000);
  ASSERT_TRUE(run_task(f.io, stream->write(data)).has_value());
  ASSERT_TRUE(run_task(f.io, stream->close_write()).has_value());
  auto second = f.open();
  EXPECT_EQ(second->id(), 3u);  // client ids are odd and rising

  // The SYN, still queued when the first piece came, rides on it; the second stream's SYN,
  // with nothing behind it, is a window update.
  const auto frames = f.peer->take();
  ASSERT_EQ(frames.size(), 5u);
  core::Bytes got;
  for (int i = 0; i <= 2; ++i) {
    EXPECT_EQ(frames[i].header.type, YamuxType::Data);
    EXPECT_EQ(frames[i].header.flags, i == 0 ? flag::kSyn : 0);
    EXPECT_EQ(frames[i].header.stream_id, 1u);
    EXPECT_LE(frames[i].payload.size(), 16384u);
    got.insert(got.end(), frames[i].payload.begin(), frames[i].payload.end());
  }
  EXPECT_EQ(got, data);
  EXPECT_EQ(frames[3].header, (YamuxHeader{0, YamuxType::WindowUpdate, flag::kFin, 1, 0}));
  EXPECT_EQ(frames[4].header, (YamuxHeader{0, YamuxType::WindowUpdate, flag::kSyn, 3, 0}));
}

// try_write and try_close_write queue exactly what write and close_write would, when those
// would not wait, and nothing at all otherwise: a caller that falls back to write after a
// refusal must not send any byte twice.
TEST(YamuxFlags, TryWriteQueuesWhatWriteWouldOrNothing) {
  enum class Before { Nothing, WindowNearlyUsed, CloseWrite, RemoteReset, SessionEnded };
  const struct {
    const char* name;
    Before before;
    std::size_t size;
    bool taken;
  } cases[] = {
      {"a short answer", Before::Nothing, 40, true},
      {"one full piece", Before::Nothing, 16384, true},
      {"more than a piece over a copying transport", Before::Nothing, 16385, false},
      {"more than is left of the send window", Before::WindowNearlyUsed, 40, false},
      {"after the half-close", Before::CloseWrite, 40, false},
      {"after the remote reset the stream", Before::RemoteReset, 40, false},
      {"after the session ended", Before::SessionEnded, 40, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(YamuxRole::Client);
    auto stream = f.open();
    if (c.before == Before::WindowNearlyUsed) {
      ASSERT_TRUE(run_task(f.io, stream->write(pattern(256 * 1024 - 20))).has_value());
    }
    if (c.before == Before::CloseWrite) {
      ASSERT_TRUE(stream->try_close_write());
    }
    if (c.before == Before::RemoteReset)
      f.peer->send(YamuxType::WindowUpdate, flag::kRst, stream->id(), 0);
    if (c.before == Before::SessionEnded)
      f.session->abort(Error(ErrorKind::ConnectionClosed, "ended"));
    (void)f.peer->take();
    const auto data = pattern(c.size);
    EXPECT_EQ(stream->try_write(data), c.taken);
    const auto frames = f.peer->take();
    if (!c.taken) {
      EXPECT_TRUE(frames.empty());
      continue;
    }
    // The SYN went out with the open; the data follows in one frame, then the FIN.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].header, (YamuxHeader{0, YamuxType::Data, 0, stream->id(),
                                             static_cast<std::uint32_t>(c.size)}));
    EXPECT_EQ(frames[0].payload, data);
    EXPECT_TRUE(stream->try_close_write());
    const auto fin = f.peer->take();
    ASSERT_EQ(fin.size(), 1u);
    EXPECT_EQ(fin[0].header,
              (YamuxHeader{0, YamuxType::WindowUpdate, flag::kFin, stream->id(), 0}));
    // Closed: a second close is a no-op, a write is refused.
    EXPECT_TRUE(stream->try_close_write());
    EXPECT_FALSE(stream->try_write(data));
    EXPECT_TRUE(f.peer->take().empty());
  }
}

// A stream's FIN completes what that side has to say: the batch it ends is handed to the
// transport before close_write (or try_close_write) returns, in one write, rather than after the
// writer's wake-up and gathering turns. Frames queued after it follow in order.
TEST(YamuxFlags, TheBatchAFinCompletesLeavesAtOnceInOneWrite) {
  for (const bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "try_close_write" : "close_write");
    Fixture f(YamuxRole::Client);
    auto stream = f.open();
    (void)f.peer->take();
    const auto request = pattern(200);
    const std::size_t before = *f.transport_writes;
    std::size_t at_close = 0;
    auto exchange = [&]() -> Task<Expected<void>> {
      HALVO_CO_TRY(co_await stream->write(request));
      if (in_place)
        EXPECT_TRUE(stream->try_close_write());
      else
        HALVO_CO_TRY(co_await stream->close_write());
      at_close = *f.transport_writes;
      co_return Expected<void>{};
    };
    ASSERT_TRUE(run_task(f.io, exchange()).has_value());
    EXPECT_EQ(at_close, before + 1);
    auto second = f.open();
    ASSERT_TRUE(run_task(f.io, second->write(pattern(10))).has_value());
    const auto frames = f.peer->take();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].header, (YamuxHeader{0, YamuxType::Data, 0, stream->id(), 200}));
    EXPECT_EQ(frames[0].payload, request);
    EXPECT_EQ(frames[1].header,
              (YamuxHeader{0, YamuxType::WindowUpdate, flag::kFin, stream->id(), 0}));
    EXPECT_EQ(frames[2].header, (YamuxHeader{0, YamuxType::Data, flag::kSyn, second->id(), 10}));
  }
}

// Small writes of one stream that are queued behind that stream's own Data frame, or behind
// the bare window update that opened it, before the writer takes the batch join that frame, so
// that the peer handles one frame for a negotiation and its request. Anything queued in between
// (another stream's data, a control frame) keeps them apart, in their order, as does a piece
// that would grow too large. The FIN stays a window update of its own.
TEST(YamuxFlags, SmallWritesJoinTheStreamsLastQueuedFrame) {
  enum class Between { Nothing, OtherStreamsData, OtherStreamsReset };
  const struct {
    const char* name;
    bool opened_in_the_turn;
    std::size_t first;
    std::size_t second;
    Between between;
    std::vector<std::size_t> payloads;  // the first stream's Data frames
  } cases[] = {
      {"two small writes", false, 30, 200, Between::Nothing, {230}},
      {"the opening and two small writes", true, 30, 200, Between::Nothing, {230}},
      {"up to a whole piece", false, 16000, 384, Between::Nothing, {16384}},
      {"past a whole piece", false, 16000, 385, Between::Nothing, {16000, 385}},
      {"another stream's data between", true, 30, 200, Between::OtherStreamsData, {30, 200}},
      {"another stream's reset between", false, 30, 200, Between::OtherStreamsReset, {30, 200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(YamuxRole::Client);
    auto other = f.open();
    std::unique_ptr<YamuxStream> stream;
    if (!c.opened_in_the_turn)
      stream = f.open();
    (void)f.peer->take();
    const auto first = pattern(c.first, 1);
    const auto second = pattern(c.second, 2);
    // One coroutine turn: the writer takes nothing until it is done.
    auto exchange = [&]() -> Task<Expected<void>> {
      if (c.opened_in_the_turn) {
        HALVO_CO_TRY_ASSIGN(stream, co_await f.session->open_stream());
      }
      HALVO_CO_TRY(co_await stream->write(first));
      if (c.between == Between::OtherStreamsData) {
        EXPECT_TRUE(other->try_write(core::as_bytes("between")));
      }
      if (c.between == Between::OtherStreamsReset)
        other->reset();
      HALVO_CO_TRY(co_await stream->write(second));
      HALVO_CO_TRY(co_await stream->close_write());
      co_return Expected<void>{};
    };
    ASSERT_TRUE(run_task(f.io, exchange()).has_value());
    auto frames = f.peer->take();
    std::erase_if(frames, [&](const Frame& fr) { return fr.header.stream_id != stream->id(); });
    ASSERT_EQ(frames.size(), c.payloads.size() + 1);
    core::Bytes got;
    for (std::size_t i = 0; i < c.payloads.size(); ++i) {
      EXPECT_EQ(frames[i].header.type, YamuxType::Data);
      EXPECT_EQ(frames[i].payload.size(), c.payloads[i]);
      // The SYN rides on the first Data frame only when the opening was still queued.
      EXPECT_EQ(frames[i].header.flags, i == 0 && c.opened_in_the_turn ? flag::kSyn : 0);
      got.insert(got.end(), frames[i].payload.begin(), frames[i].payload.end());
    }
    core::Bytes sent = first;
    sent.insert(sent.end(), second.begin(), second.end());
    EXPECT_EQ(got, sent);
    EXPECT_EQ(frames.back().header,
              (YamuxHeader{0, YamuxType::WindowUpdate, flag::kFin, stream->id(), 0}));
  }
}

// A stream's reader that a frame wakes is resumed by the session's reader in place, before that
// reader waits for its transport again; over this transport, which holds nothing of what a read
// brought, that is after each frame: the stream's reader sees the first frame's data alone, even
// when the next frames arrived with it. Whatever it then does to its stream or to the session,
// the session's reader goes on from a consistent state: frames for a stream dropped meanwhile are
// skipped, a session ended meanwhile reads no further, and a stream still open gets the rest.
TEST(YamuxInPlace, AResumedReaderCannotReenterAStreamItClosed) {
  enum class Then { ReadsOn, DropsItsStream, EndsTheSession };
  struct Row {
    const char* name;
    Then then;
    const char* rest_read;       // what the stream's second read gets
    bool later_stream_accepted;  // stream 3, opened by the frame after the data
    bool closed;
  };
  const Row rows[] = {
      {"reads on", Then::ReadsOn, "def", true, false},
      {"drops its stream", Then::DropsItsStream, "", true, false},
      {"ends the session", Then::EndsTheSession, "", false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f(YamuxRole::Server);
    auto stream = f.accept_from_peer();
    std::string first;
    std::string rest;
    bool reader_done = false;
    asio::co_spawn(
        f.io,
        [&]() -> Task<void> {
          std::array<std::uint8_t, 64> buf{};
          auto n = co_await stream->read_some(buf);
          if (n)
            first.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
          switch (row.then) {
            case Then::ReadsOn: {
              auto m = co_await stream->read_some(buf);
              if (m)
                rest.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*m));
              break;
            }
            case Then::DropsItsStream:
              stream.reset();
              break;
            case Then::EndsTheSession:
              f.session->abort(Error(ErrorKind::ConnectionClosed, "ended by the reader"));
              break;
          }
          reader_done = true;
        },
        asio::detached);
    f.peer->settle();
    // Three frames in one write: the session reads them one after the other in one turn.
    core::Bytes frames;
    add_frame(frames, YamuxType::Data, 0, 1, core::as_bytes("abc"));
    add_frame(frames, YamuxType::Data, 0, 1, core::as_bytes("def"));
    add_frame(frames, YamuxType::Data, flag::kSyn, 3, core::as_bytes("x"));
    f.peer->send_raw(frames);
    EXPECT_TRUE(reader_done);
    EXPECT_EQ(first, "abc");
    EXPECT_EQ(rest, row.rest_read);
    EXPECT_EQ(f.session->is_closed(), row.closed);
    const auto sent = f.peer->take();
    if (row.then == Then::DropsItsStream) {
      ASSERT_FALSE(sent.empty());
      EXPECT_EQ(sent[0].header, (YamuxHeader{0, YamuxType::WindowUpdate, flag::kRst, 1, 0}));
    }
    if (row.later_stream_accepted) {
      auto later = f.accept();
      std::array<std::uint8_t, 8> buf{};
      auto n = run_task(f.io, later->read_some(buf));
      ASSERT_TRUE(n.has_value());
      EXPECT_EQ(*n, 1u);
      EXPECT_EQ(buf[0], 'x');
    } else {
      auto later = run_task(f.io, f.session->accept_stream());
      EXPECT_FALSE(later.has_value());
    }
  }
}

// Over a transport that holds what a read brought, the readers the frames wake are resumed once
// every frame held is handled, when the session's reader is about to wait for the peer: a
// stream's reader finds all the data of the read that was for it, and where the read ends inside
// a header or a payload, it still runs before that wait. Whatever it then does, the session's
// reader goes on as over a transport that holds nothing: the rest of a payload for a stream
// dropped meanwhile is read and dropped, a session ended meanwhile reads no further, and a
// stream opened behind the data is accepted.
TEST(YamuxInPlace, WokenReadersRunOnceTheHeldFramesAreHandled) {
  enum class Then { ReadsOn, DropsItsStream, EndsTheSession };
  // The frames: Data "abc" and Data "def" for stream 1, then stream 3's SYN with "x"; the first
  // write to the pipe ends at `split`, the second brings the rest.
  constexpr std::size_t kAll = 3 * kYamuxHeaderSize + 7;
  const struct {
    const char* name;
    std::size_t split;
    const char* first_read;  // what the reader's first read gets from the first write
  } splits[] = {
      {"all in one read", kAll, "abcdef"},
      {"the read ends after the first frame", kYamuxHeaderSize + 3, "abc"},
      {"the read ends inside the second header", kYamuxHeaderSize + 3 + 5, "abc"},
      {"the read ends inside the second payload", 2 * kYamuxHeaderSize + 3 + 1, "abc"},
      {"the read ends inside the third header", 2 * kYamuxHeaderSize + 6 + 2, "abcdef"},
  };
  for (const auto& split : splits) {
    for (const Then then : {Then::ReadsOn, Then::DropsItsStream, Then::EndsTheSession}) {
      SCOPED_TRACE(fmt::format("{}, then the reader {}", split.name,
                               then == Then::ReadsOn          ? "reads on"
                               : then == Then::DropsItsStream ? "drops its stream"
                                                              : "ends the session"));
      Fixture f(YamuxRole::Server, quiet_config(), {}, true, /*holding=*/true);
      auto stream = f.accept_from_peer();
      std::string first;
      std::string all;
      bool reader_done = false;
      asio::co_spawn(
          f.io,
          [&]() -> Task<void> {
            std::array<std::uint8_t, 64> buf{};
            auto n = co_await stream->read_some(buf);
            if (n)
              first.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
            all = first;
            if (then == Then::DropsItsStream)
              stream.reset();
            if (then == Then::EndsTheSession)
              f.session->abort(Error(ErrorKind::ConnectionClosed, "ended by the reader"));
            while (then == Then::ReadsOn && all.size() < 6) {
              auto m = co_await stream->read_some(buf);
              if (!m || *m == 0)
                break;
              all.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*m));
            }
            reader_done = true;
          },
          asio::detached);
      f.peer->settle();
      core::Bytes frames;
      add_frame(frames, YamuxType::Data, 0, 1, core::as_bytes("abc"));
      add_frame(frames, YamuxType::Data, 0, 1, core::as_bytes("def"));
      add_frame(frames, YamuxType::Data, flag::kSyn, 3, core::as_bytes("x"));
      ASSERT_EQ(frames.size(), kAll);
      const auto split_at = frames.begin() + static_cast<std::ptrdiff_t>(split.split);
      f.peer->send_raw(core::Bytes(frames.begin(), split_at));
      // The reader ran before the session's reader waited for the second write.
      EXPECT_EQ(first, split.first_read);
      if (split.split < kAll && !f.session->is_closed())
        f.peer->send_raw(core::Bytes(split_at, frames.end()));
      EXPECT_TRUE(reader_done);
      const bool ended = then == Then::EndsTheSession;
      EXPECT_EQ(all, then == Then::ReadsOn ? "abcdef" : split.first_read);
      EXPECT_EQ(f.session->is_closed(), ended);
      const auto sent = f.peer->take();
      // The drop resets the stream (behind stream 3's ACK when that frame was held too).
      const bool reset_sent = std::any_of(sent.begin(), sent.end(), [](const Frame& frame) {
        return frame.header == YamuxHeader{0, YamuxType::WindowUpdate, flag::kRst, 1, 0};
      });
      EXPECT_EQ(reset_sent, then == Then::DropsItsStream);
      if (ended) {
        EXPECT_FALSE(run_task(f.io, f.session->accept_stream()).has_value());
        continue;
      }
      auto later = f.accept();
      std::array<std::uint8_t, 8> buf{};
      auto n = run_task(f.io, later->read_some(buf));
      ASSERT_TRUE(n.has_value());
      EXPECT_EQ(*n, 1u);
      EXPECT_EQ(buf[0], 'x');
      // Nothing of the dropped stream is left counted against the session's budget.
      EXPECT_EQ(f.session->buffered_bytes(), 0u);
      EXPECT_EQ(f.session->stream_count(), then == Then::DropsItsStream ? 1u : 2u);
    }
  }
}

// The readers a burst's first frames wake are resumed only before the session's reader waits;
// where a later frame of the same read would find no room that they make once they run, they
// run before it, so the burst is refused or shed no sooner than if they had run after each
// frame: new streams past the queue of those not yet accepted, with an acceptor that takes each
// at once, new streams past the bound on open streams, with an acceptor that finishes each the
// remote finished, and data past the session's bound on received bytes, with a reader that takes
// it at once. (The node's budget sheds later, through the session's executor, after the readers
// ran.)
TEST(YamuxInPlace, WokenReadersMakeRoomBeforeAHeldFrameWouldBeRefused) {
  enum class Burst { NewStreams, NewStreamsFinished, DataPastTheSessionBound };
  constexpr std::size_t kPiece = 200;
  constexpr std::uint32_t kFrames = 8;
  // Three pieces fit, the fourth does not.
  constexpr std::size_t kBound = 3 * (kPiece + kYamuxChunkOverhead);
  const struct {
    const char* name;
    Burst burst;
  } rows[] = {
      {"new streams past the queue of those not yet accepted", Burst::NewStreams},
      {"new streams past the bound on open streams", Burst::NewStreamsFinished},
      {"data past the session's bound", Burst::DataPastTheSessionBound},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    YamuxConfig config = quiet_config();
    config.max_pending_inbound = row.burst == Burst::NewStreams ? 2 : kFrames;
    if (row.burst == Burst::NewStreamsFinished)
      config.max_streams = 2;
    if (row.burst == Burst::DataPastTheSessionBound)
      config.max_buffered_bytes = kBound;
    Fixture f(YamuxRole::Server, config, {}, true, /*holding=*/true);
    std::vector<std::unique_ptr<YamuxStream>> accepted;
    std::size_t read = 0;
    core::Bytes frames;
    if (row.burst != Burst::DataPastTheSessionBound) {
      const bool finish = row.burst == Burst::NewStreamsFinished;
      asio::co_spawn(
          f.io,
          [&, finish]() -> Task<void> {
            while (true) {
              auto stream = co_await f.session->accept_stream();
              if (!stream)
                co_return;
              // Closed both ways, the stream no longer counts as open.
              if (finish) {
                EXPECT_TRUE((*stream)->try_close_write());
              }
              accepted.push_back(std::move(*stream));
            }
          },
          asio::detached);
      for (std::uint32_t i = 0; i < kFrames; ++i) {
        add_frame(frames, YamuxType::WindowUpdate,
                  static_cast<std::uint16_t>(flag::kSyn | (finish ? flag::kFin : 0)), 2 * i + 1,
                  {});
      }
    } else {
      f.peer->send(YamuxType::WindowUpdate, flag::kSyn, 1, 0);
      accepted.push_back(f.accept());
      asio::co_spawn(
          f.io,
          [&, &stream = *accepted.front()]() -> Task<void> {
            std::array<std::uint8_t, 4096> buf{};
            while (read < kFrames * kPiece) {
              auto n = co_await stream.read_some(buf);
              if (!n || *n == 0)
                co_return;
              read += *n;
            }
          },
          asio::detached);
      const auto piece = pattern(kPiece);
      for (std::uint32_t i = 0; i < kFrames; ++i)
        add_frame(frames, YamuxType::Data, 0, 1, piece);
    }
    f.peer->settle();
    (void)f.peer->take();
    f.peer->send_raw(frames);
    const auto sent = f.peer->take();
    EXPECT_FALSE(std::any_of(sent.begin(), sent.end(), [](const Frame& frame) {
      return (frame.header.flags & flag::kRst) != 0;
    }));
    EXPECT_EQ(f.session->streams_shed(), 0u);
    EXPECT_FALSE(f.session->is_closed());
    if (row.burst != Burst::DataPastTheSessionBound)
      EXPECT_EQ(accepted.size(), kFrames);
    else
      EXPECT_EQ(read, kFrames * kPiece);
  }
}

// While the reader handles the frames of one read and what they wake, the frames queued wait for
// it to wait again: a request answered in place leaves as one write with the stream's ACK, and
// an ACK nobody answers yet still leaves once the reader waits for the peer.
TEST(YamuxInPlace, FramesQueuedWhileTheReaderHandlesARequestLeaveInOneWrite) {
  for (const bool answered_in_place : {true, false}) {
    SCOPED_TRACE(answered_in_place ? "answered in place" : "answered later");
    Fixture f(YamuxRole::Server);
    std::unique_ptr<YamuxStream> held;
    asio::co_spawn(
        f.io,
        [&]() -> Task<void> {
          auto s = co_await f.session->accept_stream();
          if (!s)
            co_return;
          auto request = co_await read_to_end(**s, 100);
          if (!request || *request != core::to_bytes("req"))
            co_return;
          if (!answered_in_place) {
            held = std::move(*s);
            co_return;
          }
          EXPECT_TRUE((*s)->try_write(core::as_bytes("ans")));
          EXPECT_TRUE((*s)->try_close_write());
        },
        asio::detached);
    f.peer->settle();
    core::Bytes frames;
    add_frame(frames, YamuxType::Data, flag::kSyn, 1, core::as_bytes("req"));
    add_frame(frames, YamuxType::WindowUpdate, flag::kFin, 1);
    const std::size_t before = *f.transport_writes;
    f.peer->send_raw(frames);
    const auto sent = f.peer->take();
    EXPECT_EQ(*f.transport_writes, before + 1);
    // Answered in place, the answer rides on the ACK; its FIN follows.
    ASSERT_EQ(sent.size(), answered_in_place ? 2u : 1u);
    if (answered_in_place) {
      EXPECT_EQ(sent[0].header, (YamuxHeader{0, YamuxType::Data, flag::kAck, 1, 3}));
      EXPECT_EQ(sent[0].payload, core::to_bytes("ans"));
      EXPECT_EQ(sent[1].header, (YamuxHeader{0, YamuxType::WindowUpdate, flag::kFin, 1, 0}));
    } else {
      EXPECT_EQ(sent[0].header, (YamuxHeader{0, YamuxType::WindowUpdate, flag::kAck, 1, 0}));
      ASSERT_TRUE(held);
      ASSERT_TRUE(run_task(f.io, held->write(core::as_bytes("ans"))).has_value());
      const auto later = f.peer->take();
      ASSERT_EQ(later.size(), 1u);
      EXPECT_EQ(later[0].header, (YamuxHeader{0, YamuxType::Data, 0, 1, 3}));
    }
  }
}

TEST(YamuxFlags, InboundStreamIsAckedAndStaysWritableAfterRemoteFin) {
  Fixture f(YamuxRole::Server);
  f.peer->send(YamuxType::WindowUpdate, flag::kSyn, 1, 0);
  EXPECT_EQ(f.peer->take().at(0).header,
            (YamuxHeader{0, YamuxType::WindowUpdate, flag::kAck, 1, 0}));
  auto stream = f.accept();
  f.peer->send(YamuxType::Data, flag::kFin, 1, 5, core::as_bytes("hello"));

  // The buffered bytes are read after the remote's FIN, then the end of the stream.
  auto all = run_task(f.io, read_to_end(*stream, 100));
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, core::to_bytes("hello"));
  // Half-closed: this side still writes, then closes; the stream is then gone.
  ASSERT_TRUE(run_task(f.io, stream->write(core::as_bytes("reply"))).has_value());
  ASSERT_TRUE(run_task(f.io, stream->close_write()).has_value());
  const auto frames = f.peer->take();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].header, (YamuxHeader{0, YamuxType::Data, 0, 1, 5}));
  EXPECT_EQ(frames[0].payload, core::to_bytes("reply"));
  EXPECT_EQ(frames[1].header, (YamuxHeader{0, YamuxType::WindowUpdate, flag::kFin, 1, 0}));
  EXPECT_EQ(f.session->stream_count(), 0u);
  stream.reset();
  EXPECT_TRUE(f.peer->take().empty());  // a stream closed both ways is not reset on drop
}

TEST(YamuxFlags, ResetByRemoteFailsReadsAndWritesAndDropSendsRst) {
  Fixture f(YamuxRole::Client);
  auto stream = f.open();
  auto other = f.open();
  (void)f.peer->take();
  f.peer->send(YamuxType::Data, flag::kRst, stream->id(), 0);
  std::uint8_t buf[8];
  auto r = run_task(f.io, stream->read_some(buf));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::StreamReset);
  auto w = run_task(f.io, stream->write(core::as_bytes("x")));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().kind(), ErrorKind::StreamReset);
  EXPECT_TRUE(f.peer->take().empty());  // no RST back for a reset stream

  other.reset();  // dropped while open
  const auto frames = f.peer->take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].header, (YamuxHeader{0, YamuxType::WindowUpdate, flag::kRst, 3, 0}));
  EXPECT_EQ(f.session->stream_count(), 0u);
}

// read_now and append_now hand out what the stream holds across frame boundaries and in the
// order received, never wait, and hold nothing back once the stream is reset; what they take is
// taken (a read after it sees the rest, then the end). append_now appends at most `max` bytes.
TEST(YamuxFlags, ReadNowTakesWhatTheStreamHoldsInOrderWithoutWaiting) {
  Fixture f(YamuxRole::Server);
  auto stream = f.accept_from_peer();
  std::uint8_t buf[16] = {};
  core::Bytes appended{'>'};
  EXPECT_EQ(stream->read_now(buf), 0u);  // nothing received yet
  EXPECT_EQ(stream->append_now(appended, 8), std::optional<std::size_t>(0));
  f.peer->send_raw([] {
    core::Bytes frames;
    add_frame(frames, YamuxType::Data, 0, 1, core::as_bytes("abc"));
    add_frame(frames, YamuxType::Data, 0, 1, core::as_bytes("defg"));
    return frames;
  }());
  EXPECT_EQ(stream->read_now(std::span(buf, 2)), 2u);
  EXPECT_EQ(std::string(buf, buf + 2), "ab");
  EXPECT_EQ(stream->append_now(appended, 3), std::optional<std::size_t>(3));
  EXPECT_EQ(std::string(appended.begin(), appended.end()), ">cde");
  EXPECT_EQ(stream->read_now(std::span(buf, 1)), 1u);
  EXPECT_EQ(buf[0], 'f');
  f.peer->send(YamuxType::Data, flag::kFin, 1, 0);
  auto rest = run_task(f.io, stream->read_some(buf));
  ASSERT_TRUE(rest.has_value());
  ASSERT_EQ(*rest, 1u);
  EXPECT_EQ(buf[0], 'g');
  EXPECT_EQ(stream->read_now(buf), 0u);
  auto end = run_task(f.io, stream->read_some(buf));
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, 0u);

  // Held bytes of a stream the peer resets are not handed out.
  f.peer->send(YamuxType::WindowUpdate, flag::kSyn, 3, 0);
  auto second = f.accept();
  const auto h = encode_yamux_header({0, YamuxType::Data, 0, 3, 2});
  core::Bytes frame(h.begin(), h.end());
  frame.insert(frame.end(), {'h', 'i'});
  f.peer->send_raw(frame);
  f.peer->send(YamuxType::Data, flag::kRst, 3, 0);
  EXPECT_EQ(second->read_now(buf), 0u);
  EXPECT_EQ(second->append_now(appended, 8), std::optional<std::size_t>(0));
}

TEST(YamuxProtocolErrors, EndTheSessionWithGoAwayProtocolError) {
  struct Row {
    const char* name;
    std::function<void(ScriptedPeer&)> act;
  };
  const auto big = pattern(256 * 1024 + 1);
  const Row rows[] = {
      {"SYN with a client id to a client",
       [](ScriptedPeer& p) { p.send(YamuxType::WindowUpdate, flag::kSyn, 3, 0); }},
      {"SYN with stream id 0",
       [](ScriptedPeer& p) { p.send(YamuxType::WindowUpdate, flag::kSyn, 0, 0); }},
      {"SYN twice",
       [](ScriptedPeer& p) {
         p.send(YamuxType::WindowUpdate, flag::kSyn, 2, 0);
         p.send(YamuxType::WindowUpdate, flag::kSyn, 2, 0);
       }},
      {"data beyond the window",
       [&](ScriptedPeer& p) {
         p.send(YamuxType::WindowUpdate, flag::kSyn, 2, 0);
         p.send(YamuxType::Data, 0, 2, static_cast<std::uint32_t>(big.size()), big);
       }},
      {"data frame larger than any window",
       [](ScriptedPeer& p) { p.send(YamuxType::Data, 0, 2, 0x7fffffff); }},
      {"version 1",
       [](ScriptedPeer& p) {
         p.send_raw(core::Bytes{1, 1, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0});
       }},
      {"frame type 4",
       [](ScriptedPeer& p) {
         p.send_raw(core::Bytes{0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f(YamuxRole::Client);
    auto mine = f.open();
    (void)f.peer->take();
    row.act(*f.peer);
    auto frames = f.peer->take();
    ASSERT_FALSE(frames.empty());
    // ACKs for accepted SYNs may come first; the last frame is the Go Away.
    EXPECT_EQ(frames.back().header, (YamuxHeader{0, YamuxType::GoAway, 0, 0, 1}));
    EXPECT_TRUE(f.session->is_closed());
    EXPECT_TRUE(f.peer->ended());
    std::uint8_t buf[4];
    auto r = run_task(f.io, mine->read_some(buf));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::Protocol);
  }
}

TEST(YamuxWindows, SenderStopsAtTheGrantedWindowAndResumesOnUpdate) {
  Fixture f(YamuxRole::Client);
  auto stream = f.open();
  const auto data = pattern(300 * 1024);
  std::optional<Expected<void>> written;
  asio::co_spawn(
      f.io, [&]() -> Task<void> { written = co_await stream->write(data); }, asio::detached);
  auto count = [](const std::vector<Frame>& frames) {
    std::size_t n = 0;
    for (const auto& fr : frames)
      n += fr.payload.size();
    return n;
  };
  auto frames = f.peer->take();
  EXPECT_EQ(count(frames), 256u * 1024);
  EXPECT_FALSE(written.has_value());
  f.peer->send(YamuxType::WindowUpdate, 0, 1, 20 * 1024);
  EXPECT_EQ(count(f.peer->take()), 20u * 1024);
  EXPECT_FALSE(written.has_value());
  f.peer->send(YamuxType::WindowUpdate, 0, 1, 1024 * 1024);
  EXPECT_EQ(count(f.peer->take()), 24u * 1024);
  ASSERT_TRUE(written.has_value());
  EXPECT_TRUE(written->has_value());
}

// An inbound stream's ACK grants the larger inbound window at once, as far as the connection's
// window budget and its bound on received bytes leave room; the peer may then fill that window
// and no more.
TEST(YamuxWindows, AnInboundStreamsAckGrantsItsLargerWindowWithinTheBudgets) {
  constexpr std::uint32_t kInitial = 256 * 1024;
  struct Row {
    const char* name;
    std::uint32_t inbound_window;
    std::uint64_t connection_window;
    std::size_t buffered_bound;
    std::uint32_t want_extra;  // the ACK's window delta for the second stream
    bool fill = true;          // the peer fills the window (past the bound it would be reset)
  };
  const Row rows[] = {
      {"the default grant", kYamuxInboundStreamWindow, kYamuxGrownWindowsPerConnection,
       kYamuxBufferedPerConnection, kYamuxInboundStreamWindow - kInitial},
      {"no larger window asked", kInitial, kYamuxGrownWindowsPerConnection,
       kYamuxBufferedPerConnection, 0},
      // The first stream holds 512 KiB and the second's own 256 KiB count first.
      {"the connection window leaves 64 KiB", 512 * 1024, 2 * 512 * 1024 + 64 * 1024 - 256 * 1024,
       kYamuxBufferedPerConnection, 64 * 1024},
      {"the connection window is spent", 512 * 1024, 512 * 1024 + 256 * 1024,
       kYamuxBufferedPerConnection, 0},
      {"unread bytes leave 32 KiB", 512 * 1024, kYamuxGrownWindowsPerConnection,
       (16 * 1024 + kYamuxChunkOverhead) + 32 * 1024, 32 * 1024, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    YamuxConfig config = quiet_config();
    config.inbound_stream_window = row.inbound_window;
    config.max_connection_window = row.connection_window;
    config.max_buffered_bytes = row.buffered_bound;
    Fixture f(YamuxRole::Client, config);
    // A first stream with 16 KiB unread.
    f.peer->send(YamuxType::WindowUpdate, flag::kSyn, 2, 0);
    const auto piece = pattern(16 * 1024);
    f.peer->send(YamuxType::Data, 0, 2, static_cast<std::uint32_t>(piece.size()), piece);
    auto first = f.accept();
    (void)f.peer->take();
    f.peer->send(YamuxType::WindowUpdate, flag::kSyn, 4, 0);
    auto second = f.accept();
    const auto frames = f.peer->take();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].header,
              (YamuxHeader{0, YamuxType::WindowUpdate, flag::kAck, 4, row.want_extra}));
    EXPECT_EQ(second->receive_window_size(), kInitial + row.want_extra);
    if (!row.fill) {
      continue;
    }
    // The whole window is taken; one byte past it breaks the protocol.
    const auto whole = pattern(kInitial + row.want_extra, 3);
    for (std::size_t at = 0; at < whole.size(); at += 16384) {
      const std::size_t n = std::min<std::size_t>(16384, whole.size() - at);
      f.peer->send(YamuxType::Data, 0, 4, static_cast<std::uint32_t>(n),
                   core::ByteView(whole).subspan(at, n));
    }
    EXPECT_FALSE(f.session->is_closed());
    const std::uint8_t one = 1;
    f.peer->send(YamuxType::Data, 0, 4, 1, core::ByteView(&one, 1));
    EXPECT_TRUE(f.session->is_closed());
    EXPECT_EQ(f.peer->take().back().header, (YamuxHeader{0, YamuxType::GoAway, 0, 0, 1}));
  }
}

// Window updates as the receiver sends them, with the round trip set by a ping answered
// after `rtt` of virtual time.
struct TuningCase {
  const char* name;
  std::chrono::milliseconds rtt;
  std::chrono::milliseconds read_after;  // virtual time between the window's start and the read
  std::uint64_t connection_window;
  std::uint32_t want_delta;
  std::uint32_t want_window;
};

TEST(YamuxWindows, ReceiveWindowGrowsWhenUsedUpWithinTwoRoundTrips) {
  const TuningCase rows[] = {
      {"fast reader doubles the window", std::chrono::milliseconds(10),
       std::chrono::milliseconds(5), 1073741824, 128 * 1024 + 256 * 1024, 512 * 1024},
      {"slow reader keeps the window", std::chrono::milliseconds(10), std::chrono::milliseconds(50),
       1073741824, 128 * 1024, 256 * 1024},
      {"connection window caps the growth", std::chrono::milliseconds(10),
       std::chrono::milliseconds(5), 256 * 1024 + 64 * 1024, 128 * 1024 + 64 * 1024, 320 * 1024},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    core::ManualClock clock;
    YamuxConfig config;
    config.clock = &clock;
    config.measure_rtt = true;
    config.inbound_stream_window = config.initial_stream_window;
    config.max_connection_window = row.connection_window;
    Fixture f(YamuxRole::Server, config);
    auto ping = f.peer->take();
    ASSERT_EQ(ping.size(), 1u);
    ASSERT_EQ(ping[0].header.type, YamuxType::Ping);
    clock.advance(row.rtt);
    f.peer->send(YamuxType::Ping, flag::kAck, 0, ping[0].header.length);
    ASSERT_EQ(f.session->rtt(), row.rtt);

    auto stream = f.accept_from_peer();
    const auto half = pattern(128 * 1024);
    for (std::size_t at = 0; at < half.size(); at += 16384) {
      f.peer->send(YamuxType::Data, 0, 1, 16384, core::ByteView(half).subspan(at, 16384));
    }
    clock.advance(row.read_after);
    core::Bytes got(half.size());
    ASSERT_TRUE(run_task(f.io, read_exact(*stream, got)).has_value());
    EXPECT_EQ(got, half);
    const auto frames = f.peer->take();
    // The window update, then a ping that measures the round trip again under load.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].header.type, YamuxType::WindowUpdate);
    EXPECT_EQ(frames[0].header.length, row.want_delta);
    EXPECT_EQ(stream->receive_window_size(), row.want_window);
    ASSERT_EQ(frames[1].header.type, YamuxType::Ping);
    EXPECT_EQ(frames[1].header.flags, flag::kSyn);
    // Its answer, late, becomes the round trip the next decision uses.
    clock.advance(std::chrono::milliseconds(40));
    f.peer->send(YamuxType::Ping, flag::kAck, 0, frames[1].header.length);
    EXPECT_EQ(f.session->rtt(), std::chrono::milliseconds(40));
  }
}

TEST(YamuxLimits, StreamsBeyondTheLimitAreRefused) {
  YamuxConfig config = quiet_config();
  config.max_streams = 2;
  Fixture f(YamuxRole::Client, config);
  auto mine = f.open();
  f.peer->send(YamuxType::WindowUpdate, flag::kSyn, 2, 0);
  f.peer->send(YamuxType::WindowUpdate, flag::kSyn, 4, 0);
  auto frames = f.peer->take();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1].header, (YamuxHeader{0, YamuxType::WindowUpdate, flag::kAck, 2, 0}));
  EXPECT_EQ(frames[2].header, (YamuxHeader{0, YamuxType::WindowUpdate, flag::kRst, 4, 0}));
  auto third = run_task(f.io, f.session->open_stream());
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().kind(), ErrorKind::LimitExceeded);
  // Closing a stream both ways frees its place.
  ASSERT_TRUE(run_task(f.io, mine->close_write()).has_value());
  f.peer->send(YamuxType::WindowUpdate, flag::kFin, 1, 0);
  EXPECT_TRUE(run_task(f.io, f.session->open_stream()).has_value());
}

TEST(YamuxControl, PingIsAnsweredAndGoAwayStopsNewStreams) {
  Fixture f(YamuxRole::Client);
  auto stream = f.open();
  (void)f.peer->take();
  f.peer->send(YamuxType::Ping, flag::kSyn, 0, 77);
  auto frames = f.peer->take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].header, (YamuxHeader{0, YamuxType::Ping, flag::kAck, 0, 77}));

  f.peer->send(YamuxType::GoAway, 0, 0, 0);
  EXPECT_TRUE(f.session->remote_went_away());
  auto refused = run_task(f.io, f.session->open_stream());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::ConnectionClosed);
  // The open stream still carries data.
  ASSERT_TRUE(run_task(f.io, stream->write(core::as_bytes("after"))).has_value());
  frames = f.peer->take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload, core::to_bytes("after"));
}

TEST(YamuxControl, TransportEndFailsPendingOperations) {
  asio::io_context io;
  auto [ours, theirs] = make_pipe(io.get_executor());
  auto session = YamuxSession::create(std::move(ours), YamuxRole::Client, quiet_config());
  session->start();
  auto stream = run_task(io, session->open_stream()).value();
  std::optional<Expected<std::size_t>> read;
  std::optional<Expected<std::unique_ptr<YamuxStream>>> accepted;
  std::uint8_t buf[4];
  asio::co_spawn(
      io, [&]() -> Task<void> { read = co_await stream->read_some(buf); }, asio::detached);
  asio::co_spawn(
      io, [&]() -> Task<void> { accepted = co_await session->accept_stream(); }, asio::detached);
  io.poll();
  theirs.reset();  // the remote's transport goes away
  io.restart();
  io.poll();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->error().kind(), ErrorKind::ConnectionClosed);
  ASSERT_TRUE(accepted.has_value());
  EXPECT_FALSE(accepted->has_value());
  EXPECT_TRUE(session->is_closed());
}

// A transport that throws out of read_some or write instead of returning an error, as a
// broken layer below might. A read that does not throw waits until the transport is reset.
class ThrowingTransport final : public ByteStream {
 public:
  ThrowingTransport(asio::any_io_executor executor, bool throw_on_read)
      : executor_(executor), throw_on_read_(throw_on_read), woken_(executor) {}

  asio::any_io_executor get_executor() override { return executor_; }
  Task<Expected<std::size_t>> read_some(std::span<std::uint8_t>) override {
    if (throw_on_read_)
      throw std::runtime_error("transport lost its socket");
    while (!reset_)
      co_await woken_.wait();
    co_return fail(ErrorKind::ConnectionClosed, "transport reset");
  }
  Task<Expected<void>> write(core::ByteView) override {
    if (!throw_on_read_)
      throw std::runtime_error("transport lost its socket");
    co_return Expected<void>{};
  }
  Task<Expected<void>> close_write() override { co_return Expected<void>{}; }
  void reset() override {
    reset_ = true;
    woken_.notify();
  }

 private:
  asio::any_io_executor executor_;
  bool throw_on_read_;
  bool reset_ = false;
  detail::Signal woken_;
};

class YamuxRoots : public core::CapturedConsole {
 protected:
  void SetUp() override {
    core::LogSettings settings;
    settings.console_colour = false;
    install(settings);
  }
};

// An exception out of the transport ends the loop that met it; the session must close with that
// loop's reason (not hang with a dead reader or writer) and the exception's text be logged.
TEST_F(YamuxRoots, AnExceptionFromTheTransportClosesTheSessionAndIsLogged) {
  struct Case {
    bool throw_on_read;
    std::string_view root;
    std::string_view closed_reason;
  };
  const Case cases[] = {
      {true, "yamux reader", "yamux reader stopped"},
      {false, "yamux writer", "yamux writer stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    asio::io_context io;
    auto session = YamuxSession::create(
        std::make_unique<ThrowingTransport>(io.get_executor(), c.throw_on_read), YamuxRole::Client,
        quiet_config());
    session->start();
    session->go_away(YamuxGoAway::Normal);  // gives the writer a frame to write
    const Error closed = run_task(io, session->wait_closed());
    EXPECT_EQ(closed.kind(), ErrorKind::ConnectionClosed);
    EXPECT_EQ(closed.message(), c.closed_reason);
    const std::string line = fmt::format(
        "ERROR halvo::libp2p::yamux: coroutine failed root=\"{}\" "
        "err=\"transport lost its socket\"",
        c.root);
    const std::string text = console_text();
    EXPECT_NE(text.find(line), std::string::npos) << text;
  }
}

// Two real sessions against each other.
// Runs the context until `done` holds, in real time up to a bound against a hang: for what ends
// on a worker thread (seals) or after a real-time delay (the writer's idle-buffer linger).
template <class Done>
void run_with_workers(asio::io_context& io, Done done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done() && std::chrono::steady_clock::now() < until) {
    io.restart();
    io.run_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(done());
}

// Two connected loopback TCP sockets as the two ends' streams.
std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>> tcp_pair(asio::io_context& io) {
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket dialer(io);
  dialer.connect(acceptor.local_endpoint());
  auto accepted = acceptor.accept();
  return {std::make_unique<TcpStream>(std::move(dialer)),
          std::make_unique<TcpStream>(std::move(accepted))};
}

struct Pair {
  // Over a plain pipe or loopback TCP, or over a Noise channel on either (whose sessions seal
  // their frames themselves).
  explicit Pair(bool over_noise = false, bool over_tcp = false) {
    auto [a, b] = over_tcp ? tcp_pair(io) : make_pipe(io.get_executor(), {.max_read = 5000});
    if (over_noise) {
      std::optional<Expected<SecureChannel>> inbound;
      asio::co_spawn(
          io,
          [&, b = std::move(b)]() mutable -> Task<void> {
            inbound = co_await noise_secure_inbound(std::move(b), Keypair::generate());
          },
          asio::detached);
      Expected<SecureChannel> outbound =
          run_task(io, noise_secure_outbound(std::move(a), Keypair::generate(), std::nullopt));
      io.restart();
      io.poll();
      if (!outbound || !inbound || !inbound->has_value())
        throw std::runtime_error("noise handshake failed");
      a = std::move(outbound->stream);
      b = std::move((*inbound)->stream);
    }
    client = YamuxSession::create(std::move(a), YamuxRole::Client);
    server = YamuxSession::create(std::move(b), YamuxRole::Server);
    client->start();
    server->start();
  }
  ~Pair() {
    client->abort(Error(ErrorKind::ConnectionClosed, "test over"));
    server->abort(Error(ErrorKind::ConnectionClosed, "test over"));
    io.restart();
    io.poll();
  }
  // Echoes every inbound stream until its end, then closes it.
  void serve_echo() {
    asio::co_spawn(
        io,
        [this]() -> Task<void> {
          while (true) {
            auto s = co_await server->accept_stream();
            if (!s)
              co_return;
            asio::co_spawn(
                io,
                [stream = std::shared_ptr<YamuxStream>(std::move(*s))]() -> Task<void> {
                  std::vector<std::uint8_t> buf(10000);
                  while (true) {
                    auto n = co_await stream->read_some(buf);
                    if (!n || *n == 0)
                      break;
                    const bool written =
                        static_cast<bool>(co_await stream->write(core::ByteView(buf).first(*n)));
                    if (!written)
                      co_return;
                  }
                  (void)co_await stream->close_write();
                },
                asio::detached);
          }
        },
        asio::detached);
  }
  asio::io_context io;
  std::shared_ptr<YamuxSession> client;
  std::shared_ptr<YamuxSession> server;
};

Task<Expected<core::Bytes>> echo_round(YamuxSession& session, core::Bytes data) {
  auto opened = co_await session.open_stream();
  if (!opened)
    co_return std::unexpected(opened.error());
  std::shared_ptr<YamuxStream> stream(std::move(*opened));
  // Writing and reading run side by side: the echo needs this side to read while it writes.
  asio::co_spawn(
      stream->get_executor(),
      [stream, data = std::move(data)]() -> Task<void> {
        auto written = co_await stream->write(data);
        if (written)
          (void)co_await stream->close_write();
      },
      asio::detached);
  co_return co_await read_to_end(*stream, 64 * 1024 * 1024);
}

TEST(YamuxSessions, HundredConcurrentEchoStreamsAndOneLargeTransfer) {
  Pair p;
  p.serve_echo();
  std::vector<std::optional<Expected<core::Bytes>>> results(100);
  for (std::size_t i = 0; i < results.size(); ++i) {
    asio::co_spawn(
        p.io,
        [&, i]() -> Task<void> {
          results[i] =
              co_await echo_round(*p.client, pattern(1000 + i * 300, static_cast<std::uint8_t>(i)));
        },
        asio::detached);
  }
  const auto large = pattern(4 * 1024 * 1024, 7);
  auto big = run_task(p.io, echo_round(*p.client, large));
  ASSERT_TRUE(big.has_value()) << big.error().message();
  EXPECT_EQ(*big, large);
  p.io.restart();
  p.io.poll();
  for (std::size_t i = 0; i < results.size(); ++i) {
    ASSERT_TRUE(results[i].has_value()) << i;
    ASSERT_TRUE(results[i]->has_value()) << results[i]->error().message();
    EXPECT_EQ(**results[i], pattern(1000 + i * 300, static_cast<std::uint8_t>(i)));
  }
  EXPECT_EQ(p.client->stream_count(), 0u);
  EXPECT_EQ(p.server->stream_count(), 0u);
  // The round trip was measured with a ping at start.
  EXPECT_TRUE(p.client->rtt().has_value());
}

// Over Noise the session seals its frames itself: small payloads are copied and sealed with the
// frames around them, larger ones straight from the writer's buffer. Streams of every size around
// those cases, written side by side, still echo intact, and the writers' buffers go once idle.
TEST(YamuxSessions, OverNoiseEveryWriteSizeEchoesIntact) {
  Pair p(/*over_noise=*/true);
  p.serve_echo();
  const std::vector<std::size_t> sizes = {1,     12,    2047,  2048,  2049,  16383,
                                          16384, 16385, 65519, 65520, 70000, 200003};
  std::vector<std::optional<Expected<core::Bytes>>> results(sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    asio::co_spawn(
        p.io,
        [&, i]() -> Task<void> {
          results[i] =
              co_await echo_round(*p.client, pattern(sizes[i], static_cast<std::uint8_t>(i)));
        },
        asio::detached);
  }
  const auto large = pattern(3 * 1024 * 1024 + 5, 9);
  auto big = run_task(p.io, echo_round(*p.client, large));
  ASSERT_TRUE(big.has_value()) << big.error().message();
  EXPECT_EQ(*big, large);
  p.io.restart();
  p.io.poll();
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << sizes[i] << " bytes");
    ASSERT_TRUE(results[i].has_value());
    ASSERT_TRUE(results[i]->has_value()) << results[i]->error().message();
    EXPECT_EQ(**results[i], pattern(sizes[i], static_cast<std::uint8_t>(i)));
  }
  EXPECT_EQ(p.client->stream_count(), 0u);
  EXPECT_EQ(p.server->stream_count(), 0u);
  // The writers' buffers go once they have been idle for the linger (real time here).
  run_with_workers(p.io, [&] {
    return p.client->write_buffer_bytes() <= kYamuxIdleWriteBuffers &&
           p.server->write_buffer_bytes() <= kYamuxIdleWriteBuffers;
  });
  EXPECT_LE(p.client->write_buffer_bytes(), kYamuxIdleWriteBuffers);
  EXPECT_LE(p.server->write_buffer_bytes(), kYamuxIdleWriteBuffers);
  EXPECT_EQ(p.client->held_bytes(), 0u);
}

// What a GatedSealer did, shared with the test (the session may release the transport first).
struct SealLog {
  std::mutex mutex;
  std::vector<core::Bytes> sealed;  // each seal's output, in the order seal was called
  core::Bytes written;              // the sealed bytes handed on, in order
  std::atomic<bool> open{true};     // seals of more than 2 KiB wait while this is false
  std::atomic<int> held{0};         // seals waiting at the gate
  // Seals made on the test's own thread while the gate was shut (they pass, or the test would
  // hang): a write the session should have sealed on a worker.
  std::atomic<int> inline_while_shut{0};
  std::thread::id test_thread = std::this_thread::get_id();
  bool alive = false;  // the transport exists (read on the test's thread only)
  // Sends: whether write_sealed_now says it may be called off the strand, the calls made on
  // another thread than the test's (held at a gate of their own while send_open is false), and
  // whether the transport was reset while one of them was held.
  bool any_thread = false;
  std::atomic<bool> send_open{true};
  std::atomic<int> sends_held{0};
  std::atomic<int> sends_off_thread{0};
  std::atomic<bool> reset_while_sending{false};

  void wait_until_send_held() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (sends_held.load() == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    ASSERT_GT(sends_held.load(), 0) << "no send reached its gate on a worker";
  }
  void release_sends() {
    send_open.store(true);
    send_open.notify_all();
  }

  void wait_until_held() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (held.load() == 0 && inline_while_shut.load() == 0 &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    ASSERT_EQ(inline_while_shut.load(), 0) << "a large write was sealed on the session's thread";
    ASSERT_GT(held.load(), 0) << "no seal reached the gate";
  }
  void release() {
    open.store(true);
    open.notify_all();
    release_sends();
  }
};

// A transport that seals by copying (a frame's sealed form is its plaintext), so the peer reads
// the frames as they are, and holds a seal of more than 2 KiB at a gate the test opens. Since a
// real sealer's frames must reach the wire in the order they were sealed (their nonces), the
// test checks the bytes written against the seals in the order they were made.
class GatedSealer final : public ByteStream, public FrameSealer {
 public:
  GatedSealer(std::unique_ptr<ByteStream> inner, std::shared_ptr<SealLog> log)
      : inner_(std::move(inner)), log_(std::move(log)) {
    log_->alive = true;
  }
  ~GatedSealer() override { log_->alive = false; }
  asio::any_io_executor get_executor() override { return inner_->get_executor(); }
  Task<Expected<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    return inner_->read_some(buffer);
  }
  Task<Expected<void>> write(core::ByteView data) override { return inner_->write(data); }
  Task<Expected<void>> close_write() override { return inner_->close_write(); }
  void reset() override {
    if (log_->sends_held.load() > 0)
      log_->reset_while_sending.store(true);
    inner_->reset();
  }
  FrameSealer* sealer() noexcept override { return this; }

  std::size_t frame_plaintext() const noexcept override { return kNoiseMaxPlaintext; }
  std::size_t sealed_size(std::size_t n) const noexcept override { return n; }
  // Takes nothing (the pipe below has no send that does not wait), so everything goes on through
  // write_sealed; a call off the test's thread waits at the send gate.
  Expected<std::size_t> write_sealed_now(core::ByteView /*wire*/) override {
    if (std::this_thread::get_id() != log_->test_thread) {
      log_->sends_off_thread.fetch_add(1);
      if (!log_->send_open.load()) {
        log_->sends_held.fetch_add(1);
        log_->send_open.wait(false);
        log_->sends_held.fetch_sub(1);
      }
    }
    return std::size_t{0};
  }
  bool sends_now_from_any_thread() const noexcept override { return log_->any_thread; }
  Expected<void> seal(std::span<const core::ByteView> parts, std::span<std::uint8_t> out) override {
    if (out.size() > 2048 && !log_->open.load()) {
      if (std::this_thread::get_id() == log_->test_thread) {
        log_->inline_while_shut.fetch_add(1);
      } else {
        log_->held.fetch_add(1);
        log_->open.wait(false);
        log_->held.fetch_sub(1);
      }
    }
    std::size_t at = 0;
    for (const auto part : parts) {
      std::copy(part.begin(), part.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
      at += part.size();
    }
    const std::lock_guard lock(log_->mutex);
    log_->sealed.emplace_back(out.begin(), out.end());
    return {};
  }
  Task<Expected<void>> write_sealed(core::ByteView wire) override {
    {
      const std::lock_guard lock(log_->mutex);
      log_->written.insert(log_->written.end(), wire.begin(), wire.end());
    }
    return inner_->write(wire);
  }

 private:
  std::unique_ptr<ByteStream> inner_;
  std::shared_ptr<SealLog> log_;
};

struct GatedFixture {
  explicit GatedFixture(bool peer_reads = true, const YamuxConfig& config = quiet_config()) {
    // The machine's load must not send the pool to rest while the test needs a worker.
    detail::heed_machine_load(false);
    // A large write is sealed on a worker that is free at once; both are, once they have
    // started and nothing else keeps them.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (detail::idle_workers() < 2 && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    auto [ours, theirs] = make_pipe(io.get_executor());
    session = YamuxSession::create(std::make_unique<GatedSealer>(std::move(ours), log),
                                   YamuxRole::Client, config);
    peer = std::make_unique<ScriptedPeer>(io, std::move(theirs), peer_reads);
    session->start();
    peer->settle();
  }
  ~GatedFixture() {
    log->release();
    run_with_workers(io, [&] { return log->held.load() == 0; });
    session->abort(Error(ErrorKind::ConnectionClosed, "test over"));
    run_with_workers(io, [&] { return !log->alive; });
    detail::heed_machine_load(true);
  }
  std::unique_ptr<YamuxStream> open() {
    auto s = run_task(io, session->open_stream());
    EXPECT_TRUE(s.has_value());
    return std::move(*s);
  }
  // A stream whose opening frame the peer has already taken.
  std::unique_ptr<YamuxStream> open_taken() {
    auto s = open();
    peer->settle();
    (void)peer->take();
    return s;
  }
  // Starts writing `data` (which must outlive the write) on `stream`; `result` is set when the
  // write returns.
  void start_write(YamuxStream& stream, core::ByteView data,
                   std::optional<Expected<void>>& result) {
    asio::co_spawn(
        io, [&stream, data, &result]() -> Task<void> { result = co_await stream.write(data); },
        asio::detached);
  }
  asio::io_context io;
  std::shared_ptr<SealLog> log = std::make_shared<SealLog>();
  std::shared_ptr<YamuxSession> session;
  std::unique_ptr<ScriptedPeer> peer;
};

// The bytes the sealer handed on, against its seals in the order they were made: a real
// sealer's frames carry their nonces, so they must reach the wire in that order.
void expect_written_in_seal_order(SealLog& log) {
  const std::lock_guard lock(log.mutex);
  core::Bytes in_seal_order;
  for (const auto& s : log.sealed)
    in_seal_order.insert(in_seal_order.end(), s.begin(), s.end());
  EXPECT_EQ(log.written, in_seal_order);
}

// The Data payload the peer got for one stream, in order.
core::Bytes payload_of(const std::vector<Frame>& frames, std::uint32_t id) {
  core::Bytes got;
  for (const auto& frame : frames) {
    if (frame.header.type == YamuxType::Data && frame.header.stream_id == id)
      got.insert(got.end(), frame.payload.begin(), frame.payload.end());
  }
  return got;
}

// A large write is sealed on a worker thread while the session goes on. What is queued
// meanwhile (a small write of another stream, a ping, a second large write) leaves after the
// held seal's frames, and the bytes reach the transport in the order they were sealed.
TEST(YamuxSealAside, FramesQueuedWhileALargeWriteIsSealedLeaveAfterIt) {
  GatedFixture f;
  auto a = f.open();
  auto b = f.open();
  f.peer->settle();
  ASSERT_EQ(f.peer->take().size(), 2u);  // the two SYNs
  f.log->open.store(false);
  const auto large = pattern(kYamuxSealAsideFrom + 32 * 1024, 1);
  const auto small = pattern(100, 2);
  const auto second = pattern(40 * 1024, 3);
  std::optional<Expected<void>> a_written;
  std::optional<Expected<void>> b_written;
  asio::co_spawn(
      f.io, [&]() -> Task<void> { a_written = co_await a->write(large); }, asio::detached);
  f.peer->settle();
  f.log->wait_until_held();
  ASSERT_TRUE(b->try_write(small));
  asio::co_spawn(
      f.io,
      [&]() -> Task<void> {
        auto first = co_await b->write(second);
        b_written = first ? co_await b->close_write() : first;
      },
      asio::detached);
  asio::co_spawn(
      f.io, [&]() -> Task<void> { (void)co_await f.session->ping(); }, asio::detached);
  f.peer->settle();
  EXPECT_TRUE(f.peer->take().empty()) << "frames left before the held seal's";
  EXPECT_FALSE(a_written.has_value());
  EXPECT_FALSE(b_written.has_value());

  f.log->release();
  run_with_workers(f.io, [&] { return a_written.has_value() && b_written.has_value(); });
  ASSERT_TRUE(a_written->has_value()) << a_written->error().message();
  ASSERT_TRUE(b_written->has_value()) << b_written->error().message();
  run_with_workers(f.io, [&] { return f.session->held_bytes() == 0; });
  const auto frames = f.peer->take();
  core::Bytes got_a;
  core::Bytes got_b;
  bool b_started = false;
  bool pinged = false;
  for (const auto& frame : frames) {
    if (frame.header.type == YamuxType::Ping)
      pinged = true;
    if (frame.header.type != YamuxType::Data)
      continue;
    if (frame.header.stream_id == a->id()) {
      EXPECT_FALSE(b_started) << "a frame of the held write after a later one";
      EXPECT_FALSE(pinged) << "a frame of the held write after the ping";
      got_a.insert(got_a.end(), frame.payload.begin(), frame.payload.end());
    } else {
      b_started = true;
      got_b.insert(got_b.end(), frame.payload.begin(), frame.payload.end());
    }
  }
  EXPECT_TRUE(pinged);
  EXPECT_EQ(got_a, large);
  core::Bytes want_b = small;
  want_b.insert(want_b.end(), second.begin(), second.end());
  EXPECT_EQ(got_b, want_b);
  expect_written_in_seal_order(*f.log);
}

// With every worker busy (other connections sealing), a large write is sealed on the session's
// own thread, as without workers, and arrives the same.
TEST(YamuxSealAside, WithEveryWorkerBusyALargeWriteIsSealedInPlace) {
  GatedFixture f;
  auto a = f.open();
  std::atomic<bool> go{false};
  std::atomic<int> busy{0};
  for (int i = 0; i < 8 && detail::idle_workers() > 0; ++i) {
    std::move_only_function<void()> task = [&] {
      busy.fetch_add(1);
      go.wait(false);
      busy.fetch_sub(1);
    };
    (void)detail::run_on_idle_worker(task);
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (busy.load() < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  ASSERT_EQ(busy.load(), 2);
  const auto large = pattern(kYamuxSealAsideFrom + 32 * 1024, 5);
  std::optional<Expected<void>> written;
  asio::co_spawn(
      f.io, [&]() -> Task<void> { written = co_await a->write(large); }, asio::detached);
  run_with_workers(f.io, [&] { return written.has_value(); });
  go.store(true);
  go.notify_all();
  ASSERT_TRUE(written->has_value()) << written->error().message();
  run_with_workers(f.io, [&] { return f.session->held_bytes() == 0; });
  core::Bytes got;
  for (const auto& frame : f.peer->take()) {
    if (frame.header.type == YamuxType::Data)
      got.insert(got.end(), frame.payload.begin(), frame.payload.end());
  }
  EXPECT_EQ(got, large);
  run_with_workers(f.io, [&] { return busy.load() == 0; });
}

// The ways a session ends while a worker holds its seal or its send, and the error its waiting
// writer gets.
struct SessionEnd {
  const char* name;
  std::function<void(GatedFixture&)> end;
  ErrorKind kind;
};
const SessionEnd kSessionEnds[] = {
    {"aborted here",
     [](GatedFixture& f) { f.session->abort(Error(ErrorKind::ConnectionClosed, "done")); },
     ErrorKind::ConnectionClosed},
    {"protocol error by the peer",
     [](GatedFixture& f) { f.peer->send(YamuxType::WindowUpdate, flag::kSyn, 0, 0); },
     ErrorKind::Protocol},
};

// A session that ends while a seal runs on a worker cannot send anything after the frames it
// drops (the peer could not decrypt past the gap): it resets the transport instead of sending
// Go Away, keeps the transport until the worker is done with its sealer, and then releases it
// and its buffers; the waiting write learns why the session ended.
TEST(YamuxSealAside, ASessionThatEndsWhileASealRunsAsideResetsItsTransport) {
  for (const auto& row : kSessionEnds) {
    SCOPED_TRACE(row.name);
    GatedFixture f;
    auto a = f.open_taken();
    f.log->open.store(false);
    const auto data = pattern(kYamuxSealAsideFrom + 1);
    std::optional<Expected<void>> written;
    f.start_write(*a, data, written);
    f.peer->settle();
    f.log->wait_until_held();
    row.end(f);
    f.peer->settle();
    EXPECT_TRUE(f.session->is_closed());
    EXPECT_TRUE(f.log->alive) << "the transport went while its sealer was in use";
    EXPECT_FALSE(written.has_value());

    f.log->release();
    run_with_workers(f.io, [&] { return written.has_value() && !f.log->alive; });
    ASSERT_FALSE(written->has_value());
    EXPECT_EQ(written->error().kind(), row.kind);
    EXPECT_EQ(f.session->write_buffer_bytes(), 0u);
    EXPECT_EQ(f.session->held_bytes(), 0u);
    for (const auto& frame : f.peer->take())
      EXPECT_NE(frame.header.type, YamuxType::GoAway);
    EXPECT_TRUE(f.peer->ended());
  }
}

// From the aside size on, a write is sealed on a worker and its writer waits for the seal;
// below it, the write is sealed on the session's thread at once and returns without a worker.
// Either way the peer gets it whole.
TEST(YamuxSealAside, AWriteIsSealedAsideFromTheAsideSizeOnAndInPlaceBelowIt) {
  struct Row {
    std::size_t size;
    bool aside;
  };
  const Row rows[] = {
      {3 * 1024, false},
      {kYamuxWritePiece, false},
      {kYamuxSealAsideFrom - 1, false},
      {kYamuxSealAsideFrom, true},
      {kYamuxSealAsideFrom + kYamuxWritePiece, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.size);
    GatedFixture f;
    auto a = f.open_taken();
    f.log->open.store(false);
    const auto data = pattern(row.size, 7);
    std::optional<Expected<void>> written;
    f.start_write(*a, data, written);
    f.peer->settle();
    if (row.aside) {
      f.log->wait_until_held();
      EXPECT_FALSE(written.has_value()) << "the write returned before its seal";
    } else {
      EXPECT_TRUE(written.has_value()) << "a write below the aside size waited";
      EXPECT_EQ(f.log->held.load(), 0) << "a write below the aside size went to a worker";
      EXPECT_GT(f.log->inline_while_shut.load(), 0);
    }
    f.log->release();
    run_with_workers(f.io, [&] { return written.has_value() && f.session->held_bytes() == 0; });
    ASSERT_TRUE(written->has_value()) << written->error().message();
    EXPECT_EQ(payload_of(f.peer->take(), a->id()), data);
    expect_written_in_seal_order(*f.log);
  }
}

// Writes sealed in place return once sealed, so a writer runs ahead of the transport, but never
// past its stream's window: a stream that writes several windows' worth, in writes of both
// kinds, sends no byte beyond the credit it was given, goes on after each grant, and its bytes
// and another stream's small writes between them reach the peer whole and in seal order.
TEST(YamuxSealAside, WritesOfBothKindsKeepTheirOrderAndTheirWindow) {
  constexpr std::size_t kWindow = 256 * 1024;  // a stream's first window
  constexpr std::size_t kAside = kYamuxSealAsideFrom + 32 * 1024;
  struct Row {
    const char* name;
    std::vector<std::size_t> sizes;
  };
  const Row rows[] = {
      {"in place", std::vector<std::size_t>(10, kYamuxWritePiece)},
      {"aside", std::vector<std::size_t>(4, kAside)},
      {"both",
       {kYamuxWritePiece, kAside, 3 * 1024, kYamuxWritePiece, kYamuxSealAsideFrom, 100 * 1024,
        kYamuxWritePiece}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    GatedFixture f;
    auto a = f.open_taken();
    auto b = f.open_taken();
    core::Bytes want_a;
    core::Bytes want_b;
    for (std::size_t i = 0; i < row.sizes.size(); ++i) {
      const auto piece = pattern(row.sizes[i], static_cast<std::uint8_t>(i));
      want_a.insert(want_a.end(), piece.begin(), piece.end());
    }
    for (std::uint8_t i = 0; i < 20; ++i) {
      const auto piece = pattern(1000, static_cast<std::uint8_t>(100 + i));
      want_b.insert(want_b.end(), piece.begin(), piece.end());
    }
    std::optional<Expected<void>> a_done;
    std::optional<Expected<void>> b_done;
    asio::co_spawn(
        f.io,
        [&]() -> Task<void> {
          for (std::size_t i = 0; i < row.sizes.size(); ++i) {
            auto w = co_await a->write(pattern(row.sizes[i], static_cast<std::uint8_t>(i)));
            if (!w) {
              a_done = w;
              co_return;
            }
          }
          a_done = Expected<void>{};
        },
        asio::detached);
    asio::co_spawn(
        f.io,
        [&]() -> Task<void> {
          for (std::uint8_t i = 0; i < 20; ++i) {
            auto w = co_await b->write(pattern(1000, static_cast<std::uint8_t>(100 + i)));
            if (!w) {
              b_done = w;
              co_return;
            }
          }
          b_done = Expected<void>{};
        },
        asio::detached);
    std::vector<Frame> frames;
    std::size_t credit = kWindow;
    int grants = 0;
    while (true) {
      run_with_workers(f.io, [&] {
        for (auto& frame : f.peer->take())
          frames.push_back(std::move(frame));
        return (a_done && b_done && f.session->held_bytes() == 0) ||
               payload_of(frames, a->id()).size() >= credit;
      });
      const std::size_t sent = payload_of(frames, a->id()).size();
      ASSERT_LE(sent, credit) << "bytes sent beyond the stream's window";
      if (a_done && b_done && f.session->held_bytes() == 0)
        break;
      ASSERT_LT(grants, 8) << "the writes did not end";
      f.peer->send(YamuxType::WindowUpdate, 0, a->id(), static_cast<std::uint32_t>(kWindow));
      credit += kWindow;
      ++grants;
    }
    ASSERT_TRUE(a_done->has_value()) << a_done->error().message();
    ASSERT_TRUE(b_done->has_value()) << b_done->error().message();
    EXPECT_EQ(grants, static_cast<int>((want_a.size() - 1) / kWindow));
    EXPECT_EQ(payload_of(frames, a->id()), want_a);
    EXPECT_EQ(payload_of(frames, b->id()), want_b);
    expect_written_in_seal_order(*f.log);
  }
}

// A stream reset while its write is sealed aside: the sealed frames still leave, before the
// reset (their nonces are taken; a gap would leave the peer unable to decrypt what follows), the
// stream's next write fails with StreamReset, and the session goes on for its other streams.
TEST(YamuxSealAside, AStreamResetWhileItsWriteIsSealedAsideLeavesTheSessionWhole) {
  struct Row {
    const char* name;
    bool by_peer;
  };
  const Row rows[] = {{"by the peer", true}, {"here", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    GatedFixture f;
    auto a = f.open_taken();
    auto b = f.open_taken();
    f.log->open.store(false);
    const auto held = pattern(kYamuxSealAsideFrom, 9);
    std::optional<Expected<void>> written;
    f.start_write(*a, held, written);
    f.peer->settle();
    f.log->wait_until_held();
    if (row.by_peer)
      f.peer->send(YamuxType::WindowUpdate, flag::kRst, a->id(), 0);
    else
      a->reset();
    f.peer->settle();
    EXPECT_FALSE(f.session->is_closed());
    f.log->release();
    run_with_workers(f.io, [&] { return written.has_value(); });
    const auto late = pattern(100);
    std::optional<Expected<void>> after;
    f.start_write(*a, late, after);
    const auto other = pattern(kYamuxWritePiece, 10);
    std::optional<Expected<void>> b_written;
    f.start_write(*b, other, b_written);
    run_with_workers(f.io, [&] {
      return after.has_value() && b_written.has_value() && f.session->held_bytes() == 0;
    });
    EXPECT_FALSE(f.session->is_closed());
    ASSERT_FALSE(after->has_value());
    EXPECT_EQ(after->error().kind(), ErrorKind::StreamReset);
    ASSERT_TRUE(b_written->has_value()) << b_written->error().message();
    const auto frames = f.peer->take();
    EXPECT_EQ(payload_of(frames, a->id()), held);
    EXPECT_EQ(payload_of(frames, b->id()), other);
    bool reset_seen = false;
    for (const auto& frame : frames) {
      if (frame.header.stream_id != a->id())
        continue;
      if ((frame.header.flags & flag::kRst) != 0) {
        reset_seen = true;
      } else if (frame.header.type == YamuxType::Data) {
        EXPECT_FALSE(reset_seen) << "the held write's frames left after the stream's reset";
      }
    }
    EXPECT_EQ(reset_seen, !row.by_peer);
    expect_written_in_seal_order(*f.log);
  }
}

// Writes `count` writes of `each` bytes of `data` on `stream` from one coroutine (so they queue
// without the writer running between them); `result` is set when the last returns.
void start_writes(asio::io_context& io, YamuxStream& stream, const core::Bytes& data,
                  std::size_t each, std::optional<Expected<void>>& result) {
  asio::co_spawn(
      io,
      [&stream, &data, each, &result]() -> Task<void> {
        for (std::size_t at = 0; at < data.size(); at += each) {
          auto written = co_await stream.write(
              core::ByteView(data).subspan(at, std::min(each, data.size() - at)));
          if (!written) {
            result = written;
            co_return;
          }
        }
        result = Expected<void>{};
      },
      asio::detached);
}

// A batch of the send-aside size or more, taken while a writer waits for room in the full queue,
// over a transport whose sealed bytes may be sent from any thread, is handed to the socket by a
// frame worker, and the writers go on meanwhile: the waiting one seals its write (in place) and
// returns while that send is held, and what it queued leaves after the batch, in seal order. A
// smaller batch, one that no writer waits behind, or a transport that must send on its strand
// is sent here as before.
TEST(YamuxSendAside, ALargeBatchIsSentOnAWorkerWhileTheWritersGoOn) {
  struct Row {
    const char* name;
    bool any_thread;
    std::size_t first;  // the bytes one stream writes first, in 64 KiB writes
    bool queue_full;    // they fill the write queue, so that the second writer waits for room
    bool aside;
  };
  // A stream's first window is 256 KiB: the batches here stay within it.
  const Row rows[] = {
      {"a full window", true, 4 * kYamuxWritePiece, true, true},
      {"below the aside size", true, 3 * kYamuxWritePiece, true, false},
      {"no writer waiting for room", true, 4 * kYamuxWritePiece, false, false},
      {"a transport that sends on its strand", false, 4 * kYamuxWritePiece, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    YamuxConfig config = quiet_config();
    if (row.queue_full)
      config.max_write_queue = row.first;
    GatedFixture f(/*peer_reads=*/true, config);
    f.log->any_thread = row.any_thread;
    auto a = f.open_taken();
    auto b = f.open_taken();
    f.log->send_open.store(false);
    const auto first = pattern(row.first, 1);
    const auto second = pattern(kYamuxWritePiece, 2);
    std::optional<Expected<void>> a_written;
    std::optional<Expected<void>> b_written;
    start_writes(f.io, *a, first, kYamuxWritePiece, a_written);
    f.start_write(*b, second, b_written);
    if (row.aside) {
      f.peer->settle();
      f.log->wait_until_send_held();
      f.peer->settle();
      EXPECT_TRUE(b_written.has_value()) << "the writer waiting for room waited for the send";
      EXPECT_TRUE(f.peer->take().empty()) << "bytes left before the held send's batch";
      EXPECT_EQ(f.session->batches_sent_aside(), 1u);
    }
    f.log->release();
    run_with_workers(f.io, [&] {
      return a_written.has_value() && b_written.has_value() && f.session->held_bytes() == 0;
    });
    ASSERT_TRUE(a_written->has_value()) << a_written->error().message();
    ASSERT_TRUE(b_written->has_value()) << b_written->error().message();
    const auto frames = f.peer->take();
    EXPECT_EQ(payload_of(frames, a->id()), first);
    EXPECT_EQ(payload_of(frames, b->id()), second);
    if (row.aside) {
      bool b_started = false;
      for (const auto& frame : frames) {
        if (frame.header.type != YamuxType::Data)
          continue;
        if (frame.header.stream_id == b->id())
          b_started = true;
        else
          EXPECT_FALSE(b_started) << "a frame of the batch sent aside after a later write's";
      }
    } else {
      EXPECT_EQ(f.log->sends_off_thread.load(), 0) << "a send went to a worker";
      EXPECT_EQ(f.session->batches_sent_aside(), 0u);
    }
    expect_written_in_seal_order(*f.log);
  }
}

// A session that ends while a worker sends its batch keeps the transport open until that send
// has returned (closed under it, the socket's number could be taken by another connection
// first), then resets and releases it; the writer waiting for room learns why it ended.
TEST(YamuxSendAside, ASessionThatEndsWhileAWorkerSendsResetsItsTransportAfterTheSend) {
  for (const auto& row : kSessionEnds) {
    SCOPED_TRACE(row.name);
    // A window's worth fills the queue, and a second stream's write waits for room.
    YamuxConfig config = quiet_config();
    config.max_write_queue = 4 * kYamuxWritePiece;
    GatedFixture f(/*peer_reads=*/true, config);
    f.log->any_thread = true;
    auto a = f.open_taken();
    auto b = f.open_taken();
    f.log->send_open.store(false);
    // A window and then more than it: the writer waits for credit once the batch is sent.
    const auto data = pattern(5 * kYamuxWritePiece, 3);
    std::optional<Expected<void>> written;
    start_writes(f.io, *a, data, kYamuxWritePiece, written);
    const auto other = pattern(kYamuxWritePiece, 4);
    std::optional<Expected<void>> b_written;
    f.start_write(*b, other, b_written);
    f.peer->settle();
    f.log->wait_until_send_held();
    row.end(f);
    f.peer->settle();
    EXPECT_TRUE(f.session->is_closed());
    EXPECT_TRUE(f.log->alive) << "the transport went while a worker sent on it";

    f.log->release_sends();
    run_with_workers(f.io, [&] { return written.has_value() && !f.log->alive; });
    EXPECT_FALSE(f.log->reset_while_sending.load()) << "the transport was reset under the send";
    // The second write was sealed while the batch was sent: its bytes are dropped with the session.
    ASSERT_TRUE(b_written.has_value());
    ASSERT_FALSE(written->has_value());
    EXPECT_EQ(written->error().kind(), row.kind);
    EXPECT_EQ(f.session->write_buffer_bytes(), 0u);
    EXPECT_EQ(f.session->held_bytes(), 0u);
    EXPECT_TRUE(f.peer->ended());
  }
}

// Over Noise on a real loopback socket, where workers hand whole batches to the socket while the
// session's thread seals the next writes, several streams' large transfers (writes of 64 KiB,
// sealed in place, and of 300 KB, sealed aside) echo intact.
TEST(YamuxSendAside, OverNoiseOnTcpStreamsWrittenWhileWorkersSendEchoIntact) {
  detail::heed_machine_load(false);
  Pair p(/*over_noise=*/true, /*over_tcp=*/true);
  p.serve_echo();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int round = 0; round < 2 || (p.client->batches_sent_aside() == 0 &&
                                    std::chrono::steady_clock::now() < until);
       ++round) {
    SCOPED_TRACE(round);
    constexpr std::size_t kStreams = 3;
    std::vector<std::optional<Expected<core::Bytes>>> results(kStreams);
    std::vector<core::Bytes> sent(kStreams);
    for (std::size_t i = 0; i < kStreams; ++i) {
      sent[i] = pattern(3 * 1024 * 1024 + i * 7919, static_cast<std::uint8_t>(round * 8 + i));
      asio::co_spawn(
          p.io,
          [&, i]() -> Task<void> {
            auto opened = co_await p.client->open_stream();
            if (!opened) {
              results[i] = std::unexpected(opened.error());
              co_return;
            }
            std::shared_ptr<YamuxStream> stream(std::move(*opened));
            const std::size_t each = i == 0 ? 300 * 1000 : kYamuxWritePiece;
            asio::co_spawn(
                p.io,
                [stream, &data = sent[i], each]() -> Task<void> {
                  for (std::size_t at = 0; at < data.size(); at += each) {
                    const auto piece =
                        core::ByteView(data).subspan(at, std::min(each, data.size() - at));
                    if (!co_await stream->write(piece))
                      co_return;
                  }
                  (void)co_await stream->close_write();
                },
                asio::detached);
            results[i] = co_await read_to_end(*stream, 64 * 1024 * 1024);
          },
          asio::detached);
    }
    run_with_workers(p.io, [&] {
      return std::all_of(results.begin(), results.end(),
                         [](const auto& r) { return r.has_value(); });
    });
    for (std::size_t i = 0; i < kStreams; ++i) {
      ASSERT_TRUE(results[i]->has_value()) << results[i]->error().message();
      EXPECT_TRUE(**results[i] == sent[i]) << "stream " << i << " did not echo intact";
    }
  }
  EXPECT_GT(p.client->batches_sent_aside(), 0u);
  EXPECT_FALSE(p.client->is_closed());
  EXPECT_FALSE(p.server->is_closed());
  detail::heed_machine_load(true);
}

// ---- hostile peers: each bound holds, measured by what the session holds ----

// Runs what is ready, at most `limit` handlers; returns how many ran, so a spin shows as
// reaching the limit instead of a hang.
int poll_at_most(asio::io_context& io, int limit = 100000) {
  io.restart();
  int ran = 0;
  while (ran < limit && io.poll_one() > 0)
    ++ran;
  return ran;
}

core::Bytes encode_frames(std::uint32_t first, std::uint32_t count,
                          const std::function<YamuxHeader(std::uint32_t)>& make) {
  core::Bytes out;
  for (std::uint32_t i = first; i < first + count; ++i) {
    const auto h = encode_yamux_header(make(i));
    out.insert(out.end(), h.begin(), h.end());
  }
  return out;
}

// A peer that sends frames needing an answer and never reads: the answers stay within their
// bound while it floods, and the session ends with LimitExceeded and a reason saying so.
TEST(YamuxHostilePeer, AFloodOfFramesToAnswerEndsTheSessionAtItsBound) {
  struct Row {
    const char* name;
    std::function<YamuxHeader(std::uint32_t)> frame;
    std::size_t bound;  // control frames held
    std::string_view reason;
  };
  const Row rows[] = {
      {"pings, each with its own value",
       [](std::uint32_t i) {
         return YamuxHeader{0, YamuxType::Ping, flag::kSyn, 0, i};
       },
       kYamuxMaxUnsentPingAnswers, "yamux peer keeps pinging without reading"},
      {"SYN|RST, a stream opened and reset at once",
       [](std::uint32_t i) {
         return YamuxHeader{0, YamuxType::WindowUpdate, flag::kSyn | flag::kRst, 2 + 2 * i, 0};
       },
       kYamuxMaxControlFrames, "yamux peer does not read"},
      {"SYNs beyond the stream limits, each refused with RST",
       [](std::uint32_t i) {
         return YamuxHeader{0, YamuxType::WindowUpdate, flag::kSyn, 2 + 2 * i, 0};
       },
       kYamuxMaxControlFrames, "yamux peer does not read"},
  };
  constexpr std::uint32_t kBatch = 64;
  constexpr std::uint32_t kMost = 100000;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    core::ManualClock clock;
    YamuxConfig config = quiet_config();
    config.clock = &clock;
    // The flood moves virtual time on by minutes; the write stall time-out, which would end
    // the session first, is not what this test is about.
    config.write_stall_timeout = std::chrono::hours(24 * 365);
    Fixture f(YamuxRole::Client, config, {.capacity_to_second = 64}, /*peer_reads=*/false);
    std::size_t most_frames = 0;
    std::size_t most_bytes = 0;
    std::uint32_t sent = 0;
    while (!f.session->is_closed() && sent < kMost) {
      f.peer->send_raw(encode_frames(sent, kBatch, row.frame));
      sent += kBatch;
      most_frames = std::max(most_frames, f.session->held_control_frames());
      most_bytes = std::max(most_bytes, f.session->held_bytes());
      clock.advance(kBatch * kYamuxPingRefill);  // the ping budget refills in full
    }
    EXPECT_LT(sent, kMost);
    EXPECT_LE(most_frames, row.bound);
    EXPECT_LE(most_bytes, row.bound * kYamuxHeaderSize);
    ASSERT_TRUE(f.session->is_closed());
    const Error why = run_task(f.io, f.session->wait_closed());
    EXPECT_EQ(why.kind(), ErrorKind::LimitExceeded);
    EXPECT_NE(why.message().find(row.reason), std::string::npos) << why.message();
    EXPECT_EQ(f.session->held_bytes(), 0u);
    EXPECT_EQ(f.session->held_control_frames(), 0u);
  }
}

TEST(YamuxHostilePeer, PingsBeyondTheBudgetAreDroppedAndTheBudgetRefills) {
  core::ManualClock clock;
  YamuxConfig config = quiet_config();
  config.clock = &clock;
  Fixture f(YamuxRole::Client, config);
  auto ping = [](std::uint32_t i) { return YamuxHeader{0, YamuxType::Ping, flag::kSyn, 0, i}; };
  struct Step {
    std::chrono::milliseconds advance;
    std::uint32_t pings;
    std::size_t answered;
  };
  const Step steps[] = {
      {std::chrono::milliseconds(0), 200, kYamuxPingBurst},  // a burst, the rest dropped
      {10 * kYamuxPingRefill, 20, 10},                       // one per refill interval
      {std::chrono::hours(1), 200, kYamuxPingBurst},         // never more than a burst
  };
  std::uint32_t next = 1000;
  std::uint64_t dropped = 0;
  for (const auto& step : steps) {
    clock.advance(step.advance);
    f.peer->send_raw(encode_frames(next, step.pings, ping));
    const auto frames = f.peer->take();
    ASSERT_EQ(frames.size(), step.answered);
    for (std::size_t i = 0; i < frames.size(); ++i) {  // each answer carries its ping's value
      EXPECT_EQ(frames[i].header, (YamuxHeader{0, YamuxType::Ping, flag::kAck, 0,
                                               next + static_cast<std::uint32_t>(i)}));
    }
    dropped += step.pings - step.answered;
    EXPECT_EQ(f.session->pings_dropped(), dropped);
    next += step.pings;
  }
  EXPECT_FALSE(f.session->is_closed());  // a peer that reads is not closed for pinging
}

TEST(YamuxHostilePeer, WritersBlockedOnAFullQueueWakeABoundedNumberOfTimes) {
  YamuxConfig config = quiet_config();
  config.max_write_queue = 16 * 1024;
  constexpr std::size_t kWriters = 8;
  constexpr std::size_t kEach = 64 * 1024;
  Fixture f(YamuxRole::Client, config, {.capacity_to_second = 16 * 1024}, /*peer_reads=*/false);
  std::vector<std::unique_ptr<YamuxStream>> streams;
  std::vector<std::optional<Expected<void>>> written(kWriters);
  const auto data = pattern(kEach);
  for (std::size_t i = 0; i < kWriters; ++i) {
    streams.push_back(f.open());
    asio::co_spawn(
        f.io, [&, i]() -> Task<void> { written[i] = co_await streams[i]->write(data); },
        asio::detached);
  }
  // Every writer blocks and the strand goes quiet: nothing is left to run.
  EXPECT_LT(poll_at_most(f.io), 1000);
  for (const auto& w : written)
    EXPECT_FALSE(w.has_value());
  EXPECT_LE(f.session->held_bytes(), 2 * (config.max_write_queue + config.max_send_piece));
  EXPECT_LE(f.session->queue_space_wakeups(), kWriters);

  f.peer->start_reading();
  EXPECT_LT(poll_at_most(f.io), 100000);
  for (const auto& w : written) {
    ASSERT_TRUE(w.has_value());
    EXPECT_TRUE(w->has_value());
  }
  // A drained queue wakes each waiting writer once; the queue drains once per transport write,
  // and there are at most as many writes as frames.
  const std::size_t frames = kWriters * (1 + kEach / config.max_send_piece);
  EXPECT_LE(f.session->queue_space_wakeups(), kWriters * frames);
}

// Runs the io_context in real steps until `done` holds; false after a generous real-time cap
// (an upper guard against hangs, never a measure of the code's timing).
bool run_until(asio::io_context& io, const std::function<bool()>& done) {
  const auto cap = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  io.restart();
  while (!done()) {
    if (std::chrono::steady_clock::now() > cap)
      return false;
    io.run_one_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A peer that neither reads nor closes, while four streams each write 1 MiB: the transport
// fills, the writers wait, the session holds bounded memory, and once a piece of the write has
// made no progress for the stall time-out (virtual time) the session ends with that reason and
// every writer fails. Not a moment before.
TEST(YamuxHostilePeer, AWriteWithoutProgressEndsTheSessionAndEveryWriter) {
  core::ManualClock clock;
  YamuxConfig config = quiet_config();
  config.clock = &clock;
  constexpr std::size_t kWriters = 4;
  Fixture f(YamuxRole::Client, config, {.capacity_to_second = 64 * 1024}, /*peer_reads=*/false);
  std::vector<std::unique_ptr<YamuxStream>> streams;
  std::vector<std::optional<Expected<void>>> written(kWriters);
  const auto data = pattern(1024 * 1024);
  for (std::size_t i = 0; i < kWriters; ++i) {
    streams.push_back(f.open());
    asio::co_spawn(
        f.io, [&, i]() -> Task<void> { written[i] = co_await streams[i]->write(data); },
        asio::detached);
  }
  (void)poll_at_most(f.io);
  auto pending = [&] {
    return std::count_if(written.begin(), written.end(), [](const auto& w) { return !w; });
  };
  EXPECT_EQ(pending(), static_cast<std::ptrdiff_t>(kWriters));
  EXPECT_LE(f.session->held_bytes(),
            2 * (config.max_write_queue + config.max_send_piece + kYamuxMaxControlBytes));

  clock.advance(config.write_stall_timeout - std::chrono::milliseconds(1));
  f.io.restart();
  f.io.run_for(std::chrono::milliseconds(30));  // the watchdog reads the clock in 1 ms steps
  EXPECT_FALSE(f.session->is_closed());
  EXPECT_EQ(pending(), static_cast<std::ptrdiff_t>(kWriters));

  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(run_until(f.io, [&] { return pending() == 0; }));
  const std::string reason = "yamux write made no progress for 30000 ms: the peer does not read";
  for (const auto& w : written) {
    ASSERT_FALSE(w->has_value());
    EXPECT_EQ(w->error().kind(), ErrorKind::Timeout);
    EXPECT_EQ(w->error().message(), reason);
  }
  EXPECT_EQ(run_task(f.io, f.session->wait_closed()).message(), reason);
  EXPECT_EQ(f.session->held_bytes(), 0u);
  EXPECT_FALSE(*f.transport_alive);
  // A stream opened afterwards fails at once.
  EXPECT_FALSE(run_task(f.io, f.session->open_stream()).has_value());
}

// A slow reader is not a stalled one: a peer that takes one piece per nearly whole time-out
// keeps the session up until it has every byte, though the whole batch takes several
// time-outs.
TEST(YamuxHostilePeer, ASlowReaderThatKeepsTakingPiecesIsNotCutOff) {
  core::ManualClock clock;
  YamuxConfig config = quiet_config();
  config.clock = &clock;
  asio::io_context io;
  auto [mine, peer_end] = make_pipe(io.get_executor(), {.capacity_to_second = kYamuxWritePiece});
  auto session = YamuxSession::create(std::move(mine), YamuxRole::Client, config);
  session->start();
  auto stream = run_task(io, session->open_stream());
  ASSERT_TRUE(stream.has_value());
  const auto data = pattern(200 * 1024);  // within the initial window: no update needed
  std::optional<Expected<void>> written;
  asio::co_spawn(
      io, [&]() -> Task<void> { written = co_await (*stream)->write(data); }, asio::detached);
  std::size_t taken = 0;
  std::vector<std::uint8_t> buffer(kYamuxWritePiece);
  while (taken < data.size() && !session->is_closed()) {
    (void)poll_at_most(io);
    clock.advance(config.write_stall_timeout - std::chrono::milliseconds(100));
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
    auto n = run_task(io, peer_end->read_some(buffer));
    ASSERT_TRUE(n.has_value());
    taken += *n;
    (void)poll_at_most(io);
  }
  EXPECT_GE(taken, data.size());
  EXPECT_GE(clock.monotonic_now() - std::chrono::steady_clock::time_point{},
            3 * config.write_stall_timeout);
  ASSERT_TRUE(written.has_value());
  EXPECT_TRUE(written->has_value());
  EXPECT_FALSE(session->is_closed());
  session->abort(Error(ErrorKind::ConnectionClosed, "test over"));
  io.restart();
  io.poll();
}

TEST(YamuxHostilePeer, DataForAStreamThatIsGoneIsSkippedNotBuffered) {
  struct Row {
    const char* name;
    bool open_and_reset;  // the frame is for a stream this side reset, else for one never opened
  };
  const Row rows[] = {{"stream never opened", false}, {"stream reset here", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f(YamuxRole::Client);
    std::uint32_t id = 2;
    if (row.open_and_reset) {
      auto stream = f.open();
      id = stream->id();
    }  // dropped open: reset
    (void)f.peer->take();
    const auto payload = pattern(1024 * 1024);
    const auto header = encode_yamux_header(
        {0, YamuxType::Data, 0, id, static_cast<std::uint32_t>(payload.size())});
    core::Bytes first(header.begin(), header.end());
    first.insert(first.end(), payload.begin(), payload.begin() + 512 * 1024);
    f.peer->send_raw(first);
    // Half the frame has been read: the session holds one discard piece, not the frame.
    EXPECT_LE(f.session->held_bytes(), kYamuxDiscardPiece);
    f.peer->send_raw(core::Bytes(payload.begin() + 512 * 1024, payload.end()));
    // The reader is in step: the next frame is read as a frame.
    f.peer->send(YamuxType::Ping, flag::kSyn, 0, 5);
    const auto frames = f.peer->take();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].header, (YamuxHeader{0, YamuxType::Ping, flag::kAck, 0, 5}));
    EXPECT_EQ(f.session->held_bytes(), 0u);
    EXPECT_EQ(f.session->stream_count(), 0u);
    EXPECT_FALSE(f.session->is_closed());
  }
}

// A session ends while it holds a bit of everything: data received and not read, a stream not
// yet accepted, frames queued to a peer that does not read, a ping waiting for its answer. All
// of it goes at once, although the session object and a stream handle are still held.
TEST(YamuxHostilePeer, AnEndedSessionReleasesWhatItHeldAtOnce) {
  struct Row {
    const char* name;
    std::function<void(Fixture&)> end;
    ErrorKind kind;
  };
  const Row rows[] = {
      {"aborted here",
       [](Fixture& f) { f.session->abort(Error(ErrorKind::ConnectionClosed, "done")); },
       ErrorKind::ConnectionClosed},
      {"protocol error by the peer",
       [](Fixture& f) { f.peer->send(YamuxType::WindowUpdate, flag::kSyn, 0, 0); },
       ErrorKind::Protocol},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    YamuxConfig config = quiet_config();
    config.max_write_queue = 64 * 1024;  // the write below waits for queue space
    Fixture f(YamuxRole::Client, config, {.capacity_to_second = 1024}, /*peer_reads=*/false);
    const auto unread = pattern(100 * 1024);
    const auto finished = pattern(50 * 1024, 3);
    f.peer->send(YamuxType::Data, flag::kSyn, 2, static_cast<std::uint32_t>(unread.size()), unread);
    f.peer->send(YamuxType::Data, flag::kSyn | flag::kFin, 4,
                 static_cast<std::uint32_t>(finished.size()), finished);
    auto open_one = f.accept();
    auto done_one = f.accept();
    f.peer->send(YamuxType::Data, flag::kSyn, 6, 10 * 1024, pattern(10 * 1024));  // not taken
    auto mine = f.open();
    const auto out = pattern(200 * 1024);
    std::optional<Expected<void>> written;
    std::optional<Expected<std::chrono::nanoseconds>> pinged;
    asio::co_spawn(
        f.io, [&]() -> Task<void> { written = co_await mine->write(out); }, asio::detached);
    asio::co_spawn(
        f.io, [&]() -> Task<void> { pinged = co_await f.session->ping(); }, asio::detached);
    f.peer->settle();
    EXPECT_FALSE(written.has_value());
    EXPECT_GT(f.session->held_bytes(), unread.size() + finished.size());
    EXPECT_TRUE(*f.transport_alive);

    row.end(f);
    f.peer->settle();
    ASSERT_TRUE(f.session->is_closed());
    EXPECT_EQ(run_task(f.io, f.session->wait_closed()).kind(), row.kind);
    EXPECT_EQ(f.session->held_bytes(), 0u);
    EXPECT_EQ(f.session->held_control_frames(), 0u);
    EXPECT_FALSE(*f.transport_alive);  // with its buffers, though the session is still held
    ASSERT_TRUE(written.has_value());
    EXPECT_FALSE(written->has_value());
    ASSERT_TRUE(pinged.has_value());
    EXPECT_FALSE(pinged->has_value());
    std::uint8_t buf[16];
    EXPECT_FALSE(run_task(f.io, open_one->read_some(buf)).has_value());  // its data is gone
    // A stream the remote finished keeps its data: it is whole, and its reader takes it.
    auto rest = run_task(f.io, read_to_end(*done_one, 1 << 20));
    ASSERT_TRUE(rest.has_value());
    EXPECT_EQ(*rest, finished);
  }
}

// Streams a peer fills with their first window (sent without asking) and never lets be read.
void fill_streams(Fixture& f, std::uint32_t first_id, int count) {
  const auto window = pattern(256 * 1024);
  for (int i = 0; i < count; ++i) {
    f.peer->send(YamuxType::Data, flag::kSyn, first_id + 2 * static_cast<std::uint32_t>(i),
                 static_cast<std::uint32_t>(window.size()), window);
  }
}

std::size_t resets_sent(const std::vector<Frame>& frames) {
  return static_cast<std::size_t>(std::ranges::count_if(
      frames, [](const Frame& fr) { return (fr.header.flags & flag::kRst) != 0; }));
}

// Each stream may be sent 256 KiB without a window update, so stream caps alone let one session
// hold 512 of them; the session's and the node's budgets bound the sum. Over either, the
// most-buffered streams are reset (the peer is told), and the session goes on.
TEST(YamuxBudgets, UnreadStreamsPastABudgetAreResetAndTheSessionGoesOn) {
  struct Row {
    const char* name;
    std::size_t session_bound;
    std::size_t node_bound;
  };
  const std::size_t window = 256 * 1024 + kYamuxChunkOverhead;
  const Row rows[] = {
      {"the session's bound", 1024 * 1024, 64 * 1024 * 1024},
      {"the node's bound", 64 * 1024 * 1024, 1024 * 1024},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    YamuxConfig config = quiet_config();
    config.max_buffered_bytes = row.session_bound;
    config.node_budget = std::make_shared<YamuxNodeBudget>(row.node_bound);
    Fixture f(YamuxRole::Client, config);
    fill_streams(f, 2, 12);
    f.peer->settle();
    // Three windows and their overhead fit in 1 MiB, a fourth does not.
    EXPECT_EQ(f.session->buffered_bytes(), 3 * window);
    EXPECT_EQ(config.node_budget->held(), 3 * window);
    EXPECT_EQ(f.session->held_bytes(), 3u * 256 * 1024);
    EXPECT_EQ(f.session->streams_shed(), 9u);
    EXPECT_EQ(resets_sent(f.peer->take()), f.session->streams_shed());
    EXPECT_FALSE(f.session->is_closed());
    // The streams that stayed are whole and readable.
    auto stream = f.accept();
    core::Bytes got(256 * 1024);
    ASSERT_TRUE(run_task(f.io, read_exact(*stream, got)).has_value());
    EXPECT_EQ(got, pattern(256 * 1024));
  }
}

// A frame may end its own stream while it is handled (its payload takes the session over its
// bound and the stream is shed, or it carries both FIN and RST), and for a stream not yet
// accepted nothing else holds the stream's state: the rest of the frame's handling must still
// find that state whole (the sanitizer build sees a use of it once freed). Both ways of reading
// a frame: in place from what the transport holds, and with a read for its payload.
TEST(YamuxBudgets, AFrameThatEndsItsOwnUnacceptedStreamIsHandledToItsEnd) {
  struct Row {
    const char* name;
    std::uint16_t flags;
    std::size_t payload;
    std::uint64_t shed;
    std::size_t resets_back;
  };
  const Row rows[] = {
      {"shed for its own payload, then finished", flag::kFin, 4096, 1, 1},
      {"finished and reset at once", flag::kFin | flag::kRst, 0, 0, 0},
      {"data, finished and reset at once", flag::kFin | flag::kRst, 64, 0, 0},
  };
  for (const auto& row : rows) {
    for (const bool holding : {true, false}) {
      SCOPED_TRACE(std::string(row.name) + (holding ? ", held in place" : ", read apart"));
      YamuxConfig config = quiet_config();
      config.max_buffered_bytes = 1024;
      Fixture f(YamuxRole::Server, config, {}, true, holding);
      core::Bytes wire;
      add_frame(wire, YamuxType::WindowUpdate, flag::kSyn, 1);
      add_frame(wire, YamuxType::Data, row.flags, 1, pattern(row.payload));
      f.peer->send_raw(wire);
      EXPECT_EQ(f.session->stream_count(), 0u);
      EXPECT_EQ(f.session->streams_shed(), row.shed);
      EXPECT_EQ(resets_sent(f.peer->take()), row.resets_back);
      EXPECT_EQ(f.session->buffered_bytes(), 0u);
      // The session goes on: the next stream is taken and answered.
      EXPECT_FALSE(f.session->is_closed());
      auto next = f.accept_from_peer(3);
      ASSERT_TRUE(run_task(f.io, next->write(core::as_bytes("on"))).has_value());
      const auto frames = f.peer->take();
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0].payload, core::to_bytes("on"));
    }
  }
}

// Over the node's budget it is the session holding the most that gives up a stream, not the
// one whose frame crossed the bound.
TEST(YamuxBudgets, OverTheNodeBudgetTheHeaviestSessionResetsItsStream) {
  const std::size_t window = 256 * 1024 + kYamuxChunkOverhead;
  auto budget = std::make_shared<YamuxNodeBudget>(4 * window);
  YamuxConfig config = quiet_config();
  config.node_budget = budget;
  Fixture heavy(YamuxRole::Client, config);
  Fixture light(YamuxRole::Client, config);
  fill_streams(heavy, 2, 3);
  fill_streams(light, 2, 1);
  EXPECT_EQ(budget->held(), heavy.session->buffered_bytes() + light.session->buffered_bytes());
  fill_streams(light, 4, 1);  // takes the node past its four windows
  heavy.peer->settle();
  light.peer->settle();
  EXPECT_EQ(heavy.session->streams_shed(), 1u);
  EXPECT_EQ(light.session->streams_shed(), 0u);
  EXPECT_EQ(resets_sent(heavy.peer->take()), 1u);
  EXPECT_EQ(budget->streams_shed(), 1u);
  EXPECT_LE(budget->held(), budget->limit());
  // What the sessions let go of is given back to the budget, whichever way it goes.
  auto read_one = light.accept();
  core::Bytes got(256 * 1024);
  ASSERT_TRUE(run_task(light.io, read_exact(*read_one, got)).has_value());
  auto dropped = light.accept();
  dropped.reset();
  EXPECT_EQ(light.session->buffered_bytes(), 0u);
  heavy.session->abort(Error(ErrorKind::ConnectionClosed, "done"));
  EXPECT_EQ(budget->held(), 0u);
}

// At its bound the session stops granting window credit to a stream that is read, rather than
// dropping data: the update goes out once reading another stream makes room.
TEST(YamuxBudgets, AWindowUpdateWaitsWhileTheSessionIsAtItsBound) {
  YamuxConfig config = quiet_config();
  config.max_buffered_bytes = 4 * (256 * 1024 + kYamuxChunkOverhead);
  Fixture f(YamuxRole::Client, config);
  fill_streams(f, 2, 4);  // at the bound: every stream is kept
  ASSERT_EQ(f.session->streams_shed(), 0u);
  (void)f.peer->take();
  auto read = f.accept();
  auto other = f.accept();
  core::Bytes got(128 * 1024);
  ASSERT_TRUE(run_task(f.io, read_exact(*read, got)).has_value());
  auto updates = [](const std::vector<Frame>& frames, std::uint32_t id) {
    return std::ranges::count_if(frames, [id](const Frame& fr) {
      return fr.header.type == YamuxType::WindowUpdate && fr.header.stream_id == id &&
             fr.header.length > 0;
    });
  };
  EXPECT_EQ(updates(f.peer->take(), read->id()), 0);
  core::Bytes all(256 * 1024);
  ASSERT_TRUE(run_task(f.io, read_exact(*other, all)).has_value());
  const auto frames = f.peer->take();
  EXPECT_EQ(updates(frames, read->id()), 1);
  EXPECT_FALSE(f.session->is_closed());
}

// Inbound streams cost memory with no data on them (their state and the handlers waiting on
// them), and one peer's connections, or many peers' from one address group, may each open
// hundreds. Past the node's stream budget the session with the most inbound streams, in the
// group whose sessions hold the most, resets its oldest: many light sessions of one group give
// way before one honest session elsewhere that holds more than each of them, and the newest
// streams, the honest newcomer's among them, stay.
TEST(YamuxBudgets, InboundStreamsPastTheNodeBudgetResetTheOldestOfTheHeaviestGroup) {
  auto budget = std::make_shared<YamuxNodeBudget>(kYamuxBufferedPerNode, nullptr, 8);
  YamuxConfig config = quiet_config();
  config.node_budget = budget;
  Fixture honest(YamuxRole::Client, config, {}, true, false, "192.0.2.0");
  std::vector<std::unique_ptr<Fixture>> attackers;
  for (int i = 0; i < 3; ++i) {
    attackers.push_back(std::make_unique<Fixture>(YamuxRole::Client, config, test::PipeOptions{},
                                                  true, false, "10.0.1.0"));
  }
  auto open_from = [](Fixture& f, std::uint32_t id) {
    f.peer->send(YamuxType::WindowUpdate, yamux_flag::kSyn, id, 0);
    f.peer->settle();
  };
  auto settle_all = [&] {
    for (int round = 0; round < 10; ++round) {
      honest.peer->settle();
      for (auto& a : attackers)
        a->peer->settle();
    }
  };
  std::vector<std::unique_ptr<YamuxStream>> honest_streams;
  for (std::uint32_t id : {2u, 4u, 6u}) {
    open_from(honest, id);
    honest_streams.push_back(honest.accept());
  }
  (void)honest.peer->take();
  // Two streams on each attacker's session: 9 in all, one past the budget.
  for (auto& a : attackers) {
    open_from(*a, 2);
    open_from(*a, 4);
  }
  settle_all();
  EXPECT_EQ(budget->inbound_streams(), 8u);
  EXPECT_EQ(budget->streams_shed(), 1u);
  EXPECT_EQ(honest.session->streams_shed(), 0u);
  EXPECT_EQ(resets_sent(honest.peer->take()), 0u);
  // The one reset is the oldest stream (2) of one attacker's session.
  std::size_t reset_of_oldest = 0;
  for (auto& a : attackers) {
    for (const auto& frame : a->peer->take()) {
      if ((frame.header.flags & flag::kRst) != 0) {
        EXPECT_EQ(frame.header.stream_id, 2u);
        ++reset_of_oldest;
      }
    }
  }
  EXPECT_EQ(reset_of_oldest, 1u);
  // The attackers keep opening: each stream past the budget costs them one of their own.
  for (std::uint32_t id = 6; id < 40; id += 2) {
    for (auto& a : attackers)
      open_from(*a, id);
    settle_all();
    ASSERT_LE(budget->inbound_streams(), 8u) << "after stream " << id;
  }
  // A new honest stream is taken, and what gives way for it is the attackers'.
  open_from(honest, 8);
  honest_streams.push_back(honest.accept());
  settle_all();
  EXPECT_LE(budget->inbound_streams(), 8u);
  EXPECT_EQ(honest.session->streams_shed(), 0u);
  EXPECT_EQ(honest.session->inbound_stream_count(), 4u);
  EXPECT_EQ(resets_sent(honest.peer->take()), 0u);
  // What the sessions let go of is given back, whichever way they end.
  honest_streams.clear();
  honest.session->abort(Error(ErrorKind::ConnectionClosed, "done"));
  for (auto& a : attackers)
    a->session->abort(Error(ErrorKind::ConnectionClosed, "done"));
  EXPECT_EQ(budget->inbound_streams(), 0u);
}

// While the node holds more than half its budget of unread bytes, a new inbound stream gets its
// first window only, without the larger grant of its ACK.
TEST(YamuxBudgets, NoLargerGrantWhileTheNodeIsPressed) {
  const struct {
    const char* name;
    std::size_t node_bound;
    std::uint32_t ack_grant;
  } rows[] = {
      {"room in the node", 64 * 1024 * 1024, kYamuxInboundStreamWindow - 256 * 1024},
      {"the node past half its budget", 1024 * 1024, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    YamuxConfig config = quiet_config();
    config.inbound_stream_window = kYamuxInboundStreamWindow;
    config.node_budget = std::make_shared<YamuxNodeBudget>(row.node_bound);
    Fixture f(YamuxRole::Client, config);
    fill_streams(f, 2, 3);  // 768 KiB unread
    f.peer->settle();
    (void)f.peer->take();
    f.peer->send(YamuxType::WindowUpdate, yamux_flag::kSyn, 20, 0);
    f.peer->settle();
    const auto frames = f.peer->take();
    const auto ack = std::ranges::find_if(frames, [](const Frame& fr) {
      return fr.header.stream_id == 20 && (fr.header.flags & flag::kAck) != 0;
    });
    ASSERT_NE(ack, frames.end());
    EXPECT_EQ(ack->header.length, row.ack_grant);
  }
}

}  // namespace
}  // namespace halvo::libp2p
