// The sender device descriptors that passed verification, kept so that the next message of the
// same device does not check the same signature again.
//
// Every direct message carries its sender's device descriptor, and the sender re-signs it only
// about once an hour: checking its Ed25519 signature on every message was work repeated for
// identical bytes. A descriptor is served from here only when it equals a kept one in every
// member (the signed fields and the signature) under the same expected account; its expiry is
// checked at every call. Anything else is verified in full and, when it passes, kept. The
// least recently used entry goes first past the capacity.
//
// Threading: any thread (the inbound steps run on the blocking pool); one mutex.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <string_view>

#include "core/app_error.h"
#include "records/device_descriptor.h"

namespace halvo::p2p {

class VerifiedDescriptors {
 public:
  static constexpr std::size_t kDefaultCapacity = 64;
  explicit VerifiedDescriptors(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  // storage::verify_device_descriptor's answer for the descriptor.
  [[nodiscard]] core::Result<void> verify(const records::DeviceDescriptor& descriptor,
                                          std::string_view expected_account_id,
                                          std::chrono::system_clock::time_point now);

  // How many calls verified a signature (not served from the kept descriptors).
  [[nodiscard]] std::size_t signature_checks() const;
  [[nodiscard]] std::size_t size() const;

 private:
  struct Entry {
    records::DeviceDescriptor descriptor;
    std::chrono::system_clock::time_point expires;
  };

  std::size_t capacity_;
  mutable std::mutex mutex_;  // guards kept_ and signature_checks_
  std::list<Entry> kept_;     // most recently used first
  std::size_t signature_checks_ = 0;
};

}  // namespace halvo::p2p
