#include "shell/loopback/media_server.h"

#include <fmt/format.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <thread>

#include "core/log.h"
#include "core/spawn_logged.h"
#include "shell/loopback/accept_loop.h"
#include "shell/loopback/access_guard.h"
#include "shell/loopback/answer_writer.h"
#include "shell/loopback/connection_caps.h"
#include "shell/loopback/scheme_answer.h"
#include "shell/media_cors.h"

namespace halvo::shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

const core::Logger kLog{"halvo::shell::media_server"};

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string_view sv(beast::string_view text) {
  return {text.data(), text.size()};
}

// A refusal has no body and ends its connection. "no-store" keeps a browser from reusing it for a
// later request that would be let in, and prepare_payload() writes the zero length, so that the
// client does not wait for a body.
http::response<http::string_body> refusal(const http::request<http::empty_body>& req,
                                          http::status status) {
  http::response<http::string_body> res{status, req.version()};
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(false);
  res.prepare_payload();
  return res;
}

}  // namespace

// The session coroutines run on the one thread that start() launches, so what they share here has
// no mutex. The handler, the origins, the caps and the port are set before that thread exists.
struct MediaServer::Impl {
  SchemeHandler handler;
  std::vector<std::string> allowed_origins;
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;
  std::string token = new_access_token();
  detail::ConnectionCaps caps;
  std::thread thread;
  // Where the pieces of a whole-file answer are read, off the server's thread. Declared after
  // the io_context, so that it is joined before the io_context goes.
  asio::thread_pool body_reads{1};

  bool origin_ok(const http::request<http::empty_body>& req) const {
    auto it = req.find(http::field::origin);
    if (it == req.end()) {
      return true;  // media elements load without CORS and send no Origin
    }
    std::string_view origin = sv(it->value());
    for (const std::string& allowed : allowed_origins) {
      if (origin == allowed) {
        return true;
      }
    }
    return false;
  }

  asio::awaitable<void> accept_loop() {
    return detail::accept_sessions(
        ioc, acceptor, [this](tcp::socket socket) { return session(std::move(socket)); }, kLog,
        "media server session");
  }

