/*
 * Encodes and decodes base64 in the standard padded and the URL-safe unpadded form, with an AVX2
 * kernel where the processor has one and a portable kernel elsewhere. The public functions get the
 * kernel from kernels() and pass it to encode() or decode_into(), which work out the exact output
 * length and deal with padding. The kernel then fills a buffer of that size, and when decoding it
 * also reports whether the text was valid.
 */
#include "core/base64.h"

#include <sodium.h>

#include <cstdlib>

#include "core/base64_impl.h"

namespace halvo::core {
namespace base64_detail {

#if defined(__x86_64__)
bool decode_avx2(const char* text, std::size_t data, std::uint8_t* out, std::size_t out_len,
                 bool url);
void encode_avx2(const std::uint8_t* in, std::size_t n, char* out, bool url);
#endif

namespace {

bool decode_portable(const char* text, std::size_t data, std::uint8_t* out, std::size_t out_len,
                     bool url) {
  return url ? decode_run<PortableBlock, true>(text, data, out, out_len)
             : decode_run<PortableBlock, false>(text, data, out, out_len);
}

void encode_portable(const std::uint8_t* in, std::size_t n, char* out, bool url) {
  url ? encode_run<PortableBlock, true>(in, n, out) : encode_run<PortableBlock, false>(in, n, out);
}

struct Kernels {
  bool (*decode)(const char*, std::size_t, std::uint8_t*, std::size_t, bool);
  void (*encode)(const std::uint8_t*, std::size_t, char*, bool);
};

Kernels best_kernels() {
#if defined(__x86_64__)
  // Checked at run time, as AVX2 instructions on a processor without them would end the program.
  if (__builtin_cpu_supports("avx2")) {
    return {decode_avx2, encode_avx2};
  }
#endif
  return {decode_portable, encode_portable};
}

const Kernels& kernels() {
  // Chosen once, on first use; the initialisation of a local static is thread-safe.
  static const Kernels k = best_kernels();
  return k;
}

constexpr Kernels kPortable{decode_portable, encode_portable};

std::string encode(const Kernels& k, ByteView bytes, bool url) {
  const std::size_t n = bytes.size();
  // Four bytes give 4 + 2 = 6 characters in the URL form and 8 with padding.
  const std::size_t length = url ? n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1) : (n + 2) / 3 * 4;
  std::string text;
  text.resize_and_overwrite(length, [&](char* out, std::size_t) {
    k.encode(bytes.data(), n, out, url);
    return length;
  });
  return text;
}

// A refused text leaves the caller's vector wiped and empty, whatever it held before.
bool refuse(Bytes& bytes) {
  sodium_memzero(bytes.data(), bytes.size());
  bytes.clear();
  return false;
}

bool decode_into(const Kernels& k, std::string_view text, bool url, Bytes& bytes) {
  std::size_t data = text.size();
  if (url) {
    // A single leftover character carries 6 bits, too few for a byte.
    if (data % 4 == 1) {
      return refuse(bytes);
    }
  } else {
    if (data % 4 != 0) {
      return refuse(bytes);
    }
    // One or two '=' end a padded text; any other '=' is outside the alphabet.
    if (data > 0 && text[data - 1] == '=') {
      --data;
      // The text had at least 4 characters, so this index stays in range after the first '=' is
      // dropped.
      if (text[data - 1] == '=') {
        --data;
      }
    }
  }
  // "QQ==" leaves 2 data characters and gives 0 + 1 = 1 byte; 6 characters give 3 + 1 = 4.
  const std::size_t length = data / 4 * 3 + (data % 4 == 0 ? 0 : data % 4 - 1);
  // Earlier content past the new length is wiped before the vector gives it up; only the bytes
  // past the old size are zero-filled, and all of them are overwritten below.
  if (bytes.size() > length) {
    sodium_memzero(bytes.data() + length, bytes.size() - length);
  }
  bytes.resize(length);
  // The buffer may be partly written when the kernel refuses the text, hence the wipe.
  if (!k.decode(text.data(), data, bytes.data(), length, url)) {
    return refuse(bytes);
  }
  return true;
}

std::optional<Bytes> decode(const Kernels& k, std::string_view text, bool url) {
  Bytes bytes;
  if (!decode_into(k, text, url, bytes)) {
    return std::nullopt;
  }
  return bytes;
}

}  // namespace

std::string portable_encode(ByteView bytes, bool url) {
  return encode(kPortable, bytes, url);
}

std::optional<Bytes> portable_decode(std::string_view text, bool url) {
  return decode(kPortable, text, url);
}

}  // namespace base64_detail

std::string base64_encode(ByteView bytes) {
  return base64_detail::encode(base64_detail::kernels(), bytes, false);
}

void base64_encode_to(ByteView bytes, std::span<char> out) {
  // The kernel is given no output length, so it would write past the end of a shorter span.
  if (out.size() != base64_encoded_size(bytes.size())) {
    std::abort();  // a caller's size error, never input-dependent
  }
  base64_detail::kernels().encode(bytes.data(), bytes.size(), out.data(), false);
}

std::optional<Bytes> base64_decode(std::string_view text) {
  return base64_detail::decode(base64_detail::kernels(), text, false);
}

bool base64_decode_into(std::string_view text, Bytes& out) {
  return base64_detail::decode_into(base64_detail::kernels(), text, false, out);
}

std::string base64url_encode(ByteView bytes) {
  return base64_detail::encode(base64_detail::kernels(), bytes, true);
}

std::optional<Bytes> base64url_decode(std::string_view text) {
  return base64_detail::decode(base64_detail::kernels(), text, true);
}

}  // namespace halvo::core
