#include "shell/loopback/loopback_shell.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "core/captured_console.h"
#include "shell/asset_fixture.h"
#include "shell/loopback/page_threads.h"
#include "shell/loopback_client.h"

namespace halvo::shell {
namespace {

using testing::HeaderMap;
using testing::http_request;
using testing::WsClient;

// The arguments of a call as JSON text: the text the shell handed on, or the value it parsed
// written back in its members' order.
std::string args_text(const InvokeBody& body) {
  if (const auto* value = std::get_if<codec::Value>(&body)) {
    auto text = codec::to_json_string(*value, codec::JsonStyle::Compact, codec::MapOrder::AsStored);
    return text ? *std::move(text) : std::string("\"unwritable\"");
  }
  return std::get<std::string>(body);
}

// A loopback shell on a system-chosen port with a small page, a command handler that knows a
// few commands and a scheme that echoes what it received.
class LoopbackShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    assets_.add("/index.html", "<style nonce=\"__HALVO_STYLE_NONCE__\"></style><p>boot</p>")
        .add("/assets/index-00000000.js", "export {}")
        .page_hash("/index.html", "'sha256-BOOT'");
    ShellConfig config;
    config.assets = &assets_.set();
    config.commands = [this](InvokeRequest& request, Responder& responder) {
      return handle(request, responder);
    };
    // "now_<name>" is <name> run where its call was read.
    config.answers_at_once = [](std::string_view command) { return command.starts_with("now_"); };
    // "kept_<text>" is answered with <text> by the first look; "kept_throw" throws in it; every
    // other call is left to the commands. Every name asked is noted.
    config.answer_kept = [this](const InvokeRequest& request, Responder& responder) {
      {
        std::lock_guard lock(kept_mutex_);
        kept_asked_.push_back(request.command);
      }
      if (request.command == "kept_throw") {
        throw std::runtime_error("the look failed");
      }
      if (!request.command.starts_with("kept_")) {
        return false;
      }
      kept_on_ui_thread_ = std::this_thread::get_id() == run_thread_;
      Responder taken = std::move(responder);
      taken.resolve(boost::json::serialize(boost::json::string(request.command.substr(5))));
      return true;
    };
    config.schemes["halvo-media"] = [](SchemeRequest request, SchemeResponder responder) {
      std::thread([request = std::move(request), responder = std::move(responder)]() mutable {
        std::string range;
        for (const auto& [name, value] : request.headers) {
          if (name == "range") {
            range = value;
          }
        }
        responder.respond(
            SchemeResponse{206,
                           {{"Content-Type", "video/mp4"}, {"Content-Range", "bytes 0-3/10"}},
                           request.method + " " + request.uri + " " + range});
      }).detach();
    };
    shell_ = std::make_unique<LoopbackShell>(std::move(config));
    ASSERT_TRUE(shell_->listen());
    port_ = shell_->port();
    runner_ = std::async(std::launch::async, [this] {
      run_thread_ = std::this_thread::get_id();
      return shell_->run();
    });
  }

  void TearDown() override {
    release_block();
    shell_->exit(0);
    runner_.wait();
    shell_.reset();
  }

  bool handle(InvokeRequest& request, Responder& responder) {
    if (request.window_label != "main") {
      return false;
    }
    if (request.command.starts_with("now_")) {
      request.command.erase(0, 4);
    }
    if (request.command == "get_version_info") {
      on_ui_thread_ = std::this_thread::get_id() == run_thread_;
      Responder taken = std::move(responder);
      taken.resolve(R"({"app_version":"1.26.60"})");
      return true;
    }
    if (request.command == "echo_args") {
      Responder taken = std::move(responder);
      if (const auto* bytes = std::get_if<core::Bytes>(&request.body)) {
        taken.resolve(fmt::format("{}", bytes->size()));
      } else {
        taken.resolve(args_text(request.body));
      }
      return true;
    }
    if (request.command == "drop_me") {
      Responder taken = std::move(responder);
      return true;  // answered by the responder's destructor
    }
    if (request.command == "quit_now") {
      Responder taken = std::move(responder);
      taken.resolve("null");
      shell_->exit(0);
      return true;
    }
    if (request.command == "hold_answer") {
      std::lock_guard lock(held_mutex_);
      held_.push_back(std::move(responder));
      return true;
    }
    if (request.command == "block_until_released") {
      // Holds the page thread that runs it, as a command stuck on a disk or a lock would; a
      // bound keeps a failing test from hanging.
      std::unique_lock lock(block_mutex_);
      ++blocked_;
      block_changed_.notify_all();
      bool released =
          block_changed_.wait_for(lock, std::chrono::seconds(5), [this] { return released_; });
      --blocked_;
      Responder taken = std::move(responder);
      taken.resolve(released ? "\"released\"" : "\"gave up\"");
      return true;
    }
    if (request.command == "emit_then_answer") {
      // An event sent by a command before its answer reaches the page before the answer.
      Responder taken = std::move(responder);
      shell_->emit("before-answer", args_text(request.body));
      taken.resolve("\"after\"");
      return true;
    }
    if (request.command == "answer_later") {
      std::thread([r = std::move(responder)]() mutable { r.resolve("\"later\""); }).detach();
      return true;
    }
    return false;
  }

  // What the page's own requests carry: its origin; the token rides in the address.
  HeaderMap page_headers() const { return {{"Origin", fmt::format("http://127.0.0.1:{}", port_)}}; }
  std::string ipc() const { return "/ipc?t=" + shell_->token(); }

  // Connects a page and makes one round trip, so that its session is registered before an event
  // goes out.
  void connect_page(WsClient& ws) {
    ASSERT_EQ(ws.connect(port_, ipc(), page_headers()), 0u);
    call(ws, R"({"id":0,"cmd":"get_version_info"})");
  }

  // Waits until `count` block_until_released calls hold their threads at once; false when they
  // do not within a bound (no thread was left to run the last one).
  [[nodiscard]] bool wait_until_blocked(int count = 1) {
    std::unique_lock lock(block_mutex_);
    return block_changed_.wait_for(lock, std::chrono::seconds(5),
                                   [this, count] { return blocked_ >= count; });
  }
  void release_block() {
    std::lock_guard lock(block_mutex_);
    released_ = true;
    block_changed_.notify_all();
  }

