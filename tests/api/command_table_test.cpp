#include "api/registry/command_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include "api/api_fixture.h"
#include "api/registry/answer.h"
#include "api/ui_commands.h"

namespace halvo::api {
namespace {

using test::Answer;
using test::ApiHarness;
using test::kUiCommands;

TEST(CommandTableTest, EveryRegisteredNameIsAUiCommandOfItsKind) {
  std::size_t sync = 0;
  std::set<std::size_t> lengths;
  for (const auto& ui_command : kUiCommands) {
    sync += ui_command.kind == CommandKind::Sync ? 1 : 0;
    lengths.insert(ui_command.name.size());
  }
  ASSERT_EQ(sync, 140u);
  ASSERT_EQ(*lengths.begin(), 8u);
  ASSERT_EQ(*lengths.rbegin(), 46u);

  CommandRegistry registry;
  std::set<std::string_view> seen;
  for (const CommandRow& row : registry.rows()) {
    auto ui = std::find_if(kUiCommands.begin(), kUiCommands.end(),
                           [&](const auto& s) { return s.name == row.name; });
    ASSERT_NE(ui, kUiCommands.end()) << row.name << " is not a UI command";
    EXPECT_EQ(ui->kind, row.kind) << row.name;
    EXPECT_TRUE(seen.insert(row.name).second) << row.name;
    EXPECT_NE(row.handler, nullptr) << row.name;
  }
  EXPECT_GE(registry.rows().size(), 17u);
}

// A command answered from memory may run on the shell's reading thread, so it must never wait
// for the pool: each one has answered when the dispatch returns (get_app_status once its
// counts are cached), while a command that reads the database is not offered to the shell.
TEST(CommandTableTest, CommandsAnsweredFromMemoryHaveAnsweredWhenTheDispatchReturns) {
  ApiHarness h;
  ASSERT_TRUE(
      h.call("init_profile", R"({"displayName":"A","masterPassword":"pw","uiLocale":"en"})").ok);
  // The arguments of those that take some; the others are called without.
  const std::map<std::string_view, std::string> args = {
      {"parse_proxy_line", R"({"text":"socks5://127.0.0.1:1080"})"}};
  const auto args_of = [&](std::string_view name) {
    auto it = args.find(name);
    return it == args.end() ? std::string("{}") : it->second;
  };
  std::size_t from_memory = 0;
  for (const CommandRow& row : h.registry.rows()) {
    EXPECT_EQ(h.registry.answers_at_once(row.name), row.cost == CommandCost::FromMemory)
        << row.name;
    if (row.cost != CommandCost::FromMemory) {
      continue;
    }
    ++from_memory;
    EXPECT_TRUE(row.kind == CommandKind::Sync || row.at_once != nullptr)
        << row.name << " would wait for the pool";
    // Fills what it caches.
    ASSERT_TRUE(h.call(std::string(row.name), args_of(row.name)).ok) << row.name;
    // Shared with the sink, which a command that went to the pool would run later.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    shell::InvokeRequest request;
    request.command = std::string(row.name);
    request.body = args_of(row.name);
    shell::Responder responder(request.command,
                               [answered](bool, std::string) { answered->store(true); });
    ASSERT_TRUE(h.registry.invoke_dispatch(h.context, request, responder)) << row.name;
    EXPECT_TRUE(answered->load()) << row.name << " was not answered on the calling thread";
  }
  EXPECT_GE(from_memory, 2u);
  for (std::string_view name : {"get_ui_locale", "list_proxies", "get_version_info_", "x"}) {
    EXPECT_FALSE(h.registry.answers_at_once(name)) << name;
  }
}

// A brief read is an asynchronous command that runs where it is dispatched while its lane is
// free: it has answered when the dispatch returns, as the harness's call answers it.
TEST(CommandTableTest, BriefReadsAnswerOnTheCallingThreadWhileTheirLaneIsFree) {
  ApiHarness h;
  ASSERT_TRUE(
      h.call("init_profile", R"({"displayName":"A","masterPassword":"pw","uiLocale":"en"})").ok);
  std::size_t brief = 0;
  for (const CommandRow& row : h.registry.rows()) {
    if (row.cost != CommandCost::BriefRead) {
      continue;
    }
    ++brief;
    EXPECT_EQ(row.kind, CommandKind::Async) << row.name;
    EXPECT_FALSE(h.registry.answers_at_once(row.name)) << row.name;
    const std::string body = R"({"chatId":"no-such-chat","limit":40})";
    const test::Answer pooled = h.call(std::string(row.name), body);
    auto answer = std::make_shared<std::optional<std::string>>();
    shell::InvokeRequest request;
    request.command = std::string(row.name);
    request.body = body;
    shell::Responder responder(request.command,
                               [answer](bool, std::string json) { *answer = std::move(json); });
    ASSERT_TRUE(h.registry.invoke_dispatch(h.context, request, responder)) << row.name;
    ASSERT_TRUE(answer->has_value()) << row.name << " was not answered on the calling thread";
    EXPECT_EQ(**answer, pooled.json) << row.name;
  }
  EXPECT_GE(brief, 1u);
}

TEST(CommandTableTest, RefusesBadNamesAndDuplicates) {
  auto noop = [](CommandContext&, const shell::InvokeRequest&, shell::Responder&) {};
  const CommandRow too_short[] = {{"quit_ap", CommandKind::Sync, noop}};
  EXPECT_THROW(CommandRegistry{too_short}, std::invalid_argument);
  const CommandRow twice[] = {{"quit_app", CommandKind::Sync, noop},
                              {"quit_app", CommandKind::Async, noop}};
  EXPECT_THROW(CommandRegistry{twice}, std::invalid_argument);
}

// 17.101's edge cases over the real table and real profile stores.
TEST(DispatchTest, EdgeCasesOfNamesAndArguments) {
  ApiHarness h;
  const std::string not_found = test::error_json(core::AppErrorKind::LocalProfileNotFound);
  struct Row {
    std::string name;
    std::string body;
    bool handled;
    bool ok;
    std::string json;  // exact answer; empty: not checked
  };
  const std::string mark = "mark_active_local_profile";
  const std::string unlock = "unlock_local_profile";
  const std::vector<Row> rows = {
      {"quit_app", "{}", true, true, "null"},
      {"Quit_app", "{}", false, false, ""},
      {"quit_app ", "{}", false, false, ""},
      {"quit_ap", "{}", false, false, ""},
      {std::string(36, 'a'), "{}", false, false, ""},
      {std::string(40, 'a'), "{}", false, false, ""},
      {std::string(47, 'a'), "{}", false, false, ""},
      {std::string(7, 'a'), "{}", false, false, ""},
      {"", "{}", false, false, ""},
      // An extra member that no argument asks for is ignored: the body runs.
      {mark, R"({"profileId":"x","extra":[1,2]})", true, false, not_found},
      // snake_case does not satisfy camelCase.
      {mark, R"({"profile_id":"x"})", true, false,
       test::text_json("invalid args `profileId` for command `mark_active_local_profile`: "
                       "command mark_active_local_profile missing required key profileId")},
      // Two missing: only the first in declaration order, from the asynchronous task.
      {unlock, "{}", true, false,
       test::text_json("invalid args `profileId` for command `unlock_local_profile`: "
                       "command unlock_local_profile missing required key profileId")},
      {unlock, R"({"profileId":"x"})", true, false,
       test::text_json("invalid args `masterPassword` for command `unlock_local_profile`: "
                       "command unlock_local_profile missing required key masterPassword")},
      // A number where a text is expected; no conversion.
      {mark, R"({"profileId":42})", true, false,
       test::text_json("invalid args `profileId` for command `mark_active_local_profile`: "
                       "invalid type: integer `42`, expected a string")},
      {mark, R"({"profileId":null})", true, false,
       test::text_json("invalid args `profileId` for command `mark_active_local_profile`: "
                       "invalid type: unit value, expected a string")},
      // A payload that is JSON but not an object holds no members.
      {mark, "[\"x\"]", true, false,
       test::text_json("invalid args `profileId` for command `mark_active_local_profile`: "
                       "command mark_active_local_profile missing required key profileId")},
      // An optional text given as null or left out is absent; as a number it is refused.
      {"delete_local_profile", R"({"profileId":"x","masterPassword":null})", true, false,
       not_found},
      {"delete_local_profile", R"({"profileId":"x"})", true, false, not_found},
      {"delete_local_profile", R"({"profileId":"x","masterPassword":5})", true, false,
       test::text_json("invalid args `masterPassword` for command `delete_local_profile`: "
                       "invalid type: integer `5`, expected a string")},
      // A command without arguments never reads the payload.
      {"lock_profile", "{not json", true, true, "null"},
      {"list_local_profiles", "[]", true, true, ""},
  };
  for (const Row& row : rows) {
    Answer answer = h.call(row.name, row.body);
    EXPECT_EQ(answer.handled, row.handled) << row.name << " " << row.body;
    if (!row.handled) {
      continue;
    }
    EXPECT_EQ(answer.ok, row.ok) << row.name << " " << row.body << " -> " << answer.json;
    if (!row.json.empty()) {
      EXPECT_EQ(answer.json, row.json) << row.name << " " << row.body;
    }
    // The arguments as a back end hands them once it has parsed the call: the same answer.
    auto parsed = codec::parse_json_value(row.body);
    if (!parsed) {
      continue;
    }
    shell::InvokeRequest request;
    request.command = row.name;
    request.body = *std::move(parsed);
    Answer from_value = h.call_with(h.registry, std::move(request));
    EXPECT_TRUE(from_value.handled) << row.name << " " << row.body;
    EXPECT_EQ(from_value.ok, answer.ok) << row.name << " " << row.body;
    EXPECT_EQ(from_value.json, answer.json) << row.name << " " << row.body;
  }
  EXPECT_EQ(h.port.quits, 2);
}

TEST(DispatchTest, ARawBytePayloadFailsAtTheFirstArgumentOnly) {
  ApiHarness h;
  Answer answer = h.call_bytes("mark_active_local_profile");
  EXPECT_EQ(answer.json,
            test::text_json("invalid args `profileId` for command `mark_active_local_profile`: "
                            "command mark_active_local_profile expected a value for key "
                            "profileId but the IPC call used a bytes payload"));
  Answer version = h.call_bytes("get_version_info");
  EXPECT_TRUE(version.ok);
}

void throwing_sync(CommandContext&, const shell::InvokeRequest&, shell::Responder&) {
  throw std::runtime_error("boom \"sync\"");
}
void throwing_async(CommandContext&, const shell::InvokeRequest&, shell::Responder&) {
  throw std::runtime_error("boom");
}
void failing_writer(CommandContext&, const shell::InvokeRequest&, shell::Responder& responder) {
  resolve_with(responder, [](codec::JsonWriter& writer) {
    writer.begin_object();
    throw std::length_error("too long");
  });
}
void forgetful(CommandContext&, const shell::InvokeRequest&, shell::Responder&) {}

TEST(DispatchTest, ABodyThatThrowsOrFailsToEncodeStillAnswersItsCall) {
  ApiHarness h;
  const CommandRow rows[] = {
      {"throwing_sync", CommandKind::Sync, &throwing_sync},
      {"throwing_async", CommandKind::Async, &throwing_async},
      {"failing_writer", CommandKind::Async, &failing_writer},
      {"forgetful_body", CommandKind::Async, &forgetful},
  };
  CommandRegistry registry(rows);
  auto request = [](std::string name) {
    shell::InvokeRequest r;
    r.command = std::move(name);
    return r;
  };
  Answer sync = h.call_with(registry, request("throwing_sync"));
  EXPECT_FALSE(sync.ok);
  EXPECT_EQ(sync.json, R"({"code":"internal","message":"boom \"sync\""})");
  Answer async = h.call_with(registry, request("throwing_async"));
  EXPECT_EQ(async.json, R"({"code":"internal","message":"join error: boom"})");
  Answer writer = h.call_with(registry, request("failing_writer"));
  EXPECT_FALSE(writer.ok);
  EXPECT_EQ(writer.json, "\"JSON error: too long\"");
  Answer dropped = h.call_with(registry, request("forgetful_body"));
  EXPECT_FALSE(dropped.ok);
  // The same registry keeps answering.
  Answer again = h.call_with(registry, request("throwing_sync"));
  EXPECT_FALSE(again.ok);
}

}  // namespace
}  // namespace halvo::api
