/*
 * Lets a test use the callback-driven engine in a blocking style. The event callback queues JSON
 * text under the mutex and next_event parses it on the reader's side, while call waits for each
 * operation's own answer.
 */
#include "call_driver.h"

#include <future>

namespace halvo::shell::testing {

CallDriver::CallDriver(CallEngineOptions options) {
  auto created = CallEngine::create(std::move(options), [this](std::string json) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(json));
    }
    cv_.notify_all();
  });
  if (created) {
    engine_ = std::move(*created);
  } else {
    error_ = created.error().detail();
  }
}

OpResult CallDriver::call(const std::string& op, boost::json::object args) {
  // Shared with the callback, so an answer that comes after the 20 s wait still has a live promise
  // to set.
  auto promise = std::make_shared<std::promise<OpResult>>();
  auto future = promise->get_future();
  engine_->handle(op, boost::json::serialize(args), [promise](bool ok, std::string json) {
    OpResult r;
    r.ok = ok;
    boost::system::error_code ec;
    // Text that does not parse leaves a null value; ok stays as the engine gave it.
    r.value = boost::json::parse(json, ec);
    promise->set_value(std::move(r));
  });
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    return {false, boost::json::string("no answer")};
  }
  return future.get();
}

std::optional<boost::json::object> CallDriver::next_event(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, wait, [this] { return !events_.empty(); })) {
    return std::nullopt;
  }
  std::string json = std::move(events_.front());
  events_.pop_front();
  lock.unlock();
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(json, ec);
  // The bad event is already off the queue, so nullopt here does not mean the queue is empty.
  if (ec || !v.is_object()) {
    return std::nullopt;
  }
  return v.as_object();
}

}  // namespace halvo::shell::testing
