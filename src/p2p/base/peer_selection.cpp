/*
 * Filters peers and looks up rows from lists the caller passes, mostly by testing each entry
 * against the node state, which is read through const references. Peer id texts go through
 * PeerId::parse, and those that fail are left out, except in bootstrap_peer_text_set, which keeps
 * the raw text. The bridge choice is layered: retry_allows gates bridge_recovery_candidates, and
 * standby_bridge_candidates takes that result and removes the primary.
 */
#include "p2p/base/peer_selection.h"

#include <algorithm>

#include "p2p/base/dial_candidates.h"

namespace halvo::p2p {

namespace {

// The callers' lambdas spell out a reference return type; without it each row's id string would be
// copied before parsing.
template <class Rows, class Text>
PeerIdSet parsed_set(const Rows& rows, Text text) {
  PeerIdSet out;
  for (const auto& row : rows) {
    if (auto peer = PeerId::parse(text(row))) {
      out.insert(std::move(*peer));
    }
  }
  return out;
}

// Scans linearly, so the first row wins when an id repeats. The result points into the span's
// storage and is valid only while the caller's rows stay in place.
template <class Row, class Id>
const Row* find_first(std::span<const Row> rows, std::string_view id, Id id_of) {
  auto found =
      std::find_if(rows.begin(), rows.end(), [&](const Row& row) { return id_of(row) == id; });
  return found == rows.end() ? nullptr : &*found;
}

// A peer with no recorded retry time may be asked at once, and a time equal to now already allows
// it.
bool retry_allows(const NodeState& state, const PeerId& peer, Instant now) {
  const auto* at = state.bridge.registration_retry_at.find(peer);
  return at == nullptr || *at <= now;
}

}  // namespace

PeerIdSet pending_outbox_peer_set(std::span<const storage::PendingOutboxSummary> rows) {
  return parsed_set(rows, [](const auto& row) -> const std::string& { return row.peer_id; });
}

PeerIdSet verified_contact_peer_set(std::span<const storage::ContactAddrs> rows) {
  return parsed_set(rows, [](const auto& row) -> const std::string& { return row.peer_id; });
}

std::unordered_set<std::string> bootstrap_peer_text_set(
    std::span<const storage::BootstrapNodeView> rows) {
  std::unordered_set<std::string> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    out.insert(row.peer_id);
  }
  return out;
}

// Unlike the set builders, this keeps repeats: two equal texts give two equal ids.
std::vector<PeerId> parsable_peer_ids(std::span<const std::string> texts) {
  std::vector<PeerId> out;
  for (const auto& text : texts) {
    if (auto peer = PeerId::parse(text)) {
      out.push_back(std::move(*peer));
    }
  }
  return out;
}

bool addrs_all_in_backoff(const NodeState& state, const PeerId& peer,
                          std::span<const Multiaddr> addrs) {
  // std::all_of is true for an empty range, so without this test a peer with no addresses would
  // count as backing off.
  if (addrs.empty()) {
    return false;
  }
  return std::all_of(addrs.begin(), addrs.end(), [&](const Multiaddr& addr) {
    return state.addr_backoff_deadline(peer, addr).has_value();
  });
}

BootstrapFlags annotate_bootstrap_descriptor(const NodeState& state,
                                             const std::optional<PeerId>& peer,
                                             std::span<const Multiaddr> addrs) {
  if (!peer) {
    return {};
  }
  // The values fill BootstrapFlags by position, connected then cooling; reordering its fields
  // would swap the two without a compile error.
  return {state.helpers.has_connection(*peer), addrs_all_in_backoff(state, *peer, addrs)};
}

bool any_peer_has_https_mailbox(const NodeState& state, const std::filesystem::path& profile_dir,
                                std::span<const PeerId> peers) {
  return std::any_of(peers.begin(), peers.end(), [&](const PeerId& peer) {
    return !collect_https_mailbox_endpoints(state, profile_dir, peer).empty();
  });
}

std::vector<PeerId> deep_sleep_close_candidates(std::span<const PeerId> connected,
                                                const NodeState& state) {
  std::vector<PeerId> out;
  for (const auto& peer : connected) {
    const bool helper = state.helpers.is_bootstrap(peer) || state.relays.is_relay(peer) ||
                        state.bridge.nodes.contains(peer);
    // No entry and an entry with no connections both mean that nothing holds the peer open, so a
    // helper in either state is a candidate.
    const auto* lan = state.peer_connections.find(peer);
    if (helper && (lan == nullptr || lan->empty())) {
      out.push_back(peer);
    }
  }
  return out;
}

std::vector<PeerId> bridge_recovery_candidates(const NodeState& state, const PeerIdSet& connected) {
  // The clock is read once, so every bridge node is judged against the same instant.
  const auto now = state.clock().monotonic_now();
  std::vector<PeerId> out;
  state.bridge.nodes.for_each([&](const PeerId& peer) {
    if ((connected.contains(peer) || state.bridge.peer_addrs.contains(peer)) &&
        retry_allows(state, peer, now)) {
      out.push_back(peer);
    }
  });
  return out;
}

std::vector<PeerId> standby_bridge_candidates(const NodeState& state, const PeerIdSet& connected,
                                              const PeerId& primary) {
  auto out = bridge_recovery_candidates(state, connected);
  // Does nothing when the primary is not among the candidates, for example while its retry time is
  // still ahead.
  std::erase(out, primary);
  return out;
}

std::vector<PeerId> presence_question_peers(std::span<const PeerId> connected,
                                            const PeerId& asked_about, const PeerId& excluded,
                                            const PeerIdSet& verified_contacts,
                                            const NodeState& state) {
  std::vector<PeerId> out;
  for (const auto& peer : connected) {
    // The exclusions come first, so being a verified contact or a bootstrap node does not bring
    // either of these two peers back.
    if (peer == asked_about || peer == excluded) {
      continue;
    }
    if (verified_contacts.contains(peer) || state.helpers.is_bootstrap(peer)) {
      out.push_back(peer);
    }
  }
  return out;
}

const storage::ChatSummary* find_chat_summary_by_id(std::span<const storage::ChatSummary> chats,
                                                    std::string_view id) {
  return find_first(chats, id, [](const auto& c) -> const std::string& { return c.id; });
}

const storage::ContactView* find_contact_by_id(std::span<const storage::ContactView> contacts,
                                               std::string_view id) {
  // The id is compared with the contact's local_id, so a peer id text is not the key to pass here.
  return find_first(contacts, id, [](const auto& c) -> const std::string& { return c.local_id; });
}

const storage::BootstrapNodeView* find_bootstrap_row_by_id(
    std::span<const storage::BootstrapNodeView> rows, std::string_view id) {
  return find_first(rows, id, [](const auto& r) -> const std::string& { return r.id; });
}

}  // namespace halvo::p2p
