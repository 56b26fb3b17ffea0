/*
 * Checks the rules that decide what a page may ask of the shell: which addresses and files may be
 * opened, how commands answer bad arguments, and which dialog paths are remembered. The address
 * and file checks are plain functions run over tables. The command tests go through
 * handle_shell_command with a Responder that captures the answer, using either the loopback shell,
 * which refuses clipboard and dialogs, or a stub whose dialogs answer at once.
 */
#include "shell/plugins.h"

#include <gtest/gtest.h>

#include <future>

#include "shell/loopback/loopback_shell.h"

namespace halvo::shell {
namespace {

TEST(OpenableUrlTest, OnlyWebMailAndPhoneLinksLeaveTheApp) {
  struct Row {
    std::string_view url;
    bool ok;
  };
  const Row rows[] = {
      {"https://example.org/a?b=c", true},
      {"HTTP://example.org", true},
      {"mailto:someone@example.org", true},
      {"tel:+15551234", true},
      {"https://", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"halvo://localhost/index.html", false},
      {"smb://host/share", false},
      {"https://example.org/a b", false},
      {"https://example.org/\n", false},
      {"", false},
      {"/usr/bin/xterm", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(is_openable_url(row.url), row.ok) << row.url;
  }
}

TEST(OpenLocalFileTest, FilesThatCouldRunCodeAreNotOpened) {
  struct Row {
    const char* name;
    const char* type;
    bool runs;
  };
  // Either the name or the type is enough to refuse: "launcher.desktop" is refused although its
  // type is text/plain, and "tool" has a harmless name but an executable type. A null type,
  // meaning that it could not be told, counts as able to run code.
  const Row rows[] = {
      {"photo.jpg", "image/jpeg", false},
      {"notes.txt", "text/plain", false},
      {"report.pdf", "application/pdf", false},
      {"launcher.desktop", "text/plain", true},  // the name alone decides
      {"Launcher.DESKTOP", "image/png", true},
      {"app.desktop", "application/x-desktop", true},
      {"tool", "application/x-executable", true},
      {"tool", "application/x-pie-executable", true},
      {"lib.so", "application/x-sharedlib", true},
      {"run.sh", "application/x-shellscript", true},
      {"App.AppImage", "application/vnd.appimage", true},
      {"unknown", nullptr, true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(file_type_may_run_code(row.name, row.type), row.runs) << row.name;
  }
}

// Calls a shell command on a loopback shell (which never runs its loop here) and returns the
// answer: ok flag and JSON.
std::pair<bool, std::string> call(Shell& shell, std::string command, std::string args) {
  std::promise<std::pair<bool, std::string>> answer;
  auto future = answer.get_future();
  InvokeRequest request{command, args, "main", 0};
  Responder responder(command, [&answer](bool ok, std::string json) {
    answer.set_value({ok, std::move(json)});
  });
  EXPECT_TRUE(handle_shell_command(shell, request, responder));
  return future.get();
}

TEST(ShellCommandsTest, ArgumentsAreCheckedAndRefusalsAnsweredAsText) {
  LoopbackShell shell(ShellConfig{});
  struct Row {
    std::string command;
    std::string args;
    bool ok;
    std::string json;
  };
  // Answers are JSON, so a refusal is a quoted string, with the quotes part of the expected text.
  // Arguments that are not JSON give the same message as a missing field. Arguments are checked
  // before the back end is asked: dialog_save without a title gets the argument error, while
  // dialog_open with one reaches the back end and gets its refusal.
  const std::vector<Row> rows = {
      {"shell:show_window", "{}", true, "null"},
      {"shell:notify", R"({"body":"b"})", false,
       R"("invalid args `title` for command `shell:notify`: expected a text")"},
      {"shell:notify", R"({"title":1,"body":"b"})", false,
       R"("invalid args `title` for command `shell:notify`: expected a text")"},
      {"shell:open_url", R"({"url":"file:///etc/passwd"})", false,
       R"("refusing to open this address")"},
      {"shell:open_url", "not json", false,
       R"("invalid args `url` for command `shell:open_url`: expected a text")"},
      {"shell:clipboard_write_text", R"({"text":"x"})", false,
       R"("the browser back end has no clipboard")"},
      {"shell:clipboard_read_text", "{}", false, R"("the browser back end has no clipboard")"},
      {"shell:dialog_open", R"({"title":"Open"})", false,
       R"("the browser back end has no file dialogs")"},
      {"shell:dialog_save", R"({})", false,
       R"("invalid args `title` for command `shell:dialog_save`: expected a text")"},
  };
  for (const Row& row : rows) {
    auto [ok, json] = call(shell, row.command, row.args);
    EXPECT_EQ(ok, row.ok) << row.command << " " << row.args;
    EXPECT_EQ(json, row.json) << row.command << " " << row.args;
  }
  InvokeRequest other{"get_version_info", std::string("{}"), "main", 0};
  Responder untouched("get_version_info", [](bool, std::string) {});
  // False means that the command is not handled here. The second request shows that the "shell:"
  // prefix alone does not make a command known.
  EXPECT_FALSE(handle_shell_command(shell, other, untouched));
  InvokeRequest unknown{"shell:format_disk", std::string("{}"), "main", 0};
  EXPECT_FALSE(handle_shell_command(shell, unknown, untouched));
}

// A shell whose dialogs answer at once: the save dialog with a fixed path, or a cancel.
class AnsweringShell final : public Shell {
 public:
  int run() override { return 0; }
  void exit(int) override {}
  void emit(std::string_view, std::string) override {}
  void show_window() override { ++shown; }
  void hide_window() override { ++hidden; }
  core::Result<void> write_clipboard_text(const std::string&) override { return {}; }
  void read_clipboard_text(Responder responder) override { responder.resolve(R"("")"); }
  // Gives the same answer to open and save dialogs, so any difference in what is remembered comes
  // from the command and not from this stub.
  void choose_file(bool, std::string, std::string, Responder responder) override {
    responder.resolve(answer);
  }
  // JSON text, not a bare path: a chosen file is written with its quotes, and null stands for a
  // cancelled dialog.
  std::string answer = "null";
  int shown = 0;
  int hidden = 0;
};

// The page may bring the window forward; hiding it is not the page's to ask, so the request is
// not a shell command at all (the command table then refuses it as unknown) and the window
// stays.
TEST(ShellCommandsTest, ThePageCanShowTheWindowButNeverHideIt) {
  AnsweringShell shell;
  auto [ok, json] = call(shell, "shell:show_window", "{}");
  EXPECT_TRUE(ok);
  EXPECT_EQ(shell.shown, 1);
  InvokeRequest hide{"shell:hide_window", std::string("{}"), "main", 0};
  bool answered = false;
  Responder responder("shell:hide_window", [&answered](bool, std::string) { answered = true; });
  EXPECT_FALSE(handle_shell_command(shell, hide, responder));
  EXPECT_EQ(shell.hidden, 0);
  // The responder has to stay unused, so that whoever handles the refused command can still answer
  // through it.
  EXPECT_FALSE(answered);
}

TEST(ShellCommandsTest, EachDialogRemembersOnlyThePathsItGave) {
  AnsweringShell shell;
  shell.answer = R"("/home/u/Downloads/clip.mp4")";
  auto [ok, json] = call(shell, "shell:dialog_save", R"({"title":"Save"})");
  EXPECT_TRUE(ok);
  EXPECT_EQ(json, R"("/home/u/Downloads/clip.mp4")");
  // The answer was a quoted JSON string, but the path is looked up without quotes: it is decoded
  // before being remembered. The Open check shows that the two dialogs keep separate memories.
  EXPECT_TRUE(shell.is_remembered_dialog_path(FileDialog::Save, "/home/u/Downloads/clip.mp4"));
  EXPECT_FALSE(shell.is_remembered_dialog_path(FileDialog::Open, "/home/u/Downloads/clip.mp4"));
  // An open dialog's answer may be read, never written.
  shell.answer = R"("/home/u/catalog.json")";
  call(shell, "shell:dialog_open", R"({"title":"Open"})");
  EXPECT_TRUE(shell.is_remembered_dialog_path(FileDialog::Open, "/home/u/catalog.json"));
  EXPECT_FALSE(shell.is_remembered_dialog_path(FileDialog::Save, "/home/u/catalog.json"));
  // A cancelled dialog grants nothing, and neither does a path no dialog gave.
  shell.answer = "null";
  call(shell, "shell:dialog_save", R"({"title":"Save"})");
  call(shell, "shell:dialog_open", R"({"title":"Open"})");
  for (const auto dialog : {FileDialog::Open, FileDialog::Save}) {
    // The cancel answer must not be taken for a file called "null".
    EXPECT_FALSE(shell.is_remembered_dialog_path(dialog, "null"));
    EXPECT_FALSE(shell.is_remembered_dialog_path(dialog, "/etc/passwd"));
    // This spelling leads to /home/u/catalog.json, which the open dialog did give, yet it is
    // refused: a path counts only as the dialog wrote it.
    EXPECT_FALSE(shell.is_remembered_dialog_path(dialog, "/home/u/Downloads/../catalog.json"));
  }
}

}  // namespace
}  // namespace halvo::shell
