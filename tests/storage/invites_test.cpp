// Invite strings: the three readers, the version-3 builder and the address-list rules.
#include "storage/invites.h"

#include <gtest/gtest.h>

#include "conversation_fixture.h"
#include "core/base64.h"

namespace halvo::storage {
namespace {

using testing::make_identity;
using testing::make_invite;
using testing::TestIdentity;

// Puts invite strings together, passes them to parse_invite_string and compares the card that
// comes back, or expects a refusal with the error kind InvalidInviteString. A version-3 case is
// built in steps: payload_json writes the members, route_routing may supply its tail, and
// signed_v3 encodes and signs the result, so a case can break one rule while its signature still
// holds. The legacy strings carry no signature and are joined by hand. The address-list functions
// are also called directly, because they differ in how they treat repeats.
const std::string kAddr4 = "/ip4/198.51.100.7/tcp/4001";
const std::string kAddr6 = "/ip6/2001:db8::1/tcp/4001";

std::string b64(std::string_view text) {
  return core::base64_encode(core::as_bytes(text));
}

// A version-3 invite over exactly these payload bytes, signed by the identity.
std::string signed_v3(const TestIdentity& id, const std::string& json) {
  // The signature covers the raw JSON bytes, not their base64 text or the prefix. The JSON is not
  // checked here, so a malformed payload still gets a valid signature.
  return "halvo:v3:" + b64(json) + ":" + crypto::sign_text_ed25519(id.keys, core::as_bytes(json));
}

// The tail lands between the fingerprint and the closing brace, so it must be empty or start with
// a comma. The member order matters: the builder test compares this text byte for byte with what
// build_invite_v3 wrote.
std::string payload_json(const TestIdentity& id, const std::string& tail = "") {
  return R"({"v":3,"network_id":"halvo-main","peer_id":")" + id.peer_id + R"(","public_key":")" +
         id.public_key + R"(","fingerprint":")" + id.fingerprint + "\"" + tail + "}";
}

// Returns a tail for payload_json, hence the leading comma. The route JSON is base64 inside the
// payload and is encoded a second time when signed_v3 encodes the whole payload.
std::string route_routing(const std::string& route_json) {
  return R"(,"routing":{"kind":"signed-direct-routes","payload":")" + b64(route_json) +
         R"(","reference":null})";
}

// An error of another kind does not count as a refusal, so a case that fails for an unrelated
// reason still fails its test.
bool refused(const core::Result<ContactCard>& card) {
  return !card && card.error().kind() == core::AppErrorKind::InvalidInviteString;
}

TEST(InviteV3, BuiltInviteReadsBackWithCleanedRoutesAndName) {
  const auto id = make_identity(1);
  // Four entries become two: the first is trimmed, the empty one is dropped, and the last repeats
  // the first once that is trimmed. The order of first appearance stays.
  const auto invite = make_invite(id, {" " + kAddr4 + " ", "", kAddr6, kAddr4}, "  Ann Lee ");
  auto card = parse_invite_string(invite);
  ASSERT_TRUE(card.has_value());
  EXPECT_EQ(card->version, "v3");
  EXPECT_FALSE(card->legacy);
  EXPECT_EQ(card->peer_id, id.peer_id);
  EXPECT_EQ(card->public_key_base64, id.public_key);
  EXPECT_EQ(card->fingerprint, id.fingerprint);
  EXPECT_EQ(card->multiaddrs, (std::vector<std::string>{kAddr4, kAddr6}));
  EXPECT_EQ(card->routing_hint_count, 2U);
  EXPECT_EQ(card->suggested_display_name, "Ann Lee");
}

