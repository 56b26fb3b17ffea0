// A result the caller goes on without: a failure leaves one warning naming the operation and the
// error; a success, whatever its value, leaves nothing.
#include "core/log_if_failed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/captured_console.h"

namespace halvo::core {
namespace {

class LogIfFailed : public CapturedConsole {
 protected:
  void SetUp() override {
    LogSettings settings;
    settings.console_colour = false;
    install(settings);
  }
};

TEST_F(LogIfFailed, AFailureIsOneWarningWithTheOperationAndTheError) {
  log_if_failed(Logger("halvo::test::writes"), "record_route_dial_success",
                Result<void>(std::unexpected(AppError::internal("disk I/O error"))));
  const std::string text = console_text();
  EXPECT_NE(text.find("WARN"), std::string::npos) << text;
  EXPECT_NE(text.find("halvo::test::writes"), std::string::npos) << text;
  EXPECT_NE(text.find("operation=record_route_dial_success"), std::string::npos) << text;
  EXPECT_NE(text.find("disk I/O error"), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

TEST_F(LogIfFailed, SuccessLogsNothing) {
  const Logger logger("halvo::test::writes");
  log_if_failed(logger, "set_message_failed", Result<void>());
  log_if_failed(logger, "touch_contact_last_seen", Result<bool>(false));
  EXPECT_EQ(console_text(), "");
}

}  // namespace
}  // namespace halvo::core
