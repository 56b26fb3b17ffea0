// The chunk streams of one outbox worker, each in a task of its own: a drain hands an
// acknowledged attachment message over and goes on at once, so a long stream never holds up
// the drains (and the other messages) that come after it. A row whose stream runs is skipped by
// the attempts that collect it meanwhile; the stream writes the row's next state when it ends.
// A stream whose recipient becomes reachable again while it runs (a new connection: its old one
// may have died with chunks in flight) and that then pauses for the transport makes its row due
// at once instead of waiting on the retry ladder, since the wake that came meanwhile passed
// over the row.
//
// Thread-safe: start() and active() may be called from any thread; each stream runs on its own
// strand of the given executor.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
  // The peer is reachable again (a strong outbox wake): the streams to it that are running now
  // take a transport pause as PausedPeerBack.
  void note_peer_reachable(const address::PeerId& peer);

 private:
  Task<void> run(OutboxJob job);

  boost::asio::any_io_executor executor_;
  ChunkStreamInputs inputs_;
  SessionSource session_;
  struct Running {
    address::PeerId recipient;
    bool peer_back = false;  // the recipient became reachable again since the stream started
  };
  [[nodiscard]] bool peer_back(const std::string& message_id) const;
  // Takes the message's entry out; whether its recipient came back meanwhile.
  bool release(const std::string& message_id);

  mutable std::mutex mutex_;                // guards running_
  std::map<std::string, Running> running_;  // by message id: the streams in progress
};

}  // namespace halvo::p2p
