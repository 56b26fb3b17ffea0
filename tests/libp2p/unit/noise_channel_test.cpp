#include "libp2p/noise_channel.h"

#include <gtest/gtest.h>

#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "libp2p/unit/pipe_fixture.h"

namespace halvo::libp2p {
namespace {

using test::make_pipe;
using test::run_task;

struct Handshake {
  std::optional<Expected<SecureChannel>> dialer;
  std::optional<Expected<SecureChannel>> listener;
};

// Wraps the dialer's end of the pipe before the handshake (a transport that damages frames).
using WrapDialerEnd = std::function<std::unique_ptr<ByteStream>(std::unique_ptr<ByteStream>)>;

Handshake run_handshake(asio::io_context& io, const Keypair& dialer_id, const Keypair& listener_id,
                        std::optional<PeerId> expected, test::PipeOptions options = {},
                        const WrapDialerEnd& wrap_dialer_end = {}) {
  auto [a, b] = make_pipe(io.get_executor(), options);
  if (wrap_dialer_end)
    a = wrap_dialer_end(std::move(a));
  Handshake h;
  asio::co_spawn(
      io,
      [&, b = std::move(b)]() mutable -> Task<void> {
        h.listener = co_await noise_secure_inbound(std::move(b), listener_id);
      },
      asio::detached);
  // The result is held in a named local before it goes into the optional. Assigned straight
  // from the returned temporary, GCC 12 at -O3 leaves the temporary owning the error text it
  // has moved into the optional: the text is freed when the temporary goes and again with `h`.
  Expected<SecureChannel> dialed =
      run_task(io, noise_secure_outbound(std::move(a), dialer_id, expected));
  h.dialer = std::move(dialed);
  io.restart();
  io.poll();
  return h;
}

TEST(NoiseChannel, BothSidesLearnTheOtherPeerAndCarryLargeWrites) {
  asio::io_context io;
  const Keypair alice = Keypair::generate();
  const Keypair bob = Keypair::generate();
  auto h = run_handshake(io, alice, bob, bob.peer_id(), {.max_read = 7});
  ASSERT_TRUE(h.dialer && h.dialer->has_value()) << h.dialer->error().message();
  ASSERT_TRUE(h.listener && h.listener->has_value()) << h.listener->error().message();
  EXPECT_EQ((*h.dialer)->remote_peer, bob.peer_id());
  EXPECT_EQ((*h.listener)->remote_peer, alice.peer_id());

  // 200000 bytes span four Noise frames of at most 65519 plaintext bytes.
  core::Bytes data(200000);
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<std::uint8_t>(i * 7);
  auto& out = *(*h.dialer)->stream;
  auto& in = *(*h.listener)->stream;
  ASSERT_TRUE(run_task(io, out.write(data)).has_value());
  ASSERT_TRUE(run_task(io, out.close_write()).has_value());
  auto got = run_task(io, read_to_end(in, 1 << 20));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, data);
}

// A frame is decrypted straight into a reader's buffer that holds all of it, and in place and
// handed out piecewise otherwise; readers switching between the two must still see every byte
// once and in order, across frame boundaries and a short last frame.
TEST(NoiseChannel, ReadsOfEverySizeSeeTheBytesInOrder) {
  const std::vector<std::vector<std::size_t>> read_patterns = {
      {1}, {1000}, {65519}, {65520}, {300000}, {3, 70000}, {70000, 65518, 1}};
  for (const auto& pattern : read_patterns) {
    SCOPED_TRACE(::testing::Message() << "first read size " << pattern.front());
    asio::io_context io;
    auto h = run_handshake(io, Keypair::generate(), Keypair::generate(), std::nullopt);
    ASSERT_TRUE(h.dialer && h.dialer->has_value() && h.listener && h.listener->has_value());
    core::Bytes data(200000 + 10);
    for (std::size_t i = 0; i < data.size(); ++i)
      data[i] = static_cast<std::uint8_t>(i * 13 + i / 251);
    auto& out = *(*h.dialer)->stream;
    auto& in = *(*h.listener)->stream;
    ASSERT_TRUE(run_task(io, out.write(core::ByteView(data).first(200000))).has_value());
    ASSERT_TRUE(run_task(io, out.write(core::ByteView(data).subspan(200000))).has_value());
    ASSERT_TRUE(run_task(io, out.close_write()).has_value());
    core::Bytes got;
    for (std::size_t i = 0;; ++i) {
      core::Bytes buf(pattern[i % pattern.size()]);
      auto n = run_task(io, in.read_some(buf));
      ASSERT_TRUE(n.has_value()) << n.error().message();
      if (*n == 0)
        break;
      ASSERT_LE(*n, buf.size());
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    EXPECT_EQ(got, data);
  }
}

// read_now hands out the plaintext of frames already opened and nothing else: before any read it
// has nothing, after a read_some it has the rest of that frame (and of frames opened with it) but
// never a frame still sealed, and reads mixing it with read_some see every byte once and in order.
TEST(NoiseChannel, ReadNowHandsOutWhatIsOpenedAndNeverASealedFrame) {
  struct Row {
    const char* name;
    std::vector<std::size_t> writes;  // one frame each below 64 KiB
    std::size_t first_read;           // read_some, then read_now with room for everything
  };
  const Row rows[] = {
      {"small frames", {100, 100, 5}, 1},
      {"a frame read whole, then the next", {40, 60}, 40},
      {"large frames, opened alone or together", {200000, 3}, 10},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    asio::io_context io;
    auto h = run_handshake(io, Keypair::generate(), Keypair::generate(), std::nullopt);
    ASSERT_TRUE(h.dialer && h.dialer->has_value() && h.listener && h.listener->has_value());
    auto& out = *(*h.dialer)->stream;
    auto& in = *(*h.listener)->stream;
    core::Bytes data;
    for (const std::size_t n : row.writes) {
      core::Bytes part(n);
      for (std::size_t i = 0; i < n; ++i)
        part[i] = static_cast<std::uint8_t>(data.size() + i * 7);
      ASSERT_TRUE(run_task(io, out.write(part)).has_value());
      data.insert(data.end(), part.begin(), part.end());
    }
    ASSERT_TRUE(run_task(io, out.close_write()).has_value());
    core::Bytes room(data.size() + 1);
    EXPECT_EQ(in.read_now(room), 0u);  // sealed frames wait for read_some
    core::Bytes got;
    while (true) {
      core::Bytes buf(row.first_read);
      auto n = run_task(io, in.read_some(buf));
      ASSERT_TRUE(n.has_value()) << n.error().message();
      if (*n == 0)
        break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      const std::size_t held = in.read_now(room);
      got.insert(got.end(), room.begin(), room.begin() + static_cast<std::ptrdiff_t>(held));
      // Never past the frames opened so far: the next frame's bytes come by read_some.
      EXPECT_EQ(in.read_now(room), 0u);
    }
    EXPECT_EQ(got, data);
  }
}

// A layer above seals its own bytes from several places at once (headers, a writer's buffer);
// the frames it writes read back as the concatenation, whatever the part sizes and however the
// parts fall across frame boundaries, and ordinary writes after them keep their order.
TEST(NoiseChannel, SealedPartsReadBackAsOneRunOfBytes) {
  const std::vector<std::vector<std::size_t>> cases = {{12},
                                                       {0, 12, 0},
                                                       {65519},
                                                       {65520},
                                                       {12, 65507},
                                                       {12, 65508, 1},
                                                       {30, 16384, 12, 16384, 12, 16384, 12, 16384},
                                                       {1, 200000},
                                                       {65519, 0, 65519, 3}};
  for (const auto& sizes : cases) {
    SCOPED_TRACE(::testing::Message() << "parts " << sizes.size() << ", first " << sizes.front());
    asio::io_context io;
    auto h = run_handshake(io, Keypair::generate(), Keypair::generate(), std::nullopt);
    ASSERT_TRUE(h.dialer && h.dialer->has_value() && h.listener && h.listener->has_value());
    auto& out = *(*h.dialer)->stream;
    auto& in = *(*h.listener)->stream;
    ASSERT_NE(out.sealer(), nullptr);
    std::vector<core::Bytes> parts;
    core::Bytes expected;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      core::Bytes part(sizes[i]);
      for (std::size_t j = 0; j < part.size(); ++j)
        part[j] = static_cast<std::uint8_t>(i * 31 + j * 7 + j / 253);
      expected.insert(expected.end(), part.begin(), part.end());
      parts.push_back(std::move(part));
    }
    std::vector<core::ByteView> views(parts.begin(), parts.end());
    core::Bytes wire(out.sealed_size(expected.size()));
    ASSERT_TRUE(out.seal(views, wire).has_value());
    // A wrong output size is refused rather than written past or left short.
    core::Bytes wrong(wire.size() + 1);
    EXPECT_FALSE(out.seal(views, wrong).has_value());
    ASSERT_TRUE(run_task(io, out.write_sealed(wire)).has_value());
    const core::Bytes tail = {1, 2, 3};
    ASSERT_TRUE(run_task(io, out.write(tail)).has_value());
    ASSERT_TRUE(run_task(io, out.close_write()).has_value());
    expected.insert(expected.end(), tail.begin(), tail.end());
    auto got = run_task(io, read_to_end(in, 1 << 20));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, expected);
  }
}

