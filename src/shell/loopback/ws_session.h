// The loopback shell's WebSocket connection to one page: the outgoing queue with its bounds (the
// messages waiting, the bytes of calls and answers in flight), the idle watch, and the close on
// exit. Reading the page's calls is the shell's (loopback_ipc.cpp). Internal to the loopback
// back end.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

namespace halvo::shell::detail {

// What one page may have in calls that are read and not yet answered: beyond it a call is
// refused at once, so a page cannot make the program hold unbounded copies of large calls.
inline constexpr std::size_t kMaxBytesInFlight = 64 * 1024 * 1024;

using PageStrand = boost::asio::strand<boost::asio::io_context::executor_type>;

// One page connected over WebSocket. Everything runs on the connection's strand (on the pages'
// thread); send() may be called from any thread. At most one write is in flight; a
// page that stops reading is cut off once kMaxQueuedMessages pile up.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(boost::asio::ip::tcp::socket stream, PageStrand strand);

  boost::beast::websocket::stream<boost::asio::ip::tcp::socket>& ws() { return ws_; }

  // An event (or a message that counts in no bound). Sent from the strand (by a command answered
  // where its call was read, or a refusal) it is queued at once, so that it keeps its place
  // before that command's answer.
  void send(std::string message);

  // The answer of a call. Until it is written it counts in the page's bytes in flight, as the
  // call did: an answer that would take them past the bound while earlier answers still wait
  // to be written is replaced by a refusal, so answers cannot pile up without bound; one alone
  // always goes out, however large.
  void send_answer(const std::string& id_text, bool ok, std::string json);

  // Checks a quiet page: after `interval` without a frame from it the page is pinged, and when
  // no frame came for another `interval` the connection is closed (a page that is gone or hung).
  // Beast's own idle timer does the same but re-arms a system timer on every read; this one
  // wakes once per interval. Runs on the strand.
  void watch_idle(std::chrono::steady_clock::duration interval);

  // A frame came from the page (a message, a ping, a pong or a close). On the strand.
  void note_frame();

  // Closes the socket, ending the read loop (the program is going away).
  void cut();

  void mark_closed();

  // Sends what is queued, then a close frame; `done` runs once on the connection's executor
  // when the close is written or the connection is already gone.
  void close_after_flush(std::function<void()> done);

  // The bytes of calls read from this page and not yet answered, and of answers not yet written.
  [[nodiscard]] const std::shared_ptr<std::atomic<std::size_t>>& in_flight() const {
    return in_flight_;
  }

 private:
  void arm_idle(std::chrono::steady_clock::duration after);
  void on_idle_timer();
  void enqueue_ping();
  void write_close();
  void finish_close();
  void defer_enqueue(std::string message, std::size_t counted);
  void uncount(std::size_t counted);
  void enqueue(std::string message, std::size_t counted);
  void write_next();
  void written(boost::system::error_code ec);

  struct Outgoing {
    std::string text;
    std::size_t counted;  // what it adds to the bytes in flight until written
    bool ping = false;    // a ping frame of the idle watch instead of a message
  };

  // Over the bare socket: a page's connection has no deadline of its own once it is a WebSocket
  // (beast's stream timer and the idle watch cover it), so beast::tcp_stream's per-operation
  // timer bookkeeping would only cost time.
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  PageStrand strand_;  // the executor of ws_
  boost::asio::steady_timer idle_timer_;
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

}  // namespace halvo::shell::detail