TEST(InviteV3, BuilderWritesTheExactPayloadAndSignsItsBytes) {
  const auto id = make_identity(2);
  // No routes and a blank name must both be written as null, not as an empty list or an empty
  // string.
  const auto invite = make_invite(id, {}, "   ");
  // The prefix "halvo:v3:" is 9 characters long, so the payload starts at index 9. Base64 has no
  // colon, so the next one found from there ends the payload.
  const auto parts_at = invite.find(':', 9);
  ASSERT_TRUE(invite.starts_with("halvo:v3:"));
  const auto payload = core::base64_decode(invite.substr(9, parts_at - 9));
  const auto signature = core::base64_decode(invite.substr(parts_at + 1));
  ASSERT_TRUE(payload && signature);
  EXPECT_EQ(core::as_text(*payload),
            payload_json(id, R"(,"display_name_b64":null,"capabilities":[],"routing":null)"));
  EXPECT_TRUE(crypto::verify_ed25519_signature(id.keys.public_key(), *payload, *signature));

  const auto routed = make_invite(id, {kAddr4}, "Bo");
  const auto routed_payload = core::base64_decode(routed.substr(9, routed.find(':', 9) - 9));
  ASSERT_TRUE(routed_payload);
  EXPECT_EQ(core::as_text(*routed_payload),
            payload_json(id, ",\"display_name_b64\":\"" + b64("Bo") + "\",\"capabilities\":[]" +
                                 route_routing(R"({"multiaddrs":[")" + kAddr4 + "\"]}")));
  // Calls the builder directly to get at its error. A bad address is refused before an invite
  // exists, with the same error kind the reader uses.
  auto bad = build_invite_v3(id.keys, id.peer_id, id.public_key, id.fingerprint, "x",
                             std::vector<std::string>{"not-an-address"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), core::AppErrorKind::InvalidInviteString);
}

TEST(InviteV3, RefusesEveryTamperedOrMalformedInvite) {
  const auto id = make_identity(3);
  const auto other = make_identity(4);
  const auto good = make_invite(id, {kAddr4});
  std::string flipped_sig = good;
  // Swaps in 'B' only where an 'A' already stands, so the text changes whatever the signature is.
  // The position avoids the padding and the last data character, whose spare bits might not alter
  // the decoded bytes.
  flipped_sig[flipped_sig.size() - 5] = flipped_sig[flipped_sig.size() - 5] == 'A' ? 'B' : 'A';
  // The same members and values as payload_json, with the first two swapped. Equal as JSON but
  // different as bytes, so the original signature must not fit.
  const std::string reordered = R"({"network_id":"halvo-main","v":3,"peer_id":")" + id.peer_id +
                                R"(","public_key":")" + id.public_key + R"(","fingerprint":")" +
                                id.fingerprint + "\"}";
  const auto unsigned_part = good.substr(0, good.rfind(':'));
  struct Case {
    const char* name;
    std::string invite;
  };
  // Cases about the payload's content are signed again over the changed bytes; otherwise the
  // signature check alone could refuse them and the rule would go untested.
  const Case cases[] = {
      {"tampered signature", flipped_sig},
      {"signed by another key", signed_v3(other, payload_json(id))},
      {"re-serialised with the original signature",
       "halvo:v3:" + b64(reordered) + good.substr(good.rfind(':'))},
      {"fifth part", good + ":x"},
      {"three parts", unsigned_part},
      {"leading space", " " + good},
      {"upper-case prefix", "HALVO" + good.substr(5)},
      {"unknown version", "halvo:v4:" + good.substr(9)},
      {"other network", signed_v3(id, R"({"v":3,"network_id":"halvo-test","peer_id":")" +
                                          id.peer_id + R"(","public_key":")" + id.public_key +
                                          R"(","fingerprint":")" + id.fingerprint + "\"}")},
      {"version 2 in payload",
       signed_v3(id, R"({"v":2,"network_id":"halvo-main","peer_id":")" + id.peer_id +
                         R"(","public_key":")" + id.public_key + R"(","fingerprint":")" +
                         id.fingerprint + "\"}")},
      {"fingerprint of another key",
       signed_v3(id, R"({"v":3,"network_id":"halvo-main","peer_id":")" + id.peer_id +
                         R"(","public_key":")" + id.public_key + R"(","fingerprint":")" +
                         other.fingerprint + "\"}")},
      {"peer id that is no peer id",
       signed_v3(id, R"({"v":3,"network_id":"halvo-main","peer_id":"12D3nope","public_key":")" +
                         id.public_key + R"(","fingerprint":")" + id.fingerprint + "\"}")},
      {"member given twice", signed_v3(id, payload_json(id, R"(,"v":3)"))},
      {"positional array payload",
       signed_v3(id, "[3,\"halvo-main\",\"" + id.peer_id + "\",\"" + id.public_key + "\",\"" +
                         id.fingerprint + "\"]")},
      {"display name not UTF-8",
       signed_v3(id, payload_json(id, ",\"display_name_b64\":\"" + b64("\xff\xfe") + "\""))},
      {"route that is no address",
       signed_v3(id, payload_json(id, route_routing(R"({"multiaddrs":["/ip4/nope"]})")))},
      {"route payload without multiaddrs",
       signed_v3(id, payload_json(id, route_routing(R"({"other":[]})")))},
      {"route payload not base64",
       signed_v3(id, payload_json(id, R"(,"routing":{"kind":"signed-direct-routes",)"
                                      R"("payload":"@@","reference":null})"))},
      {"payload not base64", "halvo:v3:%%%%" + good.substr(good.rfind(':'))},
  };
  // The unchanged invite must read, or every refusal below could come from a broken base string.
  EXPECT_TRUE(parse_invite_string(good).has_value());
  for (const auto& c : cases) {
    EXPECT_TRUE(refused(parse_invite_string(c.invite))) << c.name;
  }
}

