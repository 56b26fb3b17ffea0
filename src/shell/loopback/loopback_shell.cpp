#include "shell/loopback/loopback_shell.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <boost/json.hpp>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "core/base64.h"
#include "core/log.h"
#include "core/spawn_logged.h"
#include "shell/call_args.h"
#include "shell/call_id.h"
#include "shell/json_text.h"
#include "shell/loopback/accept_loop.h"
#include "shell/loopback/access_guard.h"
#include "shell/loopback/answer_writer.h"
#include "shell/loopback/page_threads.h"
#include "shell/loopback/scheme_answer.h"

namespace halvo::shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
constexpr auto kTuple = asio::as_tuple(use_awaitable);

namespace {

const core::Logger kLog{"halvo::shell::loopback_shell"};

constexpr std::size_t kMaxQueuedMessages = 4096;
constexpr std::size_t kMaxMessageBytes = 32 * 1024 * 1024;
constexpr std::size_t kMaxRequestBody = 1024 * 1024;
constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
// What one page may have in calls that are read and not yet answered: beyond it a call is
// refused at once, so a page cannot make the program hold unbounded copies of large calls.
constexpr std::size_t kMaxBytesInFlight = 64 * 1024 * 1024;
// The longest part of an unknown command name that a rejection repeats.
constexpr std::size_t kEchoedNameBytes = 64;
// How long a connection that showed the token may stay idle or take over its next request.
constexpr std::chrono::milliseconds kIdleDeadline = std::chrono::seconds(30);
// How long an exit waits for the pages' close frames.
constexpr auto kCloseWait = std::chrono::seconds(1);

std::string_view sv(beast::string_view text) {
  return {text.data(), text.size()};
}

using PageStrand = asio::strand<asio::io_context::executor_type>;

// One page connected over WebSocket. Everything runs on the connection's strand (on the pages'
// thread); send() may be called from any thread. At most one write is in flight; a
// page that stops reading is cut off once kMaxQueuedMessages pile up.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket stream, PageStrand strand)
      : ws_(std::move(stream)), strand_(std::move(strand)), idle_timer_(strand_) {}

  websocket::stream<tcp::socket>& ws() { return ws_; }

  // An event (or a message that counts in no bound). Sent from the strand (by a command answered
  // where its call was read, or a refusal) it is queued at once, so that it keeps its place
  // before that command's answer.
  void send(std::string message) {
    if (strand_.running_in_this_thread()) {
      enqueue(std::move(message), 0);
      return;
    }
    defer_enqueue(std::move(message), 0);
  }

  // The answer of a call. Until it is written it counts in the page's bytes in flight, as the
  // call did: an answer that would take them past the bound while earlier answers still wait
  // to be written is replaced by a refusal, so answers cannot pile up without bound; one alone
  // always goes out, however large.
  void send_answer(const std::string& id_text, bool ok, std::string json) {
    std::string message;
    message.reserve(id_text.size() + json.size() + 28);
    message.append(R"({"id":)").append(id_text);
    message.append(ok ? R"(,"ok":true,"value":)" : R"(,"ok":false,"error":)");
    message.append(json).push_back('}');
    json = {};
    const std::size_t waiting = answers_waiting_->fetch_add(message.size());
    const std::size_t total = in_flight_->fetch_add(message.size()) + message.size();
    if (waiting > 0 && total > kMaxBytesInFlight) {
      uncount(message.size());
      message = fmt::format(
          R"({{"id":{},"ok":false,"error":{}}})", id_text,
          json_quote("answer refused: too many bytes in flight; wait for earlier answers"));
      answers_waiting_->fetch_add(message.size());
      in_flight_->fetch_add(message.size());
    }
    const std::size_t counted = message.size();
    // Inside the strand (a command answered where its call was read, a call refused while it was
    // read) the answer is queued and its write started at once, behind what the strand queued
    // before it. A command answered on a page thread ran outside the strand: when nothing of
    // this page is queued or running there, the answer is written right away instead of on a
    // later turn of the io_context; behind queued messages it waits its turn (the strand keeps
    // them in order).
    if (strand_.running_in_this_thread()) {
      enqueue(std::move(message), counted);
      return;
    }
    asio::dispatch(strand_, [self = shared_from_this(), m = std::move(message), counted]() mutable {
      self->enqueue(std::move(m), counted);
    });
  }

