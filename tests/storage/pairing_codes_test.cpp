// Pairing codes: what a new code carries, that a typed code is read back with the white space
// around it dropped, which texts are refused as no code, and the expiry with its clock grace.

#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/time.h"
#include "core/uuid.h"
#include "storage/pairing_codes.h"

namespace halvo::storage {
namespace {

using namespace std::chrono_literals;

// A fixed whole second keeps the expected expiry texts exact and the tests independent of the real
// clock.
const auto kNow = *core::parse_rfc3339("2026-03-01T10:00:00+00:00");

// Wraps any JSON in the prefix and base64, so the tests can build well-wrapped codes whose content
// create_pairing_code would not produce, such as one without addresses.
std::string code_of(std::string json) {
  return std::string(kPairingCodePrefix) +
         core::base64_encode(
             core::ByteView(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
}

TEST(PairingCodes, ANewCodeCarriesItsPairingAndReadsBack) {
  const std::vector<std::string> addrs{"/ip4/192.168.1.5/tcp/4001", "/ip4/10.0.0.2/tcp/4001"};
  // The extra 250 ms checks that the expiry is cut to a whole second: 300.25 s after kNow becomes
  // kNow + 300 s, the same moment the text inside the code gives when read back.
  const auto issued = create_pairing_code("12D3KooWShow", addrs, kNow + 250ms);
  EXPECT_TRUE(core::parse_uuid(issued.pairing_id).has_value());
  auto key = core::base64_decode(issued.psk_b64);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->size(), kPairingKeySize);
  EXPECT_EQ(issued.expires_at, kNow + 300s);
  ASSERT_TRUE(issued.code.starts_with("halvo-pair:1:"));
  EXPECT_EQ(issued.code.find_first_of(" \n"), std::string::npos);

  auto read = decode_pairing_code(issued.code, kNow);
  ASSERT_TRUE(std::holds_alternative<records::DevicePairingCode>(read));
  const auto& code = std::get<records::DevicePairingCode>(read);
  EXPECT_EQ(code.pairing_id, issued.pairing_id);
  EXPECT_EQ(code.psk_b64, issued.psk_b64);
  EXPECT_EQ(code.peer_id, "12D3KooWShow");
  EXPECT_EQ(code.addresses, addrs);
  EXPECT_EQ(code.expires_at, "2026-03-01T10:05:00+00:00");

  // The peer and addresses are the same as before, so a new id and key must come from the call
  // itself and not from its input.
  const auto second = create_pairing_code("12D3KooWShow", addrs, kNow);
  EXPECT_NE(second.pairing_id, issued.pairing_id);
  EXPECT_NE(second.psk_b64, issued.psk_b64);
}

TEST(PairingCodes, TypedTexts) {
  // A code whose base64 ends in padding (the JSON's length is not a multiple of three).
  const std::string json = R"({"pairing_id":"a","psk_b64":"b","peer_id":"cd","addresses":[],)"
                           R"("expires_at":"2026-03-01T10:05:00+00:00"})";
  // Guards the test data: with a length divisible by three there would be no padding to strip, and
  // the "without its padding" case would equal the accepted code. Keep this true when editing the
  // JSON.
  ASSERT_NE(json.size() % 3, 0u);
  const std::string issued_code = code_of(json);
  const std::string body = issued_code.substr(kPairingCodePrefix.size());
  std::string unpadded = body;
  while (!unpadded.empty() && unpadded.back() == '=')
    unpadded.pop_back();
  // This is an unfinished text that stops inside the expiry's opening quote; a case adds the
  // value, the closing quote and the brace.
  const std::string valid_json =
      R"({"pairing_id":"a","psk_b64":"b","peer_id":"c","addresses":[],"expires_at":")";
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"as issued", issued_code, true},
      {"blanks and line breaks around it", " \t" + issued_code + "\r\n", true},
      {"a line break inside", issued_code.substr(0, 20) + "\n" + issued_code.substr(20), false},
      {"the prefix alone", "halvo-pair:1:", false},
      {"the prefix in capitals", "HALVO-PAIR:1:" + body, false},
      {"another format version", "halvo-pair:2:" + body, false},
      {"base64 without its padding", "halvo-pair:1:" + unpadded, false},
      {"JSON without addresses",
       code_of(
           R"({"pairing_id":"a","psk_b64":"b","peer_id":"c","expires_at":"2026-03-01T10:05:00Z"})"),
       false},
      {"an expiry that is no time", code_of(valid_json + "soon\"}"), false},
      {"a contact invite", "halvo-invite:3:abcd", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reading at kNow is five minutes before the expiry in the issued code, so no refusal here can
    // be due to age.
    auto read = decode_pairing_code(c.text, kNow);
    if (c.accepted) {
      EXPECT_TRUE(std::holds_alternative<records::DevicePairingCode>(read));
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string_view>(read));
      // One message stands for every malformed text, separate from the one for an expired code, so
      // the two refusals can be told apart.
      EXPECT_EQ(std::get<std::string_view>(read), kInvalidPairingCode);
    }
  }
}

// A code lasts 300 s and the reader adds a grace of 180 s. At 479 s after issue it is still
// accepted and at 480 s it is refused, so the limit itself is already too late.
TEST(PairingCodes, TheJoiningSideAllowsOnlyTheClockGraceAfterExpiry) {
  const auto issued = create_pairing_code("12D3KooWShow", {}, kNow);
  struct Case {
    std::chrono::seconds after_issue;
    bool accepted;
  };
  for (const auto& c :
       std::vector<Case>{{0s, true}, {300s, true}, {479s, true}, {480s, false}, {3600s, false}}) {
    SCOPED_TRACE(c.after_issue.count());
    auto read = decode_pairing_code(issued.code, kNow + c.after_issue);
    if (c.accepted) {
      EXPECT_TRUE(std::holds_alternative<records::DevicePairingCode>(read));
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string_view>(read));
      EXPECT_EQ(std::get<std::string_view>(read), kPairingCodeExpired);
    }
  }
}

}  // namespace
}  // namespace halvo::storage
