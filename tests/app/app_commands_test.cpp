#include "app/app_commands.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>

#include "app/command_dispatch.h"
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

// An asynchronous call still queued when the dispatcher goes (the shell is torn down before the
// blocking pool is joined) runs on what it keeps alive and answers.
TEST(CommandDispatcherTest, AQueuedCallOutlivesTheDispatcher) {
  boost::asio::thread_pool pool(1);
  std::promise<void> release;
  boost::asio::post(pool, [gate = release.get_future().share()] { gate.wait(); });
  auto answered = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  {
    CommandDispatcher dispatcher(app_commands(AppCommandContext{}), pool);
    shell::InvokeRequest request;
    request.command = "unlock_profile";
    shell::Responder responder(request.command, [answered](bool ok, std::string json) {
      answered->set_value({ok, std::move(json)});
    });
    ASSERT_TRUE(dispatcher.invoke_dispatch(request, responder));
  }
  release.set_value();
  auto [ok, json] = answered->get_future().get();
  EXPECT_FALSE(ok);
  EXPECT_NE(json.find("missing required key masterPassword"), std::string::npos) << json;
  pool.join();
}

}  // namespace
}  // namespace halvo::app