  boost::json::object call(WsClient& ws, const std::string& message) {
    ws.send(message);
    return boost::json::parse(ws.receive()).as_object();
  }

  testing::AssetFixture assets_;
  std::unique_ptr<LoopbackShell> shell_;
  std::uint16_t port_ = 0;
  std::future<int> runner_;
  std::thread::id run_thread_;
  std::atomic<bool> on_ui_thread_{true};
  std::atomic<bool> kept_on_ui_thread_{true};
  std::mutex kept_mutex_;  // guards kept_asked_
  std::vector<std::string> kept_asked_;
  std::mutex held_mutex_;  // guards held_
  std::vector<Responder> held_;
  std::mutex block_mutex_;  // guards blocked_ and released_
  std::condition_variable block_changed_;
  int blocked_ = 0;  // block_until_released calls holding their thread now
  bool released_ = false;
};

// One raw request over TCP; the status code of the answer (0 when the connection closed
// without one).
unsigned raw_http_status(std::uint16_t port, const std::string& request) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket socket(ioc);
  socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port});
  boost::system::error_code ec;
  boost::asio::write(socket, boost::asio::buffer(request), ec);
  std::string reply;
  char chunk[4096];
  for (;;) {
    std::size_t n = socket.read_some(boost::asio::buffer(chunk), ec);
    reply.append(chunk, n);
    if (ec) {
      break;
    }
  }
  if (!reply.starts_with("HTTP/1.1 ") || reply.size() < 12) {
    return 0;
  }
  return static_cast<unsigned>(std::stoul(reply.substr(9, 3)));
}

TEST_F(LoopbackShellTest, TokenInTheAddressServesThePageAndNoCookieCarriesIt) {
  auto page = http_request(port_, "/?t=" + shell_->token());
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<p>boot</p>"), std::string::npos);
  EXPECT_EQ(page.body.find("__HALVO_STYLE_NONCE__"), std::string::npos);
  std::string csp = page.header("content-security-policy");
  EXPECT_NE(csp.find("script-src 'self' 'sha256-BOOT'"), std::string::npos) << csp;
  EXPECT_NE(csp.find("'nonce-"), std::string::npos);
  // A cookie of 127.0.0.1 would go to every other local port the browser opens.
  EXPECT_EQ(page.header("set-cookie"), "");
  EXPECT_EQ(page.header("referrer-policy"), "no-referrer");

  // The page's scripts load by plain addresses: the public bundle needs no token.
  auto script = http_request(port_, "/assets/index-00000000.js", page_headers());
  EXPECT_EQ(script.status, 200u);
  EXPECT_EQ(script.body, "export {}");
  EXPECT_EQ(script.header("content-security-policy"), "");
  EXPECT_EQ(script.header("set-cookie"), "");
}

TEST_F(LoopbackShellTest, RefusesRequestsWithoutTokenOrFromForeignHostsAndOrigins) {
  const std::string good = "/?t=" + shell_->token();
  const std::string good_cookie = fmt::format("halvo_token_{}={}", port_, shell_->token());
  std::string wrong = shell_->token();
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  struct Row {
    std::string name;
    std::string target;
    HeaderMap headers;
    unsigned status;
  };
  const std::vector<Row> rows = {
      {"no token", "/", {}, 401},
      {"no token for the document by name", "/index.html", {}, 401},
      {"wrong token", "/?t=" + wrong, {}, 401},
      // A cookie is no way in, whatever it holds.
      {"the token as a cookie", "/", {{"Cookie", good_cookie}}, 401},
      {"the token as a cookie for a scheme",
       "/halvo-media/attachment/x",
       {{"Cookie", good_cookie}},
       401},
      {"foreign origin", good, {{"Origin", "http://evil.example"}}, 403},
      {"null origin", good, {{"Origin", "null"}}, 403},
      {"rebinding host", good, {{"Host", "evil.example"}}, 403},
      {"other port in host", good, {{"Host", fmt::format("127.0.0.1:{}", port_ + 1)}}, 403},
      {"rebinding host for an asset", "/assets/index-00000000.js", {{"Host", "evil.example"}}, 403},
      {"foreign origin for an asset",
       "/assets/index-00000000.js",
       {{"Origin", "http://evil.example"}},
       403},
      {"scheme without token", "/halvo-media/attachment/x", {}, 401},
      {"good token", good, {}, 200},
      {"good token and origin", good, {{"Origin", fmt::format("http://localhost:{}", port_)}}, 200},
  };
  for (const Row& row : rows) {
    auto reply = http_request(port_, row.target, row.headers);
    EXPECT_EQ(reply.status, row.status) << row.name;
    if (row.status != 200) {
      EXPECT_EQ(reply.body.find("boot"), std::string::npos) << row.name;
    }
  }
}

TEST_F(LoopbackShellTest, WebSocketHandshakeNeedsTokenAndOwnOrigin) {
  std::string cookie = fmt::format("halvo_token_{}={}", port_, shell_->token());
  std::string origin = fmt::format("http://127.0.0.1:{}", port_);
  struct Row {
    std::string name;
    std::string target;
    HeaderMap headers;
    unsigned status;
  };
  const std::vector<Row> rows = {
      {"no origin", ipc(), {}, 403},
      {"foreign origin", ipc(), {{"Origin", "http://127.0.0.1:1"}}, 403},
      {"no token", "/ipc", {{"Origin", origin}}, 401},
      {"the token as a cookie", "/ipc", {{"Cookie", cookie}, {"Origin", origin}}, 401},
      {"ok", ipc(), {{"Origin", origin}}, 0},
  };
  for (const Row& row : rows) {
    WsClient ws;
    EXPECT_EQ(ws.connect(port_, row.target, row.headers), row.status) << row.name;
  }
}