TEST(NoiseChannel, DialerRefusesAnotherPeerThanTheOneItDialled) {
  asio::io_context io;
  const Keypair alice = Keypair::generate();
  const Keypair bob = Keypair::generate();
  const Keypair mallory = Keypair::generate();
  auto h = run_handshake(io, alice, mallory, bob.peer_id());
  ASSERT_TRUE(h.dialer.has_value());
  ASSERT_FALSE(h.dialer->has_value());
  EXPECT_EQ(h.dialer->error().kind(), ErrorKind::WrongPeerId);
  EXPECT_NE(h.dialer->error().message().find(bob.peer_id().to_string()), std::string::npos);
  // The listener never completes: the dialer sent no third message and went away.
  ASSERT_TRUE(h.listener.has_value());
  EXPECT_FALSE(h.listener->has_value());
}

// A frame whose tag cannot match, under the channel: its plaintext would fit the reader's buffer
// (decrypted straight into it) or not (decrypted in place); either way nothing is handed out.
TEST(NoiseChannel, CorruptedTransportFrameIsAProtocolError) {
  for (const std::size_t plaintext : {std::size_t{1}, std::size_t{32}}) {
    SCOPED_TRACE(::testing::Message() << "plaintext size " << plaintext);
    asio::io_context io;
    auto [a, b] = make_pipe(io.get_executor());
    ByteStream* raw_a = a.get();
    const Keypair alice = Keypair::generate();
    const Keypair bob = Keypair::generate();
    std::optional<Expected<SecureChannel>> listener;
    asio::co_spawn(
        io,
        [&, b = std::move(b)]() mutable -> Task<void> {
          listener = co_await noise_secure_inbound(std::move(b), bob);
        },
        asio::detached);
    auto dialer = run_task(io, noise_secure_outbound(std::move(a), alice, std::nullopt));
    io.restart();
    io.poll();
    ASSERT_TRUE(dialer.has_value() && listener && listener->has_value());
    const std::size_t sealed = plaintext + kNoiseTagSize;
    core::Bytes bogus{0x00, static_cast<std::uint8_t>(sealed)};
    bogus.resize(2 + sealed, 0xab);
    ASSERT_TRUE(run_task(io, raw_a->write(bogus)).has_value());
    std::uint8_t buf[8];
    auto r = run_task(io, (*listener)->stream->read_some(buf));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::Protocol);
  }
}

