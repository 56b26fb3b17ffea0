// A test fixture that installs the process logger with a temporary file as its console and
// reads back what was written.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/log.h"
#include "core/log_internal.h"

namespace halvo::core {

// Installs a logger whose console is a temporary file, and reads back what was written.
class CapturedConsole : public ::testing::Test {
 protected:
  void TearDown() override {
    uninstall_logging_for_test();
    if (console_ != nullptr)
      std::fclose(console_);
  }

  void install(LogSettings settings) {
    console_ = std::tmpfile();
    ASSERT_NE(console_, nullptr);
    settings.console = console_;
    ASSERT_TRUE(install_logging(settings));
  }

  std::string console_text() {
    std::fflush(console_);
    std::rewind(console_);
    std::string text;
    for (int c; (c = std::fgetc(console_)) != EOF;)
      text.push_back(static_cast<char>(c));
    return text;
  }

  std::FILE* console_ = nullptr;
};

}  // namespace halvo::core