TEST_F(LoopbackShellTest, CallsAreAnsweredOnceOffTheUiThreadAndUnknownNamesRejected) {
  WsClient ws;
  ASSERT_EQ(ws.connect(port_, ipc(), page_headers()), 0u);

  auto version = call(ws, R"({"id":1,"cmd":"get_version_info","args":{}})");
  EXPECT_EQ(version.at("id").as_int64(), 1);
  EXPECT_TRUE(version.at("ok").as_bool());
  EXPECT_EQ(version.at("value").as_object().at("app_version").as_string(), "1.26.60");
  EXPECT_FALSE(on_ui_thread_.load());

  struct Row {
    std::string message;
    bool ok;
    std::string value;  // serialized value or error
  };
  const std::vector<Row> rows = {
      {R"({"id":2,"cmd":"Get_version_info"})", false, R"("Command Get_version_info not found")"},
      {R"({"id":3,"cmd":"get_version_info "})", false, R"("Command get_version_info  not found")"},
      {R"({"id":4,"cmd":"say \"hi\""})", false, R"("Command say \"hi\" not found")"},
      {R"({"id":5,"cmd":"echo_args","args":{"chatId":"c1","n":[1,2]}})", true,
       R"({"chatId":"c1","n":[1,2]})"},
      {R"({"id":6,"cmd":"echo_args"})", true, R"({})"},
      {R"({"id":7,"cmd":"echo_args","bytes":"AAECAw=="})", true, "4"},
      {R"({"id":8,"cmd":"echo_args","bytes":"not base64"})", false,
       R"("malformed call: bytes payload is not base64")"},
      {R"({"id":9,"cmd":"drop_me"})", false, R"("command drop_me was dropped without an answer")"},
      {R"({"id":10,"cmd":"answer_later"})", true, R"("later")"},
      {R"({"id":11})", false, R"("malformed call: no command name")"},
      // The same, answered where the call was read.
      {R"({"id":12,"cmd":"now_get_version_info"})", true, R"({"app_version":"1.26.60"})"},
      {R"({"id":13,"cmd":"now_echo_args","args":{"chatId":"c1","n":[1,2]}})", true,
       R"({"chatId":"c1","n":[1,2]})"},
      {R"({"id":14,"cmd":"now_echo_args","bytes":"AAECAw=="})", true, "4"},
      {R"({"id":15,"cmd":"now_drop_me"})", false,
       R"("command now_drop_me was dropped without an answer")"},
      {R"({"id":16,"cmd":"now_answer_later"})", true, R"("later")"},
  };
  for (const Row& row : rows) {
    auto reply = call(ws, row.message);
    EXPECT_EQ(reply.at("ok").as_bool(), row.ok) << row.message;
    EXPECT_EQ(boost::json::serialize(reply.at(row.ok ? "value" : "error")), row.value)
        << row.message;
  }
}

