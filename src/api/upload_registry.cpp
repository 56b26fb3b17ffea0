/*
 * Tracks uploads in progress by id under one mutex. Because take_page marks the page closed and
 * removes its uploads under the same lock, a concurrent begin is either swept up by take_page or
 * sees the mark and gets its upload back.
 */
#include "api/upload_registry.h"

#include <utility>

namespace halvo::api {

std::optional<UploadRegistry::Cut> UploadRegistry::begin(std::string upload_id, std::uint64_t page,
                                                         std::optional<UploadIntent> intent) {
  if (page == 0) {
    return std::nullopt;
  }
  std::lock_guard guard(mutex_);
  if (closed_.contains(page)) {
    return Cut{std::move(upload_id), std::move(intent)};
  }
  uploads_[std::move(upload_id)] = Entry{page, std::move(intent)};
  return std::nullopt;
}

void UploadRegistry::end(std::string_view upload_id) {
  std::lock_guard guard(mutex_);
  // An id that is not there, say one take_page already took, changes nothing.
  if (auto found = uploads_.find(upload_id); found != uploads_.end()) {
    uploads_.erase(found);
  }
}

std::vector<UploadRegistry::Cut> UploadRegistry::take_page(std::uint64_t page) {
  std::vector<Cut> cut;
  if (page == 0) {
    return cut;
  }
  std::lock_guard guard(mutex_);
  closed_.insert(page);
  for (auto it = uploads_.begin(); it != uploads_.end();) {
    if (it->second.page == page) {
      cut.push_back(Cut{it->first, std::move(it->second.intent)});
      it = uploads_.erase(it);
    } else {
      ++it;
    }
  }
  return cut;
}

}  // namespace halvo::api
