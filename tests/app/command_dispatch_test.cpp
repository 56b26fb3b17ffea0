/*
 * Checks that a dispatcher takes a call only when its name equals a table entry exactly, runs Sync
 * bodies on the calling thread and Async bodies on a thread pool, and still answers a call whose
 * body throws. The fixture builds one dispatcher over four commands, and each test reads the
 * answer through a future that also records the answering thread. The async body blocks on a
 * promise that the test sets, so the moment between dispatch and answer can be observed. Two
 * further suites need no fixture: one has the constructor refuse bad tables, the other pins the
 * wording of argument errors.
 */
#include "app/command_dispatch.h"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <future>
#include <thread>

namespace halvo::app {
namespace {

struct Answer {
  bool ok = false;
  std::string json;
  std::thread::id thread;
};

// A responder whose answer lands in a future.
std::pair<shell::Responder, std::future<Answer>> make_responder(const std::string& name) {
  // The callback shares ownership of the promise, so the promise lives as long as the responder
  // may still answer. A second answer would call set_value again, which throws std::future_error.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  shell::Responder responder(name, [promise](bool ok, std::string json) {
    promise->set_value(Answer{ok, std::move(json), std::this_thread::get_id()});
  });
  return {std::move(responder), std::move(future)};
}

class CommandDispatchTest : public ::testing::Test {
 protected:
  CommandDispatchTest()
      : dispatcher_(
            {
                {"quit_app", CommandKind::Sync,
                 [](const shell::InvokeRequest&, shell::Responder r) { r.resolve("null"); }},
                {"get_version_info", CommandKind::Sync,
                 [](const shell::InvokeRequest& req, shell::Responder r) {
                   // Echoes the request body, so a test can tell that its own text reached the
                   // command. std::get throws if the body holds something other than a string.
                   r.resolve(std::get<std::string>(req.body));
                 }},
                {"request_bootstrap_catalog_from_connected_peers", CommandKind::Async,
                 [this](const shell::InvokeRequest&, shell::Responder r) {
                   // Occupies a pool thread until release_ is set. A promise hands out its future
                   // once, so a fixture can run this command a single time.
                   release_.get_future().wait();
                   r.resolve("\"async\"");
                 }},
                {"throwing_command", CommandKind::Sync,
                 [](const shell::InvokeRequest&, shell::Responder) -> void {
                   throw std::runtime_error("boom");
                 }},
            },
            pool_) {}

  // Joins before the members go, because a running body still uses release_. A test that
  // dispatches the async command must set release_, or this join never returns.
  ~CommandDispatchTest() override { pool_.join(); }

  // Declared before dispatcher_, which is constructed with the pool and must be destroyed before
  // it.
  boost::asio::thread_pool pool_{2};
  std::promise<void> release_;
  CommandDispatcher dispatcher_;
};

TEST_F(CommandDispatchTest, OnlyExactNamesAreHandled) {
  struct Row {
    std::string name;
    bool handled;
  };
  // The near misses vary case, spaces and length; "quit_apq" has the length of "quit_app" and
  // differs in its last letter. The 47-letter row is one longer than the table's longest name. The
  // async command is left out because nothing here sets release_.
  const Row rows[] = {
      {"quit_app", true},
      {"Quit_app", false},
      {"quit_app ", false},
      {"quit_ap", false},
      {" quit_app", false},
      {"quit_apq", false},
      {"QUIT_APP", false},
      {"get_version_info", true},
      {"get_version_infos", false},
      {"", false},
      {std::string(36, 'a'), false},
      {std::string(40, 'a'), false},
      {std::string(47, 'a'), false},
      {std::string(200, 'q'), false},
  };
  for (const Row& row : rows) {
    shell::InvokeRequest request{row.name, std::string("{}"), "main"};
    auto [responder, answer] = make_responder(row.name);
    EXPECT_EQ(dispatcher_.invoke_dispatch(request, responder), row.handled) << row.name;
    // Not handled: the call is still the shell's to answer.
    EXPECT_EQ(responder.answered(), row.handled) << row.name;
  }
}

TEST_F(CommandDispatchTest, SyncRunsBeforeReturnOnTheCallerAndAsyncOnThePool) {
  shell::InvokeRequest sync{"get_version_info", std::string(R"({"extra":1})"), "main"};
  auto [sync_responder, sync_answer] = make_responder("get_version_info");
  ASSERT_TRUE(dispatcher_.invoke_dispatch(sync, sync_responder));
  // A zero timeout only polls, so this passes only if the answer was set before invoke_dispatch
  // returned.
  ASSERT_EQ(sync_answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  Answer got = sync_answer.get();
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(got.json, R"({"extra":1})");
  EXPECT_EQ(got.thread, std::this_thread::get_id());

  shell::InvokeRequest async{"request_bootstrap_catalog_from_connected_peers", std::string("{}"),
                             "main"};
  auto [async_responder, async_answer] = make_responder(async.command);
  ASSERT_TRUE(dispatcher_.invoke_dispatch(async, async_responder));
  // The dispatch returned while the body still waits to be released.
  EXPECT_EQ(async_answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  release_.set_value();
  Answer later = async_answer.get();
  EXPECT_TRUE(later.ok);
  EXPECT_EQ(later.json, "\"async\"");
  EXPECT_NE(later.thread, std::this_thread::get_id());
}

TEST_F(CommandDispatchTest, ABodyThatThrowsStillAnswersItsCall) {
  shell::InvokeRequest request{"throwing_command", std::string("{}"), "main"};
  auto [responder, answer] = make_responder("throwing_command");
  ASSERT_TRUE(dispatcher_.invoke_dispatch(request, responder));
  Answer got = answer.get();
  EXPECT_FALSE(got.ok);
  // The body leaves by exception without using its responder, so the expected answer is the text
  // for a dropped call, a JSON string with its quotes.
  EXPECT_EQ(got.json, R"("command throwing_command was dropped without an answer")");
  release_.set_value();
}

TEST(CommandTableTest, RefusesBadNamesAndDuplicates) {
  boost::asio::thread_pool pool(1);
  auto noop = [](const shell::InvokeRequest&, shell::Responder) {};
  EXPECT_THROW(CommandDispatcher({{"short", CommandKind::Sync, noop}}, pool),
               std::invalid_argument);
  // The two entries differ in kind, yet the shared name alone is enough for the refusal.
  EXPECT_THROW(
      CommandDispatcher(
          {{"same_name", CommandKind::Sync, noop}, {"same_name", CommandKind::Async, noop}}, pool),
      std::invalid_argument);
  pool.join();
}

TEST(ArgumentRejectionTest, TextsNameKeyAndCommandAsTheUiExpects) {
  EXPECT_EQ(invalid_args_text("contactId", "sync_peer_avatar_for_contact",
                              missing_key_reason("sync_peer_avatar_for_contact", "contactId")),
            "invalid args `contactId` for command `sync_peer_avatar_for_contact`: command "
            "sync_peer_avatar_for_contact missing required key contactId");
  EXPECT_EQ(invalid_args_text("b64", "inspect_backup_bytes",
                              bytes_payload_reason("inspect_backup_bytes", "b64")),
            "invalid args `b64` for command `inspect_backup_bytes`: command inspect_backup_bytes "
            "expected a value for key b64 but the IPC call used a bytes payload");
}

}  // namespace
}  // namespace halvo::app
