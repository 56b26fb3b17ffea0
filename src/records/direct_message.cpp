/*
 * Builds, converts and judges the direct-message request and its answer. A sender wraps a sealed
 * envelope as JSON text inside the request and repeats its id and sender key outside; the
 * receiving side first judges the versions, then parses the envelope and compares those copies.
 * Both records go through member tables that serve CBOR, JSON and buffered values alike. Refusals
 * are short reason texts, and storage errors are reduced to such a text before they are sent.
 */
#include "records/direct_message.h"

#include "records/envelope_constants.h"
#include "records/envelope_json.h"

namespace halvo::records {

const codec::RecordTable<DirectRequest>& DirectRequest::codec_table() {
  using R = DirectRequest;
  // kDefault lets a request without the member still read, with transfer control then false; kOmit
  // acts on writing and leaves an absent descriptor out.
  static const codec::RecordTable<R> table{
      "DirectRequest",
      {
          codec::field<&R::protocol_version>("protocol_version"),
          codec::field<&R::message_envelope_version>("message_envelope_version"),
          codec::field<&R::crypto_suite_version>("crypto_suite_version"),
          codec::field<&R::message_id>("message_id"),
          codec::field<&R::envelope_json>("envelope_json"),
          codec::field<&R::sender_display_name>("sender_display_name"),
          codec::field<&R::sender_peer_id>("sender_peer_id"),
          codec::field<&R::sender_public_key>("sender_public_key"),
          codec::field<&R::sender_fingerprint>("sender_fingerprint"),
          codec::field<&R::sender_listen_addresses>("sender_listen_addresses"),
          codec::field<&R::created_at>("created_at"),
          codec::field<&R::supports_transfer_control>("supports_transfer_control", codec::kDefault),
          codec::field<&R::sender_device_descriptor>("sender_device_descriptor",
                                                     codec::kOmit | codec::kDefault),
      }};
  return table;
}

void DirectRequest::serialize_cbor(core::Bytes& out) const {
  codec::append_cbor(*this, out);
}

codec::CodecResult<DirectRequest> DirectRequest::deserialize_cbor(codec::CborReader& reader) {
  return codec::read<DirectRequest>(reader);
}

void DirectRequest::serialize_json(codec::JsonWriter& writer) const {
  codec::write_record_json(writer, *this);
}

codec::CodecResult<DirectRequest> DirectRequest::deserialize_content(const codec::Value& value) {
  return codec::from_value<DirectRequest>(value);
}

DirectRequest build_direct_request(const MessageEnvelope& envelope, std::string sender_display_name,
                                   std::string sender_peer_id, std::string sender_fingerprint,
                                   std::vector<std::string> sender_listen_addresses,
                                   std::string created_at,
                                   std::optional<DeviceDescriptor> sender_device_descriptor) {
  DirectRequest request;
  // This version and suite must remain a pair that direct_request_version_refusal accepts, or
  // peers running the same code would refuse the request.
  request.protocol_version = kEnvelopeProtocolVersion;
  request.message_envelope_version = kEnvelopeVersionV2;
  request.crypto_suite_version = kCryptoSuiteV2;
  // Id and sender key are taken from the envelope itself, not from parameters, because
  // direct_request_envelope refuses a request whose outer copies differ from the inner ones.
  request.message_id = envelope.message_id;
  request.envelope_json = message_envelope_to_json(envelope);
  request.sender_display_name = std::move(sender_display_name);
  request.sender_peer_id = std::move(sender_peer_id);
  request.sender_public_key = envelope.sender_public_key;
  request.sender_fingerprint = std::move(sender_fingerprint);
  request.sender_listen_addresses = std::move(sender_listen_addresses);
  request.created_at = std::move(created_at);
  request.supports_transfer_control = true;
  request.sender_device_descriptor = std::move(sender_device_descriptor);
  return request;
}

const codec::RecordTable<DirectResponse>& DirectResponse::codec_table() {
  using R = DirectResponse;
  // Unlike the pairing answer, `reason` carries no kOmit, so it is written as null when absent and
  // the map keeps its four entries.
  static const codec::RecordTable<R> table{
      "DirectResponse",
      {
          codec::field<&R::message_id>("message_id"),
          codec::field<&R::status>("status"),
          codec::field<&R::reason>("reason"),
          codec::field<&R::supports_transfer_control>("supports_transfer_control", codec::kDefault),
      }};
  return table;
}

DirectResponse DirectResponse::received(std::string_view message_id) {
  return {std::string(message_id), std::string(kStatusReceived), std::nullopt, true};
}

DirectResponse DirectResponse::rejected(std::string_view message_id, std::string_view reason) {
  return {std::string(message_id), std::string(kStatusRejected), std::string(reason), true};
}

// Same result as rejected(), but takes over a reason built at run time, such as one from
// refusal_reason, without copying it.
DirectResponse DirectResponse::rejected_owned(std::string_view message_id, std::string reason) {
  return {std::string(message_id), std::string(kStatusRejected), std::move(reason), true};
}

void DirectResponse::serialize_cbor(core::Bytes& out) const {
  codec::append_cbor(*this, out);
}

codec::CodecResult<DirectResponse> DirectResponse::deserialize_cbor(codec::CborReader& reader) {
  return codec::read<DirectResponse>(reader);
}

void DirectResponse::serialize_json(codec::JsonWriter& writer) const {
  codec::write_record_json(writer, *this);
}

codec::CodecResult<DirectResponse> DirectResponse::deserialize_content(const codec::Value& value) {
  return codec::from_value<DirectResponse>(value);
}

std::string refusal_reason(const core::AppError& error) {
  std::string reason(error.code());
  // The display text of the variant without its detail: the fixed phrase, or the prefix that
  // would stand before a detail.
  std::string phrase = core::AppError(error.kind()).message();
  // Strips the separator left over where a detail would follow: a prefix "x: " becomes "x". If
  // nothing remains, the code is sent alone.
  while (!phrase.empty() && (phrase.back() == ' ' || phrase.back() == ':')) {
    phrase.pop_back();
  }
  if (!phrase.empty()) {
    reason.append(": ").append(phrase);
  }
  if (reason.size() > kMaxRefusalReasonBytes) {
    // The size exceeds the limit, so reason[cut] is a valid index to the first byte dropped. If a
    // three-byte character fills bytes 199 to 201, byte 200 is a continuation byte, the cut moves
    // to 199 and the whole character goes.
    std::size_t cut = kMaxRefusalReasonBytes;
    // Never split a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xC0) == 0x80) {
      --cut;
    }
    reason.resize(cut);
  }
  return reason;
}

