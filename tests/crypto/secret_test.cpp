#include "crypto/secret.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/bytes.h"

namespace halvo::crypto {
namespace {

TEST(SecretBytes, PrintingShowsOnlyTheLength) {
  SecretBytes secret(core::as_bytes("hunter2-secret"));
  std::ostringstream stream;
  stream << secret;
  EXPECT_EQ(stream.str(), "SecretBytes(<14 bytes>)");
  // GoogleTest's own printer (used in assertion failures) goes through PrintTo.
  EXPECT_EQ(::testing::PrintToString(secret), "SecretBytes(<14 bytes>)");
}

TEST(SecretBytes, MoveCloneAndClearKeepOwnershipClear) {
  SecretBytes original(core::as_bytes("key material"));
  SecretBytes copy = original.clone();
  EXPECT_TRUE(copy.equals(original.view()));
  EXPECT_NE(copy.data(), original.data());

  SecretBytes moved(std::move(original));
  EXPECT_EQ(original.size(), 0u);  // NOLINT(bugprone-use-after-move): checking the moved-from state
  EXPECT_TRUE(moved.equals(core::as_bytes("key material")));

  SecretBytes assigned(4);
  assigned = std::move(moved);
  EXPECT_TRUE(assigned.equals(core::as_bytes("key material")));

  assigned.clear();
  EXPECT_TRUE(assigned.empty());
  EXPECT_EQ(assigned.data(), nullptr);
}

TEST(ConstantTimeEqual, ComparesContentAndLength) {
  struct Row {
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  const Row rows[] = {
      {"", "", true},
      {"abcdef", "abcdef", true},
      {"abcdef", "abcdeg", false},
      {"abcdef", "bbcdef", false},
      {"abcdef", "abcde", false},
      {"", "a", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(constant_time_equal(core::as_bytes(row.a), core::as_bytes(row.b)), row.equal)
        << row.a << " vs " << row.b;
  }
}

// The compare goes eight bytes at a time and then byte by byte: a difference anywhere, in the
// words or the tail, at lengths around those steps, in the lowest or the highest bit.
TEST(ConstantTimeEqual, FindsADifferenceAtEveryPositionOfEveryLength) {
  for (const std::size_t size : {0, 1, 7, 8, 9, 15, 16, 17, 33}) {
    core::Bytes a(size);
    for (std::size_t i = 0; i < size; ++i) {
      a[i] = static_cast<std::uint8_t>(i * 37 + 1);
    }
    EXPECT_TRUE(constant_time_equal(a, core::Bytes(a))) << size;
    for (std::size_t at = 0; at < size; ++at) {
      for (const std::uint8_t bit : {0x01, 0x80}) {
        core::Bytes b = a;
        b[at] ^= bit;
        EXPECT_FALSE(constant_time_equal(a, b)) << size << " bytes, differing at " << at;
        EXPECT_FALSE(constant_time_equal(b, a)) << size << " bytes, differing at " << at;
      }
    }
  }
}

TEST(SecureWipe, ZeroesSpansAndEmptiesContainers) {
  core::Bytes bytes = core::to_bytes("password");
  secure_wipe(std::span<std::uint8_t>(bytes));
  EXPECT_EQ(bytes, core::Bytes(8, 0));

  secure_wipe(bytes);
  EXPECT_TRUE(bytes.empty());

  std::string text = "a long enough password to live on the heap";
  secure_wipe(text);
  EXPECT_TRUE(text.empty());
}

}  // namespace
}  // namespace halvo::crypto
