/*
 * Checks the bytes and texts of presence announcements and route queries: what is signed, what is
 * written as CBOR or JSON, and which inputs the readers refuse. A sample announcement is used
 * alone and also nested in a route answer. The round trips compare whole records, while separate
 * checks on the first CBOR byte catch an absent member being written anyway. The JSON tables
 * compare complete error messages, so the wording of a refusal is pinned as well.
 */
#include <gtest/gtest.h>

#include <string>

#include "codec/cbor_reader.h"
#include "codec/json_reader.h"
#include "core/hex.h"
#include "records/presence_announcement.h"
#include "records/route_query.h"

namespace halvo::records {
namespace {

// Only for results known to hold bytes, since it dereferences without a check. The conversion
// keeps embedded zero bytes, which the signing tests need.
std::string text_of(const core::Result<core::Bytes>& b) {
  return std::string(core::as_text(*b));
}

// Leaves sender_device_descriptor unset, which the header byte and the JSON checks below depend
// on.
PresenceAnnouncementRequest sample_announcement() {
  PresenceAnnouncementRequest a;
  a.protocol_version = std::string(kPresenceProtocol);
  a.sender_peer_id = "12D3KooWpeer";
  a.sender_public_key = "S0VZ";
  a.circuit_routes = {"/ip4/192.0.2.1/tcp/4001/p2p/R/p2p-circuit/p2p/12D3KooWpeer"};
  a.created_at = "2026-12-27T12:00:00+00:00";
  a.expires_at = "2026-12-27T12:01:30+00:00";
  a.sender_signature = "U0lH";
  return a;
}

// The signed form joins the members with zero bytes between them and none after the last. Sender
// and receiver must build identical bytes, so the route list is sorted and stripped of repeats
// first.
TEST(PresenceSigningBytes, RoutesSortedAndDedupedAndNoTrailingTerminator) {
  const std::vector<std::string> routes = {"b", "a", "b"};
  // Routes b, a, b become a, b. The length 41 is the 29-character prefix and its zero, two bytes
  // each for P, K, a, b and C, and one for E. It must be given, or the string would end at the
  // first zero byte.
  EXPECT_EQ(text_of(presence_announcement_signing_bytes("P", "K", routes, "C", "E")),
            std::string("halvo-presence-announcement/1\0P\0K\0a\0b\0C\0E", 41));
  const std::vector<std::string> reordered = {"a", "b"};
  EXPECT_EQ(presence_announcement_signing_bytes("P", "K", routes, "C", "E"),
            presence_announcement_signing_bytes("P", "K", reordered, "C", "E"));
  // With no routes, K is followed directly by C: no empty entry marks the list, and the length
  // drops by four to 37.
  EXPECT_EQ(text_of(presence_announcement_signing_bytes("P", "K", {}, "C", "E")),
            std::string("halvo-presence-announcement/1\0P\0K\0C\0E", 37));
  // A zero byte inside a member would let one route sign like two.
  const std::vector<std::string> smuggled = {std::string("a\0b", 3)};
  // The route a, zero, b would give the same bytes as the two routes a and b, so building is
  // refused and nothing is escaped.
  EXPECT_EQ(presence_announcement_signing_bytes("P", "K", smuggled, "C", "E").error(),
            core::AppError::internal("presence announcement member holds a zero byte"));
}

TEST(PresenceAnnouncementForms, CborAndJsonRoundTripWithTheDescriptorLeftOutWhenAbsent) {
  auto a = sample_announcement();
  core::Bytes cbor;
  a.serialize_cbor(cbor);
  // The first byte of a small CBOR map is 0xA0 plus its number of entries. The record has eight
  // members, so 0xA7 shows that the absent descriptor takes no entry, not even a null one.
  EXPECT_EQ(cbor.front(), 0xA7);  // a map of 7 without the descriptor
  codec::CborReader reader(cbor);
  auto back = PresenceAnnouncementRequest::deserialize_cbor(reader);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, a);

  const std::string json = a.to_json();
  EXPECT_EQ(json.find("sender_device_descriptor"), std::string::npos);
  // Fixes the protocol text and the member that comes first, which the round trip alone would not
  // notice.
  EXPECT_TRUE(json.starts_with(R"({"protocol_version":"/halvo/presence/1.0.0","sender_peer_id")"))
      << json;
  auto from_json = codec::from_json<PresenceAnnouncementRequest>(json);
  ASSERT_TRUE(from_json.has_value()) << from_json.error().message();
  EXPECT_EQ(*from_json, a);
}

// An array may end before the optional descriptor, so seven elements read, but six lack the
// signature and are refused. The route list must be present and must not be null, even when empty;
// a null descriptor simply counts as absent.
TEST(PresenceAnnouncementForms, JsonReadingRules) {
  struct Case {
    const char* json;
    const char* error;  // empty: reads
  } cases[] = {
      {R"(["/halvo/presence/1.0.0","p","k",[],"c","e","s"])", ""},
      {R"(["/halvo/presence/1.0.0","p","k",[],"c","e"])",
       "invalid length 6, expected struct PresenceAnnouncementRequest with 8 elements"},
      {R"({"protocol_version":"v","sender_peer_id":"p","sender_public_key":"k",)"
       R"("created_at":"c","expires_at":"e","sender_signature":"s"})",
       "missing field `circuit_routes`"},
      {R"({"protocol_version":"v","sender_peer_id":"p","sender_public_key":"k",)"
       R"("circuit_routes":null,"created_at":"c","expires_at":"e","sender_signature":"s"})",
       "invalid type: null, expected a sequence"},
      {R"({"protocol_version":"v","sender_peer_id":"p","sender_public_key":"k","circuit_routes":[],)"
       R"("created_at":"c","expires_at":"e","sender_signature":"s","sender_device_descriptor":null})",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto read = codec::from_json<PresenceAnnouncementRequest>(c.json);
    // Wraps the pointer in a string so that the characters are compared and not the addresses.
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(read.has_value()) << read.error().message();
      EXPECT_FALSE(read->sender_device_descriptor.has_value());
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().message(), c.error);
    }
  }
  // The reason is optional even for a rejection; the status is required.
  auto rejected = codec::from_json<PresenceAnnouncementResponse>(R"({"status":"rejected"})");
  ASSERT_TRUE(rejected.has_value());
  EXPECT_EQ(rejected->reason, std::nullopt);
  EXPECT_FALSE(codec::from_json<PresenceAnnouncementResponse>(R"({"reason":"x"})").has_value());
}

