// WebRTC data-channel frames: the length-prefixed JSON envelope that carries one record on the
// data channel, the size limit of each kind of body, and the splitting of large envelopes into
// fragment envelopes (the reassembler is in webrtc_fragment_reassembler.h).
//
// A data-channel message is a 4-byte big-endian length N followed by N bytes of compact JSON
// holding one WebRtcDataEnvelope. N is at most 1,053,696. An encoded message of at most 61,440
// bytes is sent whole; a larger one is cut into 2 to 64 pieces of 40,960 bytes (the last may be
// shorter), each sent in its own envelope with a frame_fragment body.
//
// Every failure is AppError Internal with a fixed text (the constants below) or, for JSON
// reading, the JSON reader's own text. All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/tagged.h"
#include "core/app_error.h"
#include "core/bytes.h"
#include "core/uuid.h"
#include "records/call_signal.h"
#include "records/direct_message.h"
#include "records/file_chunk.h"

namespace halvo::records {

inline constexpr std::uint16_t kWebRtcFrameVersion = 1;
inline constexpr std::size_t kWebRtcFrameMaxJson = 1'053'696;     // 1 MiB + 5 KiB
inline constexpr std::size_t kWebRtcFrameMaxMessage = 1'053'700;  // with the prefix
inline constexpr std::size_t kWebRtcFrameMessageBudget = 61'440;  // sent whole up to this
inline constexpr std::size_t kWebRtcFragmentPieceBytes = 40'960;  // per fragment
inline constexpr std::size_t kWebRtcFragmentMaxBase64 = 54'616;   // base64 of 40,960 bytes
inline constexpr std::uint16_t kWebRtcFragmentMinCount = 2;
inline constexpr std::uint16_t kWebRtcFragmentMaxCount = 64;
inline constexpr std::size_t kWebRtcDirectRequestLimit = 1'048'576;
inline constexpr std::size_t kWebRtcDirectResponseLimit = 4'096;
inline constexpr std::size_t kWebRtcFileChunkRequestLimit = 1'048'576;
inline constexpr std::size_t kWebRtcFileChunkResponseLimit = 4'096;
inline constexpr std::size_t kWebRtcCallSignalLimit = 32'768;

// One piece of an envelope too large to send whole.
struct WebRtcFrameFragment {
  core::Uuid group_id;
  std::uint16_t fragment_index = 0;
  std::uint16_t fragment_count = 0;
  std::uint32_t total_len = 0;  // bytes of the whole split message, prefix included
  std::string data_b64;         // padded standard base64 of the piece

  static const codec::RecordTable<WebRtcFrameFragment>& codec_table();
  [[nodiscard]] std::string serialize() const;
  [[nodiscard]] static codec::CodecResult<WebRtcFrameFragment> deserialize_content(
      const codec::Value& value);
  friend bool operator==(const WebRtcFrameFragment&, const WebRtcFrameFragment&) = default;
};

// The six kinds of body. Each holds one record under its member name.
struct WebRtcDirectRequestFrame {
  DirectRequest request;
  static const codec::RecordTable<WebRtcDirectRequestFrame>& codec_table();
  friend bool operator==(const WebRtcDirectRequestFrame&,
                         const WebRtcDirectRequestFrame&) = default;
};
struct WebRtcDirectResponseFrame {
  DirectResponse response;
  static const codec::RecordTable<WebRtcDirectResponseFrame>& codec_table();
  friend bool operator==(const WebRtcDirectResponseFrame&,
                         const WebRtcDirectResponseFrame&) = default;
};
struct WebRtcFileChunkRequestFrame {
  FileChunkRequest request;
  static const codec::RecordTable<WebRtcFileChunkRequestFrame>& codec_table();
  friend bool operator==(const WebRtcFileChunkRequestFrame&,
                         const WebRtcFileChunkRequestFrame&) = default;
};
struct WebRtcFileChunkResponseFrame {
  FileChunkResponse response;
  static const codec::RecordTable<WebRtcFileChunkResponseFrame>& codec_table();
  friend bool operator==(const WebRtcFileChunkResponseFrame&,
                         const WebRtcFileChunkResponseFrame&) = default;
};
struct WebRtcFrameFragmentFrame {
  WebRtcFrameFragment fragment;
  static const codec::RecordTable<WebRtcFrameFragmentFrame>& codec_table();
  friend bool operator==(const WebRtcFrameFragmentFrame&,
                         const WebRtcFrameFragmentFrame&) = default;
};
struct WebRtcCallSignalFrame {
  CallSignal signal;
  static const codec::RecordTable<WebRtcCallSignalFrame>& codec_table();
  friend bool operator==(const WebRtcCallSignalFrame&, const WebRtcCallSignalFrame&) = default;
};

// Tagged by "kind": "direct_request", "direct_response", "file_chunk_request",
// "file_chunk_response", "frame_fragment", "call_signal".
using WebRtcDataFrame =
    std::variant<WebRtcDirectRequestFrame, WebRtcDirectResponseFrame, WebRtcFileChunkRequestFrame,
                 WebRtcFileChunkResponseFrame, WebRtcFrameFragmentFrame, WebRtcCallSignalFrame>;

struct WebRtcDataEnvelope {
  std::uint16_t frame_version = kWebRtcFrameVersion;
  core::Uuid session_id;
  core::Uuid frame_id;
  WebRtcDataFrame body;

