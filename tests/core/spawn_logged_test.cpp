// Coroutine roots: what escapes one is logged with its text and the failure callback runs;
// cancellation is quiet; a root that ends normally logs nothing.
#include "core/spawn_logged.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/captured_console.h"

namespace halvo::core {
namespace {

namespace asio = boost::asio;

class SpawnLogged : public CapturedConsole {
 protected:
  void SetUp() override {
    LogSettings settings;
    settings.console_colour = false;
    install(settings);
  }
};

TEST_F(SpawnLogged, AnExceptionEscapingARootIsLoggedWithItsTextThenTheCallbackRuns) {
  asio::io_context io;
  int failures = 0;
  spawn_logged(
      io,
      []() -> asio::awaitable<void> {
        throw std::runtime_error("reader lost its socket");
        co_return;
      },
      Logger("halvo::test::roots"), "reader loop", [&failures] { ++failures; });
  io.run();
  EXPECT_EQ(failures, 1);
  const std::string text = console_text();
  EXPECT_NE(text.find("ERROR"), std::string::npos) << text;
  EXPECT_NE(text.find("halvo::test::roots"), std::string::npos) << text;
  EXPECT_NE(text.find("coroutine failed root=\"reader loop\" err=\"reader lost its socket\""),
            std::string::npos)
      << text;
}

TEST_F(SpawnLogged, NormalEndAndCancellationLogNoError) {
  asio::io_context io;
  int failures = 0;
  spawn_logged(
      io, []() -> asio::awaitable<void> { co_return; }, Logger("halvo::test::roots"), "quiet root",
      [&failures] { ++failures; });
  asio::steady_timer timer(io, std::chrono::hours(1));
  spawn_logged(
      io, [&timer]() -> asio::awaitable<void> { co_await timer.async_wait(asio::use_awaitable); },
      Logger("halvo::test::roots"), "waiting root", [&failures] { ++failures; });
  io.poll();
  timer.cancel();
  io.run();
  EXPECT_EQ(failures, 1);  // cancellation still ends the root abnormally
  EXPECT_EQ(console_text().find("ERROR"), std::string::npos) << console_text();
}

}  // namespace
}  // namespace halvo::core
