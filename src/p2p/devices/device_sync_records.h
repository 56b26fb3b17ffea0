// The records of "/halvo/device-sync/1.0.0", both CBOR and externally tagged: the asking
// device's DeviceSyncRequest ("Pull" a page of the other device's journal, or "Push" a page of
// its own) and the answer DeviceSyncResponse ("Batch", "PushAck" or "Rejected").
//
// Pull holds protocol_version, descriptor, cursors, max_events (at most a 4-byte argument),
// max_bytes and conversation_key (left out when absent; null reads as absent); Push holds
// protocol_version, descriptor and events. Unknown keys are skipped, a repeated key refused and
// the first missing member in order reported.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/tagged.h"
#include "core/bytes.h"
#include "records/device_descriptor.h"
#include "storage/sync_journal.h"

namespace halvo::p2p {

inline constexpr std::string_view kDeviceSyncProtocol = "/halvo/device-sync/1.0.0";
// The most a pull page holds, whatever the asker wants, and what this program asks for.
inline constexpr std::uint32_t kDeviceSyncMaxEvents = 200;
inline constexpr std::uint64_t kDeviceSyncMaxBytes = 262144;

struct DeviceSyncPull {
  std::string protocol_version{kDeviceSyncProtocol};
  records::DeviceDescriptor descriptor;
  std::vector<storage::SyncCursor> cursors;
  std::uint32_t max_events = kDeviceSyncMaxEvents;
  std::uint64_t max_bytes = kDeviceSyncMaxBytes;
  std::optional<std::string> conversation_key;
  static const codec::RecordTable<DeviceSyncPull>& codec_table();
  friend bool operator==(const DeviceSyncPull&, const DeviceSyncPull&) = default;
};

struct DeviceSyncPush {
  std::string protocol_version{kDeviceSyncProtocol};
  records::DeviceDescriptor descriptor;
  std::vector<storage::SyncJournalEvent> events;
  static const codec::RecordTable<DeviceSyncPush>& codec_table();
  friend bool operator==(const DeviceSyncPush&, const DeviceSyncPush&) = default;
};

using DeviceSyncAsk = std::variant<DeviceSyncPull, DeviceSyncPush>;

struct DeviceSyncRequest {
  DeviceSyncAsk value;
  [[nodiscard]] core::Bytes to_cbor() const;
  [[nodiscard]] static codec::CodecResult<DeviceSyncRequest> from_cbor(core::ByteView bytes);
  friend bool operator==(const DeviceSyncRequest&, const DeviceSyncRequest&) = default;
};

struct DeviceSyncBatch {
  std::vector<storage::SyncJournalEvent> events;
  bool has_more = false;
  static const codec::RecordTable<DeviceSyncBatch>& codec_table();
  friend bool operator==(const DeviceSyncBatch&, const DeviceSyncBatch&) = default;
};

struct DeviceSyncPushAck {
  std::uint32_t applied = 0;
  std::uint32_t duplicate = 0;
  std::uint32_t deferred = 0;
  static const codec::RecordTable<DeviceSyncPushAck>& codec_table();
  friend bool operator==(const DeviceSyncPushAck&, const DeviceSyncPushAck&) = default;
};

struct DeviceSyncRejected {
  std::string reason;
  static const codec::RecordTable<DeviceSyncRejected>& codec_table();
  friend bool operator==(const DeviceSyncRejected&, const DeviceSyncRejected&) = default;
};

using DeviceSyncAnswer = std::variant<DeviceSyncBatch, DeviceSyncPushAck, DeviceSyncRejected>;

struct DeviceSyncResponse {
  DeviceSyncAnswer value;
  [[nodiscard]] core::Bytes to_cbor() const;
  [[nodiscard]] static codec::CodecResult<DeviceSyncResponse> from_cbor(core::ByteView bytes);
  friend bool operator==(const DeviceSyncResponse&, const DeviceSyncResponse&) = default;
};

}  // namespace halvo::p2p

template <>
struct halvo::codec::SumTraits<halvo::p2p::DeviceSyncAsk> {
  static constexpr std::string_view type_name = "DeviceSyncRequest";
  static constexpr std::array<std::string_view, 2> names{"Pull", "Push"};
  static constexpr SumTagging tagging = SumTagging::External;
};

template <>
struct halvo::codec::SumTraits<halvo::p2p::DeviceSyncAnswer> {
  static constexpr std::string_view type_name = "DeviceSyncResponse";
  static constexpr std::array<std::string_view, 3> names{"Batch", "PushAck", "Rejected"};
  static constexpr SumTagging tagging = SumTagging::External;
};
