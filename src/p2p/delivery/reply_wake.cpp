#include "p2p/delivery/reply_wake.h"

#include <boost/asio/post.hpp>

namespace halvo::p2p {

ReplyWake::ReplyWake(boost::asio::steady_timer& timer)
    : timer_(&timer), executor_(timer.get_executor()) {}

void ReplyWake::ring() {
  // Posting under the lock keeps the context alive for the post: a context that is being
  // destroyed destroys the waiting frame first, whose disarm waits for this lock.
  std::lock_guard lock(mutex_);
  if (timer_ == nullptr) {
    return;
  }
  boost::asio::post(executor_, [self = shared_from_this()] { self->cancel_on_strand(); });
}

void ReplyWake::disarm() {
  std::lock_guard lock(mutex_);
  timer_ = nullptr;
  executor_ = {};
}

void ReplyWake::cancel_on_strand() {
  std::lock_guard lock(mutex_);
  if (timer_ != nullptr) {
    timer_->cancel();
  }
}

}  // namespace halvo::p2p