  // Checks a quiet page: after `interval` without a frame from it the page is pinged, and when
  // no frame came for another `interval` the connection is closed (a page that is gone or hung).
  // Beast's own idle timer does the same but re-arms a system timer on every read; this one
  // wakes once per interval. Runs on the strand.
  void watch_idle(std::chrono::steady_clock::duration interval) {
    idle_interval_ = interval;
    last_frame_ = std::chrono::steady_clock::now();
    ws_.control_callback([this](websocket::frame_type, beast::string_view) { note_frame(); });
    arm_idle(interval);
  }

  // A frame came from the page (a message, a ping, a pong or a close). On the strand.
  void note_frame() {
    last_frame_ = std::chrono::steady_clock::now();
    ++frames_;
  }

  // Closes the socket, ending the read loop (the program is going away).
  void cut() {
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      self->mark_closed();
      beast::error_code ignored;
      self->ws_.next_layer().close(ignored);
    });
  }

  void mark_closed() {
    closed_ = true;
    idle_timer_.cancel();
    for (const Outgoing& out : queue_) {
      uncount(out.counted);
    }
    queue_.clear();
  }

  // Sends what is queued, then a close frame; `done` runs once on the connection's executor
  // when the close is written or the connection is already gone.
  void close_after_flush(std::function<void()> done) {
    asio::post(ws_.get_executor(), [self = shared_from_this(), done = std::move(done)]() mutable {
      self->on_closed_ = std::move(done);
      self->closing_ = true;
      if (!self->writing_) {
        self->write_close();
      }
    });
  }

  // The bytes of calls read from this page and not yet answered, and of answers not yet written.
  [[nodiscard]] const std::shared_ptr<std::atomic<std::size_t>>& in_flight() const {
    return in_flight_;
  }

 private:
  void arm_idle(std::chrono::steady_clock::duration after) {
    idle_timer_.expires_after(after);
    idle_timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      if (auto self = weak.lock(); self && !ec) {
        self->on_idle_timer();
      }
    });
  }

  void on_idle_timer() {
    if (closed_) {
      return;
    }
    if (pinged_ && frames_ != frames_at_ping_) {
      pinged_ = false;  // the page answered (or said something else) since the ping
    }
    const auto quiet = std::chrono::steady_clock::now() - last_frame_;
    if (!pinged_ && quiet < idle_interval_) {
      arm_idle(idle_interval_ - quiet);
      return;
    }
    if (!pinged_) {
      pinged_ = true;
      frames_at_ping_ = frames_;
      enqueue_ping();
      arm_idle(idle_interval_);
      return;
    }
    log_debug(kLog, "loopback: a page sent nothing and answered no ping; closing the connection",
              {});
    mark_closed();
    beast::error_code ignored;
    ws_.next_layer().close(ignored);
  }

  void enqueue_ping() {
    if (closed_ || queue_.size() >= kMaxQueuedMessages) {
      return;
    }
    queue_.push_back({std::string(), 0, true});
    if (!writing_) {
      write_next();
    }
  }

  void write_close() {
    if (closed_) {
      finish_close();
      return;
    }
    writing_ = true;
    ws_.async_close(websocket::close_code::going_away,
                    [self = shared_from_this()](beast::error_code) {
                      self->writing_ = false;
                      self->mark_closed();
                      self->finish_close();
                    });
  }

  void finish_close() {
    if (auto done = std::exchange(on_closed_, nullptr)) {
      done();
    }
  }

  // A message from outside the strand. Deferred rather than posted: one given on a page thread
  // is written by that same thread once its handler returns, instead of waking another one.
  void defer_enqueue(std::string message, std::size_t counted) {
    asio::defer(ws_.get_executor(), [self = shared_from_this(), m = std::move(message),
                                     counted]() mutable { self->enqueue(std::move(m), counted); });
  }

  void uncount(std::size_t counted) {
    if (counted > 0) {
      answers_waiting_->fetch_sub(counted);
      in_flight_->fetch_sub(counted);
    }
  }

  void enqueue(std::string message, std::size_t counted) {
    if (closed_) {
      uncount(counted);
      return;
    }
    if (queue_.size() >= kMaxQueuedMessages) {
      spdlog::warn("loopback: page is not reading its messages; closing the connection");
      uncount(counted);
      mark_closed();
      beast::error_code ignored;
      ws_.next_layer().close(ignored);
      return;
    }
    queue_.push_back({std::move(message), counted});
    if (!writing_) {
      write_next();
    }
  }

  void write_next() {
    writing_ = true;
    if (queue_.front().ping) {
      ws_.async_ping({}, [self = shared_from_this()](beast::error_code ec) { self->written(ec); });
      return;
    }
    ws_.text(true);
    ws_.async_write(
        asio::buffer(queue_.front().text),
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->written(ec); });
  }

  void written(beast::error_code ec) {
    if (ec || closed_) {
      mark_closed();
      writing_ = false;
      if (closing_) {
        finish_close();
      }
      return;
    }
    uncount(queue_.front().counted);
    queue_.pop_front();
    if (!queue_.empty()) {
      write_next();
    } else if (closing_) {
      write_close();
    } else {
      writing_ = false;
    }
  }

  struct Outgoing {
    std::string text;
    std::size_t counted;  // what it adds to the bytes in flight until written
    bool ping = false;    // a ping frame of the idle watch instead of a message
  };

  // Over the bare socket: a page's connection has no deadline of its own once it is a WebSocket
  // (beast's stream timer and the idle watch cover it), so beast::tcp_stream's per-operation
  // timer bookkeeping would only cost time.
  websocket::stream<tcp::socket> ws_;
  PageStrand strand_;  // the executor of ws_
  asio::steady_timer idle_timer_;
  std::chrono::steady_clock::duration idle_interval_{};
  std::chrono::steady_clock::time_point last_frame_;
  std::uint64_t frames_ = 0;  // frames received from the page
  bool pinged_ = false;       // a ping went out and, at the last look, no frame came since
  std::uint64_t frames_at_ping_ = 0;
  std::deque<Outgoing> queue_;
  bool writing_ = false;
  bool closed_ = false;
  bool closing_ = false;
  std::function<void()> on_closed_;
  std::shared_ptr<std::atomic<std::size_t>> in_flight_ =
      std::make_shared<std::atomic<std::size_t>>(0);
  // The part of in_flight_ that is answers not yet written.
  std::shared_ptr<std::atomic<std::size_t>> answers_waiting_ =
      std::make_shared<std::atomic<std::size_t>>(0);
};

