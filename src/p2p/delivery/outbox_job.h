// What one drain of the outbox worker hands to one delivery attempt: the drain's kind and one
// job per due outbox row.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "address/multiaddr.h"
#include "address/peer_id.h"
#include "records/device_descriptor.h"

namespace halvo::p2p {

// Why a drain runs: every due row (`Scheduled`) or the rows of one woken peer (`PeerWake`).
struct OutboxDrainKind {
  std::optional<address::PeerId> woken_peer;  // set for a PeerWake drain

  [[nodiscard]] static OutboxDrainKind scheduled() { return {}; }
  [[nodiscard]] static OutboxDrainKind peer_wake(address::PeerId peer) { return {std::move(peer)}; }
  [[nodiscard]] bool is_peer_wake() const noexcept { return woken_peer.has_value(); }
};

// The drain kind as log fields show it: "Scheduled" or `PeerWake(PeerId("<id>"))`.
[[nodiscard]] std::string drain_kind_debug(const OutboxDrainKind& kind);

// One outbox row to attempt, with the device it goes to and the addresses to dial.
struct OutboxJob {
  std::string row_id{};  // outcomes are written by this id, never by message id alone
  std::string message_id{};
  std::string chat_id{};
  std::string envelope_json{};
  std::int64_t retry_count = 0;
  std::string created_at{};
  std::string sender_display_name{};
  std::string sender_peer_id{};
  std::string sender_public_key{};
  std::string sender_fingerprint{};
  std::vector<std::string> sender_listen_addresses{};
  std::optional<records::DeviceDescriptor> sender_device_descriptor{};
  address::PeerId recipient_peer;                         // the device the row targets
  std::vector<address::Multiaddr> recipient_addresses{};  // at most 12, best first
  std::optional<std::string> target_device_id{};
  // The row's updated_at when it was collected. The attempt's waiting outcomes are written only
  // while the row still has it: a wake that made the row due meanwhile wins over them.
  std::string row_updated_at{};
};

}  // namespace halvo::p2p
