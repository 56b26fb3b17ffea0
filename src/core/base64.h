// Base64 text of bytes: the standard alphabet with padding (RFC 4648 section 4) and the URL-safe
// alphabet without padding (RFC 4648 section 5).
//
// Both readers are strict, so every byte string has exactly one accepted text: the padding must be
// exactly what the length needs, the unused low bits of the last character must be zero, and no
// whitespace, line break or character of the other alphabet is accepted. A refused text gives
// std::nullopt. All functions are thread-safe and do not allocate beyond their result.
//
// The accept set is libsodium's strict one (no ignored characters, no end pointer) except for
// the bytes 0x80 to 0xFF, which libsodium 1.0.18 reads as the last alphabet character ("AA\xc2\x80"
// decodes like "AA//") and these readers refuse with every other byte outside the alphabet.
//
// The codec is table-driven and vectorised (AVX2 where the CPU has it, else a portable block
// codec) and stays constant-time in the data, as libsodium's is: no branch or memory lookup
// depends on a character or byte value, only on the length, the padding count and whether the
// whole text is accepted; the stack blocks that hold the last characters are wiped. So keys,
// seeds and password hashes are coded with the same functions as any other bytes.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace halvo::core {

// Standard alphabet ("+", "/"), padded with "=" to a multiple of four characters.
[[nodiscard]] std::string base64_encode(ByteView bytes);
[[nodiscard]] std::optional<Bytes> base64_decode(std::string_view text);
// The same reader writing into a caller's vector, whose earlier content is replaced and whose
// capacity is reused, for callers that decode many large texts one after another. False for a
// refused text, with out wiped and empty.
[[nodiscard]] bool base64_decode_into(std::string_view text, Bytes& out);

// The standard text's length for `size` bytes, and the text written into `out`, which must be
// exactly that long: for callers that place the text inside a larger string. Bytes whose count
// is a multiple of three give a text without padding, so consecutive pieces of such sizes
// written one after the other give the text of the whole.
[[nodiscard]] constexpr std::size_t base64_encoded_size(std::size_t size) noexcept {
  return (size + 2) / 3 * 4;
}
void base64_encode_to(ByteView bytes, std::span<char> out);

// URL-safe alphabet ("-", "_"), never padded; a padded text is refused.
[[nodiscard]] std::string base64url_encode(ByteView bytes);
[[nodiscard]] std::optional<Bytes> base64url_decode(std::string_view text);

namespace base64_detail {
// The same codec on the portable blocks, which the functions above use only where the CPU has
// no AVX2: for tests on machines that have it. `url` picks the URL-safe alphabet.
[[nodiscard]] std::string portable_encode(ByteView bytes, bool url);
[[nodiscard]] std::optional<Bytes> portable_decode(std::string_view text, bool url);
}  // namespace base64_detail

}  // namespace halvo::core
