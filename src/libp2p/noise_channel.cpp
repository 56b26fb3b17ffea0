#include "libp2p/noise_channel.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/try.h"
#include "libp2p/detail/copy_bytes.h"
#include "libp2p/detail/frame_workers.h"
#include "libp2p/tcp_stream.h"
#include "noise_payload.pb.h"

static_assert(halvo::libp2p::detail::kLanes <= halvo::libp2p::kNoiseTransportContexts,
              "every lane of a shared batch needs its own cipher context");

namespace halvo::libp2p {
namespace {

// A batch of at least this much plaintext is sealed or opened on two threads at once
// (detail::share_frames): sealed, it is cut into an even number of frames of equal size, two at
// least, each then at least 16 KiB; received, the whole frames waiting in the read buffer are
// opened together. Below it the cipher's set-up per frame and the hand-over cost more than the
// second thread gives.
constexpr std::size_t kShareFramesFrom = 32 * 1024;

// The most frames opened together: a 256 KiB read holds at most about 16 frames of 16 KiB.
constexpr std::size_t kOpenedTogether = 32;

// The frames seal cuts `n` plaintext bytes into.
std::size_t seal_frame_count(std::size_t n) {
  std::size_t frames = (n + kNoiseMaxPlaintext - 1) / kNoiseMaxPlaintext;
  if (n >= kShareFramesFrom && frames % 2 == 1)
    ++frames;
  return frames;
}

std::size_t frame_length(const std::uint8_t* header) {
  return (std::size_t{header[0]} << 8) | header[1];
}

Task<Expected<void>> write_frame(ByteStream& stream, core::ByteView message) {
  core::Bytes frame(2 + message.size());
  frame[0] = static_cast<std::uint8_t>(message.size() >> 8);
  frame[1] = static_cast<std::uint8_t>(message.size());
  if (!message.empty())
    std::memcpy(frame.data() + 2, message.data(), message.size());
  co_return co_await stream.write(frame);
}

Task<Expected<core::Bytes>> read_frame(ByteStream& stream) {
  std::array<std::uint8_t, 2> len{};
  HALVO_CO_TRY(co_await read_exact(stream, len));
  core::Bytes message((std::size_t{len[0]} << 8) | len[1]);
  HALVO_CO_TRY(co_await read_exact(stream, message));
  co_return message;
}

core::Bytes signed_data(const crypto::X25519PublicKey& noise_static) {
  core::Bytes data(kNoiseSignaturePrefix.size() + noise_static.size());
  std::memcpy(data.data(), kNoiseSignaturePrefix.data(), kNoiseSignaturePrefix.size());
  std::memcpy(data.data() + kNoiseSignaturePrefix.size(), noise_static.data(), noise_static.size());
  return data;
}

core::Bytes make_payload(const Keypair& identity, const crypto::X25519PublicKey& noise_static) {
  pb::NoiseHandshakePayload payload;
  const core::Bytes key = identity.public_key().to_protobuf();
  payload.set_identity_key(key.data(), key.size());
  const auto sig = identity.sign(signed_data(noise_static));
  payload.set_identity_sig(sig.data(), sig.size());
  const std::string bytes = payload.SerializeAsString();
  return core::to_bytes(bytes);
}

Error identity_key_refused(const Error& error) {
  return Error(ErrorKind::HandshakeFailed, "noise: identity key: " + error.message());
}

struct RemoteIdentity {
  PeerId peer;
  PublicKey key;
};

// Checks the remote's payload against the static key the handshake authenticated.
Expected<RemoteIdentity> verify_payload(
    core::ByteView bytes, const std::optional<crypto::X25519PublicKey>& noise_static) {
  pb::NoiseHandshakePayload payload;
  if (!payload.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size())) ||
      !payload.has_identity_key() || !payload.has_identity_sig()) {
    return fail(ErrorKind::HandshakeFailed, "noise: malformed handshake payload");
  }
  HALVO_TRY_ASSIGN_MAP(const PublicKey key,
                       PublicKey::from_protobuf(core::as_bytes(payload.identity_key())),
                       identity_key_refused);
  if (!noise_static ||
      !key.verify(signed_data(*noise_static), core::as_bytes(payload.identity_sig()))) {
    return fail(ErrorKind::HandshakeFailed, "noise: identity signature does not verify");
  }
  return RemoteIdentity{PeerId::from_public_key(key), key};
}

