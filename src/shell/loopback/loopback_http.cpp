// The loopback shell's HTTP side: each connection's requests read under the header and body
// limits, the Host, Origin and token check, the page's own files from the embedded assets, the
// custom schemes, and the hand-over of an "/ipc" upgrade to the pages' WebSocket
// (loopback_ipc.cpp).
#include <spdlog/spdlog.h>

#include <optional>

#include "shell/loopback/accept_loop.h"
#include "shell/loopback/access_guard.h"
#include "shell/loopback/loopback_shell_impl.h"
#include "shell/loopback/scheme_answer.h"

namespace halvo::shell {

namespace {

const core::Logger kLog{"halvo::shell::loopback_shell"};

constexpr std::size_t kMaxRequestBody = 1024 * 1024;
constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
// How long a connection that showed the token may stay idle or take over its next request.
constexpr std::chrono::milliseconds kIdleDeadline = std::chrono::seconds(30);

std::string_view sv(beast::string_view text) {
  return {text.data(), text.size()};
}

using Response = http::response<http::string_body>;

// The answer to a request that could not be read: 431 for a header block over the limit, 413
// for a body over the limit, 400 for anything unparsable. None when the peer just went away.
std::optional<http::status> refusal_status(const beast::error_code& ec) {
  if (ec == http::error::header_limit) {
    return http::status::request_header_fields_too_large;
  }
  if (ec == http::error::body_limit) {
    return http::status::payload_too_large;
  }
  if (ec.category() != http::make_error_code(http::error::bad_method).category() ||
      ec == http::error::end_of_stream || ec == http::error::partial_message ||
      ec == http::error::short_read || ec == http::error::need_more ||
      ec == http::error::need_buffer || ec == http::error::stale_parser) {
    return std::nullopt;
  }
  return http::status::bad_request;
}

Response status_response(http::status status) {
  Response res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.body() = std::string(http::obsolete_reason(status));
  res.keep_alive(false);
  res.prepare_payload();
  return res;
}

Response plain_response(const Request& req, http::status status, std::string_view text) {
  Response res{status, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::string(text);
  res.keep_alive(false);
  res.prepare_payload();
  return res;
}

asio::awaitable<detail::StreamedAnswer> answer_scheme(const Request& req, const std::string& scheme,
                                                      const SchemeHandler& handler,
                                                      std::string rest) {
  auto executor = co_await asio::this_coro::executor;
  detail::SchemeAnswer answer(executor);
  SchemeRequest request;
  request.method = std::string(sv(req.method_string()));
  request.uri = scheme + "://localhost" + rest;
  for (const auto& field : req) {
    std::string name(sv(field.name_string()));
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
    }
    request.headers.emplace_back(std::move(name), std::string(sv(field.value())));
  }
  try {
    handler(std::move(request), answer.responder());
  } catch (const std::exception& e) {
    spdlog::error("scheme handler failed: {}", e.what());
  }
  auto [ec, scheme_response] = co_await answer.wait();
  if (ec) {
    co_return detail::StreamedAnswer{
        plain_response(req, http::status::internal_server_error, "scheme failed"), nullptr};
  }
  Response res{static_cast<http::status>(scheme_response.status), req.version()};
  res.keep_alive(req.keep_alive());
  for (auto& [name, value] : scheme_response.headers) {
    res.set(name, value);
  }
  auto body_rest = detail::take_scheme_body(res, scheme_response, req.method() == http::verb::head);
  co_return detail::StreamedAnswer{std::move(res), std::move(body_rest)};
}

}  // namespace

LoopbackShell::Impl::Access LoopbackShell::Impl::check(const Request& req, bool upgrade) const {
  if (!host_allowed(sv(req[http::field::host]), port)) {
    return Access::BadHost;
  }
  auto origin = req.find(http::field::origin);
  if (origin != req.end()) {
    if (!origin_allowed(sv(origin->value()), port)) {
      return Access::BadOrigin;
    }
  } else if (upgrade) {
    // Browsers always send Origin on a WebSocket handshake; one without it is not our page.
    return Access::BadOrigin;
  }
  // The token rides only in the address, never in a cookie: a browser sends a cookie of
  // 127.0.0.1 to every port of it, so any other local web server would receive it.
  std::string_view target = sv(req.target());
  if (auto t = query_param(target, "t"); t && token_equals(*t, token)) {
    return Access::Allowed;
  }
  // The page's own scripts, styles and fonts are the program's public bundle: the page loads
  // them by plain addresses that cannot carry the token. The document, the IPC socket and
  // every scheme (the user's media) need it.
  if (!upgrade && is_public_asset_path(target)) {
    return Access::Allowed;
  }
  return Access::NoToken;
}

bool LoopbackShell::Impl::is_public_asset_path(std::string_view target) const {
  const std::string_view path = target.substr(0, target.find('?'));
  if (path == "/" || path == "/index.html" || path == "/ipc") {
    return false;
  }
  for (const auto& [scheme, handler] : config.schemes) {
    if (path.starts_with("/" + scheme + "/")) {
      return false;
    }
  }
  return true;
}

asio::awaitable<void> LoopbackShell::Impl::accept_loop() {
  return detail::accept_sessions(
      ioc, acceptor, [this](tcp::socket socket) { return http_session(std::move(socket)); }, kLog,
      "loopback http session");
}

std::chrono::milliseconds LoopbackShell::Impl::read_deadline(
    const detail::ConnectionCaps::Ticket& ticket) const {
  return ticket.held() ? caps.limits().header_deadline : kIdleDeadline;
}

asio::awaitable<void> LoopbackShell::Impl::http_session(tcp::socket socket) {
  // Answers and events are small writes that follow each other: with Nagle's algorithm a
  // write waits for the peer to acknowledge the one before, which a peer that delays its
  // acknowledgements holds back for 40 ms.
  boost::system::error_code nodelay_error;
  socket.set_option(tcp::no_delay(true), nodelay_error);
  beast::tcp_stream stream(std::move(socket));
  // Until a request of it shows the token, the connection counts against the caps and must
  // send that request whole within the header deadline.
  detail::ConnectionCaps::Ticket ticket = caps.admit(stream.socket());
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(kMaxRequestBody);
    stream.expires_after(read_deadline(ticket));
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
    if (ec) {
      if (std::optional<http::status> status = refusal_status(ec)) {
        Response refusal = status_response(*status);
        co_await http::async_write(stream, refusal, kTuple);
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      }
      co_return;
    }
    Request req = parser.release();
    bool upgrade = websocket::is_upgrade(req);
    Access access = check(req, upgrade);
    detail::StreamedAnswer res;
    if (access == Access::BadHost || access == Access::BadOrigin) {
      res.head = plain_response(req, http::status::forbidden, "forbidden");
    } else if (access == Access::NoToken) {
      res.head = plain_response(req, http::status::unauthorized, "missing or wrong token");
    } else if (upgrade) {
      if (strip_query_param(sv(req.target()), "t") != "/ipc") {
        res.head = plain_response(req, http::status::not_found, "not found");
      } else {
        ticket.release();
        stream.expires_never();
        move_to_command_pool(std::move(stream), std::move(req));
        co_return;
      }
    } else {
      ticket.release();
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

asio::awaitable<detail::StreamedAnswer> LoopbackShell::Impl::answer(const Request& req) {
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    co_return detail::StreamedAnswer{
        plain_response(req, http::status::method_not_allowed, "method not allowed"), nullptr};
  }
  std::string target = strip_query_param(sv(req.target()), "t");
  std::string path = target.substr(0, target.find('?'));
  for (auto& [scheme, handler] : config.schemes) {
    std::string prefix = "/" + scheme + "/";
    if (path.starts_with(prefix)) {
      co_return co_await answer_scheme(req, scheme, handler, target.substr(prefix.size() - 1));
    }
  }
  Response res{http::status::ok, req.version()};
  res.keep_alive(req.keep_alive());
  if (config.assets == nullptr) {
    co_return detail::StreamedAnswer{plain_response(req, http::status::not_found, "not found"),
                                     nullptr};
  }
  core::Result<ServedAsset> served = serve_asset(*config.assets, path);
  if (!served) {
    co_return detail::StreamedAnswer{
        plain_response(req, http::status::internal_server_error, "asset failed"), nullptr};
  }
  res.set(http::field::content_type, served->content_type);
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  if (served->csp) {
    res.set("Content-Security-Policy", *served->csp);
  }
  res.body() = std::move(served->body);
  res.prepare_payload();
  if (req.method() == http::verb::head) {
    res.body().clear();
  }
  co_return detail::StreamedAnswer{std::move(res), nullptr};
}

}  // namespace halvo::shell
