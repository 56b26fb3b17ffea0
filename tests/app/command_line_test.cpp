// The program's command line: its own options start it, help and version answer, and anything
// else refuses the start with what was not understood.
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvo::app {
namespace {

TEST(CommandLineTest, OnlyTheProgramsOwnOptionsStartIt) {
  struct Row {
    std::vector<std::string> args;
    CommandLineAction action;
    std::string complaint;
  };
  const std::vector<Row> rows = {
      {{}, CommandLineAction::Run, ""},
      {{"--halvo-serve"}, CommandLineAction::Run, ""},
      {{"--halvo-autostart", "--halvo-data-dir=\"/d\""}, CommandLineAction::Run, ""},
      // The folder after the option is its value even when it looks like an option.
      {{"--halvo-data-dir", "--bogus", "--halvo-serve"}, CommandLineAction::Run, ""},
      {{"--halvo-data-dir"}, CommandLineAction::Run, ""},  // refused by the folder check
      {{"-h"}, CommandLineAction::Help, ""},
      {{"--halvo-serve", "--bogus", "--help"}, CommandLineAction::Help, ""},
      {{"--version"}, CommandLineAction::Version, ""},
      {{"--version", "--bogus"}, CommandLineAction::Version, ""},
      {{"--bogus"}, CommandLineAction::Refuse, "unknown option '--bogus'"},
      {{"--halvo-serve", "--frobnicate"},
       CommandLineAction::Refuse,
       "unknown option '--frobnicate'"},
      {{"--halvo-serve", "-x", "-y"}, CommandLineAction::Refuse, "unknown option '-x'"},
      {{"--halvo-data-dirs"}, CommandLineAction::Refuse, "unknown option '--halvo-data-dirs'"},
      {{"--Halvo-Serve"}, CommandLineAction::Refuse, "unknown option '--Halvo-Serve'"},
      {{"folder"}, CommandLineAction::Refuse, "unexpected argument 'folder'"},
      {{std::string(100, 'a')},
       CommandLineAction::Refuse,
       "unexpected argument '" + std::string(64, 'a') + "...'"},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args{"halvo"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const CommandLineCheck check = check_command_line(args);
    const std::string shown = ::testing::PrintToString(row.args);
    EXPECT_EQ(check.action, row.action) << shown;
    EXPECT_EQ(check.complaint, row.complaint) << shown;
  }
}

}  // namespace
}  // namespace halvo::app
