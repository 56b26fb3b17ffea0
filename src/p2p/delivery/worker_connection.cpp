#include "p2p/delivery/worker_connection.h"

namespace halvo::p2p {

core::Result<void> WorkerConnection::run(const std::function<bool(storage::Storage&)>& step) {
  if (pool_) {
    HALVO_TRY_ASSIGN(auto lease, pool_->acquire(profile_dir_));
    (void)step(*lease);  // the lease goes back unless a transaction was left open on it
    return {};
  }
  std::lock_guard lock(mutex_);
  if (!db_) {
    HALVO_TRY_ASSIGN(auto opened, storage::open_db(profile_dir_));
    db_.emplace(std::move(opened));
  }
  const bool kept = step(*db_);
  if (!kept || db_->in_transaction())
    db_.reset();
  return {};
}

}  // namespace halvo::p2p
