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
    if (!running_.try_emplace(job.message_id, Running{job.recipient_peer}).second) {
      return false;
    }
  }
  auto self = shared_from_this();
  // A stream that ends in an exception still leaves the set, so the row is attempted again.
  auto release = [self, id = job.message_id] { (void)self->release(id); };
  core::spawn_logged(boost::asio::make_strand(executor_), run(job), kLog, "attachment chunk stream",
                     release);
  return true;
}

bool AttachmentStreamTasks::active(const std::string& message_id) const {
  const std::lock_guard lock(mutex_);
  return running_.contains(message_id);
}

void AttachmentStreamTasks::note_peer_reachable(const address::PeerId& peer) {
  const std::lock_guard lock(mutex_);
  for (auto& [id, stream] : running_) {
    if (stream.recipient == peer)
      stream.peer_back = true;
  }
}

bool AttachmentStreamTasks::peer_back(const std::string& message_id) const {
  const std::lock_guard lock(mutex_);
  const auto found = running_.find(message_id);
  return found != running_.end() && found->second.peer_back;
}

bool AttachmentStreamTasks::release(const std::string& message_id) {
  const std::lock_guard lock(mutex_);
  const auto found = running_.find(message_id);
  if (found == running_.end())
    return false;
  const bool back = found->second.peer_back;
  running_.erase(found);
  return back;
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
  if (end == StreamEnd::PausedTransport && peer_back(job.message_id))
    end = StreamEnd::PausedPeerBack;
  finish_attachment_stream(inputs_, job, end);
  // The entry leaves once the row is written, so no drain starts a second stream meanwhile; a
  // recipient that came back between the two still finds the row due at once.
  if (release(job.message_id) && end == StreamEnd::PausedTransport)
    finish_attachment_stream(inputs_, job, StreamEnd::PausedPeerBack);
}

}  // namespace halvo::p2p
