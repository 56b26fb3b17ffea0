/*
 * Keeps the role sets and the record of live bootstrap connections in step with what callers
 * report, lanes keyed by connection and records by peer.
 */
#include "p2p/base/helper_state.h"

namespace halvo::p2p {

namespace {

void replace_set(PeerSet& set, const std::vector<PeerId>& peers) {
  // Emptied first, so a peer missing from the new list loses the role.
  set.clear();
  for (const auto& peer : peers) {
    set.insert(peer);
  }
}

}  // namespace

void HelperState::replace_roles(const std::vector<PeerId>& bootstrap,
                                const std::vector<PeerId>& mailbox,
                                const std::vector<PeerId>& untrusted) {
  replace_set(bootstrap_peers_, bootstrap);
  replace_set(mailbox_peers_, mailbox);
  replace_set(untrusted_, untrusted);
}

void HelperState::note_bootstrap_connection(ConnectionId id, const PeerId& peer, std::string lane) {
  (void)connection_lanes_.insert_or_assign(id, std::move(lane));
  connection_records_.insert(peer);
}

std::optional<std::string> HelperState::note_bootstrap_closed(ConnectionId id, const PeerId& peer,
                                                              bool last) {
  auto lane = connection_lanes_.take(id);
  // With two connections to one peer, closing the first (`last` false) drops only its lane;
  // has_connection stays true.
  if (last) {
    connection_records_.erase(peer);
  }
  return lane;
}

}  // namespace halvo::p2p
