// Internal to base64.cpp and base64_avx2.cpp: the strict codec's block drivers, shared by the
// portable and the AVX2 code. Each translation unit gets its own copy (internal linkage), built
// with its own instruction set.
//
// The codec is constant-time in the data: the blocks use no branches and no memory lookups
// indexed by input bytes (the AVX2 blocks look up with register shuffles, the portable blocks
// compute each character arithmetically), and a bad character is collected into an error word
// that is tested once at the end. Only the length, the padding count and whether the whole text
// is accepted are visible, as with libsodium's codec.
#pragma once

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace halvo::core::base64_detail {
namespace {

// Decodes 32 characters into 24 bytes at `out`, which must have 32 writable bytes; returns
// non-zero when any character is outside the alphabet. Encodes 24 bytes (28 readable) into 32
// characters.
//   struct Block {
//     template <bool Url> static std::uint32_t decode(const char* in, std::uint8_t* out);
//     template <bool Url> static void encode(const std::uint8_t* in, char* out);
//   };

// Decodes `data` characters (data % 4 != 1) into exactly `out_len` bytes. False when a character
// is outside the alphabet or the unused low bits of a final partial group are not zero.
template <class Block, bool Url>
inline bool decode_run(const char* text, std::size_t data, std::uint8_t* out, std::size_t out_len) {
  std::uint32_t err = 0;
  std::size_t i = 0;
  std::size_t o = 0;
  while (data - i >= 32 && out_len - o >= 32) {
    err |= Block::template decode<Url>(text + i, out + o);
    i += 32;
    o += 24;
  }
  while (i < data) {
    const std::size_t take = data - i < 32 ? data - i : 32;
    // The rest, filled up with 'A' (value 0), through a block on the stack.
    alignas(32) char buf[32];
    alignas(32) std::uint8_t tmp[32];
    std::memset(buf, 'A', sizeof buf);
    std::memcpy(buf, text + i, take);
    err |= Block::template decode<Url>(buf, tmp);
    const std::size_t rem = take % 4;
    const std::size_t bytes = take / 4 * 3 + (rem != 0 ? rem - 1 : 0);
    std::memcpy(out + o, tmp, bytes);
    if (rem != 0) {
      // The byte after the last one holds the unused bits of the last character.
      err |= tmp[bytes];
    }
    sodium_memzero(buf, sizeof buf);
    sodium_memzero(tmp, sizeof tmp);
    i += take;
    o += bytes;
  }
  return err == 0;
}

// Encodes `n` bytes into exactly the characters the length needs, padded unless `url`.
template <class Block, bool Url>
inline void encode_run(const std::uint8_t* in, std::size_t n, char* out) {
  std::size_t i = 0;
  std::size_t o = 0;
  while (n - i >= 28) {
    Block::template encode<Url>(in + i, out + o);
    i += 24;
    o += 32;
  }
  while (i < n) {
    const std::size_t take = n - i < 24 ? n - i : 24;
    alignas(32) std::uint8_t buf[32] = {};
    alignas(32) char tmp[32];
    std::memcpy(buf, in + i, take);
    Block::template encode<Url>(buf, tmp);
    const std::size_t rem = take % 3;
    const std::size_t chars = take / 3 * 4 + (rem != 0 ? rem + 1 : 0);
    std::memcpy(out + o, tmp, chars);
    o += chars;
    if (rem != 0 && !Url) {
      for (std::size_t k = rem + 1; k < 4; ++k) {
        out[o++] = '=';
      }
    }
    sodium_memzero(buf, sizeof buf);
    sodium_memzero(tmp, sizeof tmp);
    i += take;
  }
}

// ---- the portable block: each character computed arithmetically, as libsodium does, but on
// the unsigned byte value, so every byte outside the alphabet is refused ----

// 0xFF when the condition holds, else 0, for operands 0..255.
inline unsigned eq(unsigned x, unsigned y) {
  return (((0U - (x ^ y)) >> 8) & 0xFF) ^ 0xFF;
}
inline unsigned gt(unsigned x, unsigned y) {
  return ((y - x) >> 8) & 0xFF;
}
inline unsigned ge(unsigned x, unsigned y) {
  return gt(y, x) ^ 0xFF;
}
inline unsigned lt(unsigned x, unsigned y) {
  return gt(y, x);
}
inline unsigned le(unsigned x, unsigned y) {
  return ge(y, x);
}

// The six-bit value of a character, or 0x100 and more for a character outside the alphabet.
inline unsigned char_value(unsigned c, bool url) {
  const unsigned upper = ge(c, 'A') & le(c, 'Z');
  const unsigned lower = ge(c, 'a') & le(c, 'z');
  const unsigned digit = ge(c, '0') & le(c, '9');
  const unsigned c62 = eq(c, url ? '-' : '+');
  const unsigned c63 = eq(c, url ? '_' : '/');
  const unsigned x = (upper & (c - 'A')) | (lower & (c - ('a' - 26))) | (digit & (c - ('0' - 52))) |
                     (c62 & 62) | (c63 & 63);
  const unsigned valid = upper | lower | digit | c62 | c63;
  return (x & 0x3F) | ((valid ^ 0xFF) << 1);
}

inline char value_char(unsigned x, bool url) {
  return static_cast<char>((lt(x, 26) & (x + 'A')) | (ge(x, 26) & lt(x, 52) & (x + ('a' - 26))) |
                           (ge(x, 52) & lt(x, 62) & (x + ('0' - 52))) |
                           (eq(x, 62) & (url ? '-' : '+')) | (eq(x, 63) & (url ? '_' : '/')));
}

struct PortableBlock {
  template <bool url>
  static std::uint32_t decode(const char* in, std::uint8_t* out) {
    unsigned err = 0;
    for (int g = 0; g < 8; ++g) {
      const unsigned a = char_value(static_cast<unsigned char>(in[4 * g]), url);
      const unsigned b = char_value(static_cast<unsigned char>(in[4 * g + 1]), url);
      const unsigned c = char_value(static_cast<unsigned char>(in[4 * g + 2]), url);
      const unsigned d = char_value(static_cast<unsigned char>(in[4 * g + 3]), url);
      err |= (a | b | c | d) >> 8;
      const unsigned v = (a << 18) | (b << 12) | (c << 6) | d;
      out[3 * g] = static_cast<std::uint8_t>(v >> 16);
      out[3 * g + 1] = static_cast<std::uint8_t>(v >> 8);
      out[3 * g + 2] = static_cast<std::uint8_t>(v);
    }
    return err;
  }
  template <bool url>
  static void encode(const std::uint8_t* in, char* out) {
    for (int g = 0; g < 8; ++g) {
      const unsigned v =
          (unsigned{in[3 * g]} << 16) | (unsigned{in[3 * g + 1]} << 8) | unsigned{in[3 * g + 2]};
      out[4 * g] = value_char((v >> 18) & 0x3F, url);
      out[4 * g + 1] = value_char((v >> 12) & 0x3F, url);
      out[4 * g + 2] = value_char((v >> 6) & 0x3F, url);
      out[4 * g + 3] = value_char(v & 0x3F, url);
    }
  }
};

}  // namespace
}  // namespace halvo::core::base64_detail
