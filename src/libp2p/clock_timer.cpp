#include "libp2p/clock_timer.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace halvo::libp2p {

ClockTimer::ClockTimer(boost::asio::any_io_executor executor, const core::Clock& clock)
    : clock_(&clock),
      real_(dynamic_cast<const core::SystemClock*>(&clock) != nullptr),
      timer_(std::move(executor)) {}

void ClockTimer::expires_at(time_point deadline) {
  cancel();
  deadline_ = deadline;
}

void ClockTimer::expires_after(duration span) {
  const time_point now = clock_->monotonic_now();
  // Saturate rather than overflow for "never" spans.
  expires_at(span >= time_point::max() - now ? time_point::max() : now + span);
}

void ClockTimer::cancel() {
  ++generation_;
  timer_.cancel();
}

boost::asio::awaitable<bool> ClockTimer::wait() {
  const std::uint64_t generation = generation_;
  for (;;) {
    const time_point now = clock_->monotonic_now();
    if (now >= deadline_)
      co_return true;
    duration step = deadline_ - now;
    if (!real_)
      step = std::min<duration>(step, kPollStep);
    timer_.expires_after(step);
    auto [ec] = co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    // Aborted: by cancel(), a new expiry, the awaiting coroutine's cancellation or the timer's
    // destruction; in the last case nothing of this object may be touched.
    if (ec == boost::asio::error::operation_aborted)
      co_return false;
    if (generation != generation_)
      co_return false;
  }
}

}  // namespace halvo::libp2p
