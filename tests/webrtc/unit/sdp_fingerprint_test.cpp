/*
 * Checks how the sha-256 certificate fingerprint is taken from SDP text and how its normalized
 * form is made. Extraction turns the digits into upper case and leaves colons as written;
 * normalization takes the colons out too, so that two spellings of one certificate compare equal.
 * The two report bad input differently: extraction returns an InvalidSignature error,
 * normalization an empty string.
 */
#include "webrtc/sdp_fingerprint.h"

#include <gtest/gtest.h>

#include <string>

namespace halvo::webrtc {
namespace {

constexpr std::string_view kUpper =
    "23:06:2A:B9:C9:20:49:68:BE:6E:9E:11:36:2A:BD:B1:0F:50:CC:C7:7E:04:D7:AE:4F:00:E5:B5:E9:ED:F6:"
    "2C";
constexpr std::string_view kLower =
    "23:06:2a:b9:c9:20:49:68:be:6e:9e:11:36:2a:bd:b1:0f:50:cc:c7:7e:04:d7:ae:4f:00:e5:b5:e9:ed:f6:"
    "2c";

// The lines passed in must bring their own endings, which lets a row test a bare LF.
std::string sdp_with(std::string_view lines) {
  return std::string("v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n") + std::string(lines);
}

struct FingerprintRow {
  const char* name;
  std::string sdp;
  std::string expected;  // empty: InvalidSignature
};

TEST(SdpSha256Fingerprint, ExtractsOnlyTheFirstFingerprintLine) {
  const std::string no_colons = "23062AB9C9204968BE6E9E11362ABDB10F50CCC77E04D7AE4F00E5B5E9EDF62C";
  // 62 and 66 digits are 31 and 33 whole bytes, one to either side of the 32 that sha-256 has, so
  // these rows fail on length alone.
  const std::string digits62 = no_colons.substr(0, 62);
  const std::string digits66 = no_colons + "AB";
  // The first fingerprint line decides. Two rows put a good sha-256 line behind an unusable first
  // one and still expect a refusal, so extraction must not search on. The value ends at the first
  // blank: trailing text is ignored, but a value split by a space is too short.
  const FingerprintRow rows[] = {
      {"upper case", sdp_with(std::string("a=fingerprint:sha-256 ") + std::string(kUpper) + "\r\n"),
       std::string(kUpper)},
      {"hash name upper, value lower",
       sdp_with(std::string("a=fingerprint:SHA-256 ") + std::string(kLower) + "\r\n"),
       std::string(kUpper)},
      {"no colons", sdp_with("a=fingerprint:sha-256 " + no_colons + "\r\n"), no_colons},
      {"bare LF and trailing pieces ignored",
       sdp_with(std::string("a=fingerprint:sha-256 ") + std::string(kUpper) + " extra\n"),
       std::string(kUpper)},
      {"indented line is found",
       sdp_with(std::string(" \ta=fingerprint:sha-256\t") + std::string(kUpper) + "  \r\n"),
       std::string(kUpper)},
      {"first line is sha-1, sha-256 follows",
       sdp_with(std::string("a=fingerprint:sha-1 AB:CD\r\na=fingerprint:sha-256 ") +
                std::string(kUpper) + "\r\n"),
       ""},
      {"first sha-256 line broken, good one follows",
       sdp_with(std::string("a=fingerprint:sha-256 ZZ\r\na=fingerprint:sha-256 ") +
                std::string(kUpper) + "\r\n"),
       ""},
      {"62 digits", sdp_with("a=fingerprint:sha-256 " + digits62 + "\r\n"), ""},
      {"66 digits", sdp_with("a=fingerprint:sha-256 " + digits66 + "\r\n"), ""},
      {"value split by a space",
       sdp_with("a=fingerprint:sha-256 " + no_colons.substr(0, 32) + " " + no_colons.substr(32) +
                "\r\n"),
       ""},
      {"hash name only", sdp_with("a=fingerprint:sha-256\r\n"), ""},
      {"sha-2567 is not sha-256", sdp_with("a=fingerprint:sha-2567 " + no_colons + "\r\n"), ""},
      {"no fingerprint line", sdp_with("a=setup:actpass\r\n"), ""},
      {"other punctuation", sdp_with("a=fingerprint:sha-256 " + no_colons + "-\r\n"), ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = sdp_sha256_fingerprint(row.sdp);
    if (row.expected.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), core::AppErrorKind::InvalidSignature);
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, row.expected);
    }
  }
}

TEST(SdpSha256Fingerprint, NormalizedFormComparesCaseAndColonsAway) {
  EXPECT_EQ(normalize_sha256_fingerprint(kLower), normalize_sha256_fingerprint(kUpper));
  // 32 bytes at two digits each, with the 31 colons gone.
  EXPECT_EQ(normalize_sha256_fingerprint(kUpper).size(), 64u);
  // Bad input gives an empty string, so code that compares two normalized forms has to rule out
  // the empty one first, or two bad values would match.
  EXPECT_EQ(normalize_sha256_fingerprint("AB:CD"), "");
  // One character too many spoils the whole value; it is not cut off to save the rest.
  EXPECT_EQ(normalize_sha256_fingerprint(std::string(kUpper) + "G"), "");
}

}  // namespace
}  // namespace halvo::webrtc
