// Connect policy: the stored texts and the exact comparison.
#include "storage/connect_policy.h"

#include <gtest/gtest.h>

#include "outbox_fixture.h"

namespace halvo::storage {
namespace {

// Writes texts and enum values under the app_meta key connect_policy and reads them back through
// get_connect_policy, on the fixture's own database.
class ConnectPolicyTest : public testing::DeliveryDb {};

TEST_F(ConnectPolicyTest, StoredTextsReadExactly) {
  EXPECT_EQ(*get_connect_policy(storage_), ConnectPolicy::Standard);  // no row
  struct Case {
    const char* stored;
    ConnectPolicy policy;
  };
  // Each case overwrites the row of the one before. Reading neither trims nor folds case: a single
  // space before or after lan_only yields Standard, not an error.
  const Case cases[] = {
      {"lan_only", ConnectPolicy::LanOnly},
      {"degraded_no_uplink", ConnectPolicy::DegradedNoUplink},
      {"standard", ConnectPolicy::Standard},
      {"LAN_ONLY", ConnectPolicy::Standard},
      {" lan_only", ConnectPolicy::Standard},
      {"lan_only ", ConnectPolicy::Standard},
      {"", ConnectPolicy::Standard},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(storage_.set_app_meta("connect_policy", c.stored).has_value());
    EXPECT_EQ(*get_connect_policy(storage_), c.policy) << '"' << c.stored << '"';
  }
  EXPECT_FALSE(connect_policy_lan_only(ConnectPolicy::Standard));
  EXPECT_TRUE(connect_policy_lan_only(ConnectPolicy::LanOnly));
  EXPECT_TRUE(connect_policy_lan_only(ConnectPolicy::DegradedNoUplink));
}

TEST_F(ConnectPolicyTest, WriteRoundTripsAndReplaces) {
  for (auto policy :
       {ConnectPolicy::DegradedNoUplink, ConnectPolicy::LanOnly, ConnectPolicy::Standard}) {
    ASSERT_TRUE(set_connect_policy(storage_, policy).has_value());
    EXPECT_EQ(*get_connect_policy(storage_), policy);
  }
  // The query joins the value and the row count: three writes that replace leave one row, read as
  // "standard" followed by 1. Standard is written last so that the expected text is known.
  EXPECT_EQ(scalar("SELECT value || COUNT(*) FROM app_meta WHERE key = 'connect_policy'"),
            "standard1");
}

}  // namespace
}  // namespace halvo::storage
