#include "api/upload_registry.h"

#include <utility>

namespace halvo::api {

void UploadRegistry::begin(std::string upload_id, std::uint64_t page,
                           std::optional<UploadIntent> intent) {
  if (page == 0) {
    return;
  }
  std::lock_guard guard(mutex_);
  uploads_[std::move(upload_id)] = Entry{page, std::move(intent)};
}

void UploadRegistry::end(std::string_view upload_id) {
  std::lock_guard guard(mutex_);
  if (auto found = uploads_.find(upload_id); found != uploads_.end()) {
    uploads_.erase(found);
  }
}

std::vector<UploadRegistry::Cut> UploadRegistry::take_page(std::uint64_t page) {
  std::vector<Cut> cut;
  std::lock_guard guard(mutex_);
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
