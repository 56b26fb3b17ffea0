#include "p2p/base/verified_descriptors.h"

#include <algorithm>

#include "core/time.h"
#include "storage/device_descriptor_store.h"

namespace halvo::p2p {

core::Result<void> VerifiedDescriptors::verify(const records::DeviceDescriptor& descriptor,
                                               std::string_view expected_account_id,
                                               std::chrono::system_clock::time_point now) {
  {
    const std::lock_guard lock(mutex_);
    auto kept = std::find_if(kept_.begin(), kept_.end(),
                             [&](const Entry& e) { return e.descriptor == descriptor; });
    // A kept descriptor passed with its own account id as the expected one; any other expected
    // account, or an expiry now passed, goes through the full check and its exact error.
    if (kept != kept_.end() && descriptor.account_id == expected_account_id &&
        now < kept->expires) {
      kept_.splice(kept_.begin(), kept_, kept);
      return {};
    }
    ++signature_checks_;
  }
  HALVO_TRY(storage::verify_device_descriptor(descriptor, expected_account_id, now));
  const auto expires = core::parse_rfc3339(descriptor.expires_at);
  if (!expires) {
    return {};  // not reached: the check above read it
  }
  const std::lock_guard lock(mutex_);
  const bool present = std::any_of(kept_.begin(), kept_.end(),
                                   [&](const Entry& e) { return e.descriptor == descriptor; });
  if (!present && capacity_ > 0) {
    kept_.push_front(Entry{descriptor, *expires});
    while (kept_.size() > capacity_) {
      kept_.pop_back();
    }
  }
  return {};
}

std::size_t VerifiedDescriptors::signature_checks() const {
  const std::lock_guard lock(mutex_);
  return signature_checks_;
}

std::size_t VerifiedDescriptors::size() const {
  const std::lock_guard lock(mutex_);
  return kept_.size();
}

}  // namespace halvo::p2p