TEST(PresenceAnnouncementResponseForms, RejectedCarriesItsReasonAndAckNone) {
  core::Bytes ack;
  PresenceAnnouncementResponse::ack().serialize_cbor(ack);
  // a1 is a map of one entry, 66 a text of six bytes and 63 a text of three, so an ack writes no
  // reason.
  EXPECT_EQ(core::hex_encode(ack), "a1667374617475736361636b");  // {"status": "ack"}
  core::Bytes rejected;
  PresenceAnnouncementResponse::rejected("unknown_contact").serialize_cbor(rejected);
  codec::CborReader reader(rejected);
  auto back = PresenceAnnouncementResponse::deserialize_cbor(reader);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, PresenceAnnouncementResponse::rejected("unknown_contact"));
}

// An optional member that is absent also lowers the entry count in the map header, so header and
// content must be decided by the same conditions.
TEST(RouteQueryForms, RequestIsAFiveEntryMapAndResponseCountsItsPresentMembers) {
  RouteQueryRequest q{std::string(kRouteQueryProtocol), "id", "me", "them", "t"};
  core::Bytes cbor;
  q.serialize_cbor(cbor);
  EXPECT_EQ(cbor.front(), 0xA5);
  codec::CborReader reader(cbor);
  EXPECT_EQ(RouteQueryRequest::deserialize_cbor(reader).value(), q);

  // An answer has eight members, of which an absent reason and an absent signed_presence are left
  // out. An ok without presence therefore has 6 entries (0xA6), and one with presence has 7. The
  // empty fallback list is still counted: not_found lacks only the presence and also has 7.
  struct Case {
    RouteQueryResponse response;
    std::uint8_t head;
  } cases[] = {
      {RouteQueryResponse::not_found(q, "n"), 0xA7},
      {RouteQueryResponse::rejected(q, "stale_request", "n"), 0xA7},
      {RouteQueryResponse::ok(q, std::nullopt, {"/ip4/192.0.2.1/tcp/1"}, "n"), 0xA6},
      {RouteQueryResponse::ok(q, sample_announcement(), {}, "n"), 0xA7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.response.status);
    core::Bytes out;
    c.response.serialize_cbor(out);
    EXPECT_EQ(out.front(), c.head);
    codec::CborReader r(out);
    auto back = RouteQueryResponse::deserialize_cbor(r);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, c.response);
  }
  // The caller gives no reason for not_found; the record supplies this fixed one, whereas rejected
  // takes its reason as an argument.
  EXPECT_EQ(RouteQueryResponse::not_found(q, "n").reason, "no_fresh_route");
}

// Reason, presence and fallback routes may be left out, and unknown members are skipped with
// everything nested in them. A null is accepted for the first two but not for the routes, which
// are a list and not an optional value.
TEST(RouteQueryForms, JsonAnswerReadingRules) {
  const std::string base = R"("protocol_version":"p","request_id":"r","target_peer_id":"t")";
  struct Case {
    std::string json;
    // In arrays, places four to six, counted from zero, may be missing, as those members have
    // defaults. Four elements thus get past them and fail at created_at with length 7, while three
    // elements fail at once on the status with length 3.
    const char* error;  // empty: reads
  } cases[] = {
      {"{" + base + R"(,"status":"ok","created_at":"c"})", ""},
      {"{" + base + R"(,"status":"ok","created_at":"c","reason":null,"signed_presence":null})", ""},
      {"{" + base + R"(,"status":"ok","created_at":"c","extra":{"deep":[1,2]}})", ""},
      {"{" + base + R"(,"status":"ok","created_at":"c","fallback_routes":null})",
       "invalid type: null, expected a sequence"},
      {"{" + base + R"(,"status":"ok"})", "missing field `created_at`"},
      {"{" + base + "}", "missing field `status`"},
      {"{" + base + R"(,"status":"ok","status":"ok","created_at":"c"})",
       "duplicate field `status`"},
      {R"(["p","r","t","ok"])",
       "invalid length 7, expected struct RouteQueryResponse with 8 elements"},
      {R"(["p","r","t"])", "invalid length 3, expected struct RouteQueryResponse with 8 elements"},
      {R"(["p","r","t","ok",null,null,[],"c"])", ""},
      {R"(["p","r","t","ok",null,null,[],"c","x"])", "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto read = codec::from_json<RouteQueryResponse>(c.json);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(read.has_value()) << read.error().message();
      // The accepted rows all omit these members or give them as null or an empty list, so one set
      // of expectations fits every one.
      EXPECT_EQ(read->reason, std::nullopt);
      EXPECT_EQ(read->signed_presence, std::nullopt);
      EXPECT_TRUE(read->fallback_routes.empty());
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace halvo::records
