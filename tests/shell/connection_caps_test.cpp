// Connections that never show the token, as any local program can open them, against both
// loopback servers (the page's and the media server): they are capped in all and per source
// address, the oldest giving way, so the page's own requests still get through; and one that
// does not send a whole request in time is cut.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "shell/loopback/loopback_shell.h"
#include "shell/loopback/media_server.h"
#include "shell/loopback_client.h"
#include "shell/raw_sockets.h"

namespace halvo::shell {
namespace {

using namespace std::chrono_literals;
using testing::RawSockets;

// One of the two servers, started with the given limits.
class CappedServer {
 public:
  virtual ~CappedServer() = default;
  [[nodiscard]] virtual std::uint16_t port() const = 0;
  // A request target that the token lets through, answered 200.
  [[nodiscard]] virtual std::string good_target() const = 0;
};

class PageServer final : public CappedServer {
 public:
  explicit PageServer(ConnectionLimits limits) {
    ShellConfig config;
    config.schemes["halvo-ok"] = [](SchemeRequest, SchemeResponder responder) {
      responder.respond(SchemeResponse{200, {}, "fine"});
    };
    LoopbackOptions options;
    options.unauthenticated = limits;
    shell_ = std::make_unique<LoopbackShell>(std::move(config), options);
    if (!shell_->listen()) {
      throw std::runtime_error("listen failed");
    }
    runner_ = std::async(std::launch::async, [this] { return shell_->run(); });
  }
  ~PageServer() override {
    shell_->exit(0);
    runner_.wait();
  }
  std::uint16_t port() const override { return shell_->port(); }
  std::string good_target() const override { return "/halvo-ok/x?t=" + shell_->token(); }

 private:
  std::unique_ptr<LoopbackShell> shell_;
  std::future<int> runner_;
};

class MediaServerUnderTest final : public CappedServer {
 public:
  explicit MediaServerUnderTest(ConnectionLimits limits)
      : server_(
            [](SchemeRequest, SchemeResponder responder) {
              responder.respond(SchemeResponse{200, {}, "fine"});
            },
            {}, limits) {
    if (!server_.start()) {
      throw std::runtime_error("start failed");
    }
  }
  std::uint16_t port() const override { return server_.port(); }
  std::string good_target() const override { return "/attachment/a?t=" + server_.token(); }

 private:
  MediaServer server_;
};

struct ServerRow {
  std::string name;
  std::function<std::unique_ptr<CappedServer>(ConnectionLimits)> start;
};

std::vector<ServerRow> servers() {
  return {
      {"page server", [](ConnectionLimits l) { return std::make_unique<PageServer>(l); }},
      {"media server",
       [](ConnectionLimits l) { return std::make_unique<MediaServerUnderTest>(l); }},
  };
}

TEST(ConnectionCapsTest, SilentConnectionsAreCappedInAllAndPerSourceAndThePageGetsThrough) {
  for (const ServerRow& row : servers()) {
    SCOPED_TRACE(row.name);
    // A deadline far beyond the test: only the caps close anything here.
    auto server = row.start({.total = 8, .per_source = 5, .header_deadline = 60s});
    RawSockets flood;
    for (int round = 0; round < 15; ++round) {
      flood.open(server->port(), "127.0.0.1", 2);
      flood.open(server->port(), "127.0.0.2", 2);
    }
    ASSERT_EQ(flood.size(), 60u);
    // Every connection beyond the caps is cut by the server, not left to its 30 s.
    EXPECT_GE(flood.wait_closed(60 - 8, 5s), 60u - 8);
    EXPECT_LE(flood.open_count(), 8u);
    EXPECT_LE(flood.open_count("127.0.0.1"), 5u);
    EXPECT_LE(flood.open_count("127.0.0.2"), 5u);
    // The flood's newest connections are the ones kept: the oldest gave way.
    EXPECT_TRUE(flood.closed(0));
    EXPECT_FALSE(flood.closed(flood.size() - 1));

    // With the caps full, the page's request still gets through, again and again.
    for (int i = 0; i < 3; ++i) {
      auto reply = testing::http_request(server->port(), server->good_target());
      EXPECT_EQ(reply.status, 200u);
      EXPECT_EQ(reply.body, "fine");
      flood.open(server->port(), "127.0.0.1", 4);
    }
  }
}

// What an unauthenticated connection sends before the deadline (100 ms) ends; each is cut
// well before the 30 s a connection had before, however it trickles its bytes.
TEST(ConnectionCapsTest, AConnectionThatDoesNotSendAWholeRequestInTimeIsCut) {
  struct Trickle {
    std::string name;
    std::string first;  // sent at once
    std::string drip;   // then sent a byte at a time, 20 ms apart, over and over
  };
  const std::vector<Trickle> trickles = {
      {"nothing at all", "", ""},
      {"a header line by byte", "GET / HTTP/1.1\r\n", "X-Slow: 1\r\n"},
      {"half a request line", "GET /attachment/", ""},
  };
  for (const ServerRow& row : servers()) {
    auto server = row.start({.total = 64, .per_source = 32, .header_deadline = 100ms});
    for (const Trickle& trickle : trickles) {
      SCOPED_TRACE(row.name + ": " + trickle.name);
      RawSockets sockets;
      sockets.open(server->port(), "127.0.0.1", 1);
      if (!trickle.first.empty()) {
        ASSERT_TRUE(sockets.send(0, trickle.first));
      }
      const auto until = std::chrono::steady_clock::now() + 5s;
      std::size_t at = 0;
      while (!sockets.closed(0) && std::chrono::steady_clock::now() < until) {
        if (!trickle.drip.empty()) {
          (void)sockets.send(0, trickle.drip.substr(at++ % trickle.drip.size(), 1));
        }
        std::this_thread::sleep_for(20ms);
      }
      EXPECT_TRUE(sockets.closed(0));
    }
    // A connection that showed the token is no longer held to the deadline: it stays for its
    // next request after several deadlines' idling.
    boost::asio::io_context ioc;
    boost::beast::tcp_stream stream(ioc);
    stream.connect({boost::asio::ip::make_address_v4("127.0.0.1"), server->port()});
    for (int i = 0; i < 2; ++i) {
      boost::beast::http::request<boost::beast::http::empty_body> req{boost::beast::http::verb::get,
                                                                      server->good_target(), 11};
      req.set(boost::beast::http::field::host, fmt::format("127.0.0.1:{}", server->port()));
      boost::beast::http::write(stream, req);
      boost::beast::flat_buffer buffer;
      boost::beast::http::response<boost::beast::http::string_body> res;
      boost::beast::http::read(stream, buffer, res);
      EXPECT_EQ(res.result_int(), 200u) << row.name;
      if (i == 0) {
        std::this_thread::sleep_for(300ms);
      }
    }
  }
}

}  // namespace
}  // namespace halvo::shell
