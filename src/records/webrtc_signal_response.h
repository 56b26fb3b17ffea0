// WebRtcSignalResponse: the answer to one WebRtcSignal on "/halvo/webrtc-signal/1.0.0", in CBOR:
// a map of four members, session_id (16-byte string), accepted, reason and signal, the last two
// written as null when absent. Readers accept members in any order and skip unknown ones.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "codec/cbor_reader.h"
#include "codec/tagged.h"
#include "core/bytes.h"
#include "core/uuid.h"
#include "records/webrtc_signal.h"

namespace halvo::records {

inline constexpr std::string_view kWebRtcSignalProtocol = "/halvo/webrtc-signal/1.0.0";

struct WebRtcSignalResponse {
  core::Uuid session_id;
  bool accepted = false;
  std::optional<std::string> reason;
  std::optional<WebRtcSignal> signal;

  static const codec::RecordTable<WebRtcSignalResponse>& codec_table();
  // An acceptance, with the answer signal when one travels back with it.
  [[nodiscard]] static WebRtcSignalResponse accept(const core::Uuid& session_id,
                                                   std::optional<WebRtcSignal> answer = {});
  [[nodiscard]] static WebRtcSignalResponse refuse(const core::Uuid& session_id,
                                                   std::string_view reason);

  void serialize_cbor(core::Bytes& out) const;
  [[nodiscard]] core::Bytes to_cbor() const;
  [[nodiscard]] static codec::CodecResult<WebRtcSignalResponse> deserialize_cbor(
      codec::CborReader& r);
  [[nodiscard]] static codec::CodecResult<WebRtcSignalResponse> from_cbor(core::ByteView bytes);

  friend bool operator==(const WebRtcSignalResponse&, const WebRtcSignalResponse&) = default;
};

// The session a signal names, whatever its kind.
[[nodiscard]] const core::Uuid& webrtc_signal_session(const WebRtcSignalBody& body) noexcept;

}  // namespace halvo::records
