// CallSignal: one signed voice-call signalling message, in its CBOR form (the call-signal
// protocol request) and its compact JSON form (inside data-channel frames and mailbox payloads).
//
// Same reader rules as WebRtcSignal (webrtc_signal.h). From a buffered value (a JSON container
// that was read whole) the body's "kind" may also be a byte string or the variant index 0-7.
// Nothing is checked beyond types; see signal_signing.h for the signature.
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

struct CallSignalOffer {
  core::Uuid call_id;
  std::string sdp;
  core::Bytes dtls_fingerprint_sig;
  std::uint16_t protocol_version = 0;
  static const codec::RecordTable<CallSignalOffer>& codec_table();
  friend bool operator==(const CallSignalOffer&, const CallSignalOffer&) = default;
};

struct CallSignalAnswer {
  core::Uuid call_id;
  std::string sdp;
  core::Bytes dtls_fingerprint_sig;
  static const codec::RecordTable<CallSignalAnswer>& codec_table();
  friend bool operator==(const CallSignalAnswer&, const CallSignalAnswer&) = default;
};

struct CallSignalIceCandidate {
  core::Uuid call_id;
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_m_line_index;
  static const codec::RecordTable<CallSignalIceCandidate>& codec_table();
  friend bool operator==(const CallSignalIceCandidate&, const CallSignalIceCandidate&) = default;
};

struct CallSignalHangup {
  core::Uuid call_id;
  SignalCloseReason reason = SignalCloseReason::Normal;
  static const codec::RecordTable<CallSignalHangup>& codec_table();
  friend bool operator==(const CallSignalHangup&, const CallSignalHangup&) = default;
};

struct CallSignalReject {
  core::Uuid call_id;
  CallRejectReason reason = CallRejectReason::UserDeclined;
  static const codec::RecordTable<CallSignalReject>& codec_table();
  friend bool operator==(const CallSignalReject&, const CallSignalReject&) = default;
};

struct CallSignalBusy {
  core::Uuid call_id;
  static const codec::RecordTable<CallSignalBusy>& codec_table();
  friend bool operator==(const CallSignalBusy&, const CallSignalBusy&) = default;
};

struct CallSignalNoMicrophone {
  core::Uuid call_id;
  static const codec::RecordTable<CallSignalNoMicrophone>& codec_table();
  friend bool operator==(const CallSignalNoMicrophone&, const CallSignalNoMicrophone&) = default;
};

struct CallSignalNoAnswer {
  core::Uuid call_id;
  static const codec::RecordTable<CallSignalNoAnswer>& codec_table();
  friend bool operator==(const CallSignalNoAnswer&, const CallSignalNoAnswer&) = default;
};

// Tagged by "kind": "offer", "answer", "ice_candidate", "hangup", "reject", "busy",
// "no_microphone", "no_answer" (variant index order).
using CallSignalBody =
    std::variant<CallSignalOffer, CallSignalAnswer, CallSignalIceCandidate, CallSignalHangup,
                 CallSignalReject, CallSignalBusy, CallSignalNoMicrophone, CallSignalNoAnswer>;

[[nodiscard]] std::string_view call_signal_kind(const CallSignalBody& body) noexcept;
// The body object alone, as compact JSON ("kind" first, then the members).
void write_call_signal_body_json(codec::JsonWriter& w, const CallSignalBody& body);

struct CallSignal {
  std::string sender_public_key;
  std::string sender_signature;
  CallSignalBody body;

  static const codec::RecordTable<CallSignal>& codec_table();

  void serialize_cbor(core::Bytes& out) const;
  [[nodiscard]] core::Bytes to_cbor() const;
  [[nodiscard]] static codec::CodecResult<CallSignal> deserialize_cbor(codec::CborReader& r);
  [[nodiscard]] static codec::CodecResult<CallSignal> from_cbor(core::ByteView bytes);
  [[nodiscard]] std::string to_json() const;
  [[nodiscard]] static codec::CodecResult<CallSignal> from_json(std::string_view text);
  // The record inside an already buffered JSON container.
  [[nodiscard]] static codec::CodecResult<CallSignal> from_value(const codec::Value& value);

  friend bool operator==(const CallSignal&, const CallSignal&) = default;
};

}  // namespace halvo::records

template <>
struct halvo::codec::SumTraits<halvo::records::CallSignalBody> {
  static constexpr std::string_view type_name = "CallSignalBody";
  static constexpr std::array<std::string_view, 8> names{
      "offer", "answer", "ice_candidate", "hangup", "reject", "busy", "no_microphone", "no_answer"};
  static constexpr SumTagging tagging = SumTagging::Kind;
};
