// Strict reading of the protobuf key messages, shared by the public- and private-key readers.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/bytes.h"
#include "keys.pb.h"
#include "libp2p/error.h"

namespace halvo::libp2p::detail {

// The protobuf runtime accepts repeated and unknown fields and any field order; an identity key
// must have exactly one encoding, or two texts would name one key with different peer ids. So
// the message is decoded and then encoded again, and only the canonical bytes are accepted.
template <class Message>
Expected<Message> parse_canonical(core::ByteView encoded, std::string_view what) {
  Message message;
  if (!message.ParsePartialFromArray(encoded.data(), static_cast<int>(encoded.size())) ||
      !message.IsInitialized() || !message.unknown_fields().empty()) {
    return fail(ErrorKind::InvalidInput, fmt::format("{} is not a valid protobuf key", what));
  }
  const std::string again = message.SerializeAsString();
  if (!std::ranges::equal(core::as_bytes(again), encoded)) {
    return fail(ErrorKind::InvalidInput, fmt::format("{} is not canonically encoded", what));
  }
  return message;
}

inline std::string_view key_type_name(pb::KeyType type) {
  switch (type) {
    case pb::RSA:
      return "RSA";
    case pb::Ed25519:
      return "Ed25519";
    case pb::Secp256k1:
      return "Secp256k1";
    case pb::ECDSA:
      return "ECDSA";
  }
  return "unknown";
}

}  // namespace halvo::libp2p::detail
