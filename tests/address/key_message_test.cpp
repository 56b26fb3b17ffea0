#include "address/key_message.h"

#include <gtest/gtest.h>

#include "address/table_fixture.h"

namespace halvo::address {
namespace {

using test::from_hex;

TEST(KeyMessage, ReadsTheCanonicalEncodingInPlace) {
  const core::Bytes bytes = from_hex("0802120301ff02");
  auto message = read_key_message(bytes, "public key");
  ASSERT_TRUE(message.has_value()) << message.error().message();
  EXPECT_EQ(message->type, KeyType::Secp256k1);
  EXPECT_EQ(message->data.data(), bytes.data() + 4);
  EXPECT_EQ(message->data.size(), 3u);
  // An empty data field and a data field past 127 bytes (two-byte length) are canonical too.
  EXPECT_TRUE(read_key_message(from_hex("08001200"), "k").has_value());
  core::Bytes long_data = from_hex("08031280");
  long_data.push_back(0x01);
  long_data.resize(long_data.size() + 128, 0xaa);
  auto long_message = read_key_message(long_data, "k");
  ASSERT_TRUE(long_message.has_value()) << long_message.error().message();
  EXPECT_EQ(long_message->data.size(), 128u);
}

// The two refusals are told apart as a protobuf reader would: a message it cannot read (or
// reads with unknown fields) is not valid; a message it reads but encodes differently is not
// canonical.
TEST(KeyMessage, RefusesMalformedAndNonCanonicalBytesWithTheirTexts) {
  const std::string not_valid = "private key is not a valid protobuf key";
  const std::string not_canonical = "private key is not canonically encoded";
  struct Row {
    const char* name;
    const char* hex;
    const std::string& text;
  };
  const Row rows[] = {
      {"empty", "", not_valid},
      {"type only", "0801", not_valid},
      {"data only", "1200", not_valid},
      {"truncated data", "0801120201", not_valid},
      {"truncated type varint", "0881", not_valid},
      {"tag of six bytes", "888080808000011200", not_valid},
      {"type number outside the enumeration", "08041200", not_valid},
      {"type varint of eleven bytes", "08818080808080808080800112 00", not_valid},
      {"data length of 2 GiB", "0801128080808008", not_valid},
      {"unknown field", "080112001801", not_valid},
      {"type as length-delimited", "0a01011200", not_valid},
      {"field number zero", "08011200 00", not_valid},
      {"end-group tag", "080112000c", not_valid},
      {"data before type", "12000801", not_canonical},
      {"type twice", "080108011200", not_canonical},
      {"data twice", "0801120012 00", not_canonical},
      {"two-byte type varint", "088100 1200", not_canonical},
      {"two-byte tag", "8800011200", not_canonical},
      {"two-byte data length", "08011280 00", not_canonical},
      // An enum is an int32 on the wire: 2^32 + 1 is read as 1, then written as one byte.
      {"type number past 32 bits", "0881808080101200", not_canonical},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string hex = row.hex;
    std::erase(hex, ' ');
    auto message = read_key_message(from_hex(hex), "private key");
    ASSERT_FALSE(message.has_value());
    EXPECT_EQ(message.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(message.error().message(), row.text);
  }
}

}  // namespace
}  // namespace halvo::address
