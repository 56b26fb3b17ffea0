// The chunk streams of one outbox worker, each in a task of its own: a drain hands an
// acknowledged attachment message over and goes on at once, so a long stream never holds up
// the drains (and the other messages) that come after it. A row whose stream runs is skipped by
// the attempts that collect it meanwhile; the stream writes the row's next state when it ends.
//
// Thread-safe: start() and active() may be called from any thread; each stream runs on its own
// strand of the given executor.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "p2p/delivery/attachment_stream.h"
#include "p2p/delivery/outbox_job.h"
#include "storage/identity.h"

namespace halvo::p2p {

class AttachmentStreamTasks : public std::enable_shared_from_this<AttachmentStreamTasks> {
 public:
  // The session a stream reads the attachment with; none while locked (the stream then pauses).
  using SessionSource = std::function<std::optional<storage::UnlockedSession>()>;

  AttachmentStreamTasks(boost::asio::any_io_executor executor, ChunkStreamInputs inputs,
                        SessionSource session)
      : executor_(std::move(executor)), inputs_(std::move(inputs)), session_(std::move(session)) {}

  // Starts the message's stream unless one runs already; false when it was running.
  bool start(const OutboxJob& job);
  [[nodiscard]] bool active(const std::string& message_id) const;

 private:
  Task<void> run(OutboxJob job);

  boost::asio::any_io_executor executor_;
  ChunkStreamInputs inputs_;
  SessionSource session_;
  mutable std::mutex mutex_;       // guards running_
  std::set<std::string> running_;  // message ids with a stream in progress
};

}  // namespace halvo::p2p