// The first look answers what it kept, off the UI thread, before any command runs; what it
// leaves goes to the commands as before, and a shell command never goes to it. A look that
// throws answers its call with the failure, as a command that throws does.
TEST_F(LoopbackShellTest, AKeptAnswerIsAskedFirstAndWhatItLeavesGoesToTheCommands) {
  WsClient ws;
  ASSERT_EQ(ws.connect(port_, ipc(), page_headers()), 0u);
  struct Row {
    std::string message;
    bool asked;  // whether the look was asked
    bool ok;
    std::string value;  // serialized value or error
  };
  const std::vector<Row> rows = {
      {R"({"id":1,"cmd":"kept_listing"})", true, true, R"("listing")"},
      {R"({"id":2,"cmd":"echo_args","args":{"n":2}})", true, true, R"({"n":2})"},
      {R"({"id":3,"cmd":"now_get_version_info"})", true, true, R"({"app_version":"1.26.60"})"},
      {R"({"id":4,"cmd":"no_such_command"})", true, false,
       R"("Command no_such_command not found")"},
      {R"({"id":5,"cmd":"kept_throw"})", true, false, R"("command failed: the look failed")"},
      {R"({"id":6,"cmd":"shell:open_url","args":{}})", false, false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    {
      std::lock_guard lock(kept_mutex_);
      kept_asked_.clear();
    }
    auto reply = call(ws, row.message);
    EXPECT_EQ(reply.at("ok").as_bool(), row.ok);
    if (!row.value.empty()) {
      EXPECT_EQ(boost::json::serialize(reply.at(row.ok ? "value" : "error")), row.value);
    }
    std::lock_guard lock(kept_mutex_);
    const auto name = boost::json::parse(row.message).at("cmd").as_string();
    EXPECT_EQ(kept_asked_,
              row.asked ? std::vector<std::string>{std::string(name)} : std::vector<std::string>{});
  }
  EXPECT_FALSE(kept_on_ui_thread_.load());
}

TEST_F(LoopbackShellTest, ManyConcurrentCallsEachGetTheirOwnAnswer) {
  WsClient ws;
  ASSERT_EQ(ws.connect(port_, ipc(), page_headers()), 0u);
  constexpr int kCalls = 200;
  for (int i = 0; i < kCalls; ++i) {
    // Every third one answered where it was read, between the others.
    ws.send(fmt::format(R"({{"id":{},"cmd":"{}echo_args","args":{{"i":{}}}}})", i,
                        i % 3 == 0 ? "now_" : "", i));
  }
  std::vector<int> seen(kCalls, 0);
  for (int i = 0; i < kCalls; ++i) {
    auto reply = boost::json::parse(ws.receive()).as_object();
    int id = static_cast<int>(reply.at("id").as_int64());
    ASSERT_GE(id, 0);
    ASSERT_LT(id, kCalls);
    EXPECT_EQ(reply.at("value").as_object().at("i").as_int64(), id);
    ++seen[static_cast<std::size_t>(id)];
  }
  for (int count : seen) {
    EXPECT_EQ(count, 1);
  }
}

// A member of a message as JSON text; empty when it has none.
std::string member(const boost::json::object& message, std::string_view key) {
  const boost::json::value* value = message.if_contains(key);
  return value == nullptr ? std::string() : boost::json::serialize(*value);
}

// While one call holds the thread that runs it, the pages are still served: what each row does
// arrives while the call is held (the test releases it only then, so the held call answers
// "released"; one that gave up waiting shows that nothing was served meanwhile), and the held
// call is answered once.
TEST_F(LoopbackShellTest, ACommandThatHoldsItsThreadHoldsUpNoOtherCallOrEvent) {
  struct Row {
    std::string name;
    // Sends or emits on the held page or on another one; returns the page to read from.
    std::function<WsClient*(WsClient& held, WsClient& other)> act;
    std::string expected;  // the message that must arrive, as its "id" or "event" member
  };
  const std::vector<Row> rows = {
      {"a call from the same page",
       [](WsClient& held, WsClient&) {
         held.send(R"({"id":2,"cmd":"echo_args","args":{"n":2}})");
         return &held;
       },
       "2"},
      {"a call answered where it was read, from the same page",
       [](WsClient& held, WsClient&) {
         held.send(R"({"id":2,"cmd":"now_echo_args","args":{"n":2}})");
         return &held;
       },
       "2"},
      {"a call answered from another thread",
       [](WsClient& held, WsClient&) {
         held.send(R"({"id":2,"cmd":"answer_later"})");
         return &held;
       },
       "2"},
      {"a call from another page",
       [](WsClient&, WsClient& other) {
         other.send(R"({"id":7,"cmd":"get_version_info"})");
         return &other;
       },
       "7"},
      {"an event",
       [this](WsClient& held, WsClient&) {
         shell_->emit("app-status", R"({"state":"ready"})");
         return &held;
       },
       "\"app-status\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      std::lock_guard lock(block_mutex_);
      blocked_ = 0;
      released_ = false;
    }
    WsClient held;
    WsClient other;
    ASSERT_NO_FATAL_FAILURE(connect_page(held));
    ASSERT_NO_FATAL_FAILURE(connect_page(other));

    held.send(R"({"id":1,"cmd":"block_until_released"})");
    ASSERT_TRUE(wait_until_blocked());
    WsClient* page = row.act(held, other);
    auto first = boost::json::parse(page->receive()).as_object();
    std::string key = member(first, "id");
    EXPECT_EQ(key.empty() ? member(first, "event") : key, row.expected)
        << boost::json::serialize(first);
    release_block();

    auto answer = boost::json::parse(held.receive()).as_object();
    EXPECT_EQ(member(answer, "id"), "1") << boost::json::serialize(answer);
    EXPECT_EQ(member(answer, "value"), "\"released\"") << boost::json::serialize(answer);
    // Exactly once: a round trip after the release sees no second answer to the held call.
    auto after = call(held, R"({"id":3,"cmd":"get_version_info"})");
    EXPECT_EQ(after.at("id").as_int64(), 3);
  }
}

// Long commands held at once, each on its own page, as the states poll of a long chat, a chat
// list refresh and an export can be: while all but one of the page threads are held, another
// page's call is still answered, and every held call is answered once when released.
TEST_F(LoopbackShellTest, LongCommandsAtOnceHoldUpNoOtherCallWhileAThreadIsLeft) {
  constexpr int kHeld = static_cast<int>(detail::PageThreads::kRunners) - 1;
  std::vector<std::unique_ptr<WsClient>> held;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(std::make_unique<WsClient>());
    ASSERT_NO_FATAL_FAILURE(connect_page(*held.back()));
    held.back()->send(fmt::format(R"({{"id":{},"cmd":"block_until_released"}})", 100 + i));
    ASSERT_TRUE(wait_until_blocked(i + 1)) << "held " << i;
  }
  WsClient other;
  ASSERT_NO_FATAL_FAILURE(connect_page(other));
  auto reply = call(other, R"({"id":7,"cmd":"get_version_info"})");
  EXPECT_EQ(reply.at("id").as_int64(), 7);
  release_block();
  for (int i = 0; i < kHeld; ++i) {
    auto answer = boost::json::parse(held[static_cast<std::size_t>(i)]->receive()).as_object();
    EXPECT_EQ(member(answer, "id"), std::to_string(100 + i)) << boost::json::serialize(answer);
    EXPECT_EQ(member(answer, "value"), "\"released\"") << boost::json::serialize(answer);
  }
}

TEST_F(LoopbackShellTest, EventsReachEveryConnectedPage) {
  WsClient first;
  WsClient second;
  ASSERT_NO_FATAL_FAILURE(connect_page(first));
  ASSERT_NO_FATAL_FAILURE(connect_page(second));
  shell_->emit("app-status", R"({"state":"ready"})");
  for (WsClient* ws : {&first, &second}) {
    auto event = boost::json::parse(ws->receive()).as_object();
    EXPECT_EQ(event.at("event").as_string(), "app-status");
    EXPECT_EQ(event.at("payload").as_object().at("state").as_string(), "ready");
  }
}

// Whether the command runs on a thread of its own or where its call was read, and alternating.
TEST_F(LoopbackShellTest, AnEventSentBeforeAnAnswerArrivesBeforeIt) {
  for (const std::string mode : {"", "now_", "alternating"}) {
    SCOPED_TRACE(mode);
    WsClient ws;
    ASSERT_NO_FATAL_FAILURE(connect_page(ws));
    for (int i = 1; i <= 50; ++i) {
      const std::string prefix = mode == "alternating" ? (i % 2 == 0 ? "now_" : "") : mode;
      ws.send(
          fmt::format(R"({{"id":{},"cmd":"{}emit_then_answer","args":{{"n":{}}}}})", i, prefix, i));
      auto event = boost::json::parse(ws.receive()).as_object();
      ASSERT_EQ(member(event, "event"), R"("before-answer")") << "call " << i;
      EXPECT_EQ(event.at("payload").as_object().at("n").as_int64(), i);
      auto answer = boost::json::parse(ws.receive()).as_object();
      ASSERT_EQ(answer.at("id").as_int64(), i);
      EXPECT_EQ(member(answer, "value"), R"("after")");
    }
  }
}

