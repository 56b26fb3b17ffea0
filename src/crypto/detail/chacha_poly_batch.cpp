#include "crypto/detail/chacha_poly_batch.h"

#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

#include "crypto/secret.h"

namespace halvo::crypto::detail {

namespace {

static_assert(std::endian::native == std::endian::little,
              "the keystream and Poly1305 limbs are read as little-endian words");

std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The bytes of an object holding key material, for secure_wipe.
template <class T>
std::span<std::uint8_t> bytes_of(T& object) noexcept {
  return {reinterpret_cast<std::uint8_t*>(&object), sizeof object};
}

void store64(std::uint8_t* p, std::uint64_t v) {
  std::memcpy(p, &v, sizeof v);
}

// Eight lanes of 32-bit words: lane b holds one word of block b. The compiler maps it onto one
// AVX2 register, or two SSE2 registers where AVX2 is missing.
using Lanes = std::uint32_t __attribute__((vector_size(32)));

using LaneBytes = std::uint8_t __attribute__((vector_size(32)));

// Where each byte of a rotation left by `bits` (a whole number of bytes) comes from: the same
// word, moved up by bits / 8 places.
constexpr std::array<std::uint8_t, 32> byte_rotation(int bits) {
  std::array<std::uint8_t, 32> order{};
  for (int i = 0; i < 32; ++i) {
    order[static_cast<std::size_t>(i)] =
        static_cast<std::uint8_t>((i & ~3) | ((i + 4 - bits / 8) & 3));
  }
  return order;
}

// In place: a vector passed or returned by value is an ABI matter between instruction sets.
// Where the processor has a byte shuffle (SSSE3 and later), a rotation by whole bytes is one
// instead of two shifts and an or; without it the compiler would build the shuffle from many
// instructions. (With AVX-512 the other rotations are one rotate instruction; measured, rotating
// by 16 and 8 with it as well is no faster.)
template <int n, bool kByteShuffle>
[[gnu::always_inline]] inline void rotl(Lanes& x) {
  if constexpr (n % 8 == 0 && kByteShuffle) {
    constexpr auto kOrder = std::bit_cast<LaneBytes>(byte_rotation(n));
    x = reinterpret_cast<Lanes>(__builtin_shuffle(reinterpret_cast<LaneBytes>(x), kOrder));
  } else {
    x = (x << n) | (x >> (32 - n));
  }
}

// A quarter round is this twice, rotating by 16 and 12, then by 8 and 7.
template <int first, int second, bool kByteShuffle>
[[gnu::always_inline]] inline void half_quarter_round(Lanes& a, Lanes& b, Lanes& c, Lanes& d) {
  a += b;
  d ^= a;
  rotl<first, kByteShuffle>(d);
  c += d;
  b ^= c;
  rotl<second, kByteShuffle>(b);
}

template <bool kByteShuffle>
[[gnu::always_inline]] inline void quarter_round(Lanes& a, Lanes& b, Lanes& c, Lanes& d) {
  half_quarter_round<16, 12, kByteShuffle>(a, b, c, d);
  half_quarter_round<8, 7, kByteShuffle>(a, b, c, d);
}

// Lanes from two into out: index i < 8 is a's lane i, 8 + i is b's.
template <int... order>
[[gnu::always_inline]] inline void pick(Lanes& out, const Lanes& a, const Lanes& b) {
  out = __builtin_shuffle(a, b, Lanes{order...});
}

// Transposes eight rows of eight words in place: row i lane b becomes row b lane i. Within each
// 128-bit half, words then pairs of words are interleaved; the halves are then swapped across.
// Every loop here and in blocks8 is unrolled whole, so that each vector is a register of its own
// rather than an element of an array on the stack, where the keystream would be left behind.
[[gnu::always_inline]] inline void transpose8(Lanes* r) {
  Lanes t[8];
#pragma GCC unroll 4
  for (int i = 0; i < 8; i += 2) {
    pick<0, 8, 1, 9, 4, 12, 5, 13>(t[i], r[i], r[i + 1]);
    pick<2, 10, 3, 11, 6, 14, 7, 15>(t[i + 1], r[i], r[i + 1]);
  }
  // u[4 * h + k] holds words 4h..4h+3 of blocks k (low half) and k + 4 (high half).
  Lanes u[8];
#pragma GCC unroll 2
  for (int h = 0; h < 2; ++h) {
    Lanes* th = t + 4 * h;
    pick<0, 1, 8, 9, 4, 5, 12, 13>(u[4 * h + 0], th[0], th[2]);
    pick<2, 3, 10, 11, 6, 7, 14, 15>(u[4 * h + 1], th[0], th[2]);
    pick<0, 1, 8, 9, 4, 5, 12, 13>(u[4 * h + 2], th[1], th[3]);
    pick<2, 3, 10, 11, 6, 7, 14, 15>(u[4 * h + 3], th[1], th[3]);
  }
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) {
    pick<0, 1, 2, 3, 8, 9, 10, 11>(r[k], u[k], u[4 + k]);
    pick<4, 5, 6, 7, 12, 13, 14, 15>(r[k + 4], u[k], u[4 + k]);
  }
}

// a += b + carry (carry 0 or 1); returns the carry out. On x86-64 through the add-with-carry
// intrinsic: carries through unsigned __int128 sums, or through overflow checks, come out with
// the operands spilled to the stack or with flags turned into bytes and back.
[[gnu::always_inline]] inline std::uint64_t add_with_carry(std::uint64_t& a, std::uint64_t b,
                                                           std::uint64_t carry = 0) {
#if defined(__x86_64__)
  unsigned long long sum;
  const unsigned char out = _addcarry_u64(static_cast<unsigned char>(carry), a, b, &sum);
  a = sum;
  return out;
#else
  const std::uint64_t out = __builtin_add_overflow(a, b, &a);
  return out | __builtin_add_overflow(a, carry, &a);
#endif
}

// Poly1305 with the accumulator h in two 64-bit words and a third of a few bits, h0 + h1 * 2^64
// + h2 * 2^128, and r in two words. Clamping leaves r0 and r1 below 2^60 and r1 a multiple of 4,
// so a product at 2^128 that involves r1 can be folded down at once: r1 * 2^128 is (r1 / 4) *
// 2^130, which is 5 * (r1 / 4) modulo 2^130 - 5, the word s1 = r1 + r1 / 4. A block then costs
// four 64 x 64-bit products and two small ones, where limbs of 44 bits would take nine; one block
// at a time this way measured as fast as two at a time on 44-bit limbs (with r^2) on long
// messages, and faster on a frame's few blocks, with no r^2 to set up.
class Poly1305 {
 public:
  explicit Poly1305(const std::uint8_t* key)
      : r0_(load64(key) & 0x0ffffffc0fffffffULL),
        r1_(load64(key + 8) & 0x0ffffffc0ffffffcULL),
        s1_(r1_ + (r1_ >> 2)),
        pad0_(load64(key + 16)),
        pad1_(load64(key + 24)) {}

