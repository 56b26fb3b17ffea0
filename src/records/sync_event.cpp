#include "records/sync_event.h"

#include "crypto/secret.h"

namespace halvo::records {

const codec::RecordTable<CanonicalMessageEvent>& CanonicalMessageEvent::codec_table() {
  using R = CanonicalMessageEvent;
  static const codec::RecordTable<R> table{
      "CanonicalMessageEvent",
      {
          codec::field<&R::v>("v"),
          codec::field<&R::kind>("kind"),
          codec::field<&R::message_id>("message_id"),
          codec::field<&R::conversation_key>("conversation_key"),
          codec::field<&R::text>("text"),
          codec::field<&R::quote>("quote"),
          codec::field<&R::attachment>("attachment", codec::kOmit),
          codec::field<&R::created_at>("created_at"),
      }};
  return table;
}

core::Result<std::string> CanonicalMessageEvent::serialize() const {
  return codec::to_json(*this);
}

codec::CodecResult<CanonicalMessageEvent> CanonicalMessageEvent::deserialize(
    std::string_view payload) {
  return codec::from_json<CanonicalMessageEvent>(payload);
}

const codec::RecordTable<ReadStateEvent>& ReadStateEvent::codec_table() {
  using R = ReadStateEvent;
  static const codec::RecordTable<R> table{
      "ReadStateEvent",
      {
          codec::field<&R::v>("v"),
          codec::field<&R::kind>("kind"),
          codec::field<&R::conversation_key>("conversation_key"),
          codec::field<&R::up_to_created_at>("up_to_created_at"),
          codec::field<&R::read_at>("read_at"),
      }};
  return table;
}

codec::CodecResult<ReadStateEvent> ReadStateEvent::deserialize(std::string_view payload) {
  return codec::from_json<ReadStateEvent>(payload);
}

PeerAuthoredEvent::~PeerAuthoredEvent() {
  if (content_key_b64) {
    crypto::secure_wipe(*content_key_b64);
  }
}

const codec::RecordTable<PeerAuthoredEvent>& PeerAuthoredEvent::codec_table() {
  using R = PeerAuthoredEvent;
  static const codec::RecordTable<R> table{
      "PeerAuthoredEvent",
      {
          codec::field<&R::v>("v"),
          codec::field<&R::envelope>("envelope"),
          codec::field<&R::content_key_b64>("content_key_b64", codec::kOmit | codec::kDefault),
      }};
  return table;
}

codec::CodecResult<PeerAuthoredEvent> PeerAuthoredEvent::deserialize(std::string_view payload) {
  return codec::from_json<PeerAuthoredEvent>(payload);
}

}  // namespace halvo::records
