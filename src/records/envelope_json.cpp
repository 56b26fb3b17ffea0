/*
 * Maps MessageEnvelope to and from its JSON text through a single member table. Writing and
 * reading both go through the codec templates, which are given the envelope type and no member
 * list of their own, so a change to the table reaches both directions. The name lookup searches
 * the same table, which keeps its positions in step with the array form.
 */
#include "records/envelope_json.h"

#include "codec/json_writer.h"

namespace halvo::records {

const codec::RecordTable<MessageEnvelope>& MessageEnvelope::codec_table() {
  using R = MessageEnvelope;
  // Built on the first call and shared by later ones; initialisation of a local static is
  // thread-safe. The order of entries is part of the format: it gives the member positions and the
  // meaning of an array's values.
  static const codec::RecordTable<R> table{
      "MessageEnvelope",
      {
          codec::field<&R::protocol_version>("protocol_version"),
          codec::field<&R::message_envelope_version>("message_envelope_version"),
          codec::field<&R::crypto_suite_version>("crypto_suite_version"),
          codec::field<&R::envelope_type>("envelope_type"),
          codec::field<&R::message_id>("message_id"),
          codec::field<&R::chat_id>("chat_id"),
          codec::field<&R::sender_public_key>("sender_public_key"),
          codec::field<&R::recipient_public_key>("recipient_public_key"),  // null when none
          codec::field<&R::ciphertext>("ciphertext"),
          codec::field<&R::nonce>("nonce"),
          codec::field<&R::signature>("signature"),
          codec::field<&R::created_at>("created_at"),
          codec::field<&R::ephemeral_public_key>("ephemeral_public_key", codec::kOmit),
      }};
  return table;
}

std::optional<std::size_t> message_envelope_member(std::string_view name) noexcept {
  // A negative index means the name is unknown, so it has to be caught before the cast to an
  // unsigned type. "ciphertext" gives 8.
  const int index = MessageEnvelope::codec_table().find(name);
  if (index < 0) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(index);
}

void write_message_envelope_json(const MessageEnvelope& envelope, std::string& out) {
  codec::append_json(envelope, out);
}

std::string message_envelope_to_json(const MessageEnvelope& envelope) {
  std::string out;
  // The ciphertext grows with the message body, so its size is added to a fixed allowance for the
  // rest. This is a capacity hint, not a limit.
  out.reserve(512 + envelope.ciphertext.size());
  write_message_envelope_json(envelope, out);
  return out;
}

codec::CodecResult<MessageEnvelope> read_message_envelope(codec::JsonReader& reader) {
  return codec::read<MessageEnvelope>(reader);
}

codec::CodecResult<MessageEnvelope> parse_message_envelope_json(std::string_view text) {
  return codec::from_json<MessageEnvelope>(text);
}

}  // namespace halvo::records
