/*
 * Checks the data-channel open message in both directions against fixed bytes, then gives the
 * parser damaged or foreign messages that it must refuse.
 */
#include "webrtc/dcep.h"

#include <gtest/gtest.h>

namespace halvo::webrtc {
namespace {

TEST(Dcep, OpenMessageMatchesTheWireLayout) {
  dcep::OpenMessage open;
  open.label = "halvo-msg-v1";
  // The header takes 12 bytes. Its last four are two 16-bit lengths, high byte first: 12 for the
  // label and 0 for the protocol, so the label text follows at once.
  const core::Bytes expected = {0x03, 0x00, 0x01, 0x00, 0,   0,   0,   0,   0x00, 12,  0x00, 0x00,
                                'h',  'a',  'l',  'v',  'o', '-', 'm', 's', 'g',  '-', 'v',  '1'};
  EXPECT_EQ(dcep::encode_open(open), expected);
  auto back = dcep::parse_open(expected);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, open);
  EXPECT_EQ(dcep::encode_ack(), core::Bytes{0x02});
}

TEST(Dcep, ParseRefusesInconsistentMessages) {
  dcep::OpenMessage open{0x81, 128, 0x01020304, "label", "proto"};
  const core::Bytes good = dcep::encode_open(open);
  ASSERT_EQ(dcep::parse_open(good), open);
  auto changed = [&](std::size_t at, std::uint8_t value) {
    core::Bytes b = good;
    b[at] = value;
    return b;
  };
  // The good message has 12 + 5 + 5 = 22 bytes. A label length of 6 would need 23 and a protocol
  // length of 4 accounts for only 21; both must fail, so the lengths have to add up exactly.
  const std::pair<const char*, core::Bytes> rows[] = {
      {"empty", {}},
      {"ack", {0x02}},
      {"short header", core::Bytes(good.begin(), good.begin() + 11)},
      {"wrong type", changed(0, 0x02)},
      {"label length too long", changed(9, 6)},
      {"protocol length too short", changed(11, 4)},
      {"trailing byte",
       [&] {
         core::Bytes b = good;
         b.push_back(0);
         return b;
       }()},
  };
  for (const auto& [name, bytes] : rows) {
    EXPECT_FALSE(dcep::parse_open(bytes).has_value()) << name;
  }
}

}  // namespace
}  // namespace halvo::webrtc
