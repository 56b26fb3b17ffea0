#include "shell/loopback/media_server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <optional>

#include "shell/loopback_client.h"

namespace halvo::shell {
namespace {

using testing::http_request;

// The handler echoes the URI and Range it received and answers 206 with a Content-Range.
class MediaServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<MediaServer>(
        [](SchemeRequest request, SchemeResponder responder) {
          std::string range;
          for (const auto& [name, value] : request.headers) {
            if (name == "range") {
              range = value;
            }
          }
          responder.respond({206,
                             {{"Content-Type", "video/mp4"},
                              {"Accept-Ranges", "bytes"},
                              {"Content-Range", "bytes 0-1/2"}},
                             request.uri + "|" + range});
        },
        std::vector<std::string>{"halvo://localhost"});
    ASSERT_TRUE(server_->start());
  }
  std::unique_ptr<MediaServer> server_;
};

TEST_F(MediaServerTest, TokenHostAndOriginDecideAccess) {
  std::uint16_t port = server_->port();
  std::string good = "/attachment/a1?t=" + server_->token() + "&purpose=poster";
  std::string wrong = server_->token();
  wrong[3] = wrong[3] == 'x' ? 'y' : 'x';
  struct Row {
    std::string name;
    std::string target;
    testing::HeaderMap headers;
    unsigned status;
  };
  const std::vector<Row> rows = {
      {"token, no origin (a media element)", good, {{"Range", "bytes=0-"}}, 206},
      {"token and the app origin", good, {{"Origin", "halvo://localhost"}}, 206},
      {"no token", "/attachment/a1", {}, 401},
      {"wrong token", "/attachment/a1?t=" + wrong, {}, 401},
      {"token as a cookie is not enough",
       "/attachment/a1",
       {{"Cookie", "t=" + server_->token()}},
       401},
      {"foreign origin", good, {{"Origin", "http://evil.example"}}, 403},
      {"rebinding host", good, {{"Host", "evil.example"}}, 403},
  };
  for (const Row& row : rows) {
    auto reply = http_request(port, row.target, row.headers);
    EXPECT_EQ(reply.status, row.status) << row.name;
  }
  auto ok = http_request(port, good, {{"Range", "bytes=0-"}});
  EXPECT_EQ(ok.body, "halvo-media://localhost/attachment/a1?purpose=poster|bytes=0-");
  EXPECT_EQ(ok.header("content-range"), "bytes 0-1/2");
  EXPECT_EQ(ok.header("accept-ranges"), "bytes");
}

// Only the page's own origin may read what it loads in CORS mode (a poster drawn from a video on
// a canvas): its answers name that origin, expose the range headers and say they vary by origin;
// a preflight is answered without reaching the handler. Answers to requests without an Origin
// (a plain media element) name no origin.
TEST_F(MediaServerTest, OnlyTheAppOriginMayReadAnswersAcrossOrigins) {
  namespace http = boost::beast::http;
  std::uint16_t port = server_->port();
  std::string good = "/attachment/a1?t=" + server_->token();
  struct Row {
    std::string name;
    http::verb method;
    testing::HeaderMap headers;
    unsigned status;
    std::string allow_origin;
    std::string allow_methods;
  };
  const std::vector<Row> rows = {
      {"app origin",
       http::verb::get,
       {{"Origin", "halvo://localhost"}},
       206,
       "halvo://localhost",
       ""},
      {"no origin", http::verb::get, {}, 206, "", ""},
      {"preflight from the app origin",
       http::verb::options,
       {{"Origin", "halvo://localhost"}, {"Access-Control-Request-Headers", "range"}},
       204,
       "halvo://localhost",
       "GET, HEAD"},
      {"preflight without an origin", http::verb::options, {}, 403, "", ""},
      {"preflight from a foreign origin",
       http::verb::options,
       {{"Origin", "http://evil.example"}},
       403,
       "",
       ""},
  };
  for (const Row& row : rows) {
    auto reply = http_request(port, good, row.headers, row.method);
    EXPECT_EQ(reply.status, row.status) << row.name;
    EXPECT_EQ(reply.header("access-control-allow-origin"), row.allow_origin) << row.name;
    EXPECT_EQ(reply.header("access-control-allow-methods"), row.allow_methods) << row.name;
    if (reply.status < 300) {
      EXPECT_EQ(reply.header("vary"), "Origin") << row.name;
    }
    if (!row.allow_origin.empty() && row.method == http::verb::get) {
      EXPECT_NE(reply.header("access-control-expose-headers").find("Content-Range"),
                std::string::npos)
          << row.name;
    }
    if (row.method == http::verb::options) {
      EXPECT_EQ(reply.body, "") << row.name;  // the handler was not asked
    }
  }
}

// The handler's responder outlives the serving: the answer comes after stop(), before or after
// the server is destroyed.
class MediaServerStopTest : public ::testing::TestWithParam<bool> {};

TEST_P(MediaServerStopTest, AnAnswerGivenAfterStopIsDroppedSafely) {
  const bool answer_after_destruction = GetParam();
  std::promise<SchemeResponder> held;
  auto server = std::make_unique<MediaServer>(
      [&held](SchemeRequest, SchemeResponder responder) { held.set_value(std::move(responder)); },
      std::vector<std::string>{});
  ASSERT_TRUE(server->start());
  std::uint16_t port = server->port();
  std::string target = "/attachment/a1?t=" + server->token();
  auto client = std::async(std::launch::async, [port, target] {
    try {
      return std::optional<unsigned>(http_request(port, target).status);
    } catch (const std::exception&) {
      return std::optional<unsigned>();
    }
  });
  SchemeResponder responder = held.get_future().get();
  server->stop();
  server->stop();  // a second stop is harmless
  if (answer_after_destruction) {
    server.reset();  // closes the connection unanswered
    responder.respond({200, {}, "too late"});
  } else {
    responder.respond({200, {}, "too late"});  // into a stopped server: dropped
    server.reset();
  }
  EXPECT_EQ(client.get(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(AnswerTime, MediaServerStopTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param_info) {
                           return param_info.param ? "AfterDestruction" : "BeforeDestruction";
                         });

}  // namespace
}  // namespace halvo::shell
