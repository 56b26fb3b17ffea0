// Version-3 invite payload readers.
#include "records/invite_payload.h"

#include <gtest/gtest.h>

namespace halvo::records {
namespace {

// Holds members without the outer braces, so tests can append more before closing the object. The
// table below counts characters here: the version digit is at index 4 and the text up to the first
// comma is 6 characters long, so "v" must stay first with a single digit.
constexpr std::string_view kRequired =
    R"("v":3,"network_id":"main","peer_id":"12D3KooWPeer","public_key":"key=","fingerprint":"fp")";

TEST(InvitePayloadTest, PayloadReader) {
  const std::string minimal = "{" + std::string(kRequired) + "}";
  auto read = InviteV3Payload::deserialize(minimal);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->v, 3);
  EXPECT_FALSE(read->display_name_b64);
  EXPECT_TRUE(read->capabilities.empty());
  EXPECT_FALSE(read->routing);
  // The array form may stop after the five required values; the remaining members take the same
  // defaults as in the object form.
  EXPECT_EQ(InviteV3Payload::deserialize(R"([3,"main","12D3KooWPeer","key=","fp"])").value(),
            *read);

  // Unknown members are skipped at both levels, "x" inside routing and "extra" outside, whatever
  // is nested in them.
  auto full = InviteV3Payload::deserialize(
      "{" + std::string(kRequired) +
      R"(,"display_name_b64":"QW5u","capabilities":["a","b"],"routing":{"kind":"signed-direct-routes",)"
      R"("payload":"cA==","x":{}},"extra":[[{}]]})");
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->display_name_b64, "QW5u");
  EXPECT_EQ(full->capabilities, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(full->routing, (InviteV3Routing{"signed-direct-routes", "cA==", std::nullopt}));

  struct Row {
    std::string text;
    std::string error;  // message without position; empty: reads; "?": any error
  };
  const std::string req(kRequired);
  // Null is accepted for routing and display_name_b64 but not for capabilities or for routing's
  // kind, although both of these may be absent. The version must be a whole number that fits a
  // byte: 256, -1 and 3.0 fail, while 4 reads, so the reader does not insist on version 3. A ninth
  // array element is reported as trailing characters, not as a wrong length.
  const std::vector<Row> rows = {
      {"{" + req + R"(,"routing":null})", ""},
      {"{" + req + R"(,"routing":{}})", ""},
      {"{" + req + R"(,"routing":[]})", ""},
      {"{" + req + R"(,"routing":["k",null,"r"]})", ""},
      {"{" + req + R"(,"routing":["k",null,"r",1]})", "?"},
      {"{" + req + R"(,"routing":{"kind":null}})", "?"},
      {"{" + req + R"(,"routing":{"kind":"a","kind":"b"}})", "duplicate field `kind`"},
      {"{" + req + R"(,"routing":"text"})",
       "invalid type: string \"text\", expected struct InviteV3Routing"},
      {"{" + req + R"(,"capabilities":null})", "?"},
      {"{" + req + R"(,"capabilities":[1]})", "?"},
      {"{" + req + R"(,"display_name_b64":null})", ""},
      {"{" + req + R"(,"v":3})", "duplicate field `v`"},
      {"{" + req.substr(6) + R"(,"version":3})", "missing field `v`"},
      {"{" + std::string(req).replace(4, 1, "256") + "}", "?"},
      {"{" + std::string(req).replace(4, 1, "-1") + "}", "?"},
      {"{" + std::string(req).replace(4, 1, "3.0") + "}", "?"},
      {"{" + std::string(req).replace(4, 1, "4") + "}", ""},
      {R"([3,"main","p","k"])",
       "invalid length 4, expected struct InviteV3Payload with 8 elements"},
      {R"([3,"main","p","k","f",null,[],null,1])", "trailing characters"},
      {"{" + req + "} {}", "trailing characters"},
      {"42", "invalid type: integer `42`, expected struct InviteV3Payload"},
  };
  for (const auto& row : rows) {
    auto result = InviteV3Payload::deserialize(row.text);
    if (row.error.empty()) {
      EXPECT_TRUE(result) << row.text << ": " << result.error().text();
    } else {
      ASSERT_FALSE(result) << row.text;
      if (row.error != "?") {
        EXPECT_EQ(result.error().message(), row.error) << row.text;
      }
    }
  }
}

TEST(InvitePayloadTest, RoutePayloadReader) {
  auto bytes = [](std::string_view text) { return core::as_bytes(text); };
  // The second address is just "x", which shows that the reader keeps entries as text without
  // checking their form.
  EXPECT_EQ(
      InviteV3RoutePayload::deserialize(bytes(R"({"multiaddrs":["/ip4/192.0.2.1/tcp/1","x"]})"))
          .value()
          .multiaddrs,
      (std::vector<std::string>{"/ip4/192.0.2.1/tcp/1", "x"}));
  EXPECT_TRUE(InviteV3RoutePayload::deserialize(bytes("{}")).value().multiaddrs.empty());
  EXPECT_TRUE(InviteV3RoutePayload::deserialize(bytes("[]")).value().multiaddrs.empty());
  // The outer array is the record and the inner one its address list.
  EXPECT_TRUE(InviteV3RoutePayload::deserialize(bytes(R"([["a"]])")));
  // An absent list reads as empty, yet an explicit null is refused. Two positional values are one
  // too many for this record.
  for (std::string_view bad :
       {R"({"multiaddrs":null})", R"({"multiaddrs":[1]})", R"({"multiaddrs":{}})",
        R"({"multiaddrs":[]} x)", R"([[],[]])", R"({"multiaddrs":[],"multiaddrs":[]})", "\"a\""}) {
    EXPECT_FALSE(InviteV3RoutePayload::deserialize(bytes(bad))) << bad;
  }
}

}  // namespace
}  // namespace halvo::records
