// The libp2p secure channel ("/noise"): a Noise XX handshake whose payloads bind each side's
// static key to its libp2p identity, then a ByteStream of encrypted frames.
//
// Wire form: every message, in the handshake and after it, is a 2-byte big-endian length and
// that many bytes (at most 65535). The handshake payload is the NoiseHandshakePayload protobuf
// with the identity key in the protobuf key encoding and an Ed25519 signature over
// "noise-libp2p-static-key:" followed by the sender's Noise static key.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "libp2p/address.h"
#include "libp2p/byte_stream.h"
#include "libp2p/connection_bounds.h"
#include "libp2p/detail/frame_workers.h"
#include "libp2p/identity.h"
#include "libp2p/noise.h"

namespace halvo::libp2p {

class TcpStream;

inline constexpr std::string_view kNoiseProtocol = "/noise";
inline constexpr std::string_view kNoiseSignaturePrefix = "noise-libp2p-static-key:";

// An established Noise channel over the stream below it (which it owns).
class NoiseStream final : public ByteStream, public FrameSealer {
 public:
  NoiseStream(std::unique_ptr<ByteStream> inner, NoiseTransportKeys keys);

  [[nodiscard]] asio::any_io_executor get_executor() override { return inner_->get_executor(); }
  Task<Expected<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
  // The plaintext of frames already opened (the rest of the frame being handed out and those
  // opened with it, waiting for one a worker is in the middle of); a frame still sealed waits
  // for read_some.
  std::size_t read_now(std::span<std::uint8_t> buffer) override;
  Task<Expected<void>> write(core::ByteView data) override;
  Task<Expected<void>> close_write() override { return inner_->close_write(); }
  void reset() override { inner_->reset(); }
  [[nodiscard]] FrameSealer* sealer() noexcept override { return this; }

  [[nodiscard]] std::size_t frame_plaintext() const noexcept override { return kNoiseMaxPlaintext; }
  [[nodiscard]] std::size_t sealed_size(std::size_t n) const noexcept override;
  [[nodiscard]] Expected<void> seal(std::span<const core::ByteView> parts,
                                    std::span<std::uint8_t> out) override;
  Task<Expected<void>> write_sealed(core::ByteView wire) override { return inner_->write(wire); }
  Expected<std::size_t> write_sealed_now(core::ByteView wire) override {
    return inner_->write_some_now(wire);
  }
  // Over a TCP socket, whose write_some_now is one non-blocking send on the socket's descriptor.
  [[nodiscard]] bool sends_now_from_any_thread() const noexcept override { return tcp_ != nullptr; }

  [[nodiscard]] ByteStream& inner() noexcept { return *inner_; }
  // The bytes the channel's buffers hold allocated (for diagnostics and the memory tests).
  [[nodiscard]] std::size_t buffer_bytes() const noexcept { return in_.size() + out_.size(); }

 private:
  // Storage that is not zeroed when it is allocated: every byte of it that is read was written
  // by a read from below or a seal first, so zeroing would only cost a pass over the memory.
  class RawBuffer {
   public:
    [[nodiscard]] std::uint8_t* data() const noexcept { return bytes_.get(); }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] std::span<std::uint8_t> span() const noexcept { return {bytes_.get(), size_}; }
    // New storage of `n` bytes holding the first `keep` bytes of the old.
    void reallocate(std::size_t n, std::size_t keep);
    void release() noexcept {
      bytes_.reset();
      size_ = 0;
    }

   private:
    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t size_ = 0;
  };

  // Readies in_ for a read towards `need` received bytes from in_begin_ on (sliding or growing
  // it as needed) and returns the room to read into, after in_end_.
  std::span<std::uint8_t> room_for(std::size_t need);
  // Starts opening the whole frames waiting in in_ from in_begin_ together, in place, when they
  // are several and large enough to share between two threads (a worker opens them from the
  // first on while they are handed out); false, with nothing started, otherwise.
  bool open_waiting_frames();
  // Makes the next opened frame the one handed out, once it is open; at one that did not
  // decrypt, leaves none handed out and marks the channel failed there.
  void next_opened_frame();
  // Opens frame `index` of the batch open_waiting_frames started, on `lane`.
  static void open_one(void* self, std::size_t index, int lane);

  std::unique_ptr<ByteStream> inner_;
  // inner_ when it is a TCP socket's stream: its socket is then read from read_some directly.
  TcpStream* tcp_ = nullptr;
  NoiseCipherState send_;
  NoiseCipherState receive_;
  RawBuffer in_;  // bytes read from below, [in_begin_, in_end_) not yet used
  std::size_t in_begin_ = 0;
  std::size_t in_end_ = 0;
  // Frames are decrypted in place in in_; [plain_begin_, plain_end_) is the part of the last
  // one not yet handed out. in_ is not moved or resized while any of it is left.
  std::size_t plain_begin_ = 0;
  std::size_t plain_end_ = 0;
  // Whole frames from in_begin_ on that are opened in place together (open_waiting_frames):
  // their bytes, and whether one of them did not decrypt (found when it is its turn). in_ is not
  // moved or resized while any is left either, nor while the batch runs.
  std::size_t opened_ = 0;
  bool open_failed_ = false;
  std::vector<std::size_t> waiting_frames_;  // where each frame opened together starts
  std::vector<std::uint8_t> opened_ok_;      // and whether it opened
  std::uint64_t batch_nonce_ = 0;            // the nonce of the batch's first frame
  std::size_t batch_next_ = 0;               // the batch's next frame to hand out
  // Set by a frame that does not decrypt: every later read fails too, so a reader that tries
  // again cannot skip a forged or damaged frame and carry on with the next one.
  bool read_failed_ = false;
  // The last read from below filled all the room it had: more is probably waiting.
  bool last_read_filled_ = false;
  RawBuffer out_;                            // encrypted frames being written
  std::vector<core::ByteView> frame_parts_;  // the pieces of parts the sealed frames take
  std::vector<std::size_t> frame_starts_;    // where each frame's pieces start in frame_parts_
  std::vector<std::uint8_t> sealed_ok_;      // whether each frame of a seal sealed
  // Last, so that it is destroyed first: its destructor waits until no worker opens frames in
  // in_ any more.
  detail::FrameBatch opening_;
};

struct SecureChannel {
  std::unique_ptr<NoiseStream> stream;
  PeerId remote_peer;
  PublicKey remote_key;
};

// Dialer side. With `expected_peer`, a remote that proves another identity fails with
// WrongPeerId (after the handshake, before anything else is sent).
Task<Expected<SecureChannel>> noise_secure_outbound(std::unique_ptr<ByteStream> inner,
                                                    const Keypair& identity,
                                                    std::optional<PeerId> expected_peer);
// Listener side.
Task<Expected<SecureChannel>> noise_secure_inbound(std::unique_ptr<ByteStream> inner,
                                                   const Keypair& identity);

}  // namespace halvo::libp2p