Expected<NoiseHandshake> start(bool initiator) {
  NoiseHandshakeConfig config;
  config.pattern = NoisePattern::XX;
  config.initiator = initiator;
  // A fresh static key per connection: the identity signature binds it, nothing else needs it.
  config.static_key = crypto::x25519_generate();
  return NoiseHandshake::create(std::move(config));
}

}  // namespace

NoiseStream::NoiseStream(std::unique_ptr<ByteStream> inner, NoiseTransportKeys keys)
    : inner_(std::move(inner)),
      tcp_(dynamic_cast<TcpStream*>(inner_.get())),
      send_(std::move(keys.send)),
      receive_(std::move(keys.receive)) {}

void NoiseStream::RawBuffer::reallocate(std::size_t n, std::size_t keep) {
  auto fresh = std::make_unique_for_overwrite<std::uint8_t[]>(n);
  // memcpy takes no null pointer, not even for zero bytes.
  if (keep > 0)
    std::memcpy(fresh.get(), bytes_.get(), keep);
  bytes_ = std::move(fresh);
  size_ = n;
}

std::span<std::uint8_t> NoiseStream::room_for(std::size_t need) {
  // Every frame of the last batch was handed out; the worker lets go of it before in_ changes.
  opening_.finish();
  if (in_begin_ == in_end_) {
    in_begin_ = in_end_ = 0;
    // Nothing is buffered, so this read may wait long: an idle connection spends its life here.
    // It waits with the small buffer; the large one would stay resident for every idle
    // connection, also for one whose peer sent a burst that filled the last read and went
    // quiet. While data streams the buffer is seldom empty, and growing it again costs one
    // small read.
    if (in_.size() > kNoiseIdleReadBuffer)
      in_.reallocate(kNoiseIdleReadBuffer, 0);
  }
  // Room for the frame being read and, while the sender is ahead (the last read filled all the
  // room it had), for several frames per system call.
  const std::size_t want =
      last_read_filled_ ? need + kNoiseStreamingReadBuffer : std::max(need, kNoiseIdleReadBuffer);
  if (in_.size() - in_begin_ < want) {
    // Only a partly read buffer has bytes to slide down; a fresh one may not even be
    // allocated, and memmove takes no null pointer, not even for zero bytes.
    if (in_begin_ > 0) {
      std::memmove(in_.data(), in_.data() + in_begin_, in_end_ - in_begin_);
      in_end_ -= in_begin_;
      in_begin_ = 0;
    }
    if (in_.size() < want)
      in_.reallocate(want, in_end_);
  }
  return in_.span().subspan(in_end_);
}

