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
