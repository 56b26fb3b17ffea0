// The reads of one answer in one read transaction.
#pragma once

#include "core/app_error.h"
#include "storage/db.h"

namespace halvo::api {

// Runs `read(db)` in one read transaction: its reads see one snapshot, and the connection takes
// the write-ahead log's read lock once instead of once per statement (about 5 us each). For
// bodies that only read, on a connection outside any transaction (a fresh lease). A read-only
// commit writes nothing, so it moves no commit mark.
template <class Read>
auto read_in_one_snapshot(storage::Storage& db, Read&& read) -> decltype(read(db)) {
  HALVO_TRY_ASSIGN(auto snapshot, db.begin());
  auto result = read(db);
  if (result) {
    HALVO_TRY(snapshot.commit());
  }
  return result;
}

}  // namespace halvo::api
