// The resume point of an outbound attachment stream (how many chunks the receiver acknowledged)
// as the stream writes it to the store while it runs, on one connection of its own.
//
// The stream's periodic writes run on the pool while the stream goes on posting chunks: awaited,
// each was a trip to the pool and a commit that held up the next chunk's post. The store only
// raises the point, so two raises may run in either order; but the stream's last write may also
// rewind it (the receiver asked to resume from an earlier chunk), and a raise that ran after that
// would move the point past chunks the receiver does not hold. So the last write closes the
// books: every raise that runs after it, or after the stream is gone, writes nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.h"
#include "storage/db.h"

namespace halvo::p2p {

class ChunkResumePoint {
 public:
  ChunkResumePoint(std::filesystem::path profile_dir, std::string message_id,
                   const core::Clock& clock);

  // Raises the resume point past chunk `acked`; false, writing nothing, once the books are
  // closed (or the store cannot be opened).
  bool raise(std::int64_t acked);
  // The stream's last write: the resume point past `acked` (none: no chunk was acknowledged),
  // then set to `rewind_to` when given. Every later raise writes nothing.
  void close(std::optional<std::int64_t> acked, std::optional<std::int64_t> rewind_to);

  // Marks a raise as queued on the pool; false when one is queued or running already (the
  // stream then leaves its chunks to the next write: a slow disk gets one write at a time, not a
  // queue of them in front of the pool's other work).
  [[nodiscard]] bool begin_aside() noexcept { return !aside_.exchange(true); }
  void end_aside() noexcept { aside_.store(false); }

 private:
  // The store, opened on first use; null when it cannot be opened.
  storage::Storage* books();

  const std::filesystem::path profile_dir_;
  const std::string message_id_;
  const core::Clock& clock_;
  std::mutex mutex_;
  std::optional<storage::Storage> db_;  // under mutex_, like the members below
  std::int64_t written_ = -1;           // the newest chunk the store's point is past
  bool closed_ = false;
  std::atomic<bool> aside_{false};
};

}  // namespace halvo::p2p
