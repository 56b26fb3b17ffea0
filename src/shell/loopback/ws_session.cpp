// The page connection's writes: one at a time from a bounded queue, answers counted in the
// page's bytes in flight until written, pings of the idle watch, and the close on exit.
#include "shell/loopback/ws_session.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <utility>

#include "core/log.h"
#include "shell/json_text.h"

namespace halvo::shell::detail {
namespace {

const core::Logger kLog{"halvo::shell::loopback_shell"};

constexpr std::size_t kMaxQueuedMessages = 4096;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

}  // namespace

WsSession::WsSession(boost::asio::ip::tcp::socket stream, PageStrand strand)
    : ws_(std::move(stream)), strand_(std::move(strand)), idle_timer_(strand_) {}

void WsSession::send(std::string message) {
  if (strand_.running_in_this_thread()) {
    enqueue(std::move(message), 0);
    return;
  }
  defer_enqueue(std::move(message), 0);
}

void WsSession::send_answer(const std::string& id_text, bool ok, std::string json) {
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

void WsSession::watch_idle(std::chrono::steady_clock::duration interval) {
  idle_interval_ = interval;
  last_frame_ = std::chrono::steady_clock::now();
  ws_.control_callback([this](websocket::frame_type, beast::string_view) { note_frame(); });
  arm_idle(interval);
}

void WsSession::note_frame() {
  last_frame_ = std::chrono::steady_clock::now();
  ++frames_;
}

void WsSession::cut() {
  asio::post(ws_.get_executor(), [self = shared_from_this()] {
    self->mark_closed();
    beast::error_code ignored;
    self->ws_.next_layer().close(ignored);
  });
}

void WsSession::mark_closed() {
  closed_ = true;
  idle_timer_.cancel();
  for (const Outgoing& out : queue_) {
    uncount(out.counted);
  }
  queue_.clear();
}

void WsSession::close_after_flush(std::function<void()> done) {
  asio::post(ws_.get_executor(), [self = shared_from_this(), done = std::move(done)]() mutable {
    self->on_closed_ = std::move(done);
    self->closing_ = true;
    if (!self->writing_) {
      self->write_close();
    }
  });
}

void WsSession::arm_idle(std::chrono::steady_clock::duration after) {
  idle_timer_.expires_after(after);
  idle_timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
    if (auto self = weak.lock(); self && !ec) {
      self->on_idle_timer();
    }
  });
}

void WsSession::on_idle_timer() {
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
  log_debug(kLog, "loopback: a page sent nothing and answered no ping; closing the connection", {});
  mark_closed();
  beast::error_code ignored;
  ws_.next_layer().close(ignored);
}

void WsSession::enqueue_ping() {
  if (closed_ || queue_.size() >= kMaxQueuedMessages) {
    return;
  }
  queue_.push_back({std::string(), 0, true});
  if (!writing_) {
    write_next();
  }
}

void WsSession::write_close() {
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

void WsSession::finish_close() {
  if (auto done = std::exchange(on_closed_, nullptr)) {
    done();
  }
}

// A message from outside the strand. Deferred rather than posted: one given on a page thread
// is written by that same thread once its handler returns, instead of waking another one.
void WsSession::defer_enqueue(std::string message, std::size_t counted) {
  asio::defer(ws_.get_executor(), [self = shared_from_this(), m = std::move(message),
                                   counted]() mutable { self->enqueue(std::move(m), counted); });
}

void WsSession::uncount(std::size_t counted) {
  if (counted > 0) {
    answers_waiting_->fetch_sub(counted);
    in_flight_->fetch_sub(counted);
  }
}

void WsSession::enqueue(std::string message, std::size_t counted) {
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

void WsSession::write_next() {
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

void WsSession::written(beast::error_code ec) {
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

}  // namespace halvo::shell::detail