  static const codec::RecordTable<WebRtcDataEnvelope>& codec_table();
  // Reads the JSON text of one envelope (object or array form; only whitespace after it). No
  // value is checked beyond its type: the frame version and body limits are the decoder's.
  [[nodiscard]] static codec::CodecResult<WebRtcDataEnvelope> deserialize(std::string_view text);
  // Compact JSON, members in declaration order, "kind" first in the body.
  [[nodiscard]] std::string serialize() const;

  friend bool operator==(const WebRtcDataEnvelope&, const WebRtcDataEnvelope&) = default;
};

// Failure texts.
inline constexpr std::string_view kFrameVersionUnsupported =
    "unsupported WebRTC data frame version";
inline constexpr std::string_view kFrameTooLarge = "WebRTC data frame too large";
inline constexpr std::string_view kFrameTruncated = "WebRTC data frame truncated";
inline constexpr std::string_view kFrameLengthMismatch = "WebRTC data frame length mismatch";
inline constexpr std::string_view kFrameTooLargeToFragment =
    "WebRTC data frame too large to fragment";
inline constexpr std::string_view kFragmentOverBudget =
    "WebRTC frame fragment exceeds the message budget";
inline constexpr std::string_view kDirectRequestTooLarge = "WebRTC direct request too large";
inline constexpr std::string_view kDirectResponseTooLarge = "WebRTC direct response too large";
inline constexpr std::string_view kFileChunkRequestTooLarge = "WebRTC file chunk request too large";
inline constexpr std::string_view kFileChunkResponseTooLarge =
    "WebRTC file chunk response too large";
inline constexpr std::string_view kFragmentMalformed = "WebRTC frame fragment malformed";
inline constexpr std::string_view kCallSignalFrameTooLarge = "WebRTC call signal frame too large";

// Checks the size limit of the body's kind.
[[nodiscard]] core::Result<void> validate_webrtc_frame_body(const WebRtcDataFrame& body);

// One data-channel message: the 4-byte prefix and the JSON.
[[nodiscard]] core::Result<core::Bytes> encode_webrtc_data_envelope(
    const WebRtcDataEnvelope& envelope);
// Checks, in order: at least 4 bytes, at most 1,053,700, the prefix equal to the rest, the JSON,
// the frame version, the body limits.
[[nodiscard]] core::Result<WebRtcDataEnvelope> decode_webrtc_data_envelope(core::ByteView message);

// The messages to send for one envelope, in order: the envelope itself, or 2 to 64 fragment
// envelopes with a fresh group id and fresh frame ids.
[[nodiscard]] core::Result<std::vector<core::Bytes>> encode_webrtc_frame_messages(
    const WebRtcDataEnvelope& envelope);

}  // namespace halvo::records

template <>
struct halvo::codec::SumTraits<halvo::records::WebRtcDataFrame> {
  static constexpr std::string_view type_name = "WebRtcDataFrame";
  static constexpr std::array<std::string_view, 6> names{
      "direct_request",      "direct_response", "file_chunk_request",
      "file_chunk_response", "frame_fragment",  "call_signal"};
  static constexpr SumTagging tagging = SumTagging::Kind;
};