// A command marked as answering at once that holds its thread after all (a disk that hangs a
// status's file check) holds up only its own page: another page's calls and the events are
// still served, and the held call is answered once when it is released.
TEST_F(LoopbackShellTest, ACommandAnsweredWhereItWasReadThatHoldsItsThreadHoldsUpNoOtherPage) {
  WsClient held;
  WsClient other;
  ASSERT_NO_FATAL_FAILURE(connect_page(held));
  ASSERT_NO_FATAL_FAILURE(connect_page(other));
  held.send(R"({"id":1,"cmd":"now_block_until_released"})");
  ASSERT_TRUE(wait_until_blocked());
  auto reply = call(other, R"({"id":7,"cmd":"now_get_version_info"})");
  EXPECT_EQ(reply.at("id").as_int64(), 7);
  shell_->emit("app-status", R"({"state":"ready"})");
  auto event = boost::json::parse(other.receive()).as_object();
  EXPECT_EQ(member(event, "event"), R"("app-status")");
  release_block();
  // The held answer and the event sent meanwhile, in either order, then the page goes on.
  std::set<std::string> got;
  for (int i = 0; i < 2; ++i) {
    auto message = boost::json::parse(held.receive()).as_object();
    got.insert(message.contains("event") ? member(message, "event")
                                         : member(message, "id") + member(message, "value"));
  }
  EXPECT_EQ(got, (std::set<std::string>{R"("app-status")", R"(1"released")"}));
  EXPECT_EQ(call(held, R"({"id":3,"cmd":"now_get_version_info"})").at("id").as_int64(), 3);
}

TEST_F(LoopbackShellTest, APageThatStopsReadingIsCutOffInsteadOfQueueingWithoutBound) {
  WsClient ws;
  ASSERT_EQ(ws.connect(port_, ipc(), page_headers()), 0u);
  call(ws, R"({"id":1,"cmd":"get_version_info"})");
  // 12000 events of 16 KiB: far more than the socket buffers hold while the page reads nothing.
  std::string payload = "\"" + std::string(16 * 1024, 'x') + "\"";
  constexpr int kEvents = 12000;
  for (int i = 0; i < kEvents; ++i) {
    shell_->emit("bulk", payload);
  }
  int received = 0;
  try {
    for (; received < kEvents; ++received) {
      (void)ws.receive();
    }
  } catch (const std::exception&) {
  }
  EXPECT_LT(received, kEvents) << "the connection should have been closed";
}

TEST_F(LoopbackShellTest, SchemeRequestsReachTheirHandlerWithTheTokenStripped) {
  HeaderMap headers = page_headers();
  headers["Range"] = "bytes=0-3";
  auto reply = http_request(
      port_, "/halvo-media/attachment/a%20b?purpose=poster&t=" + shell_->token(), headers);
  EXPECT_EQ(reply.status, 206u);
  EXPECT_EQ(reply.header("content-type"), "video/mp4");
  EXPECT_EQ(reply.header("content-range"), "bytes 0-3/10");
  EXPECT_EQ(reply.body, "GET halvo-media://localhost/attachment/a%20b?purpose=poster bytes=0-3");

  auto by_query =
      http_request(port_, "/halvo-media/attachment/x?t=" + shell_->token() + "&purpose=poster", {});
  EXPECT_EQ(by_query.status, 206u);
  EXPECT_EQ(by_query.body, "GET halvo-media://localhost/attachment/x?purpose=poster ");
}

TEST(LoopbackShellRunTest, ExitCodeAndFailedSetupAreReturnedByRun) {
  ShellConfig config;
  config.setup = [] { return false; };
  LoopbackShell failing(std::move(config));
  EXPECT_EQ(failing.run(), -1);

  ShellConfig ok;
  LoopbackShell* self = nullptr;
  ok.setup = [&self] {
    self->exit(3);
    return true;
  };
  LoopbackShell shell(std::move(ok));
  self = &shell;
  ASSERT_TRUE(shell.listen());
  EXPECT_EQ(shell.url(), fmt::format("http://127.0.0.1:{}/?t={}", shell.port(), shell.token()));
  EXPECT_EQ(shell.run(), 3);
}

TEST(LoopbackShellLifetimeTest, ASchemeAnswerAfterTheShellIsGoneGoesNowhere) {
  std::promise<SchemeResponder> held;
  ShellConfig config;
  config.schemes["halvo-media"] = [&held](SchemeRequest, SchemeResponder responder) {
    held.set_value(std::move(responder));
  };
  auto shell = std::make_unique<LoopbackShell>(std::move(config));
  ASSERT_TRUE(shell->listen());
  auto runner = std::async(std::launch::async, [&shell] { return shell->run(); });
  std::uint16_t port = shell->port();
  std::string target = "/halvo-media/attachment/a?t=" + shell->token();
  auto client = std::async(std::launch::async, [port, target] {
    try {
      return std::optional<unsigned>(http_request(port, target).status);
    } catch (const std::exception&) {
      return std::optional<unsigned>();
    }
  });
  // The answer is still owed (as by a request queued on a pool) when the shell goes.
  SchemeResponder responder = held.get_future().get();
  shell->exit(0);
  EXPECT_EQ(runner.get(), 0);
  shell.reset();
  responder.respond(SchemeResponse{200, {}, "too late"});
  EXPECT_EQ(client.get(), std::nullopt);
}

// What escapes a connection's coroutine is logged with the root's name, and the shell goes on
// serving other connections.
class LoopbackShellLogTest : public core::CapturedConsole {
 protected:
  void SetUp() override {
    core::LogSettings settings;
    settings.console_colour = false;
    install(settings);
  }
};

