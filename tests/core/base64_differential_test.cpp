// The strict base64 codec against libsodium 1.0.18's strict reader (no ignored characters, no
// end pointer) on random and mutated texts, for both alphabets, through both the AVX2 and the
// portable kernels.
//
// The rule the comparison checks, for every text t:
//   - when the codec accepts t, libsodium accepts t and gives the same bytes;
//   - when libsodium accepts t and t has no byte from 0x80 to 0xFF, the codec accepts t and
//     gives the same bytes;
//   - when t has a byte from 0x80 to 0xFF, the codec refuses it. libsodium is not strict there
//     (it reads each such byte as the last alphabet character, '/' or '_'), so these texts are
//     the only ones where the two may disagree, and then only libsodium accepts.
// Encoding gives libsodium's text for every byte string.
#include <gtest/gtest.h>
#include <sodium.h>

#include <random>
#include <string>

#include "core/base64.h"

namespace halvo::core {
namespace {

std::optional<Bytes> sodium_decode(std::string_view text, bool url) {
  Bytes bytes(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const int variant =
      url ? sodium_base64_VARIANT_URLSAFE_NO_PADDING : sodium_base64_VARIANT_ORIGINAL;
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                        nullptr, variant) != 0) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

std::string sodium_encode(ByteView bytes, bool url) {
  const int variant =
      url ? sodium_base64_VARIANT_URLSAFE_NO_PADDING : sodium_base64_VARIANT_ORIGINAL;
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), variant);
  text.resize(text.size() - 1);
  return text;
}

bool has_high_byte(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      return true;
    }
  }
  return false;
}

// The codec under test: the library's choice (AVX2 here) or the portable blocks.
std::optional<Bytes> decode_with(bool portable, std::string_view text, bool url) {
  if (portable) {
    return base64_detail::portable_decode(text, url);
  }
  return url ? base64url_decode(text) : base64_decode(text);
}
std::string encode_with(bool portable, ByteView bytes, bool url) {
  if (portable) {
    return base64_detail::portable_encode(bytes, url);
  }
  return url ? base64url_encode(bytes) : base64_encode(bytes);
}

// Checks the rule above for one text; returns whether the codec accepted it.
bool check(bool portable, std::string_view text, bool url) {
  const auto ours = decode_with(portable, text, url);
  const auto theirs = sodium_decode(text, url);
  if (has_high_byte(text)) {
    EXPECT_EQ(ours, std::nullopt) << "a byte from 0x80 up must be refused";
    return false;
  }
  EXPECT_EQ(ours, theirs) << (url ? "url: " : "standard: ") << testing::PrintToString(text);
  return ours.has_value();
}

class Base64Differential : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }
  bool check(std::string_view text, bool url) const {
    return halvo::core::check(GetParam(), text, url);
  }
  std::string encode(ByteView bytes, bool url) const { return encode_with(GetParam(), bytes, url); }
  std::optional<Bytes> decode(std::string_view text, bool url) const {
    return decode_with(GetParam(), text, url);
  }
};

TEST_P(Base64Differential, EncodesAsLibsodiumDoes) {
  std::mt19937 rng(35);
  for (std::size_t length = 0; length < 300; ++length) {
    Bytes bytes(length);
    for (auto& b : bytes) {
      b = static_cast<std::uint8_t>(rng());
    }
    EXPECT_EQ(encode(bytes, false), sodium_encode(bytes, false)) << length;
    EXPECT_EQ(encode(bytes, true), sodium_encode(bytes, true)) << length;
  }
  // Long inputs cross many blocks, with every tail length.
  for (std::size_t length = 4096; length < 4096 + 60; ++length) {
    Bytes bytes(length);
    for (auto& b : bytes) {
      b = static_cast<std::uint8_t>(rng());
    }
    EXPECT_EQ(encode(bytes, false), sodium_encode(bytes, false)) << length;
    EXPECT_EQ(encode(bytes, true), sodium_encode(bytes, true)) << length;
  }
}

TEST_P(Base64Differential, EveryByteInEveryPositionOfABlock) {
  // A valid text of 96 characters with each of the 256 byte values put at each position (the
  // first, a middle and the last block of the AVX2 kernel, and the stack tail).
  std::mt19937 rng(350);
  for (bool url : {false, true}) {
    Bytes bytes(72);
    for (auto& b : bytes) {
      b = static_cast<std::uint8_t>(rng());
    }
    const std::string valid = encode(bytes, url);
    ASSERT_EQ(valid.size(), 96u);
    int accepted = 0;
    for (std::size_t at = 0; at < valid.size(); ++at) {
      for (int c = 0; c < 256; ++c) {
        std::string text = valid;
        text[at] = static_cast<char>(c);
        accepted += check(text, url) ? 1 : 0;
      }
    }
    // At each position exactly the 64 alphabet characters are accepted.
    EXPECT_EQ(accepted, 96 * 64) << url;
  }
}

