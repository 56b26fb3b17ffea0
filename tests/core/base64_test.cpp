// Base64 and hex: RFC 4648 test vectors both ways, and the texts the strict readers must refuse.
#include "core/base64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "core/hex.h"

namespace halvo::core {
namespace {

// Checks the Base64 and hex codecs against fixed tables and generated bytes. The vector table is
// read in both directions and for both alphabets, while the refusal tables pair a bad text with
// the reason printed on failure. Decoders return an optional, so comparing with a plain value also
// proves the text was accepted, and nullopt means refused. The other tests cover round trips by
// length, a reused output vector and a count of accepted one-byte texts.
struct Vector {
  std::string_view bytes;
  std::string_view standard;
  std::string_view url;
};

// RFC 4648 section 10, plus bytes that use the two alphabet-specific characters.
constexpr Vector kVectors[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff\xbf", "+/+/", "-_-_"},
    {std::string_view("\x00\x10\x83", 3), "ABCD", "ABCD"},
};

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.standard);
    EXPECT_EQ(base64_encode(as_bytes(v.bytes)), v.standard);
    EXPECT_EQ(base64url_encode(as_bytes(v.bytes)), v.url);
    EXPECT_EQ(base64_decode(v.standard), to_bytes(v.bytes));
    EXPECT_EQ(base64url_decode(v.url), to_bytes(v.bytes));
  }
}

TEST(Base64, RoundTripsRandomBytesOfEveryLengthClass) {
  std::mt19937 rng(20261221);
  // Lengths 0 to 69 take in every remainder modulo 3, which decides the tail: 3 bytes fill four
  // characters, 4 leave one byte over and 5 leave two.
  for (std::size_t length = 0; length < 70; ++length) {
    Bytes bytes(length);
    for (auto& b : bytes)
      b = static_cast<std::uint8_t>(rng());
    EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes) << length;
    EXPECT_EQ(base64url_decode(base64url_encode(bytes)), bytes) << length;
  }
}

struct Refusal {
  std::string_view text;
  std::string_view why;
};

// The unused-bits rows are one character away from valid texts. In "Zg==" the g is 32, binary
// 100000, and its low four bits belong to no byte; h is 33, so "Zh==" sets one of them. Likewise 8
// is 60 and ends in 00, while 9 is 61 and ends in 01.
constexpr Refusal kStandardRefusals[] = {
    {"Zg", "missing padding"},
    {"Zg=", "short padding"},
    {"Zg===", "extra padding"},
    {"Zm8", "missing padding after three characters"},
    {"Zm9v=", "padding after a full group"},
    {"Zm9v====", "a group of padding alone"},
    {"Zh==", "non-zero unused bits with two characters"},
    {"Zm9=", "non-zero unused bits with three characters"},
    {"Z===", "a single character of data"},
    {"Z", "a single character"},
    {"Zg==Zg==", "data after padding"},
    {"Z=g=", "padding inside the data"},
    {"Zm9v\n", "trailing line break"},
    {" Zm9v", "leading space"},
    {"Zm 9v", "inner space"},
    {"Zm9v\r\nYmFy", "line break between groups"},
    {"-_-_", "URL-safe alphabet"},
    {"Zm9v*mFy", "character outside both alphabets"},
    {std::string_view("Zm9v\0\0\0\0", 8), "NUL characters"},
};

// Five characters carry 30 bits: three bytes take 24, and the 6 left over are too few for another
// byte.
constexpr Refusal kUrlRefusals[] = {
    {"Zg==", "padding"},
    {"Zm8=", "padding after three characters"},
    {"Zh", "non-zero unused bits with two characters"},
    {"Zm9", "non-zero unused bits with three characters"},
    {"Z", "a single character"},
    {"Zm9vY", "five characters"},
    {"+/+/", "standard alphabet"},
    {"Zm9v ", "trailing space"},
    {"Zm\t9v", "inner tab"},
    {"Zm9v\n", "trailing line break"},
};

// One vector reused text after text: each decode is the fresh one's, longer or shorter than
// what the vector held; a refused text leaves it wiped and empty.
TEST(Base64, DecodeIntoAReusedVectorMatchesTheFreshDecode) {
  std::mt19937 rng(20270102);
  // Starts with old content, so even the first decode has something to replace.
  Bytes reused(40, 0xee);
  for (std::size_t length : {300u, 7u, 0u, 64u, 65u, 1u, 299u}) {
    SCOPED_TRACE(length);
    Bytes bytes(length);
    for (auto& b : bytes) {
      b = static_cast<std::uint8_t>(rng());
    }
    const std::string text = base64_encode(bytes);
    ASSERT_TRUE(base64_decode_into(text, reused));
    EXPECT_EQ(reused, bytes);
    EXPECT_EQ(reused, *base64_decode(text));
  }
  for (std::string_view bad : {"Zg=", "Zm9v!A==", "Zh=="}) {
    SCOPED_TRACE(bad);
    // Refilled before each refused text with the six non-zero bytes of "foobar", so finding the
    // vector empty afterwards is the refusal's doing.
    ASSERT_TRUE(base64_decode_into("Zm9vYmFy", reused));
    EXPECT_FALSE(base64_decode_into(bad, reused));
    EXPECT_TRUE(reused.empty());
    EXPECT_TRUE(std::all_of(reused.data(), reused.data() + 6, [](auto b) { return b == 0; }));
  }
}

TEST(Base64, RefusesNonCanonicalAndForeignTexts) {
  for (const Refusal& r : kStandardRefusals) {
    EXPECT_EQ(base64_decode(r.text), std::nullopt) << "standard: " << r.why;
  }
  for (const Refusal& r : kUrlRefusals) {
    EXPECT_EQ(base64url_decode(r.text), std::nullopt) << "url: " << r.why;
  }
}

// Every text of length four with one or two bytes of data: exactly one accepted text per byte
// string, and that is the writer's output.
TEST(Base64, AcceptsExactlyTheCanonicalTextOfEachOneByteValue) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  int accepted = 0;
  for (char a : kAlphabet) {
    for (char b : kAlphabet) {
      std::string text{a, b, '=', '='};
      if (auto bytes = base64_decode(text)) {
        ++accepted;
        ASSERT_EQ(bytes->size(), 1u);
        EXPECT_EQ(base64_encode(*bytes), text);
      }
    }
  }
  // The first character is free, 64 choices; the second must have its low four bits zero, which
  // leaves A, Q, g and w. So 64 * 4 = 256 of the 4096 texts pass, one per byte value.
  EXPECT_EQ(accepted, 256);
}

TEST(Hex, EncodesLowercaseAndDecodesEitherCase) {
  const Bytes bytes{0x00, 0x01, 0x7f, 0x80, 0xab, 0xff};
  EXPECT_EQ(hex_encode(bytes), "00017f80abff");
  EXPECT_EQ(hex_decode("00017f80abff"), bytes);
  EXPECT_EQ(hex_decode("00017F80ABFF"), bytes);
  EXPECT_EQ(hex_encode({}), "");
  EXPECT_EQ(hex_decode(""), Bytes{});
}

TEST(Hex, RefusesMalformedTexts) {
  // "0g", "g0", "-1" and "0x00" have an even length, so a length check alone would let them
  // through; the digits must be checked too.
  for (std::string_view text : {"0", "abc", "0g", "g0", " 00", "00 ", "0x00", "-1", "0:0"}) {
    EXPECT_EQ(hex_decode(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace halvo::core
