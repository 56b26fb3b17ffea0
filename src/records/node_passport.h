// A helper node's passport: the operator's self-description of the node, signed with the
// node's own libp2p identity key and published over HTTPS. Its reader and the bytes the node
// signs. Every member is required. The contents are only shown; they change neither trust nor
// routing. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codec/members.h"
#include "core/bytes.h"

namespace halvo::records {

inline constexpr std::uint32_t kNodePassportVersion = 1;
inline constexpr std::string_view kNodePassportSignatureAlgorithm = "libp2p-identity";

struct NodePassport {
  std::uint32_t passport_version = 0;
  std::string node_peer_id;
  std::string node_public_key;  // standard base64 of the protobuf key
  std::string display_name;
  std::string description;
  std::string operator_kind;
  std::string visibility;
  std::string region;
  std::string cluster;
  std::string capacity_tier;
  std::vector<std::string> capabilities;
  std::string stats_policy;
  std::string created_at;
  std::string expires_at;
  std::string signature_algorithm;
  std::string signature;  // standard base64 of the 64-byte signature

  static const codec::RecordTable<NodePassport>& codec_table();

  // A whole JSON document (only whitespace may follow the record).
  [[nodiscard]] static codec::CodecResult<NodePassport> deserialize(std::string_view text);

  friend bool operator==(const NodePassport&, const NodePassport&) = default;
};

// "halvo-node-passport/1", one NUL, then the compact JSON object of every member but
// `signature`, in declaration order, written from the record (so the document's member order,
// spacing, unknown members and escapes do not matter).
[[nodiscard]] core::Bytes node_passport_signing_bytes(const NodePassport& passport);

}  // namespace halvo::records