  Poly1305(const Poly1305&) = delete;
  Poly1305& operator=(const Poly1305&) = delete;
  ~Poly1305() { secure_wipe(bytes_of(*this)); }

  // Blocks of 16 bytes, the last one zero-padded: the padding of RFC 8439's AEAD construction.
  void update_padded(core::ByteView data) {
    const std::size_t at = full_blocks(data);
    if (at < data.size()) {
      std::uint8_t last[16] = {};
      std::memcpy(last, data.data() + at, data.size() - at);
      block(last, 1);
    }
  }

  // Poly1305 itself: a short last block is closed with a 1 byte instead of the 2^128 bit.
  void update(core::ByteView data) {
    const std::size_t at = full_blocks(data);
    if (at < data.size()) {
      std::uint8_t last[16] = {};
      const std::size_t tail = data.size() - at;
      std::memcpy(last, data.data() + at, tail);
      last[tail] = 1;
      block(last, 0);
    }
  }

  void finish(std::uint8_t* tag) {
    std::uint64_t h0 = h0_, h1 = h1_, h2 = h2_;
    // Fold what lies at 2^130 and above, leaving h below 2 * (2^130 - 5).
    std::uint64_t carry = add_with_carry(h0, (h2 >> 2) * 5);
    carry = add_with_carry(h1, 0, carry);
    h2 = (h2 & 3) + carry;
    // h + 5 reaches 2^130 exactly when h >= 2^130 - 5; then h + 5 - 2^130 is h reduced, and a
    // mask rather than a branch chooses it.
    std::uint64_t g0 = h0, g1 = h1;
    carry = add_with_carry(g0, 5);
    carry = add_with_carry(g1, 0, carry);
    const std::uint64_t take_g = 0 - ((h2 + carry) >> 2);
    h0 = (h0 & ~take_g) | (g0 & take_g);
    h1 = (h1 & ~take_g) | (g1 & take_g);
    // The tag is (h + s) mod 2^128.
    carry = add_with_carry(h0, pad0_);
    add_with_carry(h1, pad1_, carry);
    store64(tag, h0);
    store64(tag + 8, h1);
  }

