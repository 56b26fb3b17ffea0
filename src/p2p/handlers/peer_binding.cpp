/*
 * Compares the peer with the contact's own peer id first and asks about the account's devices only
 * when that differs.
 */
#include "p2p/handlers/peer_binding.h"

#include "storage/contact_lookup.h"
#include "storage/devices.h"

namespace halvo::p2p {

bool peer_speaks_for_key(storage::Storage& db, std::string_view public_key, std::string_view peer,
                         UnknownKey unknown) {
  auto contact = storage::contact_by_public_key(db, public_key);
  // This is a failed read, refused even under UnknownKey::Accept; a read that finds no contact
  // passes an empty peer on, and `unknown` decides.
  if (!contact) {
    return false;
  }
  return peer_speaks_for_key(
      db, public_key, *contact ? std::optional<std::string>((*contact)->peer_id) : std::nullopt,
      peer, unknown);
}

bool peer_speaks_for_key(storage::Storage& db, std::string_view public_key,
                         const std::optional<std::string>& contact_peer, std::string_view peer,
                         UnknownKey unknown) {
  if (!contact_peer) {
    return unknown == UnknownKey::Accept;
  }
  if (*contact_peer == peer) {
    return true;
  }
  auto device = storage::is_active_account_device(db, public_key, peer);
  return device && *device;
}

}  // namespace halvo::p2p
