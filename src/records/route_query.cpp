#include "records/route_query.h"

namespace halvo::records {

using codec::field;

const codec::RecordTable<RouteQueryRequest>& RouteQueryRequest::codec_table() {
  using R = RouteQueryRequest;
  static const codec::RecordTable<R> table{
      "RouteQueryRequest",
      {field<&R::protocol_version>("protocol_version"), field<&R::request_id>("request_id"),
       field<&R::requester_peer_id>("requester_peer_id"),
       field<&R::target_peer_id>("target_peer_id"), field<&R::created_at>("created_at")}};
  return table;
}

void RouteQueryRequest::serialize_cbor(core::Bytes& out) const {
  codec::append_cbor(*this, out);
}

codec::CodecResult<RouteQueryRequest> RouteQueryRequest::deserialize_cbor(
    codec::CborReader& reader) {
  return codec::read<RouteQueryRequest>(reader);
}

void RouteQueryRequest::serialize_json(codec::JsonWriter& writer) const {
  codec::write_record_json(writer, *this);
}

std::string RouteQueryRequest::to_json() const {
  return codec::to_json(*this);
}

const codec::RecordTable<RouteQueryResponse>& RouteQueryResponse::codec_table() {
  using R = RouteQueryResponse;
  static const codec::RecordTable<R> table{
      "RouteQueryResponse",
      {field<&R::protocol_version>("protocol_version"), field<&R::request_id>("request_id"),
       field<&R::target_peer_id>("target_peer_id"), field<&R::status>("status"),
       field<&R::reason>("reason", codec::kOmit | codec::kDefault),
       field<&R::signed_presence>("signed_presence", codec::kOmit | codec::kDefault),
       field<&R::fallback_routes>("fallback_routes", codec::kDefault),
       field<&R::created_at>("created_at")}};
  return table;
}

namespace {
RouteQueryResponse answer_to(const RouteQueryRequest& query, std::string_view status,
                             std::string now_text) {
  RouteQueryResponse r;
  r.protocol_version = std::string(kRouteQueryProtocol);
  r.request_id = query.request_id;
  r.target_peer_id = query.target_peer_id;
  r.status = std::string(status);
  r.created_at = std::move(now_text);
  return r;
}
}  // namespace

RouteQueryResponse RouteQueryResponse::ok(const RouteQueryRequest& query,
                                          std::optional<PresenceAnnouncementRequest> presence,
                                          std::vector<std::string> fallback_routes,
                                          std::string now_text) {
  auto r = answer_to(query, kRouteQueryOk, std::move(now_text));
  r.signed_presence = std::move(presence);
  r.fallback_routes = std::move(fallback_routes);
  return r;
}

RouteQueryResponse RouteQueryResponse::rejected(const RouteQueryRequest& query,
                                                std::string_view reason, std::string now_text) {
  auto r = answer_to(query, kRouteQueryRejected, std::move(now_text));
  r.reason = std::string(reason);
  return r;
}

RouteQueryResponse RouteQueryResponse::not_found(const RouteQueryRequest& query,
                                                 std::string now_text) {
  auto r = answer_to(query, kRouteQueryNotFound, std::move(now_text));
  r.reason = std::string(kRouteQueryNoFreshRoute);
  return r;
}

void RouteQueryResponse::serialize_cbor(core::Bytes& out) const {
  codec::append_cbor(*this, out);
}

codec::CodecResult<RouteQueryResponse> RouteQueryResponse::deserialize_cbor(
    codec::CborReader& reader) {
  return codec::read<RouteQueryResponse>(reader);
}

void RouteQueryResponse::serialize_json(codec::JsonWriter& writer) const {
  codec::write_record_json(writer, *this);
}

codec::CodecResult<RouteQueryResponse> RouteQueryResponse::deserialize(codec::JsonReader& reader) {
  return codec::read<RouteQueryResponse>(reader);
}

}  // namespace halvo::records
