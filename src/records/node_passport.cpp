/*
 * Keeps two separate lists of the passport's members: the table the codec reads a record by, and
 * the hand-written sequence that produces the bytes to sign. Parsing goes through the table, while
 * signing bypasses it and writes the JSON itself. A member added to one list does not appear in
 * the other, so the two must be changed together.
 */
#include "records/node_passport.h"

#include "codec/json_reader.h"
#include "codec/json_writer.h"

namespace halvo::records {

using codec::field;

const codec::RecordTable<NodePassport>& NodePassport::codec_table() {
  using P = NodePassport;
  // Built on the first call and shared by later ones; C++ makes that first initialisation
  // thread-safe.
  static const codec::RecordTable<P> table{
      "NodePassport",
      {field<&P::passport_version>("passport_version"), field<&P::node_peer_id>("node_peer_id"),
       field<&P::node_public_key>("node_public_key"), field<&P::display_name>("display_name"),
       field<&P::description>("description"), field<&P::operator_kind>("operator_kind"),
       field<&P::visibility>("visibility"), field<&P::region>("region"),
       field<&P::cluster>("cluster"), field<&P::capacity_tier>("capacity_tier"),
       field<&P::capabilities>("capabilities"), field<&P::stats_policy>("stats_policy"),
       field<&P::created_at>("created_at"), field<&P::expires_at>("expires_at"),
       field<&P::signature_algorithm>("signature_algorithm"), field<&P::signature>("signature")}};
  return table;
}

codec::CodecResult<NodePassport> NodePassport::deserialize(std::string_view text) {
  return codec::from_json<NodePassport>(text);
}

core::Bytes node_passport_signing_bytes(const NodePassport& p) {
  std::string json;
  codec::JsonWriter w(json);
  w.begin_object();
  const auto text = [&](std::string_view name, const std::string& value) {
    w.key(name);
    w.write_string(value);
  };
  w.key("passport_version");
  w.write_uint(p.passport_version);
  text("node_peer_id", p.node_peer_id);
  text("node_public_key", p.node_public_key);
  text("display_name", p.display_name);
  text("description", p.description);
  text("operator_kind", p.operator_kind);
  text("visibility", p.visibility);
  text("region", p.region);
  text("cluster", p.cluster);
  text("capacity_tier", p.capacity_tier);
  w.key("capabilities");
  w.begin_array();
  // Written in the record's own order, with no sorting or removal of duplicates, so the same
  // capabilities in another order give different bytes to sign.
  for (const auto& capability : p.capabilities) {
    w.write_string(capability);
  }
  w.end_array();
  text("stats_policy", p.stats_policy);
  text("created_at", p.created_at);
  text("expires_at", p.expires_at);
  text("signature_algorithm", p.signature_algorithm);
  w.end_object();
  std::string all("halvo-node-passport/1");
  // Pushed separately because a NUL inside the literal would end the C string the constructor
  // reads. The prefix has 21 characters, so the NUL sits at index 21 and the JSON starts at 22.
  all.push_back('\0');
  all += json;
  return core::Bytes(all.begin(), all.end());
}

}  // namespace halvo::records
