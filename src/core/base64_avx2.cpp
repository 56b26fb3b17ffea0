// The strict base64 codec's AVX2 blocks (built with -mavx2 on x86-64; called only when the CPU
// has AVX2). Decoding checks and translates 32 characters with register shuffles on their high
// and low nibbles (W. Muła and D. Lemire, "Faster Base64 Encoding and Decoding Using AVX2
// Instructions", 2018), with lookup tables that hold exactly the 64 characters of each alphabet;
// encoding splits 24 bytes into 32 six-bit values and translates them with one shuffle.
#if defined(__x86_64__)

#include <immintrin.h>

#include "core/base64_impl.h"

namespace halvo::core::base64_detail {
namespace {

// Bit sets of the invalid (high nibble, low nibble) pairs: a character is in the alphabet when
// lut_lo[low] & lut_hi[high] is zero. Bit 0x10 is in every lut_lo entry and marks the high
// nibbles without any alphabet character (0, 1 and 8 to 15, so every byte from 0x80 up).
//   standard: high 2 holds '+' (0x2B) and '/' (0x2F), 3 the digits, 4 and 6 letters from low 1,
//   5 and 7 letters up to low 10.
//   URL-safe: high 2 holds '-' (0x2D), 5 also '_' (0x5F), which 7 (DEL) must not; so 7 has its
//   own bit 0x20.
inline __m256i repeat16(char a0, char a1, char a2, char a3, char a4, char a5, char a6, char a7,
                        char a8, char a9, char a10, char a11, char a12, char a13, char a14,
                        char a15) {
  return _mm256_setr_epi8(a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15, a0,
                          a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15);
}

struct Avx2Block {
  // 32 six-bit values (one per byte) to their 24 bytes, in the low 24 bytes of the result.
  static __m256i pack(__m256i values) {
    const __m256i ab_bc = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    const __m256i abcd = _mm256_madd_epi16(ab_bc, _mm256_set1_epi32(0x00011000));
    const __m256i lanes =
        _mm256_shuffle_epi8(abcd, repeat16(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
    return _mm256_permutevar8x32_epi32(lanes, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7));
  }

  template <bool url>
  static std::uint32_t decode(const char* in, std::uint8_t* out) {
    const __m256i str = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    const __m256i nib = _mm256_set1_epi8(0x0F);
    const __m256i hi_nib = _mm256_and_si256(_mm256_srli_epi32(str, 4), nib);
    const __m256i lo_nib = _mm256_and_si256(str, nib);
    __m256i lut_lo;
    __m256i lut_hi;
    __m256i roll;
    if constexpr (url) {
      lut_lo = repeat16(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x3B,
                        0x3B, 0x3A, 0x3B, 0x33);
      lut_hi = repeat16(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x20, 0x10, 0x10, 0x10, 0x10,
                        0x10, 0x10, 0x10, 0x10);
      // '-' + 17 = 62; '_' shares high nibble 5 with 'P' to 'Z' (-65) and gets +33 more.
      const __m256i lut_roll = repeat16(0, 0, 17, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
      const __m256i underscore = _mm256_cmpeq_epi8(str, _mm256_set1_epi8('_'));
      roll = _mm256_add_epi8(_mm256_shuffle_epi8(lut_roll, hi_nib),
                             _mm256_and_si256(underscore, _mm256_set1_epi8(33)));
    } else {
      lut_lo = repeat16(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                        0x1B, 0x1B, 0x1B, 0x1A);
      lut_hi = repeat16(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                        0x10, 0x10, 0x10, 0x10);
      // '+' + 19 = 62; '/' (high nibble 2) is moved to entry 1: + 16 = 63.
      const __m256i lut_roll = repeat16(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
      const __m256i slash = _mm256_cmpeq_epi8(str, _mm256_set1_epi8('/'));
      roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(slash, hi_nib));
    }
    const __m256i lo = _mm256_shuffle_epi8(lut_lo, lo_nib);
    const __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nib);
    const std::uint32_t bad = static_cast<std::uint32_t>(_mm256_testz_si256(lo, hi) ^ 1);
    const __m256i values = _mm256_add_epi8(str, roll);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), pack(values));
    return bad;
  }

  template <bool url>
  static void encode(const std::uint8_t* in, char* out) {
    // Lane 0 takes bytes 0 to 11, lane 1 bytes 12 to 23 (each lane reads 16).
    const __m256i input = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 12)), 1);
    const __m256i spread =
        _mm256_shuffle_epi8(input, repeat16(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10));
    const __m256i t0 = _mm256_and_si256(spread, _mm256_set1_epi32(0x0fc0fc00));
    const __m256i t1 = _mm256_mulhi_epu16(t0, _mm256_set1_epi32(0x04000040));
    const __m256i t2 = _mm256_and_si256(spread, _mm256_set1_epi32(0x003f03f0));
    const __m256i t3 = _mm256_mullo_epi16(t2, _mm256_set1_epi32(0x01000010));
    const __m256i values = _mm256_or_si256(t1, t3);
    // The shift to add per value: index 0 for 26..51, 1..10 for 52..61, 11 and 12 for 62 and
    // 63, 13 for 0..25.
    __m256i index = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
    const __m256i below26 = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), values);
    index = _mm256_or_si256(index, _mm256_and_si256(below26, _mm256_set1_epi8(13)));
    const char c62 = url ? '-' : '+';
    const char c63 = url ? '_' : '/';
    const __m256i shift = repeat16(
        'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
        '0' - 52, '0' - 52, static_cast<char>(c62 - 62), static_cast<char>(c63 - 63), 'A', 0, 0);
    const __m256i chars = _mm256_add_epi8(_mm256_shuffle_epi8(shift, index), values);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), chars);
  }
};

}  // namespace

bool decode_avx2(const char* text, std::size_t data, std::uint8_t* out, std::size_t out_len,
                 bool url) {
  return url ? decode_run<Avx2Block, true>(text, data, out, out_len)
             : decode_run<Avx2Block, false>(text, data, out, out_len);
}

void encode_avx2(const std::uint8_t* in, std::size_t n, char* out, bool url) {
  url ? encode_run<Avx2Block, true>(in, n, out) : encode_run<Avx2Block, false>(in, n, out);
}

}  // namespace halvo::core::base64_detail

#endif  // __x86_64__
