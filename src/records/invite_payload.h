// Readers of the version-3 invite payload: the inviting identity with optional routing hints,
// and the direct-route list carried (as base64 of its JSON) by a "signed-direct-routes" hint.
//
// Readers take an object (exact member names, unknown members skipped, a repeated member
// refused) or a positional array; members with defaults may be missing (and left off the end of
// an array). Whole-text readers allow only whitespace after the value and nest at most 128
// levels. Values are not interpreted: the invite parser checks them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/members.h"
#include "core/bytes.h"

namespace halvo::records {

struct InviteV3Routing {
  std::string kind;  // empty when missing
  std::optional<std::string> payload;
  std::optional<std::string> reference;

  static const codec::RecordTable<InviteV3Routing>& codec_table();
  // One value in place (the value of the member `routing`).
  [[nodiscard]] static codec::CodecResult<InviteV3Routing> deserialize(codec::JsonReader& reader);
  friend bool operator==(const InviteV3Routing&, const InviteV3Routing&) = default;
};

struct InviteV3Payload {
  std::uint8_t v = 0;
  std::string network_id;
  std::string peer_id;
  std::string public_key;
  std::string fingerprint;
  std::optional<std::string> display_name_b64;
  std::vector<std::string> capabilities;
  std::optional<InviteV3Routing> routing;

  static const codec::RecordTable<InviteV3Payload>& codec_table();
  [[nodiscard]] static codec::CodecResult<InviteV3Payload> deserialize(std::string_view json);
  friend bool operator==(const InviteV3Payload&, const InviteV3Payload&) = default;
};

struct InviteV3RoutePayload {
  std::vector<std::string> multiaddrs;

  static const codec::RecordTable<InviteV3RoutePayload>& codec_table();
  // The base64-decoded payload bytes, which must be one JSON value.
  [[nodiscard]] static codec::CodecResult<InviteV3RoutePayload> deserialize(core::ByteView json);
  friend bool operator==(const InviteV3RoutePayload&, const InviteV3RoutePayload&) = default;
};

}  // namespace halvo::records
