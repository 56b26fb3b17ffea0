#include "app/app_commands.h"

#include <gtest/gtest.h>

#include "crypto/random.h"

namespace halvo::app {
namespace {

TEST(SessionConversionTest, KeysAndTextsSurviveTheRoundTrip) {
  storage::UnlockedSession session{"Alice",
                                   "pid",
                                   "pk",
                                   "fp",
                                   crypto::Ed25519KeyPair::generate(),
                                   crypto::SecretBytes(std::size_t{32})};
  session.storage_key.data()[0] = 7;
  UnlockedSession app = to_app_session(session.clone(), "profile-id");
  EXPECT_EQ(app.profile_id, "profile-id");
  EXPECT_EQ(app.display_name, "Alice");
  storage::UnlockedSession back = to_storage_session(app);
  EXPECT_EQ(back.public_id, "pid");
  EXPECT_TRUE(back.storage_key.equals(session.storage_key.view()));
  EXPECT_EQ(back.signing_key.public_key(), session.signing_key.public_key());
}

TEST(AppPortTest, WithoutStateTheProfileIsLockedAndShellActionsStillWork) {
  int quits = 0;
  AppCommandContext context;
  context.quit = [&quits] { ++quits; };
  context.read_close_to_tray = [] { return core::Result<std::optional<std::string>>("1"); };
  auto port = app_commands(std::move(context));
  EXPECT_FALSE(port->session().has_value());
  EXPECT_FALSE(port->switch_active_profile("/tmp").has_value());
  auto stored = port->close_to_tray_setting();
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, "1");
  port->quit();
  EXPECT_EQ(quits, 1);
}

}  // namespace
}  // namespace halvo::app
