// File chunk request and response: one encrypted chunk of an attachment and the receiver's
// answer, on the file-transfer protocol and bridge payloads (CBOR) and in WebRTC data frames
// (JSON, read from buffered content).
//
// CBOR readers take the map form only (definite or indefinite), text keys, unknown keys skipped;
// buffered-content readers also take the array form in declaration order. The request's ten
// members are all required; the response's `reason` may be absent, null or undefined (and may be
// left off the end of the array form). Writers never fail; an absent reason is omitted.
//
// The answer vocabulary (statuses and reasons) and the sender's reading of an answer, including
// the "resume_from:" rewind, are fixed below.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "codec/members.h"
#include "core/bytes.h"

namespace halvo::records {

inline constexpr std::string_view kFileChunkProtocolVersion = "halvo-p2pmsg/1.3";

// Statuses of a FileChunkResponse.
inline constexpr std::string_view kChunkReceived = "received";
inline constexpr std::string_view kChunkRejected = "rejected";
inline constexpr std::string_view kChunkRetryLater = "retry_later";

// Reasons the receiver gives.
inline constexpr std::string_view kChunkReasonUnsupportedVersion = "unsupported_protocol_version";
inline constexpr std::string_view kChunkReasonProfileLocked = "profile_locked";
inline constexpr std::string_view kChunkReasonStorageUnavailable = "storage_unavailable";
inline constexpr std::string_view kChunkReasonManifestNotReady = "manifest_not_ready";
inline constexpr std::string_view kChunkReasonDeclined = "declined";
inline constexpr std::string_view kChunkReasonAwaitingAccept = "awaiting_accept";
inline constexpr std::string_view kChunkReasonPaused = "paused";
inline constexpr std::string_view kChunkReasonResumeFromPrefix = "resume_from:";

struct FileChunkRequest {
  std::string protocol_version;
  std::string message_id;
  std::string transfer_id;
  std::int64_t chunk_index = 0;
  std::int64_t chunk_count = 0;
  std::int64_t total_size = 0;
  std::string nonce_b64;
  std::string ciphertext_b64;
  std::string chunk_sha256_b64;
  std::string created_at;

  static const codec::RecordTable<FileChunkRequest>& codec_table();

  void serialize_cbor(core::Bytes& out) const;
  [[nodiscard]] std::string serialize_json() const;
  [[nodiscard]] static codec::CodecResult<FileChunkRequest> deserialize_cbor(codec::CborReader& r);
  [[nodiscard]] static codec::CodecResult<FileChunkRequest> deserialize_content(
      const codec::Value& value);

  friend bool operator==(const FileChunkRequest&, const FileChunkRequest&) = default;
};

struct FileChunkResponse {
  std::string message_id;
  std::string transfer_id;
  std::int64_t chunk_index = 0;
  std::string status;
  std::optional<std::string> reason;

  static const codec::RecordTable<FileChunkResponse>& codec_table();

  // Builders: copy message_id, transfer_id and chunk_index from the request.
  [[nodiscard]] static FileChunkResponse received(const FileChunkRequest& request);
  [[nodiscard]] static FileChunkResponse rejected(const FileChunkRequest& request,
                                                  std::string_view reason);
  [[nodiscard]] static FileChunkResponse rejected_owned(const FileChunkRequest& request,
                                                        std::string reason);
  [[nodiscard]] static FileChunkResponse retry_later(const FileChunkRequest& request,
                                                     std::string_view reason);
  [[nodiscard]] static FileChunkResponse retry_later_owned(const FileChunkRequest& request,
                                                           std::string reason);

  void serialize_cbor(core::Bytes& out) const;
  [[nodiscard]] std::string serialize_json() const;
  [[nodiscard]] static codec::CodecResult<FileChunkResponse> deserialize_cbor(codec::CborReader& r);
  [[nodiscard]] static codec::CodecResult<FileChunkResponse> deserialize_content(
      const codec::Value& value);

  friend bool operator==(const FileChunkResponse&, const FileChunkResponse&) = default;
};

// "resume_from:" followed by the decimal index: the reason that asks the sender to rewind to
// the first chunk the receiver still lacks.
[[nodiscard]] std::string resume_from_reason(std::int64_t first_missing_index);

// What the sender does with an answer.
enum class FileChunkAnswer : std::uint8_t {
  Acknowledged,  // "received": the chunk counts as delivered
  Declined,      // "rejected" with "declined": the transfer stops for good
  Rewind,        // "retry_later" with "resume_from:<n>": continue from chunk `rewind_to`
  Paused,        // anything else: the remote side refused or delayed; resume later
};

struct FileChunkAnswerAction {
  FileChunkAnswer answer = FileChunkAnswer::Paused;
  std::int64_t rewind_to = 0;  // for Rewind only
  friend bool operator==(const FileChunkAnswerAction&, const FileChunkAnswerAction&) = default;
};

// The sender's reading: a "resume_from:" reason needs at least one character after the colon;
// its index is decimal digits with an optional sign, and a text that does not parse or a
// negative number rewinds to chunk 0.
[[nodiscard]] FileChunkAnswerAction read_file_chunk_answer(const FileChunkResponse& response);

}  // namespace halvo::records
