#include "p2p/delivery/descriptor_cache.h"

#include "storage/device_descriptor_store.h"
#include "storage/local_device.h"

namespace halvo::p2p {

core::Result<std::optional<records::DeviceDescriptor>> SignedDescriptorCache::descriptor(
    storage::Storage& db, const crypto::Ed25519KeyPair& account_key, std::string_view account_id,
    std::string_view peer_id, const core::Clock& clock,
    const std::function<void()>& before_signing) {
  HALVO_TRY_ASSIGN(auto device, storage::get_local_device(db));
  HALVO_TRY_ASSIGN(const auto epoch, storage::get_device_registry_epoch(db));
  const auto now = clock.wall_now();
  std::lock_guard lock(mutex_);
  if (!device) {
    kept_.reset();
    return std::optional<records::DeviceDescriptor>();
  }
  // The stored peer id must already be this node's: signing is what brings it up to date.
  const bool same = kept_ && device->device_peer_id == std::optional<std::string>(peer_id) &&
                    kept_->device_id == device->device_id &&
                    kept_->device_signing_public_key == device->device_signing_public_key &&
                    kept_->device_peer_id == peer_id && kept_->registry_epoch == epoch &&
                    kept_->account_id == account_id;
  // A wall clock set back before the signing counts as due too.
  const bool fresh = now >= signed_at_ && now - signed_at_ < kDescriptorResignAfter;
  if (same && fresh)
    return kept_;
  if (before_signing)
    before_signing();
  HALVO_TRY_ASSIGN(auto signed_now, storage::sign_local_device_descriptor(
                                        db, account_key, account_id, peer_id, clock));
  kept_ = signed_now;
  signed_at_ = now;
  return signed_now;
}

}  // namespace halvo::p2p
