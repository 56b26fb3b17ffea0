// Route queries: "how do I reach this peer now?" ("/halvo/route-query/1.0.0", CBOR; also JSON
// inside a signed HTTPS helper request to "/route-query"), and the answer, which carries the
// target's signed presence announcement, fallback addresses or a refusal.
//
// Forms: the request is a CBOR map of exactly five entries and a compact JSON object; the
// response a CBOR map of 6 entries plus one each for a present `reason` and `signed_presence`
// (absent ones are left out, never null), `fallback_routes` always written. Readers take the map
// form in CBOR and an object or positional array in JSON, skip unknown keys, refuse duplicates
// (also after a null) and report the first missing member in declaration order;
// `fallback_routes` reads as empty when absent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/members.h"
#include "records/presence_announcement.h"

namespace halvo::records {

inline constexpr std::string_view kRouteQueryProtocol = "/halvo/route-query/1.0.0";
inline constexpr std::string_view kRouteQueryOk = "ok";
inline constexpr std::string_view kRouteQueryRejected = "rejected";
inline constexpr std::string_view kRouteQueryNotFound = "not_found";
inline constexpr std::string_view kRouteQueryNoFreshRoute = "no_fresh_route";

struct RouteQueryRequest {
  std::string protocol_version;
  std::string request_id;
  std::string requester_peer_id;
  std::string target_peer_id;
  std::string created_at;

  static const codec::RecordTable<RouteQueryRequest>& codec_table();
  void serialize_cbor(core::Bytes& out) const;
  [[nodiscard]] static codec::CodecResult<RouteQueryRequest> deserialize_cbor(
      codec::CborReader& reader);
  void serialize_json(codec::JsonWriter& writer) const;
  [[nodiscard]] std::string to_json() const;

  friend bool operator==(const RouteQueryRequest&, const RouteQueryRequest&) = default;
};

struct RouteQueryResponse {
  std::string protocol_version;
  std::string request_id;
  std::string target_peer_id;
  std::string status;
  std::optional<std::string> reason;
  std::optional<PresenceAnnouncementRequest> signed_presence;
  std::vector<std::string> fallback_routes;
  std::string created_at;

  static const codec::RecordTable<RouteQueryResponse>& codec_table();

  // The three answers; each copies the query's id and target and is made at `now_text`.
  [[nodiscard]] static RouteQueryResponse ok(const RouteQueryRequest& query,
                                             std::optional<PresenceAnnouncementRequest> presence,
                                             std::vector<std::string> fallback_routes,
                                             std::string now_text);
  [[nodiscard]] static RouteQueryResponse rejected(const RouteQueryRequest& query,
                                                   std::string_view reason, std::string now_text);
  [[nodiscard]] static RouteQueryResponse not_found(const RouteQueryRequest& query,
                                                    std::string now_text);

  void serialize_cbor(core::Bytes& out) const;
  [[nodiscard]] static codec::CodecResult<RouteQueryResponse> deserialize_cbor(
      codec::CborReader& reader);
  void serialize_json(codec::JsonWriter& writer) const;
  // One JSON value at the reader's position.
  [[nodiscard]] static codec::CodecResult<RouteQueryResponse> deserialize(
      codec::JsonReader& reader);

  friend bool operator==(const RouteQueryResponse&, const RouteQueryResponse&) = default;
};

}  // namespace halvo::records