TEST_P(Base64Differential, RandomAndMutatedTexts) {
  std::mt19937 rng(3535);
  constexpr std::string_view kStandard =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  constexpr std::string_view kUrl =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    const bool url = (round & 1) != 0;
    const std::size_t length = rng() % 140;
    std::string text;
    switch (round % 6) {
      case 0:
      case 1: {
        // The writer's text of random bytes, then up to three mutations.
        Bytes bytes(length);
        for (auto& b : bytes) {
          b = static_cast<std::uint8_t>(rng());
        }
        text = encode(bytes, url);
        const int mutations = static_cast<int>(rng() % 4);
        for (int m = 0; m < mutations && !text.empty(); ++m) {
          const std::size_t at = rng() % text.size();
          switch (rng() % 5) {
            case 0:
              text[at] = static_cast<char>(rng());  // any byte
              break;
            case 1:
              text[at] = "=+/-_ \n\x80\xc2\xff"[rng() % 11];
              break;
            case 2:
              text.erase(at, 1);
              break;
            case 3:
              text.insert(at, 1, "=A+/-_\x80"[rng() % 7]);
              break;
            default:
              // Flip the low bits of a character: touches the unused bits at the end.
              text[at] = (url ? kUrl : kStandard)[rng() % 64];
              break;
          }
        }
        break;
      }
      case 2:
      case 3:
        // Random alphabet characters, with the padding the length needs or random padding.
        for (std::size_t i = 0; i < length; ++i) {
          text.push_back((url ? kUrl : kStandard)[rng() % 64]);
        }
        if (!url) {
          text.append(rng() % 3, '=');
        }
        break;
      case 4:
        // Mixed alphabets, padding and bytes from 0x80 up.
        for (std::size_t i = 0; i < length; ++i) {
          const char extra[] = "=+/-_\x80\xc2\xfe\xff";
          text.push_back(rng() % 8 == 0 ? extra[rng() % 9] : kStandard[rng() % 64]);
        }
        break;
      default:
        // Any bytes at all.
        for (std::size_t i = 0; i < length % 12; ++i) {
          text.push_back(static_cast<char>(rng()));
        }
        break;
    }
    accepted += check(text, url) ? 1 : 0;
  }
  // The generators give accepted texts often enough to compare decoded bytes, not only refusals.
  EXPECT_GT(accepted, 2000);
}

TEST_P(Base64Differential, HighBytesAreRefusedWhereLibsodiumReadsTheLastCharacter) {
  // The case from issue 35: libsodium 1.0.18 decodes "AA\xc2\x80" like "AA//".
  EXPECT_EQ(sodium_decode("AA\xc2\x80", false), sodium_decode("AA//", false));
  EXPECT_EQ(decode("AA\xc2\x80", false), std::nullopt);
  EXPECT_TRUE(decode("AA//", false).has_value());
  EXPECT_EQ(sodium_decode("AA\xc2\x80", true), sodium_decode("AA__", true));
  EXPECT_EQ(decode("AA\xc2\x80", true), std::nullopt);
  EXPECT_TRUE(decode("AA__", true).has_value());
}

TEST(Base64EncodeTo, PiecesWrittenInPlaceJoinToTheWholeText) {
  std::mt19937 rng(53);
  Bytes bytes(1000);
  for (auto& b : bytes) {
    b = static_cast<std::uint8_t>(rng());
  }
  for (std::size_t cut : {0, 3, 24, 27, 30, 300, 999, 1000}) {
    cut = cut / 3 * 3;
    const ByteView all(bytes);
    std::string text(base64_encoded_size(bytes.size()), '?');
    const std::span<char> out(text);
    base64_encode_to(all.first(cut), out.first(base64_encoded_size(cut)));
    base64_encode_to(all.subspan(cut), out.subspan(base64_encoded_size(cut)));
    EXPECT_EQ(text, sodium_encode(bytes, false)) << cut;
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, Base64Differential, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& p) {
                           return p.param ? std::string("Portable") : std::string("Best");
                         });

// The accept-set test of base64_test.cpp, repeated on the portable blocks.
TEST(Base64Portable, AcceptsExactlyTheCanonicalTextOfEachOneByteValue) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  int accepted = 0;
  for (char a : kAlphabet) {
    for (char b : kAlphabet) {
      std::string text{a, b, '=', '='};
      if (auto bytes = base64_detail::portable_decode(text, false)) {
        ++accepted;
        ASSERT_EQ(bytes->size(), 1u);
        EXPECT_EQ(base64_detail::portable_encode(*bytes, false), text);
      }
    }
  }
  EXPECT_EQ(accepted, 256);
}

}  // namespace
}  // namespace halvo::core