Task<Expected<std::size_t>> NoiseStream::read_some(std::span<std::uint8_t> buffer) {
  if (read_failed_)
    co_return fail(ErrorKind::Protocol, "noise channel failed at an earlier frame");
  while (plain_begin_ == plain_end_) {
    if (opened_ > 0) {
      next_opened_frame();
      continue;
    }
    if (open_failed_) {
      read_failed_ = true;
      co_return fail(ErrorKind::Protocol, "noise frame does not decrypt");
    }
    // What the buffer already holds needs no read: the read that brought a frame's length
    // usually brought the whole frame.
    std::size_t need = 2;
    std::size_t size = 0;
    if (in_end_ - in_begin_ >= 2) {
      size = frame_length(in_.data() + in_begin_);
      if (size < kNoiseTagSize)
        co_return fail(ErrorKind::Protocol, "noise frame shorter than its tag");
      need = 2 + size;
    }
    if (in_end_ - in_begin_ < need) {
      // One read from below, made from this coroutine (a coroutine of its own per read, and the
      // TCP stream's own around its socket, would cost two frames to make and resume per wait),
      // then the frame is looked at again.
      const auto room = room_for(need);
      Expected<std::size_t> got;
      if (tcp_ != nullptr) {
        auto [ec, n] = co_await tcp_->socket().async_read_some(
            asio::buffer(room.data(), room.size()), asio::as_tuple(asio::use_awaitable));
        got = tcp_read_result(ec, n);
      } else {
        got = co_await inner_->read_some(room);
      }
      if (!got)
        co_return std::unexpected(std::move(got).error());
      if (*got == 0) {
        if (in_end_ == in_begin_)
          co_return std::size_t{0};
        co_return fail(ErrorKind::ConnectionClosed, "noise stream ended inside a frame");
      }
      last_read_filled_ = *got == room.size();
      in_end_ += *got;
      continue;
    }
    if (open_waiting_frames())
      continue;
    const auto sealed = in_.span().subspan(in_begin_ + 2, size);
    const std::size_t plain = size - kNoiseTagSize;
    in_begin_ += 2 + size;
    // A reader with room for the whole frame gets it decrypted straight into its buffer;
    // otherwise the frame is decrypted where it lies and handed out from there.
    const bool direct = plain > 0 && buffer.size() >= plain;
    if (!receive_.decrypt_into(sealed, direct ? buffer.first(plain) : sealed.first(plain))) {
      read_failed_ = true;
      co_return fail(ErrorKind::Protocol, "noise frame does not decrypt");
    }
    if (direct)
      co_return plain;
    plain_begin_ = in_begin_ - size;
    plain_end_ = plain_begin_ + plain;
  }
  // The frame being handed out, and the frames opened with it while the reader has room.
  std::size_t done = 0;
  while (true) {
    const std::size_t n = std::min(buffer.size() - done, plain_end_ - plain_begin_);
    detail::copy_bytes(buffer.data() + done, in_.data() + plain_begin_, n);
    plain_begin_ += n;
    done += n;
    if (done == buffer.size() || plain_begin_ != plain_end_ || opened_ == 0)
      break;
    next_opened_frame();
  }
  co_return done;
}

std::size_t NoiseStream::read_now(std::span<std::uint8_t> buffer) {
  if (read_failed_)
    return 0;  // read_some reports it
  std::size_t done = 0;
  while (done < buffer.size()) {
    if (plain_begin_ == plain_end_) {
      if (opened_ == 0)
        break;
      next_opened_frame();
      continue;
    }
    const std::size_t n = std::min(buffer.size() - done, plain_end_ - plain_begin_);
    detail::copy_bytes(buffer.data() + done, in_.data() + plain_begin_, n);
    plain_begin_ += n;
    done += n;
  }
  return done;
}

void NoiseStream::next_opened_frame() {
  const std::size_t index = batch_next_++;
  opening_.wait(index);
  if (opened_ok_[index] == 0) {
    // The frames before it were handed out; the reader fails here.
    opened_ = 0;
    open_failed_ = true;
    return;
  }
  // An opened frame keeps its length in front of its plaintext, and its tag after it.
  const std::size_t size = frame_length(in_.data() + in_begin_);
  plain_begin_ = in_begin_ + 2;
  plain_end_ = plain_begin_ + (size - kNoiseTagSize);
  in_begin_ += 2 + size;
  opened_ -= 2 + size;
}

void NoiseStream::open_one(void* self, std::size_t index, int lane) {
  auto& stream = *static_cast<NoiseStream*>(self);
  const std::size_t frame = stream.waiting_frames_[index];
  const std::size_t size = frame_length(stream.in_.data() + frame);
  const auto sealed = stream.in_.span().subspan(frame + 2, size);
  stream.opened_ok_[index] = stream.receive_
                                     .decrypt_at(stream.batch_nonce_ + index, lane, sealed,
                                                 sealed.first(size - kNoiseTagSize))
                                     .has_value()
                                 ? 1
                                 : 0;
}

