/*
 * Records one message's chunk acknowledgements in the store through a connection opened at the
 * first write. raise() and close() take the same mutex, so a raise either finishes before the
 * closing write or finds the books closed.
 */
#include "p2p/delivery/chunk_resume_point.h"

#include <utility>

#include "core/log.h"
#include "storage/attachment_transfer.h"

namespace halvo::p2p {
namespace {

const core::Logger kLog{"halvo::p2p::outbox_worker"};

}  // namespace

ChunkResumePoint::ChunkResumePoint(std::filesystem::path profile_dir, std::string message_id,
                                   const core::Clock& clock)
    : profile_dir_(std::move(profile_dir)), message_id_(std::move(message_id)), clock_(clock) {}

// Both callers hold mutex_. A failed open leaves db_ empty, so the next raise tries again.
storage::Storage* ChunkResumePoint::books() {
  if (!db_) {
    auto db = storage::open_db(profile_dir_);
    if (!db) {
      core::log_debug(kLog, "chunk bookkeeping open_db failed",
                      {{"err", db.error()}, {"message_id", message_id_}});
      return nullptr;
    }
    db_.emplace(std::move(*db));
  }
  return &*db_;
}

bool ChunkResumePoint::raise(std::int64_t acked) {
  const std::lock_guard lock(mutex_);
  if (closed_)
    return false;
  // With written_ at 4, raise(3) succeeds without touching the store and raise(5) writes. The
  // start value of -1 lets chunk 0 through.
  if (acked <= written_)
    return true;
  storage::Storage* db = books();
  if (db == nullptr)
    return false;
  if (auto raised = storage::raise_outbound_chunks_acked(*db, message_id_, acked, clock_);
      !raised) {
    core::log_debug(kLog, "chunk ack bookkeeping failed",
                    {{"err", raised.error()}, {"message_id", message_id_}});
    return false;
  }
  // Moves only after a successful write, so a failed one can be repeated.
  written_ = acked;
  return true;
}

void ChunkResumePoint::close(std::optional<std::int64_t> acked,
                             std::optional<std::int64_t> rewind_to) {
  const std::lock_guard lock(mutex_);
  if (closed_)
    return;
  // Set before the store is opened, so later raises stay barred even if this last write fails.
  closed_ = true;
  const bool raises = acked && *acked > written_;
  if (!raises && !rewind_to)
    return;
  storage::Storage* db = books();
  if (db == nullptr)
    return;
  if (raises) {
    if (auto raised = storage::raise_outbound_chunks_acked(*db, message_id_, *acked, clock_);
        !raised) {
      core::log_debug(kLog, "chunk ack bookkeeping failed",
                      {{"err", raised.error()}, {"message_id", message_id_}});
    } else {
      written_ = *acked;
    }
  }
  // The rewind must come last: with `acked` 9 and `rewind_to` 4, a raise run afterwards would undo
  // it. It is also tried when the raise failed.
  if (rewind_to) {
    if (auto set = storage::set_outbound_chunks_acked(*db, message_id_, *rewind_to, clock_); !set) {
      core::log_warn(kLog, "resume point rewind failed",
                     {{"err", set.error()}, {"message_id", message_id_}});
    }
  }
}

}  // namespace halvo::p2p
