// How one C++ type is read and written in the three forms (CBOR, JSON text, buffered value).
//
// Codec<T> is specialised for the member kinds of the records:
//   std::string            text (CBOR major 3, definite or indefinite, UTF-8; from a buffered
//                          value also bytes that are valid UTF-8)              expects "a string"
//   bool                   exactly 0xF4/0xF5, true/false                      expects "a boolean"
//   std::int64_t           CBOR major 0 or 1 in range; JSON integer; any width    expects "i64"
//   std::uint64_t/32/16/8  CBOR major 0 with at most 8/4/2/1 argument bytes      "u64", "u32", ...
//   double                 any number                                              expects "f64"
//   std::vector<T>         CBOR array (definite or indefinite), JSON array, buffered sequence;
//                          std::vector<std::uint8_t> is the byte vector: written as an array of
//                          numbers, read from integers 0-255                  expects "a sequence"
//   std::optional<T>       absent, CBOR null/undefined, JSON null, buffered none/unit: empty
//   Value                  any item, kept as it stands
//   records                any T with `static const RecordTable<T>& codec_table()` (members.h)
//   enumerations           any enum E with EnumNames<E> (enums.h)
// A record member may also name its own codec type with the same static functions (members.h),
// for example a byte vector that travels as a CBOR byte string.
//
// Every read_* leaves the reader just after the item and returns the first error; a CBOR list,
// a present optional value and a nested record each hold one level of the nesting budget while
// they are read.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "codec/cbor_reader.h"
#include "codec/cbor_writer.h"
#include "codec/error.h"
#include "codec/json_reader.h"
#include "codec/json_writer.h"
#include "codec/value.h"
#include "core/text.h"
#include "core/try.h"

