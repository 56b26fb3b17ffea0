/*
 * Ties the members of each record to their wire names through static tables, built on the first
 * codec_table call and shared afterwards. Reading a node record goes through its table, and from
 * there into the tables of the nested records. JSON writing uses the same table but runs through
 * write_bootstrap_node_record, which decides member by member what appears. The order of entries
 * is both the output order and the meaning of each position in an array, so moving an entry
 * changes the format.
 */
#include "records/bootstrap_node_record.h"

#include "codec/json_reader.h"
#include "codec/json_writer.h"

namespace halvo::records {

using codec::field;
using codec::kDefault;
using codec::kOmit;
using codec::RecordTable;

const RecordTable<PublicNodeMeta>& PublicNodeMeta::codec_table() {
  static const RecordTable<PublicNodeMeta> table{
      "PublicNodeMeta",
      {field<&PublicNodeMeta::name>("name"), field<&PublicNodeMeta::title>("title"),
       field<&PublicNodeMeta::info>("info"), field<&PublicNodeMeta::url>("url"),
       field<&PublicNodeMeta::order>("order"), field<&PublicNodeMeta::cluster>("cluster")}};
  return table;
}

const RecordTable<PassportReferenceV2>& PassportReferenceV2::codec_table() {
  static const RecordTable<PassportReferenceV2> table{
      "PassportReferenceV2",
      {field<&PassportReferenceV2::kind>("kind"), field<&PassportReferenceV2::url>("url"),
       field<&PassportReferenceV2::sha256>("sha256"),
       field<&PassportReferenceV2::cache_ttl_seconds>("cache_ttl_seconds"),
       field<&PassportReferenceV2::expires_at>("expires_at")}};
  return table;
}

const RecordTable<MailboxRetention>& MailboxRetention::codec_table() {
  static const RecordTable<MailboxRetention> table{
      "MailboxRetention",
      {field<&MailboxRetention::signal_ttl_seconds>("signal_ttl_seconds"),
       field<&MailboxRetention::message_ttl_seconds>("message_ttl_seconds"),
       field<&MailboxRetention::max_pending_messages_per_recipient>(
           "max_pending_messages_per_recipient"),
       field<&MailboxRetention::max_message_blob_bytes>("max_message_blob_bytes")}};
  return table;
}

// With no kOmit on priority, an endpoint without one is still written with both keys, priority
// being null.
const RecordTable<TurnEndpoint>& TurnEndpoint::codec_table() {
  static const RecordTable<TurnEndpoint> table{
      "TurnEndpoint",
      {field<&TurnEndpoint::urls>("urls"), field<&TurnEndpoint::priority>("priority")}};
  return table;
}

// Optional members carry kDefault so that a short positional array names the first missing
// required member (an array of 3 elements fails at `peer_id`, position 5).
const RecordTable<BootstrapNodeRecord>& BootstrapNodeRecord::codec_table() {
  using R = BootstrapNodeRecord;
  static const RecordTable<R> table{
      "BootstrapNodeRecord",
      {field<&R::record_type>("record_type"), field<&R::record_version>("record_version"),
       field<&R::node_name>("node_name", kOmit | kDefault),
       field<&R::public_meta>("public_meta", kOmit | kDefault),
       field<&R::passport_reference>("passport_reference", kOmit | kDefault),
       field<&R::peer_id>("peer_id"), field<&R::public_key>("public_key", kOmit | kDefault),
       field<&R::multiaddrs>("multiaddrs"), field<&R::capabilities>("capabilities", kDefault),
       field<&R::mailbox_retention>("mailbox_retention", kOmit | kDefault),
       field<&R::turn_endpoints>("turn_endpoints", kDefault), field<&R::created_at>("created_at"),
       field<&R::expires_at>("expires_at"),
       field<&R::signature_algorithm>("signature_algorithm", kOmit | kDefault),
       field<&R::signature>("signature", kOmit | kDefault)}};
  return table;
}

// A record with only its required members set comes out with 6 of the 15 keys: record_type,
// record_version, peer_id, multiaddrs, created_at and expires_at. The CBOR writer does not come
// through here, so the rule by name below holds for JSON alone.
void write_bootstrap_node_record(codec::JsonWriter& w, const BootstrapNodeRecord& record) {
  const auto& members = BootstrapNodeRecord::codec_table().members();
  w.begin_object();
  for (const auto& m : members) {
    // is_empty may be null, so the pointer is tested before the call.
    if (m.is_empty != nullptr && m.is_empty(record)) {
      continue;
    }
    // These two lists carry kDefault without kOmit, so they are matched by name; renaming one in
    // the table means renaming it here. Leaving them out loses nothing, since they read back as
    // empty. An empty multiaddrs is still written as a list: it is required, and a text without it
    // would fail to read.
    if ((m.name == "capabilities" && record.capabilities.empty()) ||
        (m.name == "turn_endpoints" && record.turn_endpoints.empty())) {
      continue;
    }
    w.key(m.name);
    m.write_json(w, record);
  }
  w.end_object();
}

// The codec calls write_bootstrap_node_record for the members. As this text is stored and
// compared, a change to the table order or the omission rules makes equal records differ from
// texts stored earlier.
std::string BootstrapNodeRecord::serialize() const {
  return codec::to_json(*this);
}

std::string BootstrapNodeRecord::serialize_pretty() const {
  return codec::to_json(*this, codec::JsonStyle::Pretty);
}

codec::CodecResult<BootstrapNodeRecord> BootstrapNodeRecord::deserialize(std::string_view text) {
  return codec::from_json<BootstrapNodeRecord>(text);
}

}  // namespace halvo::records
