// A part of a command's answer read from the active profile's database and kept while the
// database and the session stay as they were (api/store_read_cache.h), for commands whose
// answer also holds something live (the node's state, the clock) that is made at each call.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "api/context.h"
#include "api/store_read_cache.h"
#include "core/app_error.h"

namespace halvo::api {

// The key of what the active profile's database holds now, while a session is unlocked: none
// while locked (nothing read then is kept). Read it before what it stands for.
[[nodiscard]] inline std::optional<StoreReadKey> current_unlocked_store_key(
    const CommandContext& context) {
  std::optional<StoreReadKey> key = current_store_key(context);
  if (key && !key->unlocked) {
    key.reset();
  }
  return key;
}

// The value kept for `slot`, or `read()`'s (a core::Result<T>), kept when it succeeded. `read`
// must read only the database and whether the profile is unlocked; `slot` must outlive the
// context (a literal).
template <class T, class Read>
[[nodiscard]] core::Result<T> read_kept(const CommandContext& context, std::string_view slot,
                                        Read&& read) {
  StoreReadCache& cache = context.store_reads();
  std::optional<StoreReadKey> key = current_store_key(context);
  if (key) {
    if (auto kept = cache.find<T>(slot, *key)) {
      return *kept;
    }
  }
  core::Result<T> value = std::forward<Read>(read)();
  if (value && key) {
    cache.store(slot, *std::move(key), *value);
  }
  return value;
}

}  // namespace halvo::api
