// The hand-over of a scheme handler's answer to the loopback server's coroutine that waits for
// it. The handler may answer from any thread at any time, even after the server is gone (a
// request still queued on the program's blocking pool when the program ends): that answer goes
// nowhere.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>

#include "shell/shell.h"

namespace halvo::shell::detail {

// Lives in the waiting coroutine's frame, so it goes with that frame, at the latest when the
// server's io_context shuts down.
class SchemeAnswer {
 public:
  explicit SchemeAnswer(const boost::asio::any_io_executor& executor)
      : channel_(executor, 1), slot_(std::make_shared<Slot>()) {
    slot_->channel = &channel_;
  }
  ~SchemeAnswer() {
    std::lock_guard lock(slot_->mutex);
    slot_->channel = nullptr;
  }
  SchemeAnswer(const SchemeAnswer&) = delete;
  SchemeAnswer& operator=(const SchemeAnswer&) = delete;

  // The responder to hand to the handler; it may outlive this object.
  [[nodiscard]] SchemeResponder responder() const {
    return SchemeResponder([slot = slot_](SchemeResponse response) {
      // Sent under the lock, so that the channel cannot go meanwhile; try_send never runs the
      // waiter in place (it queues it on the waiter's executor), so nothing runs under the lock.
      std::lock_guard lock(slot->mutex);
      if (slot->channel != nullptr) {
        slot->channel->try_send(boost::system::error_code{}, std::move(response));
      }
    });
  }

  // The answer; an error code when none can come.
  [[nodiscard]] boost::asio::awaitable<std::tuple<boost::system::error_code, SchemeResponse>>
  wait() {
    return channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

 private:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                     SchemeResponse)>;
  struct Slot {
    std::mutex mutex;
    Channel* channel = nullptr;  // guarded by mutex; null once the waiter is gone
  };

  Channel channel_;
  std::shared_ptr<Slot> slot_;
};

}  // namespace halvo::shell::detail