 private:
  __extension__ using Wide = unsigned __int128;

  // h = (h + m) * r for the block at m; high_bit is 1 for a full block (its 2^128 bit), 0 for
  // Poly1305's own short last block, which carries its closing 1 byte in m.
  void block(const std::uint8_t* m, std::uint64_t high_bit) {
    std::uint64_t h0 = h0_, h1 = h1_, h2 = h2_;
    absorb(m, high_bit, h0, h1, h2);
    multiply(h0, h1, h2);
    h0_ = h0;
    h1_ = h1;
    h2_ = h2;
  }

  [[gnu::always_inline]] static void absorb(const std::uint8_t* m, std::uint64_t high_bit,
                                            std::uint64_t& h0, std::uint64_t& h1,
                                            std::uint64_t& h2) {
    std::uint64_t carry = add_with_carry(h0, load64(m));
    carry = add_with_carry(h1, load64(m + 8), carry);
    h2 += high_bit + carry;
  }

  // Bounds: h2 stays below 8 (at most 4 after a product, plus the high bit and a carry), r0
  // below 2^60 and s1 below 2^61, so each column fits in 128 bits and d2 (h2 * r0 plus the
  // carry) in 64.
  [[gnu::always_inline]] void multiply(std::uint64_t& h0, std::uint64_t& h1,
                                       std::uint64_t& h2) const {
    // The product's columns at 2^0 (d0), 2^64 (d1) and 2^128 (d2), with the terms at 2^128 and
    // 2^192 that involve r1 already folded down through s1.
    const Wide h0r0 = Wide{h0} * r0_, h1s1 = Wide{h1} * s1_;
    const Wide h0r1 = Wide{h0} * r1_, h1r0 = Wide{h1} * r0_;
    std::uint64_t d0 = low(h0r0), d0_high = high(h0r0);
    add_with_carry(d0_high, high(h1s1), add_with_carry(d0, low(h1s1)));
    std::uint64_t d1 = low(h0r1), d1_high = high(h0r1);
    add_with_carry(d1_high, high(h1r0), add_with_carry(d1, low(h1r0)));
    add_with_carry(d1_high, 0, add_with_carry(d1, h2 * s1_));
    add_with_carry(d1_high, 0, add_with_carry(d1, d0_high));
    const std::uint64_t d2 = h2 * r0_ + d1_high;
    // d2 * 2^128 is (d2 & 3) * 2^128 + (d2 >> 2) * 2^130, the latter 5 * (d2 >> 2).
    h0 = d0;
    h1 = d1;
    const std::uint64_t carry = add_with_carry(h0, (d2 & ~std::uint64_t{3}) + (d2 >> 2));
    h2 = (d2 & 3) + add_with_carry(h1, 0, carry);
  }

  static std::uint64_t low(Wide x) { return static_cast<std::uint64_t>(x); }
  static std::uint64_t high(Wide x) { return static_cast<std::uint64_t>(x >> 64); }

  // Full blocks; returns the offset of what is left.
  std::size_t full_blocks(core::ByteView data) {
    std::uint64_t h0 = h0_, h1 = h1_, h2 = h2_;
    std::size_t at = 0;
    for (; at + 16 <= data.size(); at += 16) {
      absorb(data.data() + at, 1, h0, h1, h2);
      multiply(h0, h1, h2);
    }
    h0_ = h0;
    h1_ = h1;
    h2_ = h2;
    return at;
  }

