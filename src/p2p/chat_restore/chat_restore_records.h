// The records of "/halvo/chat-restore/1.0.0": the asking device's signed request and the
// contact's answer, both CBOR.
//
// ChatRestoreRequest is a map of its nine members in declaration order, all required (unknown
// keys skipped, a repeated key refused, the first missing member in order reported); max_events
// takes at most a 4-byte argument. ChatRestoreResponse is externally tagged: "PendingConsent" is
// the bare variant name, "Denied" and "Bundle" a one-entry map from the name to the variant's
// members; the reader also takes the bare name followed by the members.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/tagged.h"
#include "core/bytes.h"
#include "records/device_descriptor.h"
#include "storage/sync_journal.h"

namespace halvo::p2p {

inline constexpr std::string_view kChatRestoreProtocol = "/halvo/chat-restore/1.0.0";

struct ChatRestoreRequest {
  std::string protocol_version{kChatRestoreProtocol};
  std::string request_id;
  records::DeviceDescriptor requester_descriptor;
  std::vector<storage::SyncCursor> cursors;
  std::uint32_t max_events = 0;
  std::uint64_t max_bytes = 0;
  std::string created_at;
  std::string expires_at;
  std::string signature;

  static const codec::RecordTable<ChatRestoreRequest>& codec_table();
  [[nodiscard]] core::Bytes to_cbor() const;
  [[nodiscard]] static codec::CodecResult<ChatRestoreRequest> from_cbor(core::ByteView bytes);
  friend bool operator==(const ChatRestoreRequest&, const ChatRestoreRequest&) = default;
};

// The contact's user has been asked and has not answered yet.
struct ChatRestorePendingConsent {
  static const codec::RecordTable<ChatRestorePendingConsent>& codec_table();
  friend bool operator==(const ChatRestorePendingConsent&,
                         const ChatRestorePendingConsent&) = default;
};

struct ChatRestoreDenied {
  std::string reason;
  static const codec::RecordTable<ChatRestoreDenied>& codec_table();
  friend bool operator==(const ChatRestoreDenied&, const ChatRestoreDenied&) = default;
};

// One page of the conversation's journal, signed by the answering profile's identity key.
struct ChatRestoreBundle {
  std::vector<storage::SyncJournalEvent> events;
  bool has_more = false;
  std::string signature;
  static const codec::RecordTable<ChatRestoreBundle>& codec_table();
  friend bool operator==(const ChatRestoreBundle&, const ChatRestoreBundle&) = default;
};

using ChatRestoreAnswer =
    std::variant<ChatRestorePendingConsent, ChatRestoreDenied, ChatRestoreBundle>;

struct ChatRestoreResponse {
  ChatRestoreAnswer value;

  [[nodiscard]] core::Bytes to_cbor() const;
  [[nodiscard]] static codec::CodecResult<ChatRestoreResponse> from_cbor(core::ByteView bytes);
  friend bool operator==(const ChatRestoreResponse&, const ChatRestoreResponse&) = default;
};

}  // namespace halvo::p2p

template <>
struct halvo::codec::SumTraits<halvo::p2p::ChatRestoreAnswer> {
  static constexpr std::string_view type_name = "ChatRestoreResponse";
  static constexpr std::array<std::string_view, 3> names{"PendingConsent", "Denied", "Bundle"};
  static constexpr SumTagging tagging = SumTagging::External;
};
