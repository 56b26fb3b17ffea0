/*
 * Sends real requests through the HTTPS client, and through the pool that runs it for coroutines,
 * to a local server the whole suite shares. A test mostly picks a server path that provokes one
 * kind of answer, then checks the returned answer or the error in its place. The server's CA file
 * reaches the client through the settings, so a request made with other settings is not trusted.
 * Tests change those settings freely, since the fixture holding them is built anew for each test.
 * Without node or openssl the tests are skipped.
 */
#include "p2p/base/https_client.h"

#include <cstdlib>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "p2p/https_server_fixture.h"
#include "p2p/link/https_pool.h"

namespace halvo::p2p {
namespace {

using testing::LocalHttpsServer;

class HttpsClientTest : public ::testing::Test {
 protected:
  // GoogleTest calls this once before the first test of the suite, so the server starts once and
  // its port and CA file stay the same for all of them.
  static void SetUpTestSuite() { server_ = std::make_unique<LocalHttpsServer>(); }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so the CA file is read
    // only from a server that is ready.
    if (!server_->ready())
      GTEST_SKIP() << "node or openssl unavailable";
    settings_.ca_file = server_->ca_file();
  }

  static std::unique_ptr<LocalHttpsServer> server_;
  HttpsSettings settings_;
};

std::unique_ptr<LocalHttpsServer> HttpsClientTest::server_;

TEST_F(HttpsClientTest, PostsTheJsonBodyWithOnlyItsContentType) {
  auto answer = https_post_json(server_->url("/echo"), R"({"a":1})", settings_);
  ASSERT_TRUE(answer.has_value()) << answer.error().debug();
  EXPECT_EQ(answer->status, 200);
  EXPECT_NE(answer->body.find(R"("method":"POST")"), std::string::npos) << answer->body;
  // The echo carries the sent body as a JSON string, so its quotes come back escaped: {"a":1} is
  // found as "{\"a\":1}".
  EXPECT_NE(answer->body.find(R"("body":"{\"a\":1}")"), std::string::npos) << answer->body;
  EXPECT_NE(answer->body.find(R"("contentType":"application/json")"), std::string::npos);
  // No Expect header, no proxy headers: host, accept, content-type and content-length only.
  EXPECT_NE(answer->body.find(R"("headers":["accept","content-length","content-type","host"])"),
            std::string::npos)
      << answer->body;
  ASSERT_TRUE(answer->date.has_value());
  EXPECT_TRUE(answer->date->ends_with("GMT")) << *answer->date;
}

TEST_F(HttpsClientTest, RefusedAnswersAreErrorsWithTheirReason) {
  // The cap is set per row: /echo, accepted under the default cap in the test above, is refused
  // here at 10 bytes, and the error text names the cap in force.
  struct Case {
    const char* path;
    std::size_t cap;
    const char* text;
  } cases[] = {
      {"/big", kDefaultHttpsAnswerCap, "HTTPS answer is larger than 1048576 bytes"},
      {"/big-declared", kDefaultHttpsAnswerCap, "HTTPS answer is larger than 1048576 bytes"},
      {"/echo", 10, "HTTPS answer is larger than 10 bytes"},
      {"/redirect", kDefaultHttpsAnswerCap,
       "HTTPS answer is a redirect (status 302), which is not followed"},
      {"/missing", kDefaultHttpsAnswerCap, "HTTPS answer has status 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    settings_.max_answer_bytes = c.cap;
    auto answer = https_post_json(server_->url(c.path), "{}", settings_);
    // ASSERT returns from the whole test, so the rows after a wrongly accepted answer do not run.
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), core::AppError::internal(c.text));
  }
}

TEST_F(HttpsClientTest, ADateHeaderWithBytesOutsideVisibleAsciiIsDropped) {
  auto answer = https_post_json(server_->url("/odd-date"), "{}", settings_);
  ASSERT_TRUE(answer.has_value()) << answer.error().debug();
  EXPECT_EQ(answer->body, "{}");
  // The streamed operand is evaluated only when the check fails, so the empty optional is not
  // dereferenced on success.
  EXPECT_FALSE(answer->date.has_value()) << *answer->date;
}

TEST_F(HttpsClientTest, ASlowServerRunsIntoTheTotalTimeLimit) {
  settings_.total_timeout = std::chrono::milliseconds(300);
  auto answer = https_post_json(server_->url("/slow"), "{}", settings_);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind(), core::AppErrorKind::Internal);
  // Only the fixed prefix and the words "timed out" are matched; the rest of the text may vary.
  EXPECT_TRUE(answer.error().detail().starts_with("HTTPS request failed: "))
      << answer.error().detail();
  EXPECT_NE(answer.error().detail().find("timed out"), std::string::npos)
      << answer.error().detail();
}

TEST_F(HttpsClientTest, TrustsOnlyTheGivenCaAndRefusesPlainHttp) {
  HttpsSettings system_store;  // the test CA is not in the system's trust store
  auto untrusted = https_post_json(server_->url("/echo"), "{}", system_store);
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_TRUE(untrusted.error().detail().starts_with("HTTPS request failed: "));

  auto plain = https_post_json("http://127.0.0.1:1/echo", "{}", settings_);
  ASSERT_FALSE(plain.has_value());
  // The exact text tells a refusal because of the scheme from a failed connection to port 1.
  EXPECT_EQ(plain.error(), core::AppError::internal("HTTPS request refused: not an https:// URL"));
}

TEST_F(HttpsClientTest, EnvironmentProxiesAreIgnored) {
  // A proxy that does not exist: a client that used it would fail to connect.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    ::setenv(name, "http://192.0.2.1:9", 1);
  auto answer = https_post_json(server_->url("/echo"), "{}", settings_);
  // The variables belong to the process, so they are removed before the ASSERT below; its early
  // return would otherwise leave them set for later tests.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    ::unsetenv(name);
  ASSERT_TRUE(answer.has_value()) << answer.error().debug();
}

TEST_F(HttpsClientTest, APinnedNameGoesToItsAddressWithoutALookup) {
  const std::string url = "https://" + std::string(testing::kPinnedHostName) + ":" +
                          std::to_string(server_->port()) + "/echo";
  HttpCall call;
  call.url = url;
  call.post = false;
  // This failure is the baseline: it shows that the success further down comes from the pin and
  // not from name resolution.
  auto unpinned = http_call(call, settings_);
  EXPECT_FALSE(unpinned.has_value()) << "no resolver knows the name";
  call.pinned = HttpCall::PinnedAddress{testing::kPinnedHostName, server_->port(), "127.0.0.1"};
  auto pinned = http_call(call, settings_);
  ASSERT_TRUE(pinned.has_value()) << pinned.error().debug();
  EXPECT_EQ(pinned->status, 200) << "the certificate is checked against the name";
  // The URL keeps its name and only the pin changes, so the call is back to a name without an
  // address.
  call.pinned->host = "other.halvo.test";
  EXPECT_FALSE(http_call(call, settings_).has_value()) << "a pin for another name does not apply";
}

TEST_F(HttpsClientTest, ThePoolRunsTheRequestOffTheCallersThreadAndResumesOnIt) {
  boost::asio::io_context io;
  HttpsPool pool;
  // The outer optional tells a coroutine that never got to its end from a request that ended in an
  // error, hence the two assertions after the run.
  std::optional<core::Result<HttpsAnswer>> result;
  std::thread::id request_thread;
  std::thread::id resumed_on;
  // The coroutine reaches its captures through this closure, so the closure is kept in a named
  // variable that outlives io.run().
  auto root = [&]() -> boost::asio::awaitable<void> {
    // A separate job reports the pool's thread, because the answer of post_json does not say where
    // the request ran.
    request_thread = co_await pool.run([] { return std::this_thread::get_id(); });
    auto answer = co_await pool.post_json(server_->url("/echo"), "{}", settings_);
    resumed_on = std::this_thread::get_id();
    result = std::move(answer);
  };
  boost::asio::co_spawn(io, root(), boost::asio::detached);
  io.run();
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value()) << result->error().debug();
  // io.run() executes the coroutine on the test's own thread, so that is where it must resume
  // after the pool's work.
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
  EXPECT_NE(request_thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace halvo::p2p
