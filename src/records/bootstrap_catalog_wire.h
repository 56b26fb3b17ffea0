// The request and response of "/halvo/bootstrap-catalog/1.0.0", in CBOR only: a map of the five
// request members (all required), and a map of the response's four required members plus
// `reason` and `signed_catalog_json` when present (absent, null or undefined read as absent).
// Readers take definite or indefinite maps with text keys and skip unknown keys; they check no
// ranges, formats or protocol versions. Writers never fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "codec/members.h"
#include "core/bytes.h"

namespace halvo::records {

inline constexpr std::string_view kCatalogProtocolVersion = "halvo-p2pmsg/1.3";
inline constexpr std::string_view kCatalogStatusOk = "ok";
inline constexpr std::string_view kCatalogStatusRejected = "rejected";
// The most records a catalogue request asks for.
inline constexpr std::uint32_t kCatalogRequestRecords = 50;

struct BootstrapCatalogRequest {
  std::string protocol_version;
  std::string request_id;
  std::uint32_t max_records = 0;
  bool include_untrusted = false;
  std::string created_at;

  static const codec::RecordTable<BootstrapCatalogRequest>& codec_table();

  // The program's own request: a fresh request id, 50 records, trusted ones only.
  [[nodiscard]] static BootstrapCatalogRequest make(std::string created_at);

  void serialize_cbor(core::Bytes& out) const;
  [[nodiscard]] static codec::CodecResult<BootstrapCatalogRequest> deserialize_cbor(
      codec::CborReader& r);

  friend bool operator==(const BootstrapCatalogRequest&, const BootstrapCatalogRequest&) = default;
};

struct BootstrapCatalogResponse {
  std::string protocol_version;
  std::string request_id;
  std::string status;
  std::optional<std::string> reason;
  std::optional<std::string> signed_catalog_json;
  std::string created_at;

  static const codec::RecordTable<BootstrapCatalogResponse>& codec_table();

  [[nodiscard]] static BootstrapCatalogResponse ok(std::string request_id,
                                                   std::string signed_catalog_json,
                                                   std::string created_at);
  [[nodiscard]] static BootstrapCatalogResponse rejected(std::string request_id, std::string reason,
                                                         std::string created_at);

  void serialize_cbor(core::Bytes& out) const;
  [[nodiscard]] static codec::CodecResult<BootstrapCatalogResponse> deserialize_cbor(
      codec::CborReader& r);

  friend bool operator==(const BootstrapCatalogResponse&,
                         const BootstrapCatalogResponse&) = default;
};

}  // namespace halvo::records
