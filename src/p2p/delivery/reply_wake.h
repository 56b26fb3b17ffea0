// Wakes a coroutine that waits on a timer of its strand when a reply's sender answers, from
// whichever thread that is, so that no thread sits blocked on the reply.
//
// The sender's thread rings; the ring posts the timer's cancel to the strand. The waiting side
// disarms the wake when its wait ends (its frame leaves with the strand's context at the latest),
// so that a ring that comes later, even after the context is gone, touches neither the timer nor
// the executor.
#pragma once

#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace halvo::p2p {

class ReplyWake : public std::enable_shared_from_this<ReplyWake> {
 public:
  // `timer` must run on a strand (or a one-thread context), so that the cancel cannot run before
  // the waiting coroutine has started its wait.
  explicit ReplyWake(boost::asio::steady_timer& timer);

  // Any thread: cancels the timer on its strand, unless the wake is disarmed.
  void ring();
  // The waiting side, when its wait is over.
  void disarm();

 private:
  void cancel_on_strand();

  std::mutex mutex_;
  boost::asio::steady_timer* timer_;       // guarded by mutex_; null once disarmed
  boost::asio::any_io_executor executor_;  // guarded by mutex_; empty once disarmed
};

}  // namespace halvo::p2p