TEST(InviteV3, DisplayNameAndRoutingRules) {
  const auto id = make_identity(5);
  const std::string name64(64, 'n');
  // 65 bytes but 64 characters: a limit that counted bytes would drop this name.
  const std::string name64_multibyte = std::string(63, 'n') + "\xc3\xa9";  // 64 scalar values
  struct Case {
    const char* name;
    std::string tail;
    std::optional<std::string> display_name;
    std::vector<std::string> routes;
  };
  // Here the card still reads and only the name or the routes are left out. The payload "@@" is
  // harmless under the kind "relay", while under "signed-direct-routes" the test above expects a
  // refusal.
  const Case cases[] = {
      {"no routing", "", std::nullopt, {}},
      {"64 characters kept", ",\"display_name_b64\":\"" + b64(name64) + "\"", name64, {}},
      {"64 characters with a two-byte one",
       ",\"display_name_b64\":\"" + b64(name64_multibyte) + "\"",
       name64_multibyte,
       {}},
      {"65 characters dropped",
       ",\"display_name_b64\":\"" + b64(name64 + "n") + "\"",
       std::nullopt,
       {}},
      {"blank name dropped", ",\"display_name_b64\":\"" + b64(" \t ") + "\"", std::nullopt, {}},
      {"empty name", R"(,"display_name_b64":"")", std::nullopt, {}},
      {"other routing kind",
       R"(,"routing":{"kind":"relay","payload":"@@","reference":null})",
       std::nullopt,
       {}},
      {"null payload",
       R"(,"routing":{"kind":"signed-direct-routes","payload":null})",
       std::nullopt,
       {}},
      {"empty route list", route_routing(R"({"multiaddrs":[]})"), std::nullopt, {}},
      {"repeated route once",
       route_routing(R"({"multiaddrs":[")" + kAddr6 + R"(", " )" + kAddr6 + R"(", ""],"extra":1})"),
       std::nullopt,
       {kAddr6}},
  };
  for (const auto& c : cases) {
    auto card = parse_invite_string(signed_v3(id, payload_json(id, c.tail)));
    ASSERT_TRUE(card.has_value()) << c.name;
    EXPECT_EQ(card->suggested_display_name, c.display_name) << c.name;
    EXPECT_EQ(card->multiaddrs, c.routes) << c.name;
    // The count is taken after cleaning: the last case lists three entries and expects 1.
    EXPECT_EQ(card->routing_hint_count, c.routes.size()) << c.name;
  }
}

