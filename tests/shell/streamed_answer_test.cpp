// A scheme answer whose body is read piece by piece (a whole attachment) through both loopback
// servers: a client that stops reading holds up the reading of the file instead of the server
// gathering it all in memory, the client gets every byte when it goes on, and a piece that cannot
// be read ends the body short.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "shell/loopback/loopback_shell.h"
#include "shell/loopback/media_server.h"

namespace halvo::shell {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::uint64_t kFileSize = 64u << 20;

char pattern_byte(std::uint64_t at) {
  return static_cast<char>((at ^ (at >> 11)) * 29);
}

std::string pattern(std::uint64_t at, std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = pattern_byte(at + i);
  }
  return out;
}

// A file of kFileSize bytes made up as it is read; a read at or past `fail_at` fails.
struct MadeUpFile {
  std::atomic<std::uint64_t> read_bytes{0};
  std::uint64_t fail_at = kFileSize;

  SchemeHandler handler() {
    return [this](SchemeRequest, SchemeResponder responder) {
      auto rest = std::make_shared<SchemeBodyRest>();
      rest->offset = kSchemeBodyPiece;
      rest->end = kFileSize;
      rest->read = [this](std::uint64_t at, std::size_t max) -> core::Result<std::string> {
        if (at >= fail_at) {
          return core::fail(core::AppError::internal("the store is locked"));
        }
        read_bytes += max;
        return pattern(at, max);
      };
      SchemeResponse response{200, {{"Content-Type", "video/webm"}}, pattern(0, kSchemeBodyPiece)};
      response.rest = std::move(rest);
      responder.respond(std::move(response));
    };
  }
};

// One of the two servers with the made-up file behind its media scheme.
class Server {
 public:
  virtual ~Server() = default;
  virtual std::uint16_t port() const = 0;
  virtual std::string target() const = 0;
};

class MediaServerUnderTest final : public Server {
 public:
  explicit MediaServerUnderTest(MadeUpFile& file) : server_(file.handler(), {}) {
    EXPECT_TRUE(server_.start());
  }
  std::uint16_t port() const override { return server_.port(); }
  std::string target() const override { return "/attachment/a1?t=" + server_.token(); }

 private:
  MediaServer server_;
};

class LoopbackShellUnderTest final : public Server {
 public:
  explicit LoopbackShellUnderTest(MadeUpFile& file) : shell_(config(file)) {
    EXPECT_TRUE(shell_.listen());
    runner_ = std::async(std::launch::async, [this] { return shell_.run(); });
  }
  ~LoopbackShellUnderTest() override {
    shell_.exit(0);
    runner_.wait();
  }
  std::uint16_t port() const override { return shell_.port(); }
  std::string target() const override { return "/halvo-media/attachment/a1?t=" + shell_.token(); }

 private:
  static ShellConfig config(MadeUpFile& file) {
    ShellConfig config;
    config.schemes["halvo-media"] = file.handler();
    return config;
  }
  LoopbackShell shell_;
  std::future<int> runner_;
};

// A client on a raw socket with a small receive buffer, so that what it has not read stays
// with the server.
class Client {
 public:
  Client(const Server& server, const std::string& method, const std::string& extra = "")
      : socket_(ioc_) {
    socket_.open(tcp::v4());
    socket_.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
    socket_.connect({asio::ip::make_address_v4("127.0.0.1"), server.port()});
    const std::string request = method + " " + server.target() +
                                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                "\r\n" + extra + "\r\n";
    asio::write(socket_, asio::buffer(request));
    // The headers, and whatever of the body came with them.
    while (received_.find("\r\n\r\n") == std::string::npos && read_some()) {
    }
    const auto end = received_.find("\r\n\r\n");
    EXPECT_NE(end, std::string::npos);
    head_ = received_.substr(0, end + 4);
    received_.erase(0, end + 4);
  }

  std::uint64_t content_length() const {
    const auto at = head_.find("Content-Length: ");
    return at == std::string::npos ? 0 : std::stoull(head_.substr(at + 16));
  }
  const std::string& head() const { return head_; }

  // Reads until `size` body bytes are in or the server closes; the body so far.
  const std::string& read_body(std::uint64_t size) {
    while (received_.size() < size && read_some()) {
    }
    return received_;
  }
  // Whether the server closed the connection (after the body already read).
  bool closed() {
    char byte = 0;
    boost::system::error_code ec;
    socket_.read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

 private:
  bool read_some() {
    char chunk[65536];
    boost::system::error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(chunk), ec);
    received_.append(chunk, n);
    return !ec;
  }

  asio::io_context ioc_;
  tcp::socket socket_;
  std::string head_;
  std::string received_;
};

// The bytes read from the file once they stop growing (the server waits on the client).
std::uint64_t settled(const std::atomic<std::uint64_t>& count) {
  std::uint64_t last = count.load();
  for (int still = 0, rounds = 0; still < 6 && rounds < 200; ++rounds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::uint64_t now = count.load();
    still = now == last ? still + 1 : 0;
    last = now;
  }
  return last;
}

using MakeServer = std::unique_ptr<Server> (*)(MadeUpFile&);

class StreamedAnswerTest : public ::testing::TestWithParam<MakeServer> {};

TEST_P(StreamedAnswerTest, AClientThatStopsReadingHoldsUpTheFileNotTheServersMemory) {
  MadeUpFile file;
  auto server = GetParam()(file);
  Client client(*server, "GET");
  EXPECT_EQ(client.content_length(), kFileSize);
  client.read_body(4096);
  // What the server holds is bounded by the socket buffers and a piece or two, far from the
  // 64 MiB a gathered answer would have read before sending its first byte.
  EXPECT_LE(settled(file.read_bytes), 16u << 20);
  const std::string& body = client.read_body(kFileSize);
  ASSERT_EQ(body.size(), kFileSize);
  EXPECT_TRUE(body == pattern(0, kFileSize));
  EXPECT_EQ(file.read_bytes.load(), kFileSize - kSchemeBodyPiece);
}

TEST_P(StreamedAnswerTest, AFailedPieceEndsTheBodyShortAndHeadReadsNothing) {
  MadeUpFile file;
  file.fail_at = 5 * kSchemeBodyPiece;
  auto server = GetParam()(file);
  {
    Client client(*server, "GET");
    EXPECT_EQ(client.content_length(), kFileSize);
    const std::string& body = client.read_body(kFileSize);
    EXPECT_EQ(body.size(), file.fail_at);
    EXPECT_TRUE(body == pattern(0, body.size()));
    EXPECT_TRUE(client.closed());
  }
  file.read_bytes = 0;
  Client head(*server, "HEAD", "Connection: close\r\n");
  EXPECT_EQ(head.content_length(), kFileSize) << head.head();
  EXPECT_EQ(head.read_body(1), "");  // the server closes after the headers
  EXPECT_EQ(file.read_bytes.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(BackEnds, StreamedAnswerTest,
                         ::testing::Values(
                             +[](MadeUpFile& file) -> std::unique_ptr<Server> {
                               return std::make_unique<MediaServerUnderTest>(file);
                             },
                             +[](MadeUpFile& file) -> std::unique_ptr<Server> {
                               return std::make_unique<LoopbackShellUnderTest>(file);
                             }),
                         [](const ::testing::TestParamInfo<MakeServer>& param_info) {
                           return param_info.index == 0 ? std::string("MediaServer")
                                                        : std::string("LoopbackShell");
                         });

}  // namespace
}  // namespace halvo::shell
