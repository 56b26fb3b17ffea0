// Base58btc both ways: known texts, and every length up to 80 bytes (with runs of leading zero
// bytes) against a plain digit-at-a-time conversion, which the limb-wise one must equal exactly.
#include "address/base58.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace halvo::address {
namespace {

constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// The textbook conversion: the number times 256 plus each byte, kept as base-58 digits.
std::string plain_encode(const core::Bytes& bytes) {
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0)
    ++zeros;
  std::vector<int> digits;  // least significant first
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    int carry = bytes[i];
    for (auto& d : digits) {
      carry += d * 256;
      d = carry % 58;
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(carry % 58);
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it)
    out.push_back(kAlphabet[static_cast<std::size_t>(*it)]);
  return out;
}

core::Bytes bytes_of(std::string_view text) {
  return core::Bytes(text.begin(), text.end());
}

TEST(Base58Test, KnownTexts) {
  struct Case {
    core::Bytes bytes;
    std::string text;
  };
  const Case cases[] = {
      {{}, ""},
      {{0}, "1"},
      {{0, 0, 0}, "111"},
      {{1}, "2"},
      {{57}, "z"},
      {{58}, "21"},
      {{0, 0, 1}, "112"},
      {{0xff}, "5Q"},
      {bytes_of("hello world"), "StV1DL6CwTryKyV"},
      {bytes_of("The quick brown fox jumps over the lazy dog"),
       "7DdiPPYtxLjCD3wA1po2rvZHTDYjkZYiEtazrfiwJcwnKCizhGFhBGHeRdx"},
      {{0xff, 0xff, 0xff, 0xff}, "7YXq9G"},
      {{0x00, 0x00, 0x28, 0x7f, 0xb4, 0xcd}, "11233QC4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base58btc_encode(c.bytes), c.text) << c.text;
    if (!c.text.empty()) {
      EXPECT_EQ(base58btc_decode(c.text), c.bytes) << c.text;
    }
  }
  EXPECT_EQ(base58btc_decode(""), std::nullopt);
  for (const char* bad : {"0", "O", "I", "l", "12D3Koo+", "abc\xff"}) {
    EXPECT_EQ(base58btc_decode(bad), std::nullopt) << bad;
  }
}

TEST(Base58Test, EveryLengthMatchesThePlainConversionBothWays) {
  std::mt19937 random(7);
  for (std::size_t length = 0; length <= 80; ++length) {
    for (std::size_t leading_zeros : {0UL, 1UL, 3UL}) {
      for (int round = 0; round < 8; ++round) {
        core::Bytes bytes(length);
        for (auto& b : bytes)
          b = static_cast<std::uint8_t>(random());
        for (std::size_t i = 0; i < std::min(leading_zeros, length); ++i)
          bytes[i] = 0;
        // Limb edges: all bytes 0xff, and a lone 1 after the zeros.
        if (round == 1)
          std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(std::min(leading_zeros, length)),
                    bytes.end(), 0xff);
        if (round == 2 && length > leading_zeros) {
          std::fill(bytes.begin(), bytes.end(), 0);
          bytes.back() = 1;
        }
        const std::string text = base58btc_encode(bytes);
        ASSERT_EQ(text, plain_encode(bytes)) << "length " << length << " round " << round;
        ASSERT_EQ(base58btc_decode(text.empty() ? "1" : text),
                  text.empty() ? core::Bytes{0} : bytes)
            << text;
      }
    }
  }
}

}  // namespace
}  // namespace halvo::address
