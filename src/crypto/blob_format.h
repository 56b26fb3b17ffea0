// The encrypted attachment-file layout shared by the blob writers and readers.
//
//   offset 0   4 bytes  magic "HMA2"
//   offset 4   1 byte   format version 2
//   offset 5   4 bytes  chunk size C, little-endian (writers always write 262144)
//   offset 9   7 bytes  nonce prefix, random per blob
//   offset 16  chunks: chunk i is ChaCha20-Poly1305 of plaintext [i*C, min((i+1)*C, P))
//              followed by its 16-byte tag, empty associated data.
//
// Every chunk but the last holds exactly C plaintext bytes; the last holds 1..C bytes, or 0
// only when the whole plaintext is empty, so there are N = max(ceil(P / C), 1) chunks and the
// file is 16 + P + 16 N bytes. Chunk i's nonce is prefix || i (32-bit big-endian) || last, where
// last is 1 for chunk N-1 and 0 otherwise: reordering, dropping or cutting chunks fails the tag.
#pragma once

#include <array>
#include <cstdint>

namespace halvo::crypto::blob_format {

inline constexpr std::array<std::uint8_t, 4> kMagic{'H', 'M', 'A', '2'};
inline constexpr std::uint8_t kVersion = 2;
inline constexpr std::uint32_t kChunkSize = 262144;
inline constexpr std::size_t kNoncePrefixSize = 7;
inline constexpr std::size_t kHeaderSize = 16;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::uint64_t kMaxChunkIndex = 0xffffffffu;

using NoncePrefix = std::array<std::uint8_t, kNoncePrefixSize>;
using Header = std::array<std::uint8_t, kHeaderSize>;
using ChunkNonce = std::array<std::uint8_t, 12>;

inline ChunkNonce chunk_nonce(const NoncePrefix& prefix, std::uint32_t index, bool last) {
  ChunkNonce nonce{};
  for (std::size_t i = 0; i < kNoncePrefixSize; ++i) {
    nonce[i] = prefix[i];
  }
  nonce[7] = static_cast<std::uint8_t>(index >> 24);
  nonce[8] = static_cast<std::uint8_t>(index >> 16);
  nonce[9] = static_cast<std::uint8_t>(index >> 8);
  nonce[10] = static_cast<std::uint8_t>(index);
  nonce[11] = last ? 1 : 0;
  return nonce;
}

inline Header make_header(const NoncePrefix& prefix) {
  Header header{};
  for (std::size_t i = 0; i < kMagic.size(); ++i) {
    header[i] = kMagic[i];
  }
  header[4] = kVersion;
  header[5] = static_cast<std::uint8_t>(kChunkSize);
  header[6] = static_cast<std::uint8_t>(kChunkSize >> 8);
  header[7] = static_cast<std::uint8_t>(kChunkSize >> 16);
  header[8] = static_cast<std::uint8_t>(kChunkSize >> 24);
  for (std::size_t i = 0; i < kNoncePrefixSize; ++i) {
    header[9 + i] = prefix[i];
  }
  return header;
}

}  // namespace halvo::crypto::blob_format
