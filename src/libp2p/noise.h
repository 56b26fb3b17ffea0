// The Noise Protocol Framework (revision 34) for the one cipher suite this program speaks,
// 25519_ChaChaPoly_SHA256: cipher state, symmetric state and a handshake state driven by a
// message pattern. XX is the libp2p secure channel; NK is kept here for the Noise-protected
// HTTP exchange with helper nodes. Nothing here does I/O; the caller moves the messages.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "crypto/aead.h"
#include "crypto/sha256.h"
#include "crypto/x25519.h"
#include "libp2p/address.h"

namespace halvo::libp2p {

inline constexpr std::size_t kNoiseMaxMessage = 65535;
inline constexpr std::size_t kNoiseTagSize = 16;
inline constexpr std::size_t kNoiseMaxPlaintext = kNoiseMaxMessage - kNoiseTagSize;
// Cipher contexts of a transport state: one for each thread that may seal or open frames of one
// batch at once (the channel's own and the two frame workers, detail/frame_workers.h).
inline constexpr std::size_t kNoiseTransportContexts = 3;

// A key and a nonce counter; the nonce is 32 zero bits and the counter, little-endian.
class NoiseCipherState {
 public:
  NoiseCipherState() = default;
  // With `contexts` above one, the state gets that many cipher contexts under the same key, so
  // that as many threads can seal or open frames of one batch side by side (the *_at forms).
  [[nodiscard]] static Expected<NoiseCipherState> with_key(core::ByteView key,
                                                           std::size_t contexts = 1);

  [[nodiscard]] bool has_key() const noexcept { return aead_.has_value(); }
  // Without a key both return the input unchanged (as the handshake's first messages need).
  [[nodiscard]] Expected<core::Bytes> encrypt_with_ad(core::ByteView ad, core::ByteView plaintext);
  [[nodiscard]] Expected<core::Bytes> decrypt_with_ad(core::ByteView ad, core::ByteView ciphertext);
  // In-place forms for the transport: `out` is plaintext.size() + 16 (encrypt) or
  // ciphertext.size() - 16 (decrypt) bytes. Need a key.
  [[nodiscard]] Expected<void> encrypt_into(core::ByteView plaintext, std::span<std::uint8_t> out);
  [[nodiscard]] Expected<void> decrypt_into(core::ByteView ciphertext, std::span<std::uint8_t> out);
  // Encrypts the concatenation of `parts` as one message into `out` (their total size + 16
  // bytes), reading each part where it lies (apart from `out`, or at its own place in it).
  // Needs a key.
  [[nodiscard]] Expected<void> encrypt_parts_into(std::span<const core::ByteView> parts,
                                                  std::span<std::uint8_t> out);

  // Frames sealed or opened out of line: take_nonces hands out `n` consecutive nonces at once
  // (the first is returned) for a batch whose frames the *_at forms then handle in any order,
  // each with its own nonce. `lane` picks the context (0 is the one the other forms use);
  // different lanes may be used by different threads at once, each by one. Need a key (and a
  // context for `lane`).
  [[nodiscard]] std::size_t contexts() const noexcept { return aead_ ? 1 + more_aead_.size() : 0; }
  [[nodiscard]] bool has_second_context() const noexcept { return contexts() > 1; }
  [[nodiscard]] Expected<std::uint64_t> take_nonces(std::size_t n);
  [[nodiscard]] Expected<void> encrypt_parts_at(std::uint64_t nonce, int lane,
                                                std::span<const core::ByteView> parts,
                                                std::span<std::uint8_t> out);
  [[nodiscard]] Expected<void> decrypt_at(std::uint64_t nonce, int lane, core::ByteView ciphertext,
                                          std::span<std::uint8_t> out);

 private:
  [[nodiscard]] Expected<std::array<std::uint8_t, 12>> next_nonce();
  [[nodiscard]] crypto::ChaCha20Poly1305* context(int lane) noexcept;
  std::optional<crypto::ChaCha20Poly1305> aead_;
  std::vector<crypto::ChaCha20Poly1305> more_aead_;  // lanes 1 and on
  std::uint64_t nonce_ = 0;
};

enum class NoisePattern { XX, NK };

// The protocol name of a pattern ("Noise_XX_25519_ChaChaPoly_SHA256").
[[nodiscard]] std::string_view noise_protocol_name(NoisePattern pattern) noexcept;

struct NoiseHandshakeConfig {
  NoisePattern pattern = NoisePattern::XX;
  bool initiator = true;
  core::Bytes prologue;
  // This side's static key; required where the pattern sends or uses it (XX both sides, NK
  // responder).
  std::optional<crypto::X25519KeyPair> static_key;
  // The responder's static key known beforehand (NK initiator).
  std::optional<crypto::X25519PublicKey> remote_static;
  // A fixed ephemeral key, for test vectors only; a fresh one is drawn otherwise.
  std::optional<crypto::X25519KeyPair> ephemeral_key;
};

struct NoiseTransportKeys {
  NoiseCipherState send;
  NoiseCipherState receive;
};

class NoiseHandshake {
 public:
  [[nodiscard]] static Expected<NoiseHandshake> create(NoiseHandshakeConfig config);
  NoiseHandshake(NoiseHandshake&&) noexcept;
  NoiseHandshake& operator=(NoiseHandshake&&) noexcept;
  ~NoiseHandshake();

  // True when it is this side's turn to write.
  [[nodiscard]] bool my_turn() const noexcept;
  [[nodiscard]] bool finished() const noexcept;
  // The next handshake message carrying `payload`. Fails out of turn or when the message
  // would exceed 65535 bytes.
  [[nodiscard]] Expected<core::Bytes> write_message(core::ByteView payload);
  // Reads the remote's next message and returns its payload. A message that does not
  // decrypt is HandshakeFailed.
  [[nodiscard]] Expected<core::Bytes> read_message(core::ByteView message);

  // The remote's static key, once received (or known beforehand).
  [[nodiscard]] const std::optional<crypto::X25519PublicKey>& remote_static() const noexcept;
  // This side's static public key, when it has one.
  [[nodiscard]] std::optional<crypto::X25519PublicKey> local_static() const noexcept;
  [[nodiscard]] crypto::Sha256Digest handshake_hash() const noexcept;
  // After the last message: the two transport ciphers of this side.
  [[nodiscard]] Expected<NoiseTransportKeys> split();

 private:
  struct State;
  explicit NoiseHandshake(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace halvo::libp2p