TEST(InviteLegacy, VersionTwoRejoinsIpv6AndRecomputesTheFingerprint) {
  const auto id = make_identity(6);
  // Splitting at colons cuts kAddr6 into four pieces, so the reader has to join everything after
  // the name field again before it splits at commas. "peer-x" passes here, though version 3
  // refuses a malformed peer id.
  const auto v2 = "halvo:v2:peer-x:" + id.public_key + ":written-fp:" + b64(" Cy ") + ":" + kAddr6 +
                  "," + kAddr4;
  auto card = parse_invite_string(v2);
  ASSERT_TRUE(card.has_value());
  EXPECT_EQ(card->version, "v2");
  EXPECT_TRUE(card->legacy);
  EXPECT_EQ(card->peer_id, "peer-x");
  EXPECT_EQ(card->fingerprint, id.fingerprint);  // not "written-fp"
  EXPECT_EQ(card->multiaddrs, (std::vector<std::string>{kAddr6, kAddr4}));
  EXPECT_EQ(card->suggested_display_name, "Cy");

  // An empty fingerprint field is refused even though the written value is never used, and one bad
  // address refuses the whole invite. The encoded "short" decodes well but gives 5 bytes, not the
  // 32 of an Ed25519 key.
  const std::string refusals[] = {
      "halvo:v2:peer-x:" + id.public_key + ":fp:" + b64("Cy") + ":",
      "halvo:v2:peer-x:" + id.public_key + ":fp:" + b64("Cy") + ": , ",
      "halvo:v2::" + id.public_key + ":fp::" + kAddr4,
      "halvo:v2:peer-x:" + id.public_key + "::" + b64("Cy") + ":" + kAddr4,
      "halvo:v2:peer-x:" + b64("short") + ":fp:" + b64("Cy") + ":" + kAddr4,
      "halvo:v2:peer-x:" + id.public_key + ":fp:%%:" + kAddr4,
      "halvo:v2:peer-x:" + id.public_key + ":fp:" + b64("Cy") + ":" + kAddr4 + ",/bogus/1",
  };
  for (const auto& invite : refusals) {
    EXPECT_TRUE(refused(parse_invite_string(invite))) << invite;
  }
}

TEST(InviteLegacy, VersionOneJoinsColonSplitFields) {
  const auto id = make_identity(7);
  auto card =
      parse_invite_string("halvo:v1:peer:with:colons:" + id.public_key + ":ab:cd:" + kAddr6);
  ASSERT_TRUE(card.has_value());
  EXPECT_EQ(card->version, "v1");
  EXPECT_TRUE(card->legacy);
  EXPECT_EQ(card->peer_id, "peer:with:colons");
  EXPECT_EQ(card->public_key_base64, id.public_key);
  EXPECT_EQ(card->fingerprint, id.fingerprint);
  EXPECT_EQ(card->multiaddrs, std::vector<std::string>{kAddr6});
  EXPECT_EQ(card->suggested_display_name, std::nullopt);

  // In the last string "halvo" is part 0 and "v1" part 1, so a key at part 2 leaves nothing to
  // join into a peer id.
  const std::string refusals[] = {
      "halvo:v1:peer:" + id.public_key + ":" + kAddr4,   // no fingerprint
      "halvo:v1:peer:" + id.public_key + ":fp:nothing",  // no address part
      "halvo:v1:peer:not-a-key:fp:" + kAddr4,            // no key part
      "halvo:v1:" + id.public_key + ":x:fp:" + kAddr4,   // key at part 2: peer id empty
  };
  for (const auto& invite : refusals) {
    EXPECT_TRUE(refused(parse_invite_string(invite))) << invite;
  }
}

TEST(InviteAddressLists, CommaListsAndCleanedLists) {
  auto list = parse_multiaddr_list(" " + kAddr4 + " ,, " + kAddr6 + "," + kAddr4);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, (std::vector<std::string>{kAddr4, kAddr6, kAddr4}));  // repeats kept
  EXPECT_FALSE(parse_multiaddr_list(kAddr4 + ",nope"));
  // A list with only blank entries is an error, not an empty list.
  EXPECT_FALSE(parse_multiaddr_list(" , "));

  // The second entry is padded with a no-break space and an em space, so trimming must know
  // Unicode blanks. It must also come before the check for repeats, or the padded copy would
  // survive as a third route.
  const std::vector<std::string> texts{kAddr6, "\u00a0" + kAddr6 + "\u2003", " ", kAddr4};
  auto cleaned = clean_route_list(texts);
  ASSERT_TRUE(cleaned.has_value());
  EXPECT_EQ(*cleaned, (std::vector<std::string>{kAddr6, kAddr4}));
  EXPECT_FALSE(clean_route_list(std::vector<std::string>{kAddr4, "/tcp"}));
}

}  // namespace
}  // namespace halvo::storage