  std::uint64_t r0_, r1_, s1_;
  std::uint64_t h0_ = 0, h1_ = 0, h2_ = 0;
  std::uint64_t pad0_, pad1_;
};

// The MAC of RFC 8439's AEAD: ad and ciphertext each padded to 16 bytes, then both lengths.
void aead_tag(const std::uint8_t* one_time_key, core::ByteView ad, core::ByteView ciphertext,
              std::uint8_t* tag) {
  Poly1305 mac(one_time_key);
  mac.update_padded(ad);
  mac.update_padded(ciphertext);
  std::uint8_t lengths[16];
  store64(lengths, ad.size());
  store64(lengths + 8, ciphertext.size());
  mac.update_padded(core::ByteView(lengths, sizeof lengths));
  mac.finish(tag);
}

// In 32-byte pieces, each read whole before it is written: in and out may be the same memory
// (a byte loop would then stay scalar, the compiler seeing that they may overlap).
void xor_keystream(const std::uint8_t* in, const std::uint8_t* keystream, std::size_t size,
                   std::uint8_t* out) {
  std::size_t i = 0;
  for (; i + 32 <= size; i += 32) {
    LaneBytes data, stream;
    std::memcpy(&data, in + i, 32);
    std::memcpy(&stream, keystream + i, 32);
    data ^= stream;
    std::memcpy(out + i, &data, 32);
  }
  for (; i + 8 <= size; i += 8) {
    store64(out + i, load64(in + i) ^ load64(keystream + i));
  }
  for (; i < size; ++i) {
    out[i] = static_cast<std::uint8_t>(in[i] ^ keystream[i]);
  }
}

// Lane i of row, in every lane of out.
template <int i>
[[gnu::always_inline]] inline void broadcast(Lanes& out, const Lanes& row) {
  out = __builtin_shuffle(row, Lanes{i, i, i, i, i, i, i, i});
}

// The sixteen words of eight blocks' input, each the same in all lanes but the counter. The key
// and the nonce are loaded as whole rows and their words spread by shuffles: built word by word
// from scalars, the compiler assembles the vectors lane by lane through the stack.
[[gnu::always_inline]] inline void initial_state(const std::uint8_t* key, const std::uint8_t* nonce,
                                                 std::uint32_t counter, Lanes* x) {
  x[0] = Lanes{} + 0x61707865;
  x[1] = Lanes{} + 0x3320646e;
  x[2] = Lanes{} + 0x79622d32;
  x[3] = Lanes{} + 0x6b206574;
  Lanes key_row;
  std::memcpy(&key_row, key, 32);
  broadcast<0>(x[4], key_row);
  broadcast<1>(x[5], key_row);
  broadcast<2>(x[6], key_row);
  broadcast<3>(x[7], key_row);
  broadcast<4>(x[8], key_row);
  broadcast<5>(x[9], key_row);
  broadcast<6>(x[10], key_row);
  broadcast<7>(x[11], key_row);
  std::uint8_t tail[32] = {};
  std::memcpy(tail, &counter, 4);
  std::memcpy(tail + 4, nonce, 12);
  Lanes tail_row;
  std::memcpy(&tail_row, tail, 32);
  broadcast<0>(x[12], tail_row);
  x[12] += Lanes{0, 1, 2, 3, 4, 5, 6, 7};
  broadcast<1>(x[13], tail_row);
  broadcast<2>(x[14], tail_row);
  broadcast<3>(x[15], tail_row);
}

// The block function's body, compiled once for each instruction set below.
template <bool kByteShuffle>
[[gnu::always_inline]] inline void blocks8(const std::uint8_t* key, const std::uint8_t* nonce,
                                           std::uint32_t counter, std::size_t blocks,
                                           std::uint8_t* keystream) {
  Lanes x[16];
  initial_state(key, nonce, counter, x);
  for (int round = 0; round < 10; ++round) {
    quarter_round<kByteShuffle>(x[0], x[4], x[8], x[12]);
    quarter_round<kByteShuffle>(x[1], x[5], x[9], x[13]);
    quarter_round<kByteShuffle>(x[2], x[6], x[10], x[14]);
    quarter_round<kByteShuffle>(x[3], x[7], x[11], x[15]);
    quarter_round<kByteShuffle>(x[0], x[5], x[10], x[15]);
    quarter_round<kByteShuffle>(x[1], x[6], x[11], x[12]);
    quarter_round<kByteShuffle>(x[2], x[7], x[8], x[13]);
    quarter_round<kByteShuffle>(x[3], x[4], x[9], x[14]);
  }
  // The input once more for the feed-forward, built again from the key and nonce rather than
  // kept aside through the rounds.
  Lanes start[16];
  initial_state(key, nonce, counter, start);
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) {
    x[i] += start[i];
  }

  // Word i of block b sits in lane b of x[i]; the keystream wants each block's words together.
  // After the transposes x[b] holds words 0..7 of block b and x[8 + b] words 8..15. The state
  // stays in registers: the only memory written is the blocks asked for.
  transpose8(x);
  transpose8(x + 8);
#pragma GCC unroll 8
  for (std::size_t b = 0; b < 8; ++b) {
    if (b < blocks) {
      std::memcpy(keystream + 64 * b, &x[b], 32);
      std::memcpy(keystream + 64 * b + 32, &x[8 + b], 32);
    }
  }
}

