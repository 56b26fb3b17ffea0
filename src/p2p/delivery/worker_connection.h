// The outbox worker's connection to the profile database, for the worker's store steps.
//
// With the node's pool (the program's, shared with its commands), each step borrows the
// connection given back last: a step right after a send finds the connection that committed it,
// whose page cache SQLite keeps, where one of the worker's own would read its pages from the
// file again after every commit of another connection.
//
// Without a pool (tests that run a node alone), the worker holds a connection of its own open
// between the steps. Why: a fresh connection re-reads the whole schema before its first
// statement, and the worker's collection and outcome steps run for every message. Held open,
// the connection also keeps the write-ahead log from being checkpointed (two fsyncs) and deleted
// by the close of every other connection that happens to be the last one. Opened by its first
// step, so a profile that is never unlocked gets no database from it; closed with the worker.
//
// Threading: one step at a time on the held connection, from any thread; with a pool each
// step has its lease.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include "core/app_error.h"
#include "storage/db.h"
#include "storage/store_pool.h"

namespace halvo::p2p {

class WorkerConnection {
 public:
  explicit WorkerConnection(std::filesystem::path profile_dir,
                            std::shared_ptr<storage::StorePool> pool = nullptr)
      : profile_dir_(std::move(profile_dir)), pool_(std::move(pool)) {}

  // Runs `step` on a connection, opened first when there is none; the open's error when none
  // can be had (the step did not run). A step that leaves a transaction open gives the
  // connection up; so does one that answers false on the held connection (a pool's lease goes
  // back as any lease does), so that the next step starts on a fresh one.
  core::Result<void> run(const std::function<bool(storage::Storage&)>& step);

 private:
  std::filesystem::path profile_dir_;
  std::shared_ptr<storage::StorePool> pool_;
  std::mutex mutex_;  // one step at a time on db_
  std::optional<storage::Storage> db_;
};

}  // namespace halvo::p2p
