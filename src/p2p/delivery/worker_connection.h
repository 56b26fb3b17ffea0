// The outbox worker's own connection to the profile database, for the worker's store steps and
// held open between them.
//
// Why: the store opens one connection per operation, and a fresh connection re-reads the whole
// schema before its first statement; the worker's collection and outcome steps run for every
// message. Held open, the connection also keeps the write-ahead log from being checkpointed
// (two fsyncs) and deleted by the close of every other connection that happens to be the
// last one. Opened by its first step, so a profile that is never unlocked gets no database
// from it; closed with the worker.
//
// Threading: one step at a time, from any thread (the worker's steps follow each other anyway).
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include "core/app_error.h"
#include "storage/db.h"

namespace halvo::p2p {

class WorkerConnection {
 public:
  explicit WorkerConnection(std::filesystem::path profile_dir)
      : profile_dir_(std::move(profile_dir)) {}

  // Runs `step` on the connection, opened first when there is none; the open's error when it
  // cannot be opened (the step did not run). A step that answers false, or leaves a
  // transaction open, gives the connection up, so the next step starts on a fresh one.
  core::Result<void> run(const std::function<bool(storage::Storage&)>& step);

 private:
  std::mutex mutex_;  // one step at a time
  std::filesystem::path profile_dir_;
  std::optional<storage::Storage> db_;
};

}  // namespace halvo::p2p
