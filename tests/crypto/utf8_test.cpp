// The UTF-8 rule that decrypted text fields must pass (RFC 3629).
#include "crypto/detail/utf8.h"

#include <gtest/gtest.h>

#include "crypto/test_hex.h"

namespace halvo::crypto::detail {
namespace {

// Runs is_valid_utf8 over byte sequences written as hex, which lets the table hold ill-formed text
// without putting it in the source. Many rows come in pairs on either side of a limit: ed9fbf
// (U+D7FF) passes and eda080 (U+D800) fails.
TEST(Utf8, AcceptsWellFormedAndRefusesEveryIllFormedShape) {
  struct Row {
    const char* name;
    std::string_view hex;
    bool valid;
  };
  // An overlong form spends more bytes than its value needs: c0af would decode to 0x2f, which fits
  // in one byte.
  const Row rows[] = {
      {"empty", "", true},
      {"ascii with nul", "610062", true},
      {"two bytes", "c3a9", true},
      {"three bytes", "e282ac", true},
      {"four bytes", "f09f9982", true},
      {"U+D7FF", "ed9fbf", true},
      {"U+E000", "ee8080", true},
      {"U+10FFFF", "f48fbfbf", true},
      {"lone continuation", "80", false},
      {"overlong two bytes", "c0af", false},
      {"overlong c1", "c1bf", false},
      {"overlong three bytes", "e080af", false},
      {"overlong four bytes", "f08082af", false},
      {"surrogate U+D800", "eda080", false},
      {"surrogate U+DFFF", "edbfbf", false},
      {"above U+10FFFF", "f4908080", false},
      {"f5 lead", "f5808080", false},
      {"ff", "ff", false},
      {"truncated two", "c3", false},
      {"truncated three", "e282", false},
      {"truncated four", "f09f99", false},
      {"bad second byte", "c328", false},
      {"bad third byte", "e28228", false},
      {"bad fourth byte", "f09f9928", false},
      {"valid then truncated", "61c3a9e2", false},
  };
  for (const Row& row : rows) {
    const core::Bytes bytes = testing::hex(row.hex);
    // The text carries its length, so 610062 is checked as three bytes and does not end at the
    // nul.
    EXPECT_EQ(is_valid_utf8(core::as_text(bytes)), row.valid) << row.name;
  }
}

}  // namespace
}  // namespace halvo::crypto::detail
