// CBOR writer (RFC 8949): appends items to a growable byte buffer.
//
// Every head (initial byte and argument) is written in the shortest form: arguments 0-23 in the
// initial byte, then 1, 2, 4 or 8 big-endian bytes (RFC 8949 section 3). The writer keeps no
// state besides the buffer: the caller writes a container's head with its count and then exactly
// that many items (two per map entry). Indefinite lengths, tags and floats exist for the buffered
// value and for tests; the records write none of them.
//
// Writing does not fail; a buffer that cannot grow throws std::bad_alloc as every allocation
// does. The buffer must outlive the writer.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/bytes.h"

namespace halvo::codec {

namespace cbor {
inline constexpr std::uint8_t kUnsigned = 0;
inline constexpr std::uint8_t kNegative = 1;
inline constexpr std::uint8_t kBytes = 2;
inline constexpr std::uint8_t kText = 3;
inline constexpr std::uint8_t kArray = 4;
inline constexpr std::uint8_t kMap = 5;
inline constexpr std::uint8_t kTag = 6;
inline constexpr std::uint8_t kSimple = 7;

inline constexpr std::uint8_t kFalse = 0xF4;
inline constexpr std::uint8_t kTrue = 0xF5;
inline constexpr std::uint8_t kNull = 0xF6;
inline constexpr std::uint8_t kUndefined = 0xF7;
inline constexpr std::uint8_t kFloat16 = 0xF9;
inline constexpr std::uint8_t kFloat32 = 0xFA;
inline constexpr std::uint8_t kFloat64 = 0xFB;
inline constexpr std::uint8_t kBreak = 0xFF;
inline constexpr std::uint8_t kIndefiniteInfo = 31;
}  // namespace cbor

class CborWriter {
 public:
  explicit CborWriter(core::Bytes& out) noexcept : out_(&out) {}

  [[nodiscard]] core::Bytes& buffer() noexcept { return *out_; }

  // A head of `major` (0-7) with `argument` in the shortest form.
  void head(std::uint8_t major, std::uint64_t argument) {
    std::uint8_t m = static_cast<std::uint8_t>(major << 5);
    if (argument < 24) {
      out_->push_back(static_cast<std::uint8_t>(m | argument));
    } else if (argument <= 0xFF) {
      std::uint8_t b[2] = {static_cast<std::uint8_t>(m | 24), static_cast<std::uint8_t>(argument)};
      out_->insert(out_->end(), b, b + 2);
    } else if (argument <= 0xFFFF) {
      std::uint8_t b[3] = {static_cast<std::uint8_t>(m | 25),
                           static_cast<std::uint8_t>(argument >> 8),
                           static_cast<std::uint8_t>(argument)};
      out_->insert(out_->end(), b, b + 3);
    } else if (argument <= 0xFFFFFFFFULL) {
      std::uint8_t b[5];
      b[0] = static_cast<std::uint8_t>(m | 26);
      auto v = std::byteswap(static_cast<std::uint32_t>(argument));
      std::memcpy(b + 1, &v, 4);
      out_->insert(out_->end(), b, b + 5);
    } else {
      std::uint8_t b[9];
      b[0] = static_cast<std::uint8_t>(m | 27);
      auto v = std::byteswap(argument);
      std::memcpy(b + 1, &v, 8);
      out_->insert(out_->end(), b, b + 9);
    }
  }

  void write_uint(std::uint64_t value) { head(cbor::kUnsigned, value); }
  // Major type 0 for value >= 0, major type 1 with argument -1-value below zero.
  void write_int(std::int64_t value) {
    if (value >= 0) {
      head(cbor::kUnsigned, static_cast<std::uint64_t>(value));
    } else {
      // -1 - value, computed without overflow for INT64_MIN.
      head(cbor::kNegative, ~static_cast<std::uint64_t>(value));
    }
  }
  void write_bool(bool value) { out_->push_back(value ? cbor::kTrue : cbor::kFalse); }
  void write_null() { out_->push_back(cbor::kNull); }
  void write_undefined() { out_->push_back(cbor::kUndefined); }

  void write_text(std::string_view text) {
    head(cbor::kText, text.size());
    core::append_text(*out_, text);
  }
  // A byte string (major type 2).
  void write_bytes(core::ByteView bytes) {
    head(cbor::kBytes, bytes.size());
    out_->insert(out_->end(), bytes.begin(), bytes.end());
  }
  // Bytes as an array of unsigned integers, one element per byte.
  void write_byte_array(core::ByteView bytes);

  void begin_array(std::uint64_t count) { head(cbor::kArray, count); }
  void begin_map(std::uint64_t entries) { head(cbor::kMap, entries); }
  void begin_indefinite_array() { out_->push_back(0x9F); }
  void begin_indefinite_map() { out_->push_back(0xBF); }
  void write_break() { out_->push_back(cbor::kBreak); }
  void write_tag(std::uint64_t tag) { head(cbor::kTag, tag); }

  void write_f64(double value) {
    std::uint8_t b[9];
    b[0] = cbor::kFloat64;
    auto v = std::byteswap(std::bit_cast<std::uint64_t>(value));
    std::memcpy(b + 1, &v, 8);
    out_->insert(out_->end(), b, b + 9);
  }
  void write_f32(float value) {
    std::uint8_t b[5];
    b[0] = cbor::kFloat32;
    auto v = std::byteswap(std::bit_cast<std::uint32_t>(value));
    std::memcpy(b + 1, &v, 4);
    out_->insert(out_->end(), b, b + 5);
  }

  // Bytes already encoded as one or more complete items.
  void write_raw(core::ByteView encoded) {
    out_->insert(out_->end(), encoded.begin(), encoded.end());
  }

 private:
  core::Bytes* out_;
};

}  // namespace halvo::codec
