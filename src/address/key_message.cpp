#include "address/key_message.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "address/varint.h"

namespace halvo::address {
namespace {

constexpr std::uint32_t kTypeTag = 0x08;  // field 1, varint
constexpr std::uint32_t kDataTag = 0x12;  // field 2, length-delimited

// Protobuf varints as protobuf readers take them: any encoding of at most `max_bytes` (up to 10)
// bytes, minimal or not, with bits past the value's width dropped. Nothing when the input ends
// first or the last allowed byte still has its continuation bit.
std::optional<std::uint64_t> read_wire_varint(core::ByteView in, std::size_t& pos,
                                              std::size_t max_bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < max_bytes; ++i) {
    if (pos >= in.size())
      return std::nullopt;
    const std::uint8_t byte = in[pos++];
    value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0)
      return value;
  }
  return std::nullopt;
}

}  // namespace

std::string_view key_type_name(KeyType type) noexcept {
  switch (type) {
    case KeyType::Rsa:
      return "RSA";
    case KeyType::Ed25519:
      return "Ed25519";
    case KeyType::Secp256k1:
      return "Secp256k1";
    case KeyType::Ecdsa:
      return "ECDSA";
  }
  return "unknown";
}

Expected<KeyMessage> read_key_message(core::ByteView encoded, std::string_view what) {
  auto not_valid = [what] {
    return fail(ErrorKind::InvalidInput, fmt::format("{} is not a valid protobuf key", what));
  };
  std::optional<KeyType> type;
  std::optional<core::ByteView> data;
  std::size_t pos = 0;
  while (pos < encoded.size()) {
    // Tags are 32-bit varints of at most 5 bytes.
    const auto tag = read_wire_varint(encoded, pos, 5);
    if (!tag)
      return not_valid();
    const auto tag32 = static_cast<std::uint32_t>(*tag);
    if (tag32 == kTypeTag) {
      const auto number = read_wire_varint(encoded, pos, 10);
      // An enum field is an int32 on the wire; a number outside the enumeration would be kept
      // as an unknown field, which is refused.
      if (!number || static_cast<std::uint32_t>(*number) > 3)
        return not_valid();
      type = static_cast<KeyType>(*number);
    } else if (tag32 == kDataTag) {
      // Lengths are at most 5 bytes and below 2 GiB.
      const auto length = read_wire_varint(encoded, pos, 5);
      if (!length || *length >= (1ull << 31) || *length > encoded.size() - pos)
        return not_valid();
      data = encoded.subspan(pos, static_cast<std::size_t>(*length));
      pos += static_cast<std::size_t>(*length);
    } else {
      return not_valid();
    }
  }
  if (!type || !data)
    return not_valid();
  core::Bytes canonical{static_cast<std::uint8_t>(kTypeTag), static_cast<std::uint8_t>(*type),
                        static_cast<std::uint8_t>(kDataTag)};
  append_uvarint(canonical, data->size());
  canonical.insert(canonical.end(), data->begin(), data->end());
  if (!std::ranges::equal(canonical, encoded))
    return fail(ErrorKind::InvalidInput, fmt::format("{} is not canonically encoded", what));
  return KeyMessage{*type, *data};
}

}  // namespace halvo::address
