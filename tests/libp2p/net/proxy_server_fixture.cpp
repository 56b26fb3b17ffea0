/*
 * Starts real proxy programs as child processes and runs scripted and echo TCP servers as
 * coroutines, so that dial tests have something on loopback to talk to. An external proxy gets a
 * port, is forked and then probed until it accepts a connection; its destructor ends the process.
 * The in-process servers make progress only while the test runs the io_context they were given.
 * Their coroutines share ownership of the acceptor with the fixture object, and closing it there
 * is what ends their accept loops.
 */
#include "libp2p/net/proxy_server_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace halvo::libp2p::testing {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr const char* kMicrosocks = "/usr/bin/microsocks";
constexpr const char* kTinyproxy = "/usr/bin/tinyproxy";

bool accepts_tcp(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

std::shared_ptr<tcp::acceptor> loopback_acceptor(asio::io_context& io) {
  return std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
}

}  // namespace

// Port 0 in the zeroed address makes the kernel pick a port, which getsockname then reads back.
// Nothing listens there after the close, so the result also serves tests that need a dead proxy.
std::uint16_t free_tcp_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

bool ExternalProxy::available(Kind kind) {
  return access(kind == Kind::Microsocks ? kMicrosocks : kTinyproxy, X_OK) == 0;
}

// Failure is not thrown: each early return leaves ready_ false, so callers check ready() before
// using port(). A password without a user is ignored.
ExternalProxy::ExternalProxy(Kind kind, std::optional<std::string> user,
                             std::optional<std::string> password) {
  if (!available(kind))
    return;
  port_ = free_tcp_port();
  std::vector<std::string> args;
  if (kind == Kind::Microsocks) {
    args = {kMicrosocks, "-i", "127.0.0.1", "-p", std::to_string(port_)};
    if (user) {
      args.insert(args.end(), {"-u", *user, "-P", password.value_or("")});
    }
  } else {
    // A writable array, since mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/halvo-tinyproxy-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
      return;
    // Set only once the directory exists, as the destructor deletes whatever dir_ names.
    dir_ = pattern;
    std::ofstream conf(dir_ / "tinyproxy.conf");
    conf << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
         << "MaxClients 32\nLogLevel Critical\n";
    if (user)
      conf << "BasicAuth " << *user << " " << password.value_or("") << "\n";
    // Flushes the settings to disk before the child process opens them.
    conf.close();
    // With -d tinyproxy stays in the foreground, so pid_ is the proxy itself and not a parent that
    // has already exited.
    args = {kTinyproxy, "-d", "-c", (dir_ / "tinyproxy.conf").string()};
  }
  pid_ = fork();
  if (pid_ == 0) {
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    // Quiet: the proxies' own logs are not part of the test output.
    FILE* null = fopen("/dev/null", "w");
    if (null != nullptr) {
      dup2(fileno(null), 1);
      dup2(fileno(null), 2);
    }
    execv(argv[0], argv.data());
    // Reached only if execv fails. _exit skips the exit handlers and stream buffers copied from
    // the test process.
    _exit(127);
  }
  if (pid_ < 0)
    return;
  // Waits for the proxy to listen (a readiness wait, bounded to about five seconds).
  for (int i = 0; i < 500 && !ready_; ++i) {
    int status = 0;
    // The child has already ended, for example with 127 after a failed execv. This call reaped it,
    // so pid_ is cleared to keep the destructor from signalling a number the system may reuse.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    ready_ = accepts_tcp(port_);
    if (!ready_)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

ExternalProxy::~ExternalProxy() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // Blocks until the proxy is gone, which leaves no zombie and lets its directory be removed
    // afterwards.
    waitpid(pid_, &status, 0);
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

ScriptedProxy::ScriptedProxy(asio::io_context& io, std::vector<Step> steps, bool stall_after)
    : acceptor_(loopback_acceptor(io)) {
  port_ = acceptor_->local_endpoint().port();
  // State comes in as parameters, not captures: the coroutine frame keeps parameters, while the
  // lambda object dies with the constructor. Connections are served one at a time, each from the
  // first step.
  auto serve = [](std::shared_ptr<tcp::acceptor> acceptor, std::vector<Step> script, bool stall,
                  std::shared_ptr<core::Bytes> received) -> asio::awaitable<void> {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec)
        co_return;
      auto shared = std::make_shared<tcp::socket>(std::move(socket));
      for (const auto& step : script) {
        core::Bytes in(step.expect_bytes);
        auto [read_ec, n] = co_await asio::async_read(*shared, asio::buffer(in),
                                                      asio::as_tuple(asio::use_awaitable));
        // Recorded before the error check, so a short read counts too: if a step expects 10 bytes
        // and the client closes after 3, those 3 are kept and no reply is sent.
        received->insert(received->end(), in.begin(), in.begin() + static_cast<long>(n));
        if (read_ec)
          break;
        auto [write_ec, m] = co_await asio::async_write(*shared, asio::buffer(step.reply),
                                                        asio::as_tuple(asio::use_awaitable));
        (void)m;
        if (write_ec)
          break;
      }
      if (stall) {
        // Keeps the socket open and silent until the client gives up.
        std::array<std::uint8_t, 256> sink{};
        for (;;) {
          auto [sink_ec, n] = co_await shared->async_read_some(asio::buffer(sink),
                                                               asio::as_tuple(asio::use_awaitable));
          if (sink_ec)
            break;
          received->insert(received->end(), sink.begin(), sink.begin() + static_cast<long>(n));
        }
      }
    }
  };
  asio::co_spawn(io, serve(acceptor_, std::move(steps), stall_after, received_), asio::detached);
}

ScriptedProxy::~ScriptedProxy() {
  boost::system::error_code ec;
  acceptor_->close(ec);
}

EchoTarget::EchoTarget(asio::io_context& io) : acceptor_(loopback_acceptor(io)) {
  port_ = acceptor_->local_endpoint().port();
  auto serve = [](std::shared_ptr<tcp::acceptor> acceptor) -> asio::awaitable<void> {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec)
        co_return;
      auto echo = [](tcp::socket s) -> asio::awaitable<void> {
        std::array<std::uint8_t, 4096> buffer{};
        for (;;) {
          auto [read_ec, n] =
              co_await s.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
          if (read_ec)
            co_return;
          auto [write_ec, m] = co_await asio::async_write(s, asio::buffer(buffer.data(), n),
                                                          asio::as_tuple(asio::use_awaitable));
          (void)m;
          if (write_ec)
            co_return;
        }
      };
      // Each connection gets its own coroutine, which owns the socket, so a slow client does not
      // hold up the next accept.
      asio::co_spawn(acceptor->get_executor(), echo(std::move(socket)), asio::detached);
    }
  };
  asio::co_spawn(io, serve(acceptor_), asio::detached);
}

EchoTarget::~EchoTarget() {
  boost::system::error_code ec;
  // Ends only the accept loop; echoes already running go on until their own socket fails or
  // closes.
  acceptor_->close(ec);
}

}  // namespace halvo::libp2p::testing
