// One all-or-nothing unit of store writes that works both inside and outside a caller's
// transaction.
//
// Outside a transaction it begins one with BEGIN IMMEDIATE (the units read and then write, so a
// concurrent writer makes them wait instead of failing on a stale snapshot); inside the caller's
// transaction it opens a named savepoint, so that the unit is undone alone when it fails and
// with the caller's transaction when that is rolled back. Destruction without commit() undoes
// the unit. Must not outlive its Storage; one thread at a time, like the Storage.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "storage/db.h"

namespace halvo::storage {

class AtomicWrite {
 public:
  // The savepoint name is fixed by the caller (a constant identifier), never outside text.
  [[nodiscard]] static core::Result<AtomicWrite> begin(Storage& storage,
                                                       std::string_view savepoint_name);

  AtomicWrite(const AtomicWrite&) = delete;
  AtomicWrite& operator=(const AtomicWrite&) = delete;
  AtomicWrite(AtomicWrite&& other) noexcept;
  AtomicWrite& operator=(AtomicWrite&&) = delete;
  ~AtomicWrite();

  [[nodiscard]] core::Result<void> commit();

 private:
  AtomicWrite(Storage* storage, std::optional<Transaction> transaction, std::string savepoint)
      : storage_(storage), transaction_(std::move(transaction)), savepoint_(std::move(savepoint)) {}
  void undo() noexcept;

  Storage* storage_;
  std::optional<Transaction> transaction_;  // set when this unit owns the transaction
  std::string savepoint_;                   // set when nested in the caller's transaction
};

}  // namespace halvo::storage
