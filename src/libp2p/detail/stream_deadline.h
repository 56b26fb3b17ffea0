// A deadline over the operations on one stream that runs no coroutine of its own: a timer with a
// plain completion handler that, when the time runs out, resets the stream. Whatever waits on
// the stream then ends (with StreamReset or ConnectionClosed), and expired() tells the caller
// that the deadline, not the peer, ended it. Arming it is one timer insertion, ending it one
// cancellation; the operations run inline in the caller's coroutine, with no child to spawn and
// wait for.
//
// The limit is measured on the given clock: with the system clock in one real wait, with any
// other (a core::ManualClock in tests) in real steps of at most ClockTimer::kPollStep, reading
// the clock after each, as ClockTimer does.
//
// Threading: the stream's strand; the deadline must be destroyed (or disarmed) before the stream.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>

#include <boost/asio/steady_timer.hpp>

#include "core/clock.h"
#include "libp2p/byte_stream.h"
#include "libp2p/clock_timer.h"

namespace halvo::libp2p::detail {

class StreamDeadline {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  StreamDeadline(ByteStream& stream, const core::Clock& clock, time_point deadline)
      : state_(std::make_shared<State>(stream, clock, deadline)) {
    arm(state_);
  }
  StreamDeadline(ByteStream& stream, const core::Clock& clock,
                 std::chrono::steady_clock::duration limit)
      : StreamDeadline(stream, clock, saturated(clock.monotonic_now(), limit)) {}
  ~StreamDeadline() { disarm(); }
  StreamDeadline(const StreamDeadline&) = delete;
  StreamDeadline& operator=(const StreamDeadline&) = delete;

  // The time ran out (and the stream was reset).
  [[nodiscard]] bool expired() const noexcept { return state_->expired; }
  // Ends the deadline: the stream is no longer touched.
  void disarm() {
    if (state_->stream == nullptr)
      return;
    state_->stream = nullptr;
    state_->timer.cancel();
  }

 private:
  struct State {
    State(ByteStream& s, const core::Clock& c, time_point d)
        : stream(&s),
          clock(&c),
          real(dynamic_cast<const core::SystemClock*>(&c) != nullptr),
          deadline(d),
          timer(s.get_executor()) {}
    ByteStream* stream;  // null once disarmed or expired
    const core::Clock* clock;
    bool real;
    time_point deadline;
    bool expired = false;
    boost::asio::steady_timer timer;
  };

  static time_point saturated(time_point now, std::chrono::steady_clock::duration limit) {
    return limit >= time_point::max() - now ? time_point::max() : now + limit;
  }

  // The handler holds the state, so a late completion after disarm finds it and does nothing.
  static void arm(const std::shared_ptr<State>& state) {
    const time_point now = state->clock->monotonic_now();
    auto step =
        state->deadline > now ? state->deadline - now : std::chrono::steady_clock::duration{};
    if (!state->real)
      step = std::min<std::chrono::steady_clock::duration>(step, ClockTimer::kPollStep);
    state->timer.expires_after(step);
    state->timer.async_wait([state](const boost::system::error_code& ec) {
      if (ec || state->stream == nullptr)
        return;
      if (state->clock->monotonic_now() < state->deadline) {
        arm(state);
        return;
      }
      state->expired = true;
      ByteStream* stream = std::exchange(state->stream, nullptr);
      stream->reset();
    });
  }

  std::shared_ptr<State> state_;
};

}  // namespace halvo::libp2p::detail