bool NoiseStream::open_waiting_frames() {
  // The whole frames from in_begin_ on, up to one shorter than its tag (which the reader then
  // refuses on its own), and at most kOpenedTogether of them: a buffer of many small frames is
  // looked at again for each frame it hands out, so the look must stay short. The last batch's
  // frames were all handed out; its worker lets go of them first.
  opening_.finish();
  // Fewer bytes than a shared batch's plaintext are not worth the walk (a small message's
  // frame, the usual case, is looked at once more here otherwise).
  if (in_end_ - in_begin_ < kShareFramesFrom)
    return false;
  waiting_frames_.clear();
  std::size_t at = in_begin_;
  std::size_t plain = 0;
  while (in_end_ - at >= 2 && waiting_frames_.size() < kOpenedTogether) {
    const std::size_t size = frame_length(in_.data() + at);
    if (size < kNoiseTagSize || in_end_ - at - 2 < size)
      break;
    waiting_frames_.push_back(at);
    plain += size - kNoiseTagSize;
    at += 2 + size;
  }
  const std::size_t count = waiting_frames_.size();
  if (count < 2 || plain < kShareFramesFrom || !receive_.has_second_context())
    return false;
  auto first = receive_.take_nonces(count);
  if (!first)
    return false;  // the nonces run out: the frames go one by one, and the last one fails
  opened_ok_.assign(count, 0);
  batch_nonce_ = *first;
  batch_next_ = 0;
  opened_ = at - in_begin_;
  open_failed_ = false;
  opening_.start(count, &NoiseStream::open_one, this);
  return true;
}

Task<Expected<void>> NoiseStream::write(core::ByteView data) {
  // All frames of one write are sealed into one buffer and written at once.
  const std::size_t frames = (data.size() + kNoiseMaxPlaintext - 1) / kNoiseMaxPlaintext;
  const std::size_t total = data.size() + frames * (2 + kNoiseTagSize);
  // Small writes share one buffer of the idle size; a larger one gets its own.
  if (out_.size() < total)
    out_.reallocate(std::max(total, kNoiseIdleWriteBuffer), 0);
  std::size_t at = 0;
  while (!data.empty()) {
    const std::size_t n = std::min(data.size(), kNoiseMaxPlaintext);
    const std::size_t sealed = n + kNoiseTagSize;
    out_.data()[at] = static_cast<std::uint8_t>(sealed >> 8);
    out_.data()[at + 1] = static_cast<std::uint8_t>(sealed);
    HALVO_CO_TRY(send_.encrypt_into(data.first(n), out_.span().subspan(at + 2, sealed)));
    at += 2 + sealed;
    data = data.subspan(n);
  }
  auto written = co_await inner_->write(out_.span().first(at));
  // A large write's buffer is not kept for the next one: most writes of a connection are small
  // (control frames, messages), and a connection that once sent a large one would otherwise
  // keep it resident while it idles.
  if (out_.size() > kNoiseIdleWriteBuffer)
    out_.release();
  co_return written;
}

std::size_t NoiseStream::sealed_size(std::size_t n) const noexcept {
  return n + seal_frame_count(n) * (2 + kNoiseTagSize);
}

Expected<void> NoiseStream::seal(std::span<const core::ByteView> parts,
                                 std::span<std::uint8_t> out) {
  std::size_t total = 0;
  for (const auto part : parts)
    total += part.size();
  if (out.size() != sealed_size(total))
    return fail(ErrorKind::InvalidInput, "noise seal: output of the wrong size");
  const std::size_t frames = seal_frame_count(total);
  if (frames == 0)
    return {};
  // Frames of equal size (the first total % frames one byte longer), each with the pieces of
  // the parts it takes, where they lie: frame f's pieces are frame_parts_[frame_starts_[f]] up
  // to frame_parts_[frame_starts_[f + 1]].
  const std::size_t base = total / frames;
  const std::size_t longer = total % frames;
  frame_parts_.clear();
  frame_starts_.clear();
  std::size_t part = 0;
  std::size_t offset = 0;  // into parts[part]
  for (std::size_t f = 0; f < frames; ++f) {
    frame_starts_.push_back(frame_parts_.size());
    const std::size_t n = base + (f < longer ? 1 : 0);
    for (std::size_t taken = 0; taken < n;) {
      const core::ByteView rest = parts[part].subspan(offset);
      const std::size_t k = std::min(rest.size(), n - taken);
      if (k > 0)
        frame_parts_.push_back(rest.first(k));
      taken += k;
      offset += k;
      if (offset == parts[part].size()) {
        ++part;
        offset = 0;
      }
    }
  }
  frame_starts_.push_back(frame_parts_.size());
  HALVO_TRY_ASSIGN(const std::uint64_t first, send_.take_nonces(frames));
  // Frame f starts after f frames' overhead and the plaintext of the frames before it.
  auto frame_at = [&](std::size_t f) {
    return f * (2 + kNoiseTagSize) + f * base + std::min(f, longer);
  };
  sealed_ok_.assign(frames, 0);
  auto seal_one = [&](std::size_t f, int lane) {
    const std::size_t sealed = base + (f < longer ? 1 : 0) + kNoiseTagSize;
    const auto frame = out.subspan(frame_at(f), 2 + sealed);
    frame[0] = static_cast<std::uint8_t>(sealed >> 8);
    frame[1] = static_cast<std::uint8_t>(sealed);
    const auto pieces =
        std::span(frame_parts_).subspan(frame_starts_[f], frame_starts_[f + 1] - frame_starts_[f]);
    sealed_ok_[f] =
        send_.encrypt_parts_at(first + f, lane, pieces, frame.subspan(2)).has_value() ? 1 : 0;
  };
  if (frames >= 2 && total >= kShareFramesFrom && send_.has_second_context()) {
    detail::share_frames(frames, seal_one);
  } else {
    for (std::size_t f = 0; f < frames; ++f)
      seal_one(f, detail::kCallerLane);
  }
  if (std::find(sealed_ok_.begin(), sealed_ok_.end(), 0) != sealed_ok_.end())
    return fail(ErrorKind::HandshakeFailed, "noise: encryption failed");
  return {};
}

