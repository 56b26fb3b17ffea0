// The description of one helper node (bootstrap, relay, mailbox or TURN node) as it travels in
// signed catalogues and is kept as descriptor text in the store, with its four nested records.
//
// Readers take a JSON object or the positional array of the members in declaration order;
// unknown members are skipped, a repeated member fails with "duplicate field `x`", the first
// missing required member with "missing field `x`". Null reads as absent for optional members
// and fails for lists. The readers check form only; whether a record may enter the store is
// decided by validate_bootstrap_node_record (catalog_checks.h).
//
// The node record's writer leaves out absent members and empty lists; the nested writers write
// every member, null when absent. Writers never fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/members.h"

namespace halvo::records {

inline constexpr std::string_view kBootstrapNodeRecordType = "halvo_bootstrap_node";
inline constexpr std::string_view kStoreAndForwardCapability = "store_and_forward";

struct PublicNodeMeta {
  std::string name;
  std::string title;
  std::string info;
  std::optional<std::string> url;
  std::optional<std::uint32_t> order;
  std::optional<std::string> cluster;

  static const codec::RecordTable<PublicNodeMeta>& codec_table();
  friend bool operator==(const PublicNodeMeta&, const PublicNodeMeta&) = default;
};

struct PassportReferenceV2 {
  std::string kind;
  std::string url;
  std::string sha256;
  std::uint64_t cache_ttl_seconds = 0;
  std::string expires_at;

  static const codec::RecordTable<PassportReferenceV2>& codec_table();
  friend bool operator==(const PassportReferenceV2&, const PassportReferenceV2&) = default;
};

struct MailboxRetention {
  std::uint32_t signal_ttl_seconds = 0;
  std::uint32_t message_ttl_seconds = 0;
  std::uint32_t max_pending_messages_per_recipient = 0;
  std::uint32_t max_message_blob_bytes = 0;

  static const codec::RecordTable<MailboxRetention>& codec_table();
  friend bool operator==(const MailboxRetention&, const MailboxRetention&) = default;
};

struct TurnEndpoint {
  std::vector<std::string> urls;
  std::optional<std::uint16_t> priority;

  static const codec::RecordTable<TurnEndpoint>& codec_table();
  friend bool operator==(const TurnEndpoint&, const TurnEndpoint&) = default;
};

struct BootstrapNodeRecord {
  std::string record_type;
  std::uint32_t record_version = 0;
  std::optional<std::string> node_name;
  std::optional<PublicNodeMeta> public_meta;
  std::optional<PassportReferenceV2> passport_reference;
  std::string peer_id;
  std::optional<std::string> public_key;
  std::vector<std::string> multiaddrs;
  std::vector<std::string> capabilities;
  std::optional<MailboxRetention> mailbox_retention;
  std::vector<TurnEndpoint> turn_endpoints;
  std::string created_at;
  std::string expires_at;
  std::optional<std::string> signature_algorithm;
  std::optional<std::string> signature;

  // The reading table; writing goes through write_bootstrap_node_record.
  static const codec::RecordTable<BootstrapNodeRecord>& codec_table();

  // Compact JSON: the descriptor text of the store and the form that is compared.
  [[nodiscard]] std::string serialize() const;
  // Two spaces per level, one member per line.
  [[nodiscard]] std::string serialize_pretty() const;
  // A whole text holding exactly one record (whitespace around it allowed).
  [[nodiscard]] static codec::CodecResult<BootstrapNodeRecord> deserialize(std::string_view text);

  friend bool operator==(const BootstrapNodeRecord&, const BootstrapNodeRecord&) = default;
};

// The record as a JSON object in the writer's style: absent members and empty lists left out.
void write_bootstrap_node_record(codec::JsonWriter& w, const BootstrapNodeRecord& record);

}  // namespace halvo::records

namespace halvo::codec {

// Reads by the member table and writes with the omission rules above, so that a list of
// records and a nested record are written the same way as a single one.
template <>
struct Codec<records::BootstrapNodeRecord> {
  static const std::string& expecting_text() {
    return records::BootstrapNodeRecord::codec_table().expecting();
  }
  static CodecResult<void> read_cbor(CborReader& r, records::BootstrapNodeRecord& out) {
    return read_record_cbor(r, out);
  }
  static CodecResult<void> read_json(JsonReader& r, records::BootstrapNodeRecord& out) {
    return read_record_json(r, out);
  }
  static CodecResult<void> read_value(const Value& v, records::BootstrapNodeRecord& out) {
    return read_record_value(v, out);
  }
  static void write_cbor(CborWriter& w, const records::BootstrapNodeRecord& v) {
    write_record_cbor(w, v);
  }
  static void write_json(JsonWriter& w, const records::BootstrapNodeRecord& v) {
    records::write_bootstrap_node_record(w, v);
  }
};

}  // namespace halvo::codec
