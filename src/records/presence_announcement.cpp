/*
 * Ties the announcement and its answer to the shared codec, and builds the byte string an
 * announcement is signed over. Each record has one member table, and its read and write methods
 * hand straight over to codec templates, so a change of form is made in the table. The signing
 * bytes do not come from the table: they are put together by hand from five values the caller
 * passes, and can fail.
 */
#include "records/presence_announcement.h"

#include <algorithm>

#include "core/bytes.h"

namespace halvo::records {

using codec::field;

const codec::RecordTable<PresenceAnnouncementRequest>& PresenceAnnouncementRequest::codec_table() {
  using R = PresenceAnnouncementRequest;
  // The order here is also the order of the array form, which is why the one member that may be
  // missing comes last.
  static const codec::RecordTable<R> table{
      "PresenceAnnouncementRequest",
      {field<&R::protocol_version>("protocol_version"), field<&R::sender_peer_id>("sender_peer_id"),
       field<&R::sender_public_key>("sender_public_key"),
       field<&R::circuit_routes>("circuit_routes"), field<&R::created_at>("created_at"),
       field<&R::expires_at>("expires_at"), field<&R::sender_signature>("sender_signature"),
       field<&R::sender_device_descriptor>("sender_device_descriptor",
                                           codec::kOmit | codec::kDefault)}};
  return table;
}

void PresenceAnnouncementRequest::serialize_cbor(core::Bytes& out) const {
  codec::append_cbor(*this, out);
}

codec::CodecResult<PresenceAnnouncementRequest> PresenceAnnouncementRequest::deserialize_cbor(
    codec::CborReader& reader) {
  return codec::read<PresenceAnnouncementRequest>(reader);
}

void PresenceAnnouncementRequest::serialize_json(codec::JsonWriter& writer) const {
  codec::write_record_json(writer, *this);
}

std::string PresenceAnnouncementRequest::to_json() const {
  return codec::to_json(*this);
}

codec::CodecResult<PresenceAnnouncementRequest> PresenceAnnouncementRequest::deserialize(
    codec::JsonReader& reader) {
  return codec::read<PresenceAnnouncementRequest>(reader);
}

const codec::RecordTable<PresenceAnnouncementResponse>&
PresenceAnnouncementResponse::codec_table() {
  using R = PresenceAnnouncementResponse;
  static const codec::RecordTable<R> table{
      "PresenceAnnouncementResponse",
      {field<&R::status>("status"), field<&R::reason>("reason", codec::kOmit | codec::kDefault)}};
  return table;
}

// Fills the members by position, so it depends on status being declared before reason. The reason
// stays absent and, being marked kOmit, is left out when written.
PresenceAnnouncementResponse PresenceAnnouncementResponse::ack() {
  return {std::string(kPresenceAck), std::nullopt};
}

// The reason is present even when the text is empty, which keeps it distinct from the absent
// reason of an ack.
PresenceAnnouncementResponse PresenceAnnouncementResponse::rejected(std::string_view reason) {
  return {std::string(kPresenceRejected), std::string(reason)};
}

void PresenceAnnouncementResponse::serialize_cbor(core::Bytes& out) const {
  codec::append_cbor(*this, out);
}

codec::CodecResult<PresenceAnnouncementResponse> PresenceAnnouncementResponse::deserialize_cbor(
    codec::CborReader& reader) {
  return codec::read<PresenceAnnouncementResponse>(reader);
}

codec::CodecResult<PresenceAnnouncementResponse> PresenceAnnouncementResponse::deserialize(
    codec::JsonReader& reader) {
  return codec::read<PresenceAnnouncementResponse>(reader);
}

core::Result<core::Bytes> presence_announcement_signing_bytes(
    std::string_view sender_peer_id, std::string_view sender_public_key,
    std::span<const std::string> circuit_routes, std::string_view created_at,
    std::string_view expires_at) {
  auto has_zero = [](std::string_view t) { return t.find('\0') != std::string_view::npos; };
  // Checked before any byte is written, so a refusal never yields a partial result.
  if (has_zero(sender_peer_id) || has_zero(sender_public_key) || has_zero(created_at) ||
      has_zero(expires_at) ||
      std::ranges::any_of(circuit_routes, [&](const std::string& r) { return has_zero(r); })) {
    return core::fail(core::AppError::internal("presence announcement member holds a zero byte"));
  }
  // Views into the caller's strings: sorting moves the views, and no route text is copied until it
  // is appended below.
  std::vector<std::string_view> routes(circuit_routes.begin(), circuit_routes.end());
  std::ranges::sort(routes);
  // std::unique drops equal neighbours, so it needs the sort before it. Routes "b", "a", "b" sort
  // to "a", "b", "b" and end as "a", "b", which gives the same bytes as a list of "a", "b".
  routes.erase(std::unique(routes.begin(), routes.end()), routes.end());
  core::Bytes out;
  auto append = [&](std::string_view t) { core::append_text(out, t); };
  append(kPresenceDomain);
  out.push_back(0);
  append(sender_peer_id);
  out.push_back(0);
  append(sender_public_key);
  out.push_back(0);
  // With no routes nothing is written here, and created_at directly follows the zero byte after
  // the public key.
  for (std::string_view route : routes) {
    append(route);
    out.push_back(0);
  }
  append(created_at);
  out.push_back(0);
  append(expires_at);
  return out;
}

}  // namespace halvo::records