// Passes everything through but flips one ciphertext byte in the frame at `corrupt_frame` of the
// first transport write (the third write: the dialer's two handshake messages come first).
class CorruptFrameOfBatch final : public ByteStream {
 public:
  CorruptFrameOfBatch(std::unique_ptr<ByteStream> inner, std::size_t corrupt_frame)
      : inner_(std::move(inner)), corrupt_frame_(corrupt_frame) {}
  [[nodiscard]] asio::any_io_executor get_executor() override { return inner_->get_executor(); }
  Task<Expected<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    return inner_->read_some(buffer);
  }
  Task<Expected<void>> write(core::ByteView data) override {
    if (++writes_ != 3)
      return inner_->write(data);
    copy_.assign(data.begin(), data.end());
    std::size_t at = 0;
    for (std::size_t f = 0; f < corrupt_frame_; ++f)
      at += 2 + ((std::size_t{copy_[at]} << 8) | copy_[at + 1]);
    copy_[at + 2 + 100] ^= 0x01;
    return inner_->write(copy_);
  }
  Task<Expected<void>> close_write() override { return inner_->close_write(); }
  void reset() override { inner_->reset(); }

 private:
  std::unique_ptr<ByteStream> inner_;
  std::size_t corrupt_frame_;
  int writes_ = 0;
  core::Bytes copy_;
};