namespace halvo::codec {

template <class T, class Enable = void>
struct Codec;

template <>
struct Codec<std::string> {
  static constexpr std::string_view expecting = "a string";
  static CodecResult<void> read_cbor(CborReader& r, std::string& out) {
    std::string scratch;
    HALVO_TRY_ASSIGN(auto t, r.read_text(scratch));
    out.assign(t);
    return {};
  }
  static CodecResult<void> read_json(JsonReader& r, std::string& out) {
    HALVO_TRY_ASSIGN(auto t, r.read_string(expecting));
    out.assign(t);
    return {};
  }
  static CodecResult<void> read_value(const Value& v, std::string& out) {
    if (v.is_text()) {
      out = v.as_text();
      return {};
    }
    if (v.is_bytes()) {
      std::string_view text(reinterpret_cast<const char*>(v.as_bytes().data()),
                            v.as_bytes().size());
      if (!core::is_valid_utf8(text)) {
        return codec_fail(invalid_value(Unexpected::of(Unexpected::Kind::Bytes), expecting));
      }
      out.assign(text);
      return {};
    }
    return codec_fail(invalid_type(unexpected_of(v), expecting));
  }
  static void write_cbor(CborWriter& w, const std::string& v) { w.write_text(v); }
  static void write_json(JsonWriter& w, const std::string& v) { w.write_string(v); }
};

template <>
struct Codec<bool> {
  static constexpr std::string_view expecting = "a boolean";
  static CodecResult<void> read_cbor(CborReader& r, bool& out) {
    HALVO_TRY_ASSIGN(auto b, r.read_bool());
    out = b;
    return {};
  }
  static CodecResult<void> read_json(JsonReader& r, bool& out) {
    HALVO_TRY_ASSIGN(auto b, r.read_bool(expecting));
    out = b;
    return {};
  }
  static CodecResult<void> read_value(const Value& v, bool& out) {
    if (!v.is_bool()) {
      return codec_fail(invalid_type(unexpected_of(v), expecting));
    }
    out = v.as_bool();
    return {};
  }
  static void write_cbor(CborWriter& w, bool v) { w.write_bool(v); }
  static void write_json(JsonWriter& w, bool v) { w.write_bool(v); }
};

template <>
struct Codec<std::int64_t> {
  static constexpr std::string_view expecting = "i64";
  static CodecResult<void> read_cbor(CborReader& r, std::int64_t& out) {
    HALVO_TRY_ASSIGN(auto v, r.read_i64());
    out = v;
    return {};
  }
  static CodecResult<void> read_json(JsonReader& r, std::int64_t& out) {
    HALVO_TRY_ASSIGN(auto v, r.read_i64(expecting));
    out = v;
    return {};
  }
  static CodecResult<void> read_value(const Value& v, std::int64_t& out) {
    if (v.kind() == Value::Kind::Signed) {
      out = v.as_signed();
      return {};
    }
    if (v.kind() == Value::Kind::Unsigned) {
      if (v.as_unsigned() > static_cast<std::uint64_t>(INT64_MAX)) {
        return codec_fail(invalid_value(unexpected_of(v), expecting));
      }
      out = static_cast<std::int64_t>(v.as_unsigned());
      return {};
    }
    return codec_fail(invalid_type(unexpected_of(v), expecting));
  }
  static void write_cbor(CborWriter& w, std::int64_t v) { w.write_int(v); }
  static void write_json(JsonWriter& w, std::int64_t v) { w.write_int(v); }
};

namespace detail {

template <class U>
struct UnsignedName;
template <>
struct UnsignedName<std::uint8_t> {
  static constexpr std::string_view text = "u8";
};
template <>
struct UnsignedName<std::uint16_t> {
  static constexpr std::string_view text = "u16";
};
template <>
struct UnsignedName<std::uint32_t> {
  static constexpr std::string_view text = "u32";
};
template <>
struct UnsignedName<std::uint64_t> {
  static constexpr std::string_view text = "u64";
};

}  // namespace detail

template <class U>
struct Codec<
    U, std::enable_if_t<std::is_same_v<U, std::uint8_t> || std::is_same_v<U, std::uint16_t> ||
                        std::is_same_v<U, std::uint32_t> || std::is_same_v<U, std::uint64_t>>> {
  static constexpr std::string_view expecting = detail::UnsignedName<U>::text;
  static constexpr std::uint64_t kMax = std::numeric_limits<U>::max();
  static CodecResult<void> read_cbor(CborReader& r, U& out) {
    HALVO_TRY_ASSIGN(auto v,
                     r.read_unsigned(static_cast<std::uint8_t>(sizeof(U)), kMax, expecting.data()));
    out = static_cast<U>(v);
    return {};
  }
  static CodecResult<void> read_json(JsonReader& r, U& out) {
    HALVO_TRY_ASSIGN(auto v, r.read_unsigned(kMax, expecting));
    out = static_cast<U>(v);
    return {};
  }
  static CodecResult<void> read_value(const Value& v, U& out) {
    if (v.kind() == Value::Kind::Unsigned) {
      if (v.as_unsigned() > kMax) {
        return codec_fail(invalid_value(unexpected_of(v), expecting));
      }
      out = static_cast<U>(v.as_unsigned());
      return {};
    }
    if (v.kind() == Value::Kind::Signed) {
      return codec_fail(invalid_value(unexpected_of(v), expecting));
    }
    return codec_fail(invalid_type(unexpected_of(v), expecting));
  }
  static void write_cbor(CborWriter& w, U v) { w.write_uint(v); }
  static void write_json(JsonWriter& w, U v) { w.write_uint(v); }
};

template <>
struct Codec<double> {
  static constexpr std::string_view expecting = "f64";
  static CodecResult<void> read_cbor(CborReader& r, double& out) {
    HALVO_TRY_ASSIGN(auto v, read_value_cbor(r));
    return read_value(v, out);
  }
  static CodecResult<void> read_json(JsonReader& r, double& out) {
    HALVO_TRY_ASSIGN(auto v, r.read_f64(expecting));
    out = v;
    return {};
  }
  static CodecResult<void> read_value(const Value& v, double& out) {
    switch (v.kind()) {
      case Value::Kind::Float:
        out = v.as_float();
        return {};
      case Value::Kind::Unsigned:
        out = static_cast<double>(v.as_unsigned());
        return {};
      case Value::Kind::Signed:
        out = static_cast<double>(v.as_signed());
        return {};
      default:
        return codec_fail(invalid_type(unexpected_of(v), expecting));
    }
  }
  static void write_cbor(CborWriter& w, double v) { w.write_f64(v); }
  static void write_json(JsonWriter& w, double v) { w.write_double(v); }

 private:
  static CodecResult<Value> read_value_cbor(CborReader& r) {
    HALVO_TRY_ASSIGN(auto h, r.peek_head("a number"));
    if (h.major > cbor::kNegative && h.initial != cbor::kFloat32 && h.initial != cbor::kFloat64) {
      return codec_fail(r.type_mismatch(h.initial, "a number"));
    }
    return codec::read_value(r);
  }
};

template <>
struct Codec<Value> {
  static constexpr std::string_view expecting = "any value";
  static CodecResult<void> read_cbor(CborReader& r, Value& out) {
    HALVO_TRY_ASSIGN(auto v, codec::read_value(r));
    out = std::move(v);
    return {};
  }
  static CodecResult<void> read_json(JsonReader& r, Value& out) {
    HALVO_TRY_ASSIGN(auto v, codec::read_value(r));
    out = std::move(v);
    return {};
  }
  static CodecResult<void> read_value(const Value& v, Value& out) {
    out = v;
    return {};
  }
  static void write_cbor(CborWriter& w, const Value& v) { codec::write_cbor(v, w); }
  // Generic values are written with their map keys in bytewise order. Keys that are not text
  // or integers cannot occur in values read from JSON; a value holding one is written as null.
  static void write_json(JsonWriter& w, const Value& v) {
    if (json_writable(v)) {
      (void)codec::write_json(v, w);
    } else {
      w.write_null();
    }
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static constexpr std::string_view expecting = Codec<T>::expecting;
  static CodecResult<void> read_cbor(CborReader& r, std::optional<T>& out) {
    HALVO_TRY_ASSIGN(auto null, r.read_null_or_undefined());
    if (null) {
      out.reset();
      return {};
    }
    BudgetGuard level(r);
    HALVO_TRY(level.take());
    T value{};
    HALVO_TRY(Codec<T>::read_cbor(r, value));
    out = std::move(value);
    return {};
  }
  static CodecResult<void> read_json(JsonReader& r, std::optional<T>& out) {
    HALVO_TRY_ASSIGN(auto null, r.read_null());
    if (null) {
      out.reset();
      return {};
    }
    T value{};
    HALVO_TRY(Codec<T>::read_json(r, value));
    out = std::move(value);
    return {};
  }
  static CodecResult<void> read_value(const Value& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    T value{};
    HALVO_TRY(Codec<T>::read_value(v, value));
    out = std::move(value);
    return {};
  }
  static void write_cbor(CborWriter& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write_cbor(w, *v);
    } else {
      w.write_null();
    }
  }
  static void write_json(JsonWriter& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write_json(w, *v);
    } else {
      w.write_null();
    }
  }
};

