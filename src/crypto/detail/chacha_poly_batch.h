// ChaCha20-Poly1305 (RFC 8439) for short messages, in one batch of eight ChaCha20 blocks: the
// Poly1305 key's block and up to seven blocks of message. The libraries' one-shot calls spend
// most of their time on such a message in fixed costs (a key set-up per keystream call,
// Poly1305 states built for long inputs); a transport frame of a few hundred bytes pays them on
// every seal and open. Here the eight blocks run side by side in vector registers and Poly1305
// runs on 64-bit limbs.
//
// Constant time in the key, nonce and data: no branch or address depends on them, and a tag is
// compared with constant_time_equal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/bytes.h"

namespace halvo::crypto::detail {

// The largest plaintext one batch covers: seven 64-byte blocks.
inline constexpr std::size_t kBatchMessageMax = 7 * 64;

// The RFC 8439 block function at eight consecutive counters from counter, computed side by side;
// the first `blocks` of them (1 to 8; more are taken as 8) are written to keystream, 64 bytes
// each, and nothing else is. key is 32 bytes, nonce 12. Runs the first of
// chacha20_blocks8_variants().
void chacha20_blocks8(const std::uint8_t* key, const std::uint8_t* nonce, std::uint32_t counter,
                      std::size_t blocks, std::uint8_t* keystream);

using Blocks8Fn = void (*)(const std::uint8_t* key, const std::uint8_t* nonce,
                           std::uint32_t counter, std::size_t blocks, std::uint8_t* keystream);
struct Blocks8Variant {
  const char* name;
  Blocks8Fn run;
};
// The block function compiled for each instruction set this processor has, fastest first; the
// last is the baseline that runs anywhere. Tests run every one of them.
std::span<const Blocks8Variant> chacha20_blocks8_variants();

// Poly1305 of message under the 32-byte one-time key (r then s), into a 16-byte tag.
void poly1305(const std::uint8_t* one_time_key, core::ByteView message, std::uint8_t* tag);

// Seals plaintext (at most kBatchMessageMax bytes; more aborts, a caller's bug) into out
// (plaintext.size() bytes; may be the plaintext's own memory, must not overlap it otherwise) and
// writes the 16-byte tag.
void seal_batch(const std::uint8_t* key, const std::uint8_t* nonce, core::ByteView ad,
                core::ByteView plaintext, std::uint8_t* out, std::uint8_t* tag);

// Checks tag over ad and ciphertext (at most kBatchMessageMax bytes, as above) and only then
// decrypts into out (ciphertext.size() bytes; may be the ciphertext's own memory). False, with out
// untouched, when the tag does not match.
[[nodiscard]] bool open_batch(const std::uint8_t* key, const std::uint8_t* nonce, core::ByteView ad,
                              core::ByteView ciphertext, const std::uint8_t* tag,
                              std::uint8_t* out);

}  // namespace halvo::crypto::detail