Task<Expected<SecureChannel>> noise_secure_outbound(std::unique_ptr<ByteStream> inner,
                                                    const Keypair& identity,
                                                    std::optional<PeerId> expected_peer) {
  HALVO_CO_TRY_ASSIGN(NoiseHandshake hs, start(true));
  // -> e
  HALVO_CO_TRY_ASSIGN(const core::Bytes m1, hs.write_message({}));
  HALVO_CO_TRY(co_await write_frame(*inner, m1));
  // <- e, ee, s, es with the responder's identity
  HALVO_CO_TRY_ASSIGN(const core::Bytes m2, co_await read_frame(*inner));
  HALVO_CO_TRY_ASSIGN(const core::Bytes p2, hs.read_message(m2));
  HALVO_CO_TRY_ASSIGN(RemoteIdentity remote, verify_payload(p2, hs.remote_static()));
  if (expected_peer && remote.peer != *expected_peer) {
    co_return fail(ErrorKind::WrongPeerId,
                   fmt::format("dialled {} but the remote is {}", expected_peer->to_string(),
                               remote.peer.to_string()));
  }
  // -> s, se with this side's identity
  HALVO_CO_TRY_ASSIGN(const core::Bytes m3,
                      hs.write_message(make_payload(identity, *hs.local_static())));
  HALVO_CO_TRY(co_await write_frame(*inner, m3));
  HALVO_CO_TRY_ASSIGN(NoiseTransportKeys keys, hs.split());
  co_return SecureChannel{std::make_unique<NoiseStream>(std::move(inner), std::move(keys)),
                          std::move(remote.peer), remote.key};
}

Task<Expected<SecureChannel>> noise_secure_inbound(std::unique_ptr<ByteStream> inner,
                                                   const Keypair& identity) {
  HALVO_CO_TRY_ASSIGN(NoiseHandshake hs, start(false));
  // <- e (its payload is empty and ignored)
  HALVO_CO_TRY_ASSIGN(const core::Bytes m1, co_await read_frame(*inner));
  HALVO_CO_TRY(hs.read_message(m1));
  // -> e, ee, s, es
  HALVO_CO_TRY_ASSIGN(const core::Bytes m2,
                      hs.write_message(make_payload(identity, *hs.local_static())));
  HALVO_CO_TRY(co_await write_frame(*inner, m2));
  // <- s, se
  HALVO_CO_TRY_ASSIGN(const core::Bytes m3, co_await read_frame(*inner));
  HALVO_CO_TRY_ASSIGN(const core::Bytes p3, hs.read_message(m3));
  HALVO_CO_TRY_ASSIGN(RemoteIdentity remote, verify_payload(p3, hs.remote_static()));
  HALVO_CO_TRY_ASSIGN(NoiseTransportKeys keys, hs.split());
  co_return SecureChannel{std::make_unique<NoiseStream>(std::move(inner), std::move(keys)),
                          std::move(remote.peer), remote.key};
}

}  // namespace halvo::libp2p