// Lists. A declared count only bounds the loop: no more than 1 MiB of elements is reserved
// before they have been read.
template <class T>
struct Codec<std::vector<T>> {
  static constexpr std::string_view expecting = "a sequence";
  static constexpr std::size_t kMaxReserve = (std::size_t{1} << 20) / sizeof(T);

  static CodecResult<void> read_cbor(CborReader& r, std::vector<T>& out) {
    HALVO_TRY_ASSIGN(auto n, r.read_array_header());
    BudgetGuard level(r);
    HALVO_TRY(level.take());
    out.clear();
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      if (n) {
        return r.read_u8_elements(*n, out);  // the byte-vector fast path
      }
    }
    if (n) {
      out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*n, kMaxReserve)));
    }
    for (;;) {
      HALVO_TRY_ASSIGN(auto more, r.has_next(n));
      if (!more) {
        return {};
      }
      T element{};
      HALVO_TRY(Codec<T>::read_cbor(r, element));
      out.push_back(std::move(element));
    }
  }
  static CodecResult<void> read_json(JsonReader& r, std::vector<T>& out) {
    out.clear();
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      return r.read_byte_array(out, expecting);  // the byte-vector fast path
    }
    HALVO_TRY(r.begin_array(expecting));
    for (;;) {
      HALVO_TRY_ASSIGN(auto more, r.next_element());
      if (!more) {
        break;
      }
      T element{};
      HALVO_TRY(Codec<T>::read_json(r, element));
      out.push_back(std::move(element));
    }
    return r.end_array();
  }
  static CodecResult<void> read_value(const Value& v, std::vector<T>& out) {
    if (!v.is_seq()) {
      return codec_fail(invalid_type(unexpected_of(v), expecting));
    }
    out.clear();
    out.reserve(v.as_seq().size());
    for (const auto& e : v.as_seq()) {
      T element{};
      HALVO_TRY(Codec<T>::read_value(e, element));
      out.push_back(std::move(element));
    }
    return {};
  }
  static void write_cbor(CborWriter& w, const std::vector<T>& v) {
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      w.write_byte_array(v);
    } else {
      w.begin_array(v.size());
      for (const auto& e : v) {
        Codec<T>::write_cbor(w, e);
      }
    }
  }
  static void write_json(JsonWriter& w, const std::vector<T>& v) {
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      w.write_byte_array(v);
    } else {
      w.begin_array();
      for (const auto& e : v) {
        Codec<T>::write_json(w, e);
      }
      w.end_array();
    }
  }
};

}  // namespace halvo::codec

namespace halvo::codec {

// A member codec for a std::vector<std::uint8_t> whose CBOR form is a byte string (major type
// 2, definite or indefinite) instead of an array of numbers: field<&R::m, ByteStringCodec>(...).
// JSON keeps the array of numbers; from a buffered value both bytes and a sequence of 0-255 read.
struct ByteStringCodec {
  static constexpr std::string_view expecting = "a byte array";
  static CodecResult<void> read_cbor(CborReader& r, std::vector<std::uint8_t>& out) {
    out.clear();
    return r.read_bytes(out);
  }
  static CodecResult<void> read_json(JsonReader& r, std::vector<std::uint8_t>& out) {
    return Codec<std::vector<std::uint8_t>>::read_json(r, out);
  }
  static CodecResult<void> read_value(const Value& v, std::vector<std::uint8_t>& out) {
    if (v.is_bytes()) {
      out = v.as_bytes();
      return {};
    }
    return Codec<std::vector<std::uint8_t>>::read_value(v, out);
  }
  static void write_cbor(CborWriter& w, const std::vector<std::uint8_t>& v) { w.write_bytes(v); }
  static void write_json(JsonWriter& w, const std::vector<std::uint8_t>& v) {
    w.write_byte_array(v);
  }
};

}  // namespace halvo::codec
