/*
 * Runs a write unit in one of two modes, picked once in begin: a transaction of its own, or a
 * savepoint inside the caller's. A set storage_ marks the unit as live. Commit, undo and a move
 * each take that pointer away first, so a unit ends only once and the destructor finds nothing
 * left to undo.
 */
#include "storage/sync_journal_atomic.h"

#include <fmt/format.h>

namespace halvo::storage {

core::Result<AtomicWrite> AtomicWrite::begin(Storage& storage, std::string_view savepoint_name) {
  if (storage.in_transaction()) {
    std::string name(savepoint_name);
    HALVO_TRY(storage.execute_control(fmt::format("SAVEPOINT {}", name)));
    return AtomicWrite(&storage, std::nullopt, std::move(name));
  }
  HALVO_TRY_ASSIGN(auto transaction, storage.begin(TransactionKind::Immediate));
  return AtomicWrite(&storage, std::optional<Transaction>(std::move(transaction)), {});
}

AtomicWrite::AtomicWrite(AtomicWrite&& other) noexcept
    : storage_(std::exchange(other.storage_, nullptr)),
      transaction_(std::move(other.transaction_)),
      savepoint_(std::move(other.savepoint_)) {
  // A moved-from optional still holds a value, so it is emptied by hand to leave the source owning
  // neither a transaction nor a savepoint.
  other.transaction_.reset();
  other.savepoint_.clear();
}

AtomicWrite::~AtomicWrite() {
  undo();
}

core::Result<void> AtomicWrite::commit() {
  if (storage_ == nullptr) {
    return core::fail(core::AppError::internal("write unit already ended"));
  }
  Storage* storage = std::exchange(storage_, nullptr);
  if (transaction_) {
    auto result = transaction_->commit();
    transaction_.reset();
    return result;
  }
  auto released = storage->execute_control(fmt::format("RELEASE {}", savepoint_));
  // ROLLBACK TO undoes the writes but leaves the savepoint open; the RELEASE after it takes it off
  // the stack.
  if (!released) {
    (void)storage->execute_batch(fmt::format("ROLLBACK TO {}; RELEASE {}", savepoint_, savepoint_));
  }
  savepoint_.clear();
  return released;
}

void AtomicWrite::undo() noexcept {
  if (storage_ == nullptr) {
    return;
  }
  Storage* storage = std::exchange(storage_, nullptr);
  if (transaction_) {
    transaction_->rollback();
    transaction_.reset();
    return;
  }
  // The caller's transaction may already have been ended by SQLite itself (some errors roll the
  // whole transaction back); then there is no savepoint left to undo.
  if (storage->in_transaction()) {
    (void)storage->execute_batch(fmt::format("ROLLBACK TO {}; RELEASE {}", savepoint_, savepoint_));
  }
  savepoint_.clear();
}

}  // namespace halvo::storage
