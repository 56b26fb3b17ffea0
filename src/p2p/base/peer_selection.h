// Choices among peers the node makes from its state: the peer-id sets of store listings,
// which helper connections deep sleep closes, which realtime-bridge nodes may be asked, which
// peers may be asked about a target's presence, and the flags of the bootstrap reconnect. Each
// takes lists in and gives a result out; nothing here keeps state. The node-state readers run
// on the node task.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "address/peer_id.h"
#include "p2p/base/node_state.h"
#include "storage/bootstrap_nodes.h"
#include "storage/chats.h"
#include "storage/contact_lookup.h"
#include "storage/contacts.h"
#include "storage/outbox.h"

namespace halvo::p2p {

using PeerIdSet = std::unordered_set<PeerId>;

// The rows' peer ids that parse; others are skipped silently, repeats collapse.
[[nodiscard]] PeerIdSet pending_outbox_peer_set(
    std::span<const storage::PendingOutboxSummary> rows);
[[nodiscard]] PeerIdSet verified_contact_peer_set(std::span<const storage::ContactAddrs> rows);
// The rows' peer id texts, unparsed.
[[nodiscard]] std::unordered_set<std::string> bootstrap_peer_text_set(
    std::span<const storage::BootstrapNodeView> rows);
// The texts that parse as peer ids, parsed, in order.
[[nodiscard]] std::vector<PeerId> parsable_peer_ids(std::span<const std::string> texts);

// At least one address, and every address's transport base backs off now.
[[nodiscard]] bool addrs_all_in_backoff(const NodeState& state, const PeerId& peer,
                                        std::span<const Multiaddr> addrs);

struct BootstrapFlags {
  bool connected = false;  // a connection to the node is established
  bool cooling = false;    // every address backs off
};
// The flags of one stored bootstrap node; both false without a peer id.
[[nodiscard]] BootstrapFlags annotate_bootstrap_descriptor(const NodeState& state,
                                                           const std::optional<PeerId>& peer,
                                                           std::span<const Multiaddr> addrs);

// True at the first peer with an HTTPS mailbox endpoint; false for none.
[[nodiscard]] bool any_peer_has_https_mailbox(const NodeState& state,
                                              const std::filesystem::path& profile_dir,
                                              std::span<const PeerId> peers);

// Connected bootstrap, relay and bridge nodes without a live LAN connection.
[[nodiscard]] std::vector<PeerId> deep_sleep_close_candidates(std::span<const PeerId> connected,
                                                              const NodeState& state);

// Bridge nodes that are connected or have stored addresses, and whose registration retry time
// is absent or not later than now.
[[nodiscard]] std::vector<PeerId> bridge_recovery_candidates(const NodeState& state,
                                                             const PeerIdSet& connected);
// The same without the current primary bridge node.
[[nodiscard]] std::vector<PeerId> standby_bridge_candidates(const NodeState& state,
                                                            const PeerIdSet& connected,
                                                            const PeerId& primary);

// Connected peers other than the two excluded that are verified contacts or bootstrap nodes.
[[nodiscard]] std::vector<PeerId> presence_question_peers(std::span<const PeerId> connected,
                                                          const PeerId& asked_about,
                                                          const PeerId& excluded,
                                                          const PeerIdSet& verified_contacts,
                                                          const NodeState& state);

// The first entry with the given id, or none.
[[nodiscard]] const storage::ChatSummary* find_chat_summary_by_id(
    std::span<const storage::ChatSummary> chats, std::string_view id);
[[nodiscard]] const storage::ContactView* find_contact_by_id(
    std::span<const storage::ContactView> contacts, std::string_view id);
[[nodiscard]] const storage::BootstrapNodeView* find_bootstrap_row_by_id(
    std::span<const storage::BootstrapNodeView> rows, std::string_view id);

}  // namespace halvo::p2p
