// The loopback shell's state, shared by the three files that define its members:
// loopback_http.cpp serves HTTP (the access check, the page's files, the schemes),
// loopback_ipc.cpp the pages' WebSocket calls, loopback_shell.cpp the shell's own members, the
// events and the exit. Internal to the loopback back end; the names below are its shorthands.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shell/loopback/answer_writer.h"
#include "shell/loopback/connection_caps.h"
#include "shell/loopback/loopback_shell.h"
#include "shell/loopback/page_threads.h"
#include "shell/loopback/ws_session.h"
#include "shell/shell.h"

namespace halvo::shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
inline constexpr auto kTuple = asio::as_tuple(use_awaitable);

using Request = http::request<http::string_body>;

struct LoopbackShell::Impl {
  Impl(ShellConfig c, LoopbackOptions o);

  // Serving HTTP (loopback_http.cpp).
  enum class Access { Allowed, BadHost, BadOrigin, NoToken };
  Access check(const Request& req, bool upgrade) const;
  bool is_public_asset_path(std::string_view target) const;
  asio::awaitable<void> accept_loop();
  std::chrono::milliseconds read_deadline(const detail::ConnectionCaps::Ticket& ticket) const;
  asio::awaitable<void> http_session(tcp::socket socket);
  asio::awaitable<detail::StreamedAnswer> answer(const Request& req);

  // The pages' WebSocket calls (loopback_ipc.cpp).
  void move_to_command_pool(beast::tcp_stream stream, Request req);
  asio::awaitable<void> websocket_session(tcp::socket stream, detail::PageStrand strand,
                                          Request req);
  bool on_message(const std::shared_ptr<detail::WsSession>& session, std::uint64_t page,
                  std::string_view text);
  bool answer_kept(const InvokeRequest& request, Responder& responder);
  void deliver(InvokeRequest& request, Responder& responder);

  // The connected pages as a whole (loopback_shell.cpp).
  void cut_sessions();
  void emit(std::string_view event, std::string payload_json);
  void begin_exit();

  Shell* owner = nullptr;
  bool exiting = false;  // io_context only
  ShellConfig config;
  LoopbackOptions options;
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;
  std::string token;
  detail::ConnectionCaps caps{options.unauthenticated};
  std::atomic<int> exit_code{0};
  std::atomic<std::uint64_t> next_page{1};  // the number of the next page that connects
  std::mutex sessions_mutex;                // guards sessions
  std::vector<std::weak_ptr<detail::WsSession>> sessions;
  // The pages' threads: their WebSockets and their synchronous commands. One of them serves at a
  // time, because a round trip on a pool of four took about 250 us with eleven context switches
  // (each hand-off wakes another worker), against about 30 us and two on one thread; the second
  // is woken only when a command runs long (page_threads.h), so that the other pages' calls,
  // the answers and the events do not wait for it. Asynchronous commands run on the
  // application's blocking pool.
  detail::PageThreads commands;  // declared late: joined before the io_context goes
  // Where the pieces of a whole-file scheme answer are read, off the shell's thread; joined
  // before the io_context goes too.
  asio::thread_pool body_reads{1};
};

}  // namespace halvo::shell
