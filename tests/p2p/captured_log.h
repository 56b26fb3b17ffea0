// The process logger installed, for the length of one test, with a temporary file as its console
// at every level, and the lines read back. Installing fails (the test fails) when a logger is
// installed already. Whatever logs on other threads must have ended before it goes.
#pragma once

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "core/log.h"
#include "core/log_internal.h"

namespace halvo::p2p::testing {

class CapturedLog {
 public:
  CapturedLog() : console_(std::tmpfile()) {
    EXPECT_NE(console_, nullptr);
    core::LogSettings settings;
    settings.filter = core::LogFilter::from_text_or_default("trace");
    settings.console_colour = false;
    settings.console = console_;
    installed_ = console_ != nullptr && core::install_logging(settings);
    EXPECT_TRUE(installed_) << "a logger was installed already";
  }
  ~CapturedLog() {
    if (installed_)
      core::uninstall_logging_for_test();
    if (console_ != nullptr)
      std::fclose(console_);
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // Everything written so far.
  [[nodiscard]] std::string text() {
    if (console_ == nullptr)
      return {};
    std::fflush(console_);
    std::rewind(console_);
    std::string out;
    for (int c; (c = std::fgetc(console_)) != EOF;)
      out.push_back(static_cast<char>(c));
    std::fseek(console_, 0, SEEK_END);
    return out;
  }

  // The first line that holds `message`, or empty.
  [[nodiscard]] std::string line_with(const std::string& message) {
    const std::string all = text();
    const auto at = all.find(message);
    if (at == std::string::npos)
      return {};
    const auto begin = all.rfind('\n', at);
    const auto end = all.find('\n', at);
    return all.substr(begin == std::string::npos ? 0 : begin + 1,
                      end == std::string::npos
                          ? std::string::npos
                          : end - (begin == std::string::npos ? 0 : begin + 1));
  }

 private:
  std::FILE* console_;
  bool installed_ = false;
};

}  // namespace halvo::p2p::testing
