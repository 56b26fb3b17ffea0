#include "p2p/base/own_members.h"

#include <gtest/gtest.h>

#include "p2p/base/own_protocols.h"

namespace halvo::p2p {
namespace {

// The routing type has one alternative per row of the own-protocol table, in row order, so a
// protocol added to the table cannot be routed until it has an arm.
TEST(OwnMembers, OneAlternativePerOwnProtocolInTableOrder) {
  const auto rows = own_protocols();
  ASSERT_EQ(rows.size(), kOwnMemberNames.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto member = own_member(rows[i].member);
    ASSERT_TRUE(member.has_value()) << rows[i].member;
    EXPECT_EQ(member->index(), i) << rows[i].member;
  }
  // Only member names: a protocol id or an unknown name is not an own member.
  EXPECT_FALSE(own_member("/halvo/direct-message/1.0.0").has_value());
  EXPECT_FALSE(own_member("").has_value());
  EXPECT_FALSE(own_member("direct-message").has_value());
}

}  // namespace
}  // namespace halvo::p2p
