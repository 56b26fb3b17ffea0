/*
 * Maps the catalogue request and response to and from CBOR through one member table per type, and
 * builds the messages this program sends. The same table serves writing and reading, so a change
 * to it alters both directions. A response carries the signed catalogue as JSON text inside the
 * CBOR map, so its receiver has a second document to parse.
 */
#include "records/bootstrap_catalog_wire.h"

#include "core/uuid.h"

namespace halvo::records {

using codec::field;
using codec::kOmit;
using codec::RecordTable;

// The quoted names are the map keys on the wire, so renaming one breaks exchange with peers that
// use the old key. The table is built on the first call and shared afterwards.
const RecordTable<BootstrapCatalogRequest>& BootstrapCatalogRequest::codec_table() {
  using R = BootstrapCatalogRequest;
  static const RecordTable<R> table{
      "BootstrapCatalogRequest",
      {field<&R::protocol_version>("protocol_version"), field<&R::request_id>("request_id"),
       field<&R::max_records>("max_records"), field<&R::include_untrusted>("include_untrusted"),
       field<&R::created_at>("created_at")}};
  return table;
}

// The values are matched to members by position, and several neighbours are strings, so reordering
// the struct's members could still compile and fill the wrong ones.
BootstrapCatalogRequest BootstrapCatalogRequest::make(std::string created_at) {
  return BootstrapCatalogRequest{std::string(kCatalogProtocolVersion), core::new_uuid_v4(),
                                 kCatalogRequestRecords, false, std::move(created_at)};
}

void BootstrapCatalogRequest::serialize_cbor(core::Bytes& out) const {
  codec::append_cbor(*this, out);
}

// A successful read proves form only: the caller still has to judge protocol_version and
// max_records.
codec::CodecResult<BootstrapCatalogRequest> BootstrapCatalogRequest::deserialize_cbor(
    codec::CborReader& r) {
  return codec::read<BootstrapCatalogRequest>(r);
}

const RecordTable<BootstrapCatalogResponse>& BootstrapCatalogResponse::codec_table() {
  using R = BootstrapCatalogResponse;
  static const RecordTable<R> table{
      "BootstrapCatalogResponse",
      {field<&R::protocol_version>("protocol_version"), field<&R::request_id>("request_id"),
       field<&R::status>("status"), field<&R::reason>("reason", kOmit),
       field<&R::signed_catalog_json>("signed_catalog_json", kOmit),
       field<&R::created_at>("created_at")}};
  return table;
}

// Leaves the reason absent, so its key is not written.
BootstrapCatalogResponse BootstrapCatalogResponse::ok(std::string request_id,
                                                      std::string signed_catalog_json,
                                                      std::string created_at) {
  return BootstrapCatalogResponse{std::string(kCatalogProtocolVersion), std::move(request_id),
                                  std::string(kCatalogStatusOk),        std::nullopt,
                                  std::move(signed_catalog_json),       std::move(created_at)};
}

// The counterpart of ok: a reason and no catalogue.
BootstrapCatalogResponse BootstrapCatalogResponse::rejected(std::string request_id,
                                                            std::string reason,
                                                            std::string created_at) {
  return BootstrapCatalogResponse{std::string(kCatalogProtocolVersion),
                                  std::move(request_id),
                                  std::string(kCatalogStatusRejected),
                                  std::move(reason),
                                  std::nullopt,
                                  std::move(created_at)};
}

void BootstrapCatalogResponse::serialize_cbor(core::Bytes& out) const {
  codec::append_cbor(*this, out);
}

// Both optional members may be present or absent whatever the status says, so check
// signed_catalog_json before using it, even when the status is "ok".
codec::CodecResult<BootstrapCatalogResponse> BootstrapCatalogResponse::deserialize_cbor(
    codec::CborReader& r) {
  return codec::read<BootstrapCatalogResponse>(r);
}

}  // namespace halvo::records
