#include "records/invite_payload.h"

namespace halvo::records {

const codec::RecordTable<InviteV3Routing>& InviteV3Routing::codec_table() {
  using R = InviteV3Routing;
  static const codec::RecordTable<R> table{
      "InviteV3Routing",
      {
          codec::field<&R::kind>("kind", codec::kDefault),
          codec::field<&R::payload>("payload", codec::kDefault),
          codec::field<&R::reference>("reference", codec::kDefault),
      }};
  return table;
}

codec::CodecResult<InviteV3Routing> InviteV3Routing::deserialize(codec::JsonReader& reader) {
  return codec::read<InviteV3Routing>(reader);
}

const codec::RecordTable<InviteV3Payload>& InviteV3Payload::codec_table() {
  using R = InviteV3Payload;
  static const codec::RecordTable<R> table{
      "InviteV3Payload",
      {
          codec::field<&R::v>("v"),
          codec::field<&R::network_id>("network_id"),
          codec::field<&R::peer_id>("peer_id"),
          codec::field<&R::public_key>("public_key"),
          codec::field<&R::fingerprint>("fingerprint"),
          codec::field<&R::display_name_b64>("display_name_b64", codec::kDefault),
          codec::field<&R::capabilities>("capabilities", codec::kDefault),
          codec::field<&R::routing>("routing", codec::kDefault),
      }};
  return table;
}

codec::CodecResult<InviteV3Payload> InviteV3Payload::deserialize(std::string_view json) {
  return codec::from_json<InviteV3Payload>(json);
}

const codec::RecordTable<InviteV3RoutePayload>& InviteV3RoutePayload::codec_table() {
  using R = InviteV3RoutePayload;
  static const codec::RecordTable<R> table{
      "InviteV3RoutePayload", {codec::field<&R::multiaddrs>("multiaddrs", codec::kDefault)}};
  return table;
}

codec::CodecResult<InviteV3RoutePayload> InviteV3RoutePayload::deserialize(core::ByteView json) {
  return codec::from_json<InviteV3RoutePayload>(core::as_text(json));
}

}  // namespace halvo::records
