#include "p2p/handlers/peer_binding.h"

#include "storage/contact_lookup.h"
#include "storage/devices.h"

namespace halvo::p2p {

bool peer_speaks_for_key(storage::Storage& db, std::string_view public_key, std::string_view peer,
                         UnknownKey unknown) {
  auto contact = storage::contact_by_public_key(db, public_key);
  if (!contact) {
    return false;
  }
  if (!*contact) {
    return unknown == UnknownKey::Accept;
  }
  if ((*contact)->peer_id == peer) {
    return true;
  }
  auto device = storage::is_active_account_device(db, public_key, peer);
  return device && *device;
}

}  // namespace halvo::p2p