  asio::awaitable<void> session(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    // Until a request of it carries the token, the connection counts against the caps and must
    // send that request whole within the header deadline.
    detail::ConnectionCaps::Ticket ticket = caps.admit(stream.socket());
    // Kept across requests: a read may take in the first bytes of the next request, which the next
    // turn then parses.
    beast::flat_buffer buffer;
    for (;;) {
      // A parser serves a single message, hence a new one each turn. Headers above 16 KiB, or a
      // request that brings a body, fail the read and so end the connection.
      http::request_parser<http::empty_body> parser;
      parser.header_limit(16 * 1024);
      if (ticket.held()) {
        stream.expires_after(caps.limits().header_deadline);
      } else {
        // Also the longest a connection may stay idle between two requests.
        stream.expires_after(std::chrono::seconds(30));
      }
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
      if (ec) {
        co_return;
      }
      http::request<http::empty_body> req = parser.release();
      detail::StreamedAnswer res;
      auto t = query_param(sv(req.target()), "t");
      const bool allowed = host_allowed(sv(req[http::field::host]), port) && origin_ok(req);
      const bool with_token = allowed && t && token_equals(*t, token);
      // The right token under a wrong Host or Origin does not count: the answer is 403, not 401,
      // and the ticket stays held, so the short deadline and the caps still apply.
      if (with_token) {
        ticket.release();
      }
      if (!allowed) {
        res.head = refusal(req, http::status::forbidden);
      } else if (!with_token) {
        res.head = refusal(req, http::status::unauthorized);
      } else if (req.method() == http::verb::options) {
        // A preflight needs the token as well; the browser sends it to the same URL, query
        // included, so it carries "t".
        res.head = preflight(req);
      } else if (req.method() != http::verb::get && req.method() != http::verb::head) {
        res.head = refusal(req, http::status::method_not_allowed);
      } else {
        res = co_await answer(req);
      }
      auto writing = detail::write_streamed_answer(stream, res, body_reads.get_executor());
      const bool keep = co_await std::move(writing);
      if (!keep) {
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
    }
  }

  // Header names are case-insensitive in HTTP, so "Range" and "range" both arrive as "range" and
  // can be compared directly. Values stay as sent, and a repeated header stays several entries.
  static HeaderList lower_case_headers(const http::request<http::empty_body>& req) {
    HeaderList headers;
    for (const auto& field : req) {
      std::string name(sv(field.name_string()));
      for (char& c : name) {
        if (c >= 'A' && c <= 'Z') {
          c = static_cast<char>(c - 'A' + 'a');
        }
      }
      headers.emplace_back(std::move(name), std::string(sv(field.value())));
    }
    return headers;
  }

  // Only reached with the token and an allowed origin (or none).
  http::response<http::string_body> preflight(const http::request<http::empty_body>& req) const {
    SchemeResponse answer = media_preflight_answer(lower_case_headers(req), allowed_origins);
    http::response<http::string_body> res{static_cast<http::status>(answer.status), req.version()};
    for (auto& [name, value] : answer.headers) {
      res.set(name, value);
    }
    res.keep_alive(req.keep_alive());
    // With the connection possibly kept, the client needs the explicit length to know that the
    // answer ends here.
    res.content_length(0);
    return res;
  }

  asio::awaitable<detail::StreamedAnswer> answer(const http::request<http::empty_body>& req) {
    auto executor = co_await asio::this_coro::executor;
    detail::SchemeAnswer answer(executor);
    SchemeRequest request;
    request.method = std::string(sv(req.method_string()));
    request.uri = "halvo-media://localhost" + strip_query_param(sv(req.target()), "t");
    request.headers = lower_case_headers(req);
    // Copied before the request is moved into the handler; the CORS headers below still need them.
    const HeaderList request_headers = request.headers;
    try {
      // An exception that left this coroutine would end the session without an answer.
      handler(std::move(request), answer.responder());
    } catch (...) {
    }
    // Suspends only this session: the thread goes on serving other connections until the handler
    // answers.
    auto [ec, response] = co_await answer.wait();
    http::response<http::string_body> res{
        ec ? http::status::internal_server_error : static_cast<http::status>(response.status),
        req.version()};
    res.keep_alive(req.keep_alive());
    if (!ec) {
      add_media_cors_headers(response.headers, request_headers, allowed_origins);
    }
    for (auto& [name, value] : response.headers) {
      res.set(name, value);
    }
    auto rest = detail::take_scheme_body(res, response, req.method() == http::verb::head);
    co_return detail::StreamedAnswer{std::move(res), std::move(rest)};
  }
};

MediaServer::MediaServer(SchemeHandler handler, std::vector<std::string> allowed_origins,
                         ConnectionLimits limits)
    : impl_(std::make_unique<Impl>()) {
  impl_->caps = detail::ConnectionCaps(limits);
  impl_->handler = std::move(handler);
  impl_->allowed_origins = std::move(allowed_origins);
}

MediaServer::~MediaServer() {
  stop();
}

// May be called twice or without start(), as an unstarted or joined thread is not joinable. Not
// for the server's own thread, which cannot join itself.
void MediaServer::stop() {
  impl_->ioc.stop();
  if (impl_->thread.joinable()) {
    impl_->thread.join();
  }
}

core::Result<void> MediaServer::start() {
  boost::system::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    impl_->acceptor.bind(endpoint, ec);
  }
  if (!ec) {
    impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    return core::fail(core::AppError::internal(fmt::format("media server: {}", ec.message())));
  }
  // The endpoint asked for port 0, so the system's choice is read back here; the Host check
  // compares against it.
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Queued before the thread starts, because run() returns at once when the io_context has no
  // work.
  core::spawn_logged(impl_->ioc, impl_->accept_loop(), kLog, "media server accept loop");
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
  return {};
}

std::uint16_t MediaServer::port() const noexcept {
  return impl_->port;
}

const std::string& MediaServer::token() const noexcept {
  return impl_->token;
}

}  // namespace halvo::shell
