#include "p2p/delivery/attachment_stream_tasks.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/strand.hpp>

#include "core/log.h"
#include "core/spawn_logged.h"

namespace halvo::p2p {
namespace {

const core::Logger kLog{"halvo::p2p::outbox_worker"};

}  // namespace

bool AttachmentStreamTasks::start(const OutboxJob& job) {
  {
    const std::lock_guard lock(mutex_);
    if (!running_.insert(job.message_id).second) {
      return false;
    }
  }
  auto self = shared_from_this();
  // A stream that ends in an exception still leaves the set, so the row is attempted again.
  auto release = [self, id = job.message_id] {
    const std::lock_guard lock(self->mutex_);
    self->running_.erase(id);
  };
  core::spawn_logged(boost::asio::make_strand(executor_), run(job), kLog, "attachment chunk stream",
                     release);
  return true;
}

bool AttachmentStreamTasks::active(const std::string& message_id) const {
  const std::lock_guard lock(mutex_);
  return running_.contains(message_id);
}

Task<void> AttachmentStreamTasks::run(OutboxJob job) {
  // Keeps the registry (and its inputs) alive for as long as the stream runs.
  auto self = shared_from_this();
  StreamEnd end = StreamEnd::PausedTransport;
  std::optional<storage::UnlockedSession> session;
  if (session_) {
    session = session_();
  }
  if (session) {
    auto streaming = stream_attachment_chunks(inputs_, job, session->storage_key.view());
    end = co_await std::move(streaming);
  }
  finish_attachment_stream(inputs_, job, end);
  const std::lock_guard lock(mutex_);
  running_.erase(job.message_id);
}

}  // namespace halvo::p2p
