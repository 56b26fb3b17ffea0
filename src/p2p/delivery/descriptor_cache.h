// The worker's signed local device descriptor, kept between job collections.
//
// Every job carries the descriptor, and signing it anew for each collection cost a signature and
// two timestamps per drain for a record that rarely changes. The cache reads what the descriptor
// says (the local device row and the registry epoch) at each call and signs again only when that
// differs from what the kept one says (the device, its key or peer id, the epoch, the account),
// or when the kept one was issued more than kDescriptorResignAfter ago: a descriptor handed out
// is then never more than that older than a fresh one, and its expiry stays about 30 days ahead.
//
// Threading: any thread; the calls of one worker are serialised by a mutex anyway.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/app_error.h"
#include "core/clock.h"
#include "crypto/signature.h"
#include "records/device_descriptor.h"
#include "storage/db.h"

namespace halvo::p2p {

inline constexpr std::chrono::hours kDescriptorResignAfter{1};

class SignedDescriptorCache {
 public:
  // The descriptor as sign_local_device_descriptor gives it (none without a local device), the
  // kept one while it is current; a store error as that function reports it. The signing may
  // write to the store: `before_signing`, when given, runs first (the collection ends its read
  // snapshot there, since a write on an outdated snapshot fails).
  [[nodiscard]] core::Result<std::optional<records::DeviceDescriptor>> descriptor(
      storage::Storage& db, const crypto::Ed25519KeyPair& account_key, std::string_view account_id,
      std::string_view peer_id, const core::Clock& clock,
      const std::function<void()>& before_signing = {});

 private:
  std::mutex mutex_;  // guards kept_ and signed_at_
  std::optional<records::DeviceDescriptor> kept_;
  std::chrono::system_clock::time_point signed_at_{};
};

}  // namespace halvo::p2p