// After a frame fails, the next frame (genuine, under the next nonce) must not be handed out:
// the reader would otherwise go on with a gap where the damaged frame was.
TEST(NoiseChannel, ChannelStaysFailedAfterAFrameDoesNotDecrypt) {
  for (const std::size_t read_size : {std::size_t{4}, std::size_t{1000}}) {
    SCOPED_TRACE(::testing::Message() << "read size " << read_size);
    asio::io_context io;
    auto h = run_handshake(io, Keypair::generate(), Keypair::generate(), std::nullopt, {},
                           [](std::unique_ptr<ByteStream> end) -> std::unique_ptr<ByteStream> {
                             return std::make_unique<CorruptFrameOfBatch>(std::move(end), 0);
                           });
    ASSERT_TRUE(h.dialer && h.dialer->has_value() && h.listener && h.listener->has_value());
    auto& dialer = *h.dialer;
    auto& listener = h.listener;
    const core::Bytes first(100, 0x11);
    const core::Bytes second(100, 0x22);
    ASSERT_TRUE(run_task(io, dialer->stream->write(first)).has_value());
    ASSERT_TRUE(run_task(io, dialer->stream->write(second)).has_value());
    core::Bytes buf(read_size);
    auto r1 = run_task(io, (*listener)->stream->read_some(buf));
    ASSERT_FALSE(r1.has_value());
    EXPECT_EQ(r1.error().kind(), ErrorKind::Protocol);
    auto r2 = run_task(io, (*listener)->stream->read_some(buf));
    if (r2.has_value())
      ADD_FAILURE() << "read " << *r2 << " bytes after a failed frame";
    else
      EXPECT_EQ(r2.error().kind(), ErrorKind::Protocol);
  }
}

// Several frames that arrive together are opened together (on two threads once they are large);
// a damaged one among them ends the channel there: the frames before it are read whole and in
// order, nothing of it or after it is handed out, and the channel stays failed.
TEST(NoiseChannel, AFrameThatFailsAmongFramesOpenedTogetherEndsTheChannelThere) {
  struct Row {
    std::size_t corrupt_frame;
    std::size_t read_size;
  };
  // 200000 bytes sealed at once go as four frames of 50000.
  const std::vector<Row> rows = {{0, 1 << 20}, {2, 1 << 20}, {2, 1000}, {3, 50000}, {1, 7}};
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message()
                 << "frame " << row.corrupt_frame << ", read size " << row.read_size);
    asio::io_context io;
    auto h = run_handshake(io, Keypair::generate(), Keypair::generate(), std::nullopt, {},
                           [&row](std::unique_ptr<ByteStream> end) -> std::unique_ptr<ByteStream> {
                             return std::make_unique<CorruptFrameOfBatch>(std::move(end),
                                                                          row.corrupt_frame);
                           });
    ASSERT_TRUE(h.dialer && h.dialer->has_value() && h.listener && h.listener->has_value());
    auto& dialer = *h.dialer;
    auto& listener = h.listener;
    core::Bytes data(200000);
    for (std::size_t i = 0; i < data.size(); ++i)
      data[i] = static_cast<std::uint8_t>(i * 11 + i / 257);
    auto& out = *dialer->stream;
    const core::ByteView view(data);
    core::Bytes wire(out.sealed_size(data.size()));
    ASSERT_EQ(wire.size(), data.size() + 4 * (2 + kNoiseTagSize));
    ASSERT_TRUE(out.seal(std::span(&view, 1), wire).has_value());
    ASSERT_TRUE(run_task(io, out.write_sealed(wire)).has_value());
    ASSERT_TRUE(run_task(io, out.write(core::Bytes(10, 0x33))).has_value());
    core::Bytes got;
    std::optional<Error> failure;
    while (!failure) {
      core::Bytes buf(row.read_size);
      auto n = run_task(io, (*listener)->stream->read_some(buf));
      if (!n) {
        failure = n.error();
        break;
      }
      ASSERT_GT(*n, 0u) << "the stream ended instead of failing";
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    EXPECT_EQ(failure->kind(), ErrorKind::Protocol);
    const std::size_t whole = row.corrupt_frame * 50000;
    ASSERT_EQ(got.size(), whole);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
    core::Bytes buf(row.read_size);
    auto again = run_task(io, (*listener)->stream->read_some(buf));
    if (again.has_value())
      ADD_FAILURE() << "read " << *again << " bytes after a failed frame";
    else
      EXPECT_EQ(again.error().kind(), ErrorKind::Protocol);
  }
}

}  // namespace
}  // namespace halvo::libp2p