TEST_F(LoopbackShellLogTest, AnExceptionEscapingAConnectionIsLoggedAndServingGoesOn) {
  ShellConfig config;
  // Not a std::exception, so the scheme call's own catch lets it through to the root.
  config.schemes["halvo-throw"] = [](SchemeRequest, SchemeResponder) { throw 42; };
  config.schemes["halvo-ok"] = [](SchemeRequest, SchemeResponder responder) {
    responder.respond(SchemeResponse{200, {}, "fine"});
  };
  LoopbackShell shell(std::move(config));
  ASSERT_TRUE(shell.listen());
  auto runner = std::async(std::launch::async, [&shell] { return shell.run(); });
  std::string query = "?t=" + shell.token();
  EXPECT_ANY_THROW(http_request(shell.port(), "/halvo-throw/x" + query));
  // The failed root was logged on the shell's one thread before it accepted this connection.
  EXPECT_EQ(http_request(shell.port(), "/halvo-ok/x" + query).body, "fine");
  shell.exit(0);
  EXPECT_EQ(runner.get(), 0);
  const std::string text = console_text();
  EXPECT_NE(text.find("halvo::shell::loopback_shell"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(coroutine failed root="loopback http session" err="unknown exception")"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace halvo::shell

namespace halvo::shell {
namespace {

TEST_F(LoopbackShellTest, MalformedCallsWithAnIdAreAnsweredAndTheRestDropped) {
  WsClient ws;
  ASSERT_EQ(ws.connect(port_, ipc(), page_headers()), 0u);
  struct Row {
    std::string message;
    std::string answer;  // the whole answer; empty: no answer at all
  };
  const std::vector<Row> rows = {
      {R"({"id":"a","cmd":"get_version_info"})",
       R"({"id":"a","ok":false,"error":"malformed call: the id must be an integer"})"},
      {R"({"id":1.5,"cmd":"get_version_info"})",
       R"({"id":1.5E0,"ok":false,"error":"malformed call: the id must be an integer"})"},
      {R"({"id":7})", R"({"id":7,"ok":false,"error":"malformed call: no command name"})"},
      {"{not json", ""},
      {"", ""},
      {"[1,2]", ""},
      {R"({"cmd":"get_version_info"})", ""},
      {R"({"id":null,"cmd":"get_version_info"})", ""},
  };
  for (const Row& row : rows) {
    ws.send(row.message);
    // A well-formed call after each row: its answer comes next when the row got none.
    ws.send(R"({"id":99,"cmd":"echo_args","args":1})");
    if (!row.answer.empty()) {
      EXPECT_EQ(ws.receive(), row.answer) << row.message;
    }
    EXPECT_EQ(ws.receive(), R"({"id":99,"ok":true,"value":1})") << row.message;
  }
}

// A call whose text does not parse is still answered when it carries an integer id: nesting
// too deep for the parser, a lone surrogate, bytes after the object, bytes that are not UTF-8
// (only a binary frame can carry them). Without a usable id it is dropped as before.
TEST_F(LoopbackShellTest, UnparsableCallsWithAnIdAreAnsweredWithAnError) {
  WsClient ws;
  ASSERT_EQ(ws.connect(port_, ipc(), page_headers()), 0u);
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  struct Row {
    std::string name;
    std::string message;
    bool binary;
    std::string id;  // the id answered; empty: no answer at all
  };
  const std::vector<Row> rows = {
      {"deep nesting", R"({"id":21,"cmd":"echo_args","args":)" + deep + "}", false, "21"},
      {"lone surrogate", R"({"id":22,"cmd":"echo_args","args":"\ud800"})", false, "22"},
      {"trailing bytes", R"({"id":23,"cmd":"echo_args"} x)", false, "23"},
      {"not UTF-8 in a binary frame", "{\"id\":24,\"cmd\":\"echo_args\",\"args\":\"\xff\xfe\"}",
       true, "24"},
      {"id after a deep and a broken member",
       R"({"args":)" + deep + R"(,"cmd":"\ud800\"x","id":-25})", false, "-25"},
      {"negative id with trailing bytes", R"({"id":-7,"cmd":"x"}})", false, "-7"},
      {"fractional id", R"({"id":2.5,"cmd":"x"} x)", false, ""},
      {"id too large", R"({"id":99999999999999999999,"cmd":"x"} x)", false, ""},
      {"id inside args only", R"({"args":{"id":3},"cmd":"x"} x)", false, ""},
      {"no object", R"([{"id":4}] x)", false, ""},
      {"unterminated before the id", R"({"cmd":"x)", false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.binary) {
      ws.send_binary(row.message);
    } else {
      ws.send(row.message);
    }
    ws.send(R"({"id":99,"cmd":"echo_args","args":1})");
    if (!row.id.empty()) {
      auto answer = boost::json::parse(ws.receive()).as_object();
      EXPECT_EQ(member(answer, "id"), row.id);
      EXPECT_EQ(member(answer, "ok"), "false");
      EXPECT_TRUE(std::string(answer.at("error").as_string())
                      .starts_with("malformed call: the message is not valid JSON"))
          << boost::json::serialize(answer);
    }
    EXPECT_EQ(ws.receive(), R"({"id":99,"ok":true,"value":1})");
  }
}

// Answers count in a page's bytes in flight until they are written, as calls do: forty large
// answers given while the page reads nothing do not all pile up in the program; those beyond the
// bound are refused at once, every call is still answered once, and when the page has read what
// was queued its calls go through again.
TEST_F(LoopbackShellTest, AnswersWaitingForAPageThatDoesNotReadAreBoundedByBytesInFlight) {
  WsClient ws;
  ASSERT_EQ(ws.connect(port_, ipc(), page_headers()), 0u);
  constexpr int kCalls = 40;
  for (int id = 0; id < kCalls; ++id) {
    ws.send(fmt::format(R"({{"id":{},"cmd":"hold_answer"}})", id));
  }
  const std::string big = "\"" + std::string(6 * 1024 * 1024, 'x') + "\"";
  for (;; std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
    std::lock_guard lock(held_mutex_);
    if (held_.size() == kCalls) {
      for (auto& r : held_) {
        r.resolve(big);
      }
      held_.clear();
      break;
    }
  }
  int ok = 0;
  int refused = 0;
  std::vector<int> seen(kCalls, 0);
  for (int i = 0; i < kCalls; ++i) {
    auto reply = boost::json::parse(ws.receive()).as_object();
    const auto id = static_cast<std::size_t>(reply.at("id").as_int64());
    ASSERT_LT(id, seen.size());
    ++seen[id];
    if (reply.at("ok").as_bool()) {
      EXPECT_EQ(reply.at("value").as_string().size(), big.size() - 2);
      ++ok;
    } else {
      EXPECT_EQ(reply.at("error").as_string(),
                "answer refused: too many bytes in flight; wait for earlier answers");
      ++refused;
    }
  }
  EXPECT_EQ(seen, std::vector<int>(kCalls, 1));
  // 64 MiB in flight and what the socket buffers took: a dozen of 6 MiB at most.
  EXPECT_LE(ok, 16);
  EXPECT_EQ(ok + refused, kCalls);
  EXPECT_EQ(call(ws, R"({"id":99,"cmd":"echo_args","args":1})").at("ok").as_bool(), true);
}

// The frames of the first message a raw WebSocket client receives after sending `call` as one
// masked text frame, with the message's payload put together.
struct ReceivedFrames {
  struct Frame {
    bool fin;
    int opcode;
    std::size_t length;
  };
  std::vector<Frame> frames;
  std::string payload;
};
ReceivedFrames frames_of_answer(std::uint16_t port, const std::string& target,
                                const std::string& origin, const std::string& call) {
  namespace asio = boost::asio;
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  socket.connect({asio::ip::make_address_v4("127.0.0.1"), port});
  asio::write(socket, asio::buffer(fmt::format(
                          "GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\n"
                          "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\nOrigin: {}\r\n\r\n",
                          target, port, origin)));
  std::string rest;
  const auto read_more = [&] {
    char chunk[65536];
    const std::size_t got = socket.read_some(asio::buffer(chunk));
    rest.append(chunk, got);
  };
  while (rest.find("\r\n\r\n") == std::string::npos) {
    read_more();
  }
  rest.erase(0, rest.find("\r\n\r\n") + 4);
  // A client's frame is masked; a zero mask leaves the payload as it is.
  std::string frame = "\x81";
  // The length in its shortest form, as the protocol asks.
  if (call.size() < 126) {
    frame.push_back(static_cast<char>(0x80 | call.size()));
  } else {
    const int bytes = call.size() < 65536 ? 2 : 8;
    frame.push_back(static_cast<char>(0x80 | (bytes == 2 ? 126 : 127)));
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
      frame.push_back(static_cast<char>((call.size() >> shift) & 0xFF));
    }
  }
  frame.append(4, '\0').append(call);
  asio::write(socket, asio::buffer(frame));
  const auto take = [&](std::size_t n) {
    while (rest.size() < n) {
      read_more();
    }
    std::string bytes = rest.substr(0, n);
    rest.erase(0, n);
    return bytes;
  };
  ReceivedFrames received;
  for (;;) {
    const std::string header = take(2);
    const auto b0 = static_cast<unsigned char>(header[0]);
    std::size_t length = static_cast<unsigned char>(header[1]) & 0x7F;
    const std::size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (extended > 0) {
      length = 0;
      for (unsigned char byte : take(extended)) {
        length = (length << 8) | byte;
      }
    }
    received.frames.push_back({(b0 & 0x80) != 0, b0 & 0x0F, length});
    received.payload += take(length);
    if ((b0 & 0x80) != 0) {
      return received;
    }
  }
}

// A message leaves as one frame in one write, however large: a chat page of ~27 KB was cut
// into seven 4 KiB frames, each its own write and its own read on the page's side.
TEST_F(LoopbackShellTest, EachAnswerLeavesAsOneFrame) {
  const std::string origin = fmt::format("http://127.0.0.1:{}", port_);
  for (std::size_t size : {10u, 4096u, 4097u, 27000u, 300000u}) {
    SCOPED_TRACE(size);
    const std::string text(size, 'x');
    const std::string expected = R"({"id":1,"ok":true,"value":")" + text + R"("})";
    ReceivedFrames received = frames_of_answer(
        port_, ipc(), origin, R"({"id":1,"cmd":"echo_args","args":")" + text + R"("})");
    ASSERT_EQ(received.frames.size(), 1u);
    EXPECT_TRUE(received.frames[0].fin);
    EXPECT_EQ(received.frames[0].opcode, 1);  // text
    EXPECT_EQ(received.frames[0].length, expected.size());
    EXPECT_EQ(received.payload, expected);
  }
}

TEST_F(LoopbackShellTest, AnUnknownNameIsEchoedOnlyInPart) {
  WsClient ws;
  ASSERT_EQ(ws.connect(port_, ipc(), page_headers()), 0u);
  std::string name(100 * 1024, 'a');
  auto reply = call(ws, R"({"id":1,"cmd":")" + name + R"("})");
  EXPECT_EQ(reply.at("error").as_string(), "Command " + std::string(64, 'a') + "... not found");
  // A cut never splits a character: 63 ASCII bytes and a two-byte letter.
  auto accented = call(
      ws, R"({"id":2,"cmd":")" + std::string(63, 'b') + "\u00e9" + std::string(10, 'c') + R"("})");
  EXPECT_EQ(accented.at("error").as_string(), "Command " + std::string(63, 'b') + "... not found");
}

TEST_F(LoopbackShellTest, ACallThatQuitsIsAnsweredAndThePageGetsACloseFrame) {
  WsClient ws;
  ASSERT_EQ(ws.connect(port_, ipc(), page_headers()), 0u);
  ws.send(R"({"id":1,"cmd":"quit_now"})");
  EXPECT_EQ(ws.receive(), R"({"id":1,"ok":true,"value":null})");
  try {
    (void)ws.receive();
    ADD_FAILURE() << "expected the close frame";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::beast::websocket::error::closed);
  }
  // The loop has ended: the shell's run() returns.
  EXPECT_EQ(runner_.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST_F(LoopbackShellTest, BadHttpIsAnsweredWithItsStatus) {
  const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", port_);
  struct Row {
    std::string request;
    unsigned status;
  };
  const std::vector<Row> rows = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET / HTTP/9\r\n" + host + "\r\n", 400},
      {"GET / HTTP/1.1\r\n" + host + "X-Big: " + std::string(17 * 1024, 'x') + "\r\n\r\n", 431},
      {"POST / HTTP/1.1\r\n" + host + "Content-Length: 2000000\r\n\r\n", 413},
      {"GET / HTTP/1.1\r\n" + host + "\r\n", 401},  // readable: the usual answer
  };
  for (const Row& row : rows) {
    EXPECT_EQ(raw_http_status(port_, row.request), row.status) << row.request.substr(0, 40);
  }
}

TEST_F(LoopbackShellTest, BytesInFlightOfAPageAreBounded) {
  WsClient ws;
  ASSERT_EQ(ws.connect(port_, ipc(), page_headers()), 0u);
  const std::string big(25 * 1024 * 1024, 'x');
  for (int id = 1; id <= 3; ++id) {
    ws.send(fmt::format(R"({{"id":{},"cmd":"hold_answer","args":{{"b":"{}"}}}})", id, big));
  }
  // Two held calls of 25 MiB fit; the third is refused at once.
  auto refused = boost::json::parse(ws.receive()).as_object();
  EXPECT_EQ(refused.at("id").as_int64(), 3);
  EXPECT_NE(std::string(refused.at("error").as_string()).find("too many bytes in flight"),
            std::string::npos);
  {
    std::lock_guard lock(held_mutex_);
    ASSERT_EQ(held_.size(), 2u);
    for (auto& r : held_) {
      r.resolve("true");
    }
    held_.clear();
  }
  (void)ws.receive();
  (void)ws.receive();
  // Answered calls no longer count.
  ws.send(fmt::format(R"({{"id":4,"cmd":"echo_args","args":{{"b":"{}"}}}})", big.substr(0, 10)));
  EXPECT_EQ(ws.receive(), R"({"id":4,"ok":true,"value":{"b":"xxxxxxxxxx"}})");
}

// The idle watch on page connections, with a short interval: a page that answers the pings stays
// connected through many intervals, one that answers nothing is pinged and then closed.
class LoopbackIdleTest : public ::testing::Test {
 protected:
  static constexpr auto kIdle = std::chrono::milliseconds(40);

  void SetUp() override {
    ShellConfig config;
    config.commands = [](InvokeRequest& request, Responder& responder) {
      Responder taken = std::move(responder);
      taken.resolve(fmt::format("\"{}\"", request.command));
      return true;
    };
    LoopbackOptions options;
    options.page_idle_ping = kIdle;
    shell_ = std::make_unique<LoopbackShell>(std::move(config), std::move(options));
    ASSERT_TRUE(shell_->listen());
    runner_ = std::async(std::launch::async, [this] { return shell_->run(); });
  }

  void TearDown() override {
    shell_->exit(0);
    runner_.wait();
  }

  using Ws = boost::beast::websocket::stream<boost::beast::tcp_stream>;

  std::unique_ptr<Ws> connect(boost::asio::io_context& ioc) {
    auto ws = std::make_unique<Ws>(ioc);
    const std::uint16_t port = shell_->port();
    boost::beast::get_lowest_layer(*ws).connect(
        {boost::asio::ip::make_address_v4("127.0.0.1"), port});
    ws->set_option(boost::beast::websocket::stream_base::decorator(
        [port](boost::beast::websocket::request_type& req) {
          req.set(boost::beast::http::field::origin, fmt::format("http://127.0.0.1:{}", port));
        }));
    ws->handshake(fmt::format("127.0.0.1:{}", port), "/ipc?t=" + shell_->token());
    ws->text(true);
    return ws;
  }

  std::unique_ptr<LoopbackShell> shell_;
  std::future<int> runner_;
};

TEST_F(LoopbackIdleTest, APageThatAnswersThePingsStaysConnected) {
  boost::asio::io_context ioc;
  auto ws = connect(ioc);
  constexpr int kPings = 4;
  int pings = 0;
  std::string answer;
  boost::beast::flat_buffer buffer;
  // The page reads all along (pongs go out by themselves); after four pings it makes a call.
  ws->control_callback([&](boost::beast::websocket::frame_type kind, boost::beast::string_view) {
    if (kind == boost::beast::websocket::frame_type::ping && ++pings == kPings) {
      boost::asio::post(ioc, [&] {
        ws->async_write(boost::asio::buffer(std::string_view(R"({"id":1,"cmd":"still_here"})")),
                        [](boost::beast::error_code, std::size_t) {});
      });
    }
  });
  ws->async_read(buffer, [&](boost::beast::error_code ec, std::size_t) {
    answer = ec ? "read failed: " + ec.message() : boost::beast::buffers_to_string(buffer.data());
  });
  // A bound on a failing run only: the pings come every 40 ms.
  boost::asio::steady_timer guard(ioc, std::chrono::seconds(20));
  guard.async_wait([&](boost::beast::error_code ec) {
    if (!ec) {
      boost::beast::get_lowest_layer(*ws).close();
    }
  });
  while (answer.empty() && ioc.run_one() > 0) {
  }
  EXPECT_GE(pings, kPings);
  EXPECT_EQ(answer, R"({"id":1,"ok":true,"value":"still_here"})");
}

TEST_F(LoopbackIdleTest, APageThatAnswersNothingIsPingedAndThenClosed) {
  boost::asio::io_context ioc;
  auto ws = connect(ioc);
  // The page reads nothing through its WebSocket, so no pong goes back; the bytes that arrive
  // are read raw until the server closes the connection.
  auto& socket = boost::beast::get_lowest_layer(*ws).socket();
  timeval bound{20, 0};  // a failing run only
  ASSERT_EQ(::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound), 0);
  std::string received;
  char chunk[256];
  for (;;) {
    const ssize_t n = ::recv(socket.native_handle(), chunk, sizeof chunk, 0);
    if (n <= 0) {
      EXPECT_EQ(n, 0) << "the connection should have been closed, errno " << errno;
      break;
    }
    received.append(chunk, static_cast<std::size_t>(n));
  }
  // One ping frame (FIN and opcode 9, an empty payload) and nothing else before the close.
  EXPECT_EQ(received, std::string("\x89\x00", 2));
}

}  // namespace
}  // namespace halvo::shell