void blocks8_baseline(const std::uint8_t* key, const std::uint8_t* nonce, std::uint32_t counter,
                      std::size_t blocks, std::uint8_t* keystream) {
  blocks8<false>(key, nonce, counter, blocks, keystream);
}

#if defined(__x86_64__)
// AVX2 runs the eight lanes in one register; AVX-512 adds registers enough to keep all sixteen
// words out of memory and a rotate instruction.
[[gnu::target("avx2")]] void blocks8_avx2(const std::uint8_t* key, const std::uint8_t* nonce,
                                          std::uint32_t counter, std::size_t blocks,
                                          std::uint8_t* keystream) {
  blocks8<true>(key, nonce, counter, blocks, keystream);
}

[[gnu::target("arch=x86-64-v4")]] void blocks8_avx512(const std::uint8_t* key,
                                                      const std::uint8_t* nonce,
                                                      std::uint32_t counter, std::size_t blocks,
                                                      std::uint8_t* keystream) {
  blocks8<true>(key, nonce, counter, blocks, keystream);
}
#endif

std::vector<Blocks8Variant> runnable_variants() {
  std::vector<Blocks8Variant> variants;
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
      __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq")) {
    variants.push_back({"avx512", &blocks8_avx512});
  }
  if (__builtin_cpu_supports("avx2")) {
    variants.push_back({"avx2", &blocks8_avx2});
  }
#endif
  variants.push_back({"baseline", &blocks8_baseline});
  return variants;
}

// A message beyond one batch would run past the keystream: a caller's bug, stopped here rather
// than sealed with bytes from the stack.
void check_batch_size(std::size_t size) {
  if (size > kBatchMessageMax)
    std::abort();
}

// The blocks a message of size bytes takes with the Poly1305 key's block before them.
std::size_t blocks_for(std::size_t size) {
  return 1 + (size + 63) / 64;
}

}  // namespace

std::span<const Blocks8Variant> chacha20_blocks8_variants() {
  static const std::vector<Blocks8Variant> variants = runnable_variants();
  return variants;
}

void chacha20_blocks8(const std::uint8_t* key, const std::uint8_t* nonce, std::uint32_t counter,
                      std::size_t blocks, std::uint8_t* keystream) {
  static const Blocks8Fn best = chacha20_blocks8_variants().front().run;
  best(key, nonce, counter, blocks, keystream);
}

void poly1305(const std::uint8_t* one_time_key, core::ByteView message, std::uint8_t* tag) {
  Poly1305 mac(one_time_key);
  mac.update(message);
  mac.finish(tag);
}

void seal_batch(const std::uint8_t* key, const std::uint8_t* nonce, core::ByteView ad,
                core::ByteView plaintext, std::uint8_t* out, std::uint8_t* tag) {
  check_batch_size(plaintext.size());
  // The Poly1305 key's block and the message's: only those are written, and wiped.
  std::uint8_t keystream[512];
  const std::size_t used = 64 * blocks_for(plaintext.size());
  chacha20_blocks8(key, nonce, 0, used / 64, keystream);
  xor_keystream(plaintext.data(), keystream + 64, plaintext.size(), out);
  aead_tag(keystream, ad, core::ByteView(out, plaintext.size()), tag);
  secure_wipe(std::span(keystream, used));
}

bool open_batch(const std::uint8_t* key, const std::uint8_t* nonce, core::ByteView ad,
                core::ByteView ciphertext, const std::uint8_t* tag, std::uint8_t* out) {
  check_batch_size(ciphertext.size());
  std::uint8_t keystream[512];
  const std::size_t used = 64 * blocks_for(ciphertext.size());
  chacha20_blocks8(key, nonce, 0, used / 64, keystream);
  std::uint8_t expected[16];
  aead_tag(keystream, ad, ciphertext, expected);
  const bool authentic =
      constant_time_equal(core::ByteView(expected, sizeof expected), core::ByteView(tag, 16));
  if (authentic) {
    xor_keystream(ciphertext.data(), keystream + 64, ciphertext.size(), out);
  }
  secure_wipe(std::span(keystream, used));
  return authentic;
}

}  // namespace halvo::crypto::detail