using Request = http::request<http::string_body>;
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

}  // namespace

struct LoopbackShell::Impl {
  Impl(ShellConfig c, LoopbackOptions o) : config(std::move(c)), options(std::move(o)) {
    token = options.token.empty() ? new_access_token() : options.token;
  }

  enum class Access { Allowed, BadHost, BadOrigin, NoToken };

  Access check(const Request& req, bool upgrade) const {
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

  bool is_public_asset_path(std::string_view target) const {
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

  asio::awaitable<void> accept_loop() {
    return detail::accept_sessions(
        ioc, acceptor, [this](tcp::socket socket) { return http_session(std::move(socket)); }, kLog,
        "loopback http session");
  }

  std::chrono::milliseconds read_deadline(const detail::ConnectionCaps::Ticket& ticket) const {
    return ticket.held() ? caps.limits().header_deadline : kIdleDeadline;
  }

  asio::awaitable<void> http_session(tcp::socket socket) {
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

  asio::awaitable<detail::StreamedAnswer> answer(const Request& req) {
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

  asio::awaitable<detail::StreamedAnswer> answer_scheme(const Request& req,
                                                        const std::string& scheme,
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
    auto body_rest =
        detail::take_scheme_body(res, scheme_response, req.method() == http::verb::head);
    co_return detail::StreamedAnswer{std::move(res), std::move(body_rest)};
  }

  // A page's calls and answers are its round trips: its WebSocket runs on the pages' thread, so a
  // call read there runs its command right after (deferred, not posted) and the answer is
  // written by the same thread. On the shell's own thread each round trip took two thread hops,
  // about twice a bare echo.
  void move_to_command_pool(beast::tcp_stream stream, Request req) {
    boost::system::error_code ec;
    tcp::socket& from = stream.socket();
    tcp::endpoint local = from.local_endpoint(ec);
    if (ec) {
      return;
    }
    auto native = from.release(ec);
    if (ec) {
      return;
    }
    auto strand = asio::make_strand(commands.context());
    tcp::socket moved(strand);
    moved.assign(local.protocol(), native, ec);
    if (ec) {
      return;
    }
    core::spawn_logged(strand, websocket_session(std::move(moved), strand, std::move(req)), kLog,
                       "loopback page session");
  }

  asio::awaitable<void> websocket_session(tcp::socket stream, PageStrand strand, Request req) {
    auto session = std::make_shared<WsSession>(std::move(stream), strand);
    auto& ws = session->ws();
    // Beast's handshake and close time-outs; the idle time-out is the session's own watch
    // (WsSession::watch_idle), started once the page is connected.
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    ws.read_message_max(kMaxMessageBytes);
    auto [ec] = co_await ws.async_accept(req, kTuple);
    if (ec) {
      co_return;
    }
    {
      std::lock_guard lock(sessions_mutex);
      std::erase_if(sessions, [](const std::weak_ptr<WsSession>& w) { return w.expired(); });
      sessions.push_back(session);
    }
    session->watch_idle(options.page_idle_ping);
    beast::flat_buffer buffer;
    for (;;) {
      auto [rec, n] = co_await ws.async_read(buffer, kTuple);
      if (rec) {
        break;
      }
      session->note_frame();
      const auto data = buffer.data();
      const bool deferred =
          on_message(session, std::string_view(static_cast<const char*>(data.data()), data.size()));
      buffer.consume(buffer.size());
      if (deferred) {
        // The call's command waits for the next turn of the pages' io_context; the next read
        // waits one turn behind it, so that the command runs and its answer leaves before a
        // read that would find nothing yet. A command that runs long does not hold the read up:
        // the turn after it is taken by the thread that its length wakes (page_threads.h).
        co_await asio::post(commands.context(), use_awaitable);
      }
    }
    session->mark_closed();
  }

  // Reads one call and hands it to its command; true when the command was deferred to the
  // pages' io_context (false when the call was answered at once, refused or dropped here).
  bool on_message(const std::shared_ptr<WsSession>& session, std::string_view text) {
    // A call is a small object read once: its values live in a buffer of this frame's stack
    // (larger calls spill over to the heap) and only what the command needs is copied out.
    unsigned char parse_space[4096];
    boost::json::monotonic_resource memory(parse_space, sizeof parse_space);
    boost::system::error_code jec;
    boost::json::value value = boost::json::parse(text, jec, &memory);
    if (jec) {
      answer_unreadable(*session, text, jec);
      return false;
    }
    if (!value.is_object()) {
      log_debug(kLog, "loopback: a message that is not a JSON object was dropped",
                {{"bytes", text.size()}});
      return false;
    }
    const boost::json::object& message = value.as_object();
    const boost::json::value* id = message.if_contains("id");
    // An id that is a number or a text can be echoed, so its caller is answered even when the
    // call is malformed; without one nobody could match an answer.
    if (id == nullptr || !(id->is_number() || id->is_string())) {
      log_debug(kLog, "loopback: a call without a usable id was dropped", {});
      return false;
    }
    std::string id_text = boost::json::serialize(*id);
    std::weak_ptr<WsSession> weak = session;
    auto in_flight = session->in_flight();
    std::size_t size = text.size();
    auto sink = [weak, id_text, in_flight, size](bool ok, std::string json) {
      in_flight->fetch_sub(size);
      if (auto s = weak.lock()) {
        s->send_answer(id_text, ok, std::move(json));
      }
    };
    if (in_flight->fetch_add(size) + size > kMaxBytesInFlight) {
      sink(false, json_quote("call refused: too many bytes in flight; wait for earlier answers"));
      return false;
    }
    if (!id->is_int64() && !id->is_uint64()) {
      sink(false, json_quote("malformed call: the id must be an integer"));
      return false;
    }
    const boost::json::value* cmd = message.if_contains("cmd");
    if (cmd == nullptr || !cmd->is_string()) {
      sink(false, json_quote("malformed call: no command name"));
      return false;
    }
    InvokeRequest request;
    request.command = std::string(cmd->as_string());
    if (const boost::json::value* bytes = message.if_contains("bytes"); bytes != nullptr) {
      std::optional<core::Bytes> decoded;
      if (bytes->is_string()) {
        decoded = core::base64_decode(std::string_view(bytes->as_string()));
      }
      if (!decoded) {
        sink(false, json_quote("malformed call: bytes payload is not base64"));
        return false;
      }
      request.body = std::move(*decoded);
    } else if (const boost::json::value* args = message.if_contains("args"); args != nullptr) {
      request.body = call_args_body(request.command, *args);
    }
    Responder responder(request.command, std::move(sink));
    if (config.answer_kept && !is_shell_command(request.command)) {
      // Answered from what the command kept, current now: here, with one look at what it stands
      // for, before the next read.
      auto busy = commands.busy();
      if (answer_kept(request, responder)) {
        return false;
      }
    }
    if (config.answers_at_once && config.answers_at_once(request.command)) {
      // Answered from memory: run here, and its answer leaves before the next read, as an echo's
      // would, without a turn of the io_context in between.
      auto busy = commands.busy();
      deliver(request, responder);
      return false;
    }
    asio::defer(commands.context(),
                [this, request = std::move(request), responder = std::move(responder)]() mutable {
                  auto busy = commands.busy();
                  deliver(request, responder);
                });
    return true;
  }

  // A call that does not parse is answered when its id can still be found, so that its caller
  // does not wait for an answer that never comes; without one it is dropped.
  static void answer_unreadable(WsSession& session, std::string_view text,
                                const boost::system::error_code& error) {
    std::optional<std::int64_t> id = recover_call_id(text);
    if (!id) {
      log_debug(kLog, "loopback: a message that is not JSON was dropped",
                {{"bytes", text.size()}, {"err", error.message()}});
      return;
    }
    session.send(fmt::format(
        R"({{"id":{},"ok":false,"error":{}}})", *id,
        json_quote("malformed call: the message is not valid JSON (" + error.message() + ")")));
  }

  // A name as a rejection repeats it: whole when short (every command name is), else its first
  // kEchoedNameBytes bytes, cut at a character boundary, and "...".
  static std::string echoed_name(std::string_view name) {
    if (name.size() <= kEchoedNameBytes) {
      return std::string(name);
    }
    std::size_t cut = kEchoedNameBytes;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) {
      --cut;
    }
    return std::string(name.substr(0, cut)) + "...";
  }

  static bool is_shell_command(std::string_view name) { return name.starts_with("shell:"); }

  // The kept answer of an application command, if current; true when the call was answered
  // (also when the look failed, which answers it as deliver does).
  bool answer_kept(const InvokeRequest& request, Responder& responder) {
    try {
      return config.answer_kept(request, responder);
    } catch (const std::exception& e) {
      responder.reject(json_quote(std::string("command failed: ") + e.what()));
      return true;
    }
  }

  void deliver(InvokeRequest& request, Responder& responder) {
    try {
      if (handle_shell_command(*owner, request, responder)) {
        return;
      }
      if (!config.commands || !config.commands(request, responder)) {
        responder.reject(command_not_found_rejection(echoed_name(request.command)));
      }
    } catch (const std::exception& e) {
      responder.reject(json_quote(std::string("command failed: ") + e.what()));
    }
  }

  void cut_sessions() {
    std::lock_guard lock(sessions_mutex);
    for (const auto& weak : sessions) {
      if (auto s = weak.lock()) {
        s->cut();
      }
    }
  }

  void emit(std::string_view event, std::string payload_json) {
    std::string message =
        fmt::format(R"({{"event":{},"payload":{}}})", json_quote(event), payload_json);
    std::vector<std::shared_ptr<WsSession>> live;
    {
      std::lock_guard lock(sessions_mutex);
      for (const auto& weak : sessions) {
        if (auto s = weak.lock()) {
          live.push_back(std::move(s));
        }
      }
    }
    for (const auto& s : live) {
      s->send(message);
    }
  }

  // Runs on the io_context: stops accepting, lets every page receive what is queued for it and
  // a close frame, then stops the loop (after kCloseWait at the latest).
  void begin_exit() {
    if (exiting) {
      return;
    }
    exiting = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    std::vector<std::shared_ptr<WsSession>> live;
    {
      std::lock_guard lock(sessions_mutex);
      for (const auto& weak : sessions) {
        if (auto s = weak.lock()) {
          live.push_back(std::move(s));
        }
      }
    }
    if (live.empty()) {
      ioc.stop();
      return;
    }
    auto remaining = std::make_shared<std::size_t>(live.size());
    auto timer = std::make_shared<asio::steady_timer>(ioc, kCloseWait);
    timer->async_wait([this, timer](boost::system::error_code) { ioc.stop(); });
    for (const auto& s : live) {
      // Runs on the page's strand; the count is kept on the shell's own thread.
      s->close_after_flush([this, remaining, timer] {
        asio::post(ioc, [this, remaining] {
          if (--*remaining == 0) {
            ioc.stop();
          }
        });
      });
    }
  }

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
  std::mutex sessions_mutex;  // guards sessions
  std::vector<std::weak_ptr<WsSession>> sessions;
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

LoopbackShell::LoopbackShell(ShellConfig config, LoopbackOptions options)
    : impl_(std::make_unique<Impl>(std::move(config), std::move(options))) {
  impl_->owner = this;
}

LoopbackShell::~LoopbackShell() {
  impl_->ioc.stop();
  // Pages still connected keep reads pending on the command pool: cut them so it can finish.
  impl_->cut_sessions();
  impl_->commands.join();
}

core::Result<void> LoopbackShell::listen() {
  boost::system::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), impl_->options.port);
  impl_->acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    impl_->acceptor.bind(endpoint, ec);
  }
  if (!ec) {
    impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    return core::fail(
        core::AppError::internal(fmt::format("loopback listen failed: {}", ec.message())));
  }
  impl_->port = impl_->acceptor.local_endpoint().port();
  core::spawn_logged(impl_->ioc, impl_->accept_loop(), kLog, "loopback accept loop");
  return {};
}

std::uint16_t LoopbackShell::port() const noexcept {
  return impl_->port;
}

const std::string& LoopbackShell::token() const noexcept {
  return impl_->token;
}

std::string LoopbackShell::url() const {
  return fmt::format("http://127.0.0.1:{}/?t={}", impl_->port, impl_->token);
}

int LoopbackShell::run() {
  if (impl_->config.setup && !impl_->config.setup()) {
    return -1;
  }
  auto guard = asio::make_work_guard(impl_->ioc);
  impl_->ioc.run();
  return impl_->exit_code.load();
}

void LoopbackShell::exit(int code) {
  impl_->exit_code.store(code);
  asio::post(impl_->ioc, [impl = impl_.get()] { impl->begin_exit(); });
}

core::Result<void> LoopbackShell::write_clipboard_text(const std::string&) {
  return core::fail(core::AppError::internal("the browser back end has no clipboard"));
}

void LoopbackShell::read_clipboard_text(Responder responder) {
  responder.reject(json_quote("the browser back end has no clipboard"));
}

void LoopbackShell::choose_file(bool, std::string, std::string, Responder responder) {
  responder.reject(json_quote("the browser back end has no file dialogs"));
}

void LoopbackShell::emit(std::string_view event, std::string payload_json) {
  impl_->emit(event, std::move(payload_json));
}

}  // namespace halvo::shell