// An empty result means the request may proceed. The returned views point at constants, so they
// stay valid after the request is gone.
std::optional<std::string_view> direct_request_version_refusal(const DirectRequest& request) {
  if (request.protocol_version != kEnvelopeProtocolVersion) {
    return direct_reason::kUnsupportedProtocolVersion;
  }
  // Version and suite are judged together: a version 1 number with the version 2 suite is refused.
  // Version 1 requests are still accepted although build_direct_request writes version 2.
  const bool v1 = request.message_envelope_version == kEnvelopeVersionV1 &&
                  request.crypto_suite_version == kCryptoSuiteV1;
  const bool v2 = request.message_envelope_version == kEnvelopeVersionV2 &&
                  request.crypto_suite_version == kCryptoSuiteV2;
  if (!v1 && !v2) {
    return direct_reason::kUnsupportedEnvelopeVersion;
  }
  return std::nullopt;
}

// Checks agreement between request and envelope only. The signature is not verified here; that is
// left to verify_message_envelope.
std::expected<MessageEnvelope, std::string_view> direct_request_envelope(
    const DirectRequest& request) {
  auto envelope = parse_message_envelope_json(request.envelope_json);
  if (!envelope) {
    return std::unexpected(direct_reason::kInvalidEnvelope);
  }
  if (envelope->message_id != request.message_id) {
    return std::unexpected(direct_reason::kMessageIdMismatch);
  }
  // Keys are compared as text, so another encoding of the same key bytes counts as a mismatch.
  if (envelope->sender_public_key != request.sender_public_key) {
    return std::unexpected(direct_reason::kSenderKeyMismatch);
  }
  return std::move(*envelope);
}

}  // namespace halvo::records
