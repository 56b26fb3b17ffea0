// WebRtcSignal: the signed message with which two peers set up, refuse and end a WebRTC data
// session, in its CBOR form (the signalling protocol request) and its compact JSON form (the
// text that travels in mailbox items of class signal).
//
// Readers: CBOR takes a map (definite or indefinite) with text keys; JSON takes an object or an
// array of the three members. The body is buffered whole, its "kind" found anywhere in a map or
// first in an array, then its members are read from the buffer (text, byte-string or index
// keys). Unknown members are skipped; duplicated and missing members fail with the record-level
// texts of codec/error.h. Nothing is checked beyond types: the signature and the DTLS
// fingerprint signature are the verifier's concern (signal_signing.h).
//
// Writers cannot fail. Optional members of a body are always written, as null when absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "codec/tagged.h"
#include "core/bytes.h"
#include "core/uuid.h"
#include "records/signal_body.h"

namespace halvo::records {

struct WebRtcSignalOffer {
  core::Uuid session_id;
  std::string sdp;
  core::Bytes dtls_fingerprint_sig;
  std::uint16_t protocol_version = 0;
  static const codec::RecordTable<WebRtcSignalOffer>& codec_table();
  friend bool operator==(const WebRtcSignalOffer&, const WebRtcSignalOffer&) = default;
};

struct WebRtcSignalAnswer {
  core::Uuid session_id;
  std::string sdp;
  core::Bytes dtls_fingerprint_sig;
  static const codec::RecordTable<WebRtcSignalAnswer>& codec_table();
  friend bool operator==(const WebRtcSignalAnswer&, const WebRtcSignalAnswer&) = default;
};

struct WebRtcSignalIceCandidate {
  core::Uuid session_id;
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_m_line_index;
  static const codec::RecordTable<WebRtcSignalIceCandidate>& codec_table();
  friend bool operator==(const WebRtcSignalIceCandidate&,
                         const WebRtcSignalIceCandidate&) = default;
};

struct WebRtcSignalClose {
  core::Uuid session_id;
  SignalCloseReason reason = SignalCloseReason::Normal;
  static const codec::RecordTable<WebRtcSignalClose>& codec_table();
  friend bool operator==(const WebRtcSignalClose&, const WebRtcSignalClose&) = default;
};

struct WebRtcSignalReject {
  core::Uuid session_id;
  WebRtcRejectReason reason = WebRtcRejectReason::Unverified;
  static const codec::RecordTable<WebRtcSignalReject>& codec_table();
  friend bool operator==(const WebRtcSignalReject&, const WebRtcSignalReject&) = default;
};

struct WebRtcSignalBusy {
  core::Uuid session_id;
  static const codec::RecordTable<WebRtcSignalBusy>& codec_table();
  friend bool operator==(const WebRtcSignalBusy&, const WebRtcSignalBusy&) = default;
};

// Tagged by "kind": "offer", "answer", "ice_candidate", "close", "reject", "busy".
using WebRtcSignalBody =
    std::variant<WebRtcSignalOffer, WebRtcSignalAnswer, WebRtcSignalIceCandidate, WebRtcSignalClose,
                 WebRtcSignalReject, WebRtcSignalBusy>;

// The "kind" text of a body.
[[nodiscard]] std::string_view webrtc_signal_kind(const WebRtcSignalBody& body) noexcept;

struct WebRtcSignal {
  std::string sender_public_key;  // standard base64 of the 32-byte Ed25519 key
  std::string sender_signature;   // standard base64 of the 64-byte signature over the body
  WebRtcSignalBody body;

  static const codec::RecordTable<WebRtcSignal>& codec_table();

  // Appends the CBOR map.
  void serialize_cbor(core::Bytes& out) const;
  [[nodiscard]] core::Bytes to_cbor() const;
  // One record at the reader's position; later bytes are left unread.
  [[nodiscard]] static codec::CodecResult<WebRtcSignal> deserialize_cbor(codec::CborReader& r);
  [[nodiscard]] static codec::CodecResult<WebRtcSignal> from_cbor(core::ByteView bytes);
  // Compact JSON.
  [[nodiscard]] std::string to_json() const;
  // The whole text holds one record; only whitespace may follow it.
  [[nodiscard]] static codec::CodecResult<WebRtcSignal> from_json(std::string_view text);

  friend bool operator==(const WebRtcSignal&, const WebRtcSignal&) = default;
};

}  // namespace halvo::records

template <>
struct halvo::codec::SumTraits<halvo::records::WebRtcSignalBody> {
  static constexpr std::string_view type_name = "WebRtcSignalBody";
  static constexpr std::array<std::string_view, 6> names{"offer", "answer", "ice_candidate",
                                                         "close", "reject", "busy"};
  static constexpr SumTagging tagging = SumTagging::Kind;
};
